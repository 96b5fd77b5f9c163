// A stand-in for the firewall data path's socket: answers the filter-list
// (command 1) and flow (command 0) requests from tables the test sets, with
// knobs for a bad status, a bad length, a wrong UUID and closing the
// connection. One thread serves one connection at a time.
#ifndef TESTBED_DAKP_SERVER_STAND_IN_H
#define TESTBED_DAKP_SERVER_STAND_IN_H

#include <atomic>
#include <memory>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dakpProtocol.h"
#include "unixStreamServer.h"

namespace Testbed {

class DakpServerStandIn {
 public:
  explicit DakpServerStandIn(const std::string &path);
  ~DakpServerStandIn();
  DakpServerStandIn(const DakpServerStandIn &) = delete;
  DakpServerStandIn &operator=(const DakpServerStandIn &) = delete;

  void SetFilters(const std::vector<uuid> &filters);
  void SetFlows(const uuid &filter, const std::vector<dakpFlowRecord> &records);
  // Knobs, each for every reply until changed.
  void SetStatus(uint16_t status);                                  // reply status; no payload when non-zero
  void SetCommandOffset(uint16_t offset);                           // added to the reply's command
  void SetRawPayload(std::optional<std::vector<uint8_t>> payload);  // sent (padded) instead
  void SetLeadingUuid(std::optional<uuid> id);                      // flow replies start with this UUID
  void SetCloseAfter(int requests);                                 // close each connection after N requests (0: never)

  int Requests() const { return requests_; }
  int Connections() const { return server_->Connections(); }

 private:
  void ServeConnection(UnixStreamServer &server, int fd);
  std::vector<uint8_t> Reply(uint16_t command, const std::vector<uint8_t> &payload);

  std::mutex mutex_;
  std::vector<uuid> filters_;
  std::map<std::vector<uint32_t>, std::vector<dakpFlowRecord>> flows_;
  uint16_t status_ = 0;
  uint16_t commandOffset_ = 0;
  std::optional<std::vector<uint8_t>> raw_;
  std::optional<uuid> leading_;
  int closeAfter_ = 0;
  std::atomic<int> requests_{0};
  std::unique_ptr<UnixStreamServer> server_;  // last: stops first
};

}  // namespace Testbed

#endif
