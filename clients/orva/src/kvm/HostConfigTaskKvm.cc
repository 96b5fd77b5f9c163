#include "HostConfigTaskKvm.h"

#include "OrvManager.h"
#include "OrvaUtil.h"

std::string HostConfigTaskKvm::setUuildCmd;

void HostConfigTaskKvm::SetUuidCmd() { setUuildCmd = "/opt/dravon/orva/bin/orvaCmd "; }

bool HostConfigTaskKvm::ApplyHostConfig(bool, bool) { return true; }

HostConfigMsg HostConfigTaskKvm::GenerateReplyProtobuf() {
  HostConfigMsg reply;
  reply.set_config_version(_message.config_version());
  reply.set_operation_result("");
  reply.set_error_code(EC_SUCCESS);
  return reply;
}

HostConfigTask *OrvaUtil::CreateHostConfigTask(ZubMessageSender *sender, const std::string &correlationId,
                                               const std::string &replyTo) {
  return new HostConfigTaskKvm(sender, correlationId, replyTo);
}

// The host simulator comes with the host network configuration.
void OrvManager::SimulatorInit(const SimOptions &) {}
void OrvManager::SimulatorCleanup() {}
Thread *OrvManager::StartSimulatedRpc(const std::string &, const std::string &, const std::string &,
                                      const std::string &, const std::string &, const std::string &) {
  return nullptr;
}
