#include "HostConfigTask.h"

void HostConfigTask::Run() {
  ApplyHostConfig(false, false);
  if (!_zubMsgSender) {
    return;
  }
  HostConfigMsg reply = GenerateReplyProtobuf();
  _zubMsgSender->HostConfigReply(_correlationId, _replyTo, reply);
}
