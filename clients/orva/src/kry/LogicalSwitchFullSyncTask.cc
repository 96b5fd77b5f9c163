#include "LogicalSwitchFullSyncTask.h"

#include <cstring>

#include "Logger.h"

LogicalSwitchFullSyncTask::LogicalSwitchFullSyncTask(ZubMessageSender *sender, const std::string &correlationId,
                                                     const std::string &replyTo, const uint8_t *data, int32_t len)
    : ZubMessageTask<LogicalSwitchBulkMsg>(sender, correlationId, replyTo), _data(nullptr), _len(len > 0 ? len : 0) {
  if (_len > 0) {
    _data = new uint8_t[_len];
    std::memcpy(_data, data, static_cast<size_t>(_len));
  }
}

LogicalSwitchFullSyncTask::~LogicalSwitchFullSyncTask() { delete[] _data; }

void LogicalSwitchFullSyncTask::Run() {
  if (!_zubMsgSender) {
    ORVA_INFO("LogicalSwitchFullSyncTask reply skipped");
    return;
  }
  // No management-API process runs on this host: report the request as
  // not applied.
  LogicalSwitchBulkMsg reply;
  reply.set_operation(LogicalSwitchBulkMsg::SET_SWITCH_LIST_REPLY);
  reply.set_status(LogicalSwitchBulkMsg::ERROR);
  reply.set_error_msg("logical switch full sync is not supported on this host");
  _zubMsgSender->LogicalSwitchFullSyncReply(_correlationId, _replyTo, reply);
}
