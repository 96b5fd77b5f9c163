/*
 * Passes a received bulk message to the helper as bytes and turns the result code into a reply
 * message. The constructor copies the bytes, so Run does not depend on the caller's buffer; the
 * destructor frees the copy.
 */
#include "LogicalSwitchFullSyncTask.h"

#include <cstring>

#include "Logger.h"
#include "QurHandler.h"

LogicalSwitchFullSyncTask::LogicalSwitchFullSyncTask(ZubMessageSender *sender, const std::string &correlationId,
                                                     const std::string &replyTo, const uint8_t *data, int32_t len)
    : ZubMessageTask<LogicalSwitchBulkMsg>(sender, correlationId, replyTo) {
  // For null data or a length of 0 or less both members keep their defaults, and Run passes null
  // and 0 to the helper.
  if (len > 0 && data) {
    _msgLen = len;
    _msg = new uint8_t[len];
    std::memcpy(_msg, data, static_cast<size_t>(len));
  }
}

LogicalSwitchFullSyncTask::LogicalSwitchFullSyncTask(const uint8_t *data, int32_t len)
    : LogicalSwitchFullSyncTask(nullptr, "", "", data, len) {}

LogicalSwitchFullSyncTask::~LogicalSwitchFullSyncTask() { delete[] _msg; }

void LogicalSwitchFullSyncTask::Run() {
  ORVA_VERBOSE("LogicalSwitchFullSyncTask started");
  std::string error = "QurHandler not initialized";
  QurInvoker *qur = QurOr(_qur);
  ErrorCode code = qur ? qur->InvokeRPC(LOGICALSWITCHFULLSYNC, _msg, _msgLen, error) : ERROR;
  LogicalSwitchBulkMsg reply;
  reply.set_operation(LogicalSwitchBulkMsg::SET_SWITCH_LIST_REPLY);
  if (code == SUCESS) {
    reply.set_status(LogicalSwitchBulkMsg::SUCCESS);
  } else {
    reply.set_status(LogicalSwitchBulkMsg::ERROR);
    reply.set_error_msg(error);
  }
  // Tested only after the helper call: a task without a sender still does the synchronisation and
  // drops just the result.
  if (!_zubMsgSender) {
    ORVA_VERBOSE("LogicalSwitchFullSyncTask reply skipped");
    return;
  }
  _zubMsgSender->LogicalSwitchFullSyncReply(_correlationId, _replyTo, reply);
}
