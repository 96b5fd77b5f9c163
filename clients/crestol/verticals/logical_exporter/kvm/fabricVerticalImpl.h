// The fabric software status vertical: hands the installation component's
// status code to the management plane unchanged. Runs on its own framework
// thread and shares nothing.
#ifndef LOGICAL_EXPORTER_FABRIC_VERTICAL_IMPL_H
#define LOGICAL_EXPORTER_FABRIC_VERTICAL_IMPL_H

#include <string>

#include "verticalBases.h"

class FabricVerticalImpl : public Crestol::FabricVertical {
 public:
  // 'statusFile' is the installation component's file; tests pass their own.
  explicit FabricVerticalImpl(const std::string &appName,
                              const std::string &statusFile = "/etc/dravon/orv-wedra/software_status");
  ~FabricVerticalImpl() override = default;

  void GetSoftwareStatus(const Crestol::PullTargetList &targets,
                         Crestol::SoftwareStatusPropertiesMsgList &out) override;

 private:
  std::string status_file_;
};

#endif
