// The base of a host-configuration task: runs on the host-sync task thread,
// applies the configuration and answers through its sender.
#ifndef ORVA_CORE_HOST_CONFIG_TASK_H
#define ORVA_CORE_HOST_CONFIG_TASK_H

#include <cstdint>
#include <list>
#include <string>

#include "ZubMessageTask.h"

class HostConfigTask : public ZubMessageTask<HostConfigMsg> {
 public:
  static const int32_t EC_SUCCESS = 0;
  static const int32_t EC_HOST_CFG_ERROR = 8700;
  static const int32_t EC_HOST_CFG_PNIC_USED_BY_MGMT_IF = 8701;

  HostConfigTask() : ZubMessageTask<HostConfigMsg>(nullptr, "", "") {}
  HostConfigTask(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo)
      : ZubMessageTask<HostConfigMsg>(sender, correlationId, replyTo) {}
  ~HostConfigTask() override = default;

  // Applies the configuration, then replies when a sender is set.
  void Run() override;
  // ApplyHostConfig while this unit alone holds the host (HostConfigLock);
  // when the lock cannot be had, nothing is applied and the reason becomes
  // the unit's error. False when either failed.
  bool ApplyHostConfigExclusively(bool upgradeCase, bool reset);
  virtual bool ApplyHostConfig(bool upgradeCase, bool reset) = 0;
  virtual HostConfigMsg GenerateReplyProtobuf() = 0;

 protected:
  std::list<std::string> _errors;
  int32_t _error_code = 0;
};

#endif
