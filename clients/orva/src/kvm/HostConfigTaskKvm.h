// The host-configuration task of a KVM host. This build applies nothing yet:
// it answers every request with its configuration version and success.
#ifndef ORVA_KVM_HOST_CONFIG_TASK_KVM_H
#define ORVA_KVM_HOST_CONFIG_TASK_KVM_H

#include <string>

#include "HostConfigTask.h"

class HostConfigTaskKvm : public HostConfigTask {
 public:
  HostConfigTaskKvm(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo)
      : HostConfigTask(sender, correlationId, replyTo) {}
  bool ApplyHostConfig(bool upgradeCase, bool reset) override;
  HostConfigMsg GenerateReplyProtobuf() override;

  // Makes every host command run through the privileged command tool.
  static void SetUuidCmd();
  static std::string setUuildCmd;
};

#endif
