/*
 * Applies a host configuration under the host-wide lock, which is freed when
 * ApplyHostConfigExclusively returns, so Run builds and sends its reply, after a failure too,
 * without holding it.
 */
#include "HostConfigTask.h"

#include "HostConfigLock.h"

bool HostConfigTask::ApplyHostConfigExclusively(bool upgradeCase, bool reset) {
  HostConfigLock lock;
  std::string error;
  if (!lock.Acquire(error)) {
    _errors.push_back(error);
    _error_code = EC_HOST_CFG_ERROR;
    return false;
  }
  return ApplyHostConfig(upgradeCase, reset);
}

void HostConfigTask::Run() {
  ApplyHostConfigExclusively(false, false);
  if (!_zubMsgSender) {
    return;
  }
  HostConfigMsg reply = GenerateReplyProtobuf();
  _zubMsgSender->HostConfigReply(_correlationId, _replyTo, reply);
}
