// A collector that reports a fixed, simulated host with five machines; for
// trying the protocol where no hypervisor runs.
#ifndef ORVDA_STUB_STUB_DATA_COLLECTOR_H
#define ORVDA_STUB_STUB_DATA_COLLECTOR_H

#include "dataCollector.h"

namespace OrvDa {

class StubDataCollector final : public DataCollector {
 public:
  static constexpr const char *HOST_ID = "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38";
  static constexpr const char *HOST_VERSION = "1.0";

  StubDataCollector() : DataCollector("StubDataCollectorThread") {}
  explicit StubDataCollector(std::shared_ptr<DcQueue> queue)
      : DataCollector("StubDataCollectorThread", std::move(queue)) {}
  ~StubDataCollector();

  std::string GetHostId() override { return HOST_ID; }
  std::string GetHostVersion() override { return HOST_VERSION; }

  static DcMessage HostRecord(bool first);
  static DcMessage VmRecord(int i, bool first);

 protected:
  void Run() override;
};

// The proxy of the stub collector, answering STUB.
DataCollectorProxyBase &StubDataCollectorProxy();

}  // namespace OrvDa

#endif
