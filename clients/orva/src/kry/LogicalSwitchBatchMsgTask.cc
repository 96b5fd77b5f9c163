/*
 * Gathers logical switch acknowledgements and sends them as one message per reply address. AddTask
 * files each under its address and switch, Run sends what is filed without removing it, and Reset
 * empties the collection. One sender serves the whole batch.
 */
#include "LogicalSwitchBatchMsgTask.h"

#include "Logger.h"
#include "LogicalSwitchMsgTask.h"

void LogicalSwitchBatchMsgTask::AddTask(Runnable *runnable) {
  const char *fn = "AddTask";
  LogicalSwitchAckTask *task = dynamic_cast<LogicalSwitchAckTask *>(runnable);
  if (!task) {
    // A null runnable ends here too, since the cast then yields null.
    throw Exception("not a LogicalSwitchAckTask", 0);
  }
  // An acknowledgement nobody can send, or one for another sender than the
  // window's, cannot go out with this batch.
  if (!task->GetMsgSender()) {
    ORVA_ERROR("42034", "[%s] logical switch [%s] ACK has no sender, skipped\n", fn, task->GetLsUuid().c_str());
    return;
  }
  if (_zubMsgSender && task->GetMsgSender() != _zubMsgSender) {
    ORVA_ERROR("42034", "[%s] logical switch [%s] ACK has another sender than its batch, skipped\n", fn,
               task->GetLsUuid().c_str());
    return;
  }
  _zubMsgSender = task->GetMsgSender();
  // A switch acknowledged twice for one address keeps the later call's revision: 5, then 7, sends
  // only 7.
  _ackMap[task->GetReplyTo()][task->GetLsUuid()] = task->GetLsRevision();
  ORVA_VERBOSE("[%s] logical switch [%s] is added to the batch ACK task\n", fn, task->GetLsUuid().c_str());
}

void LogicalSwitchBatchMsgTask::Reset() {
  // The sender stays set, so AddTask goes on comparing with it.
  _ackMap.clear();
  ORVA_VERBOSE("[%s] logical switch batch ACK task is reset\n", "Reset");
}

void LogicalSwitchBatchMsgTask::Run() {
  const char *fn = "Run";
  // With nothing filed the loop does not run, so the sender is not used before AddTask has set it.
  for (const auto &dest : _ackMap) {
    LogicalSwitchMsg msg;
    std::string text;
    for (const auto &ls : dest.second) {
      LogicalSwitchMsg::LogicalSwitchInfoMsg *info = msg.add_logical_switches();
      info->set_logical_switch_uuid(ls.first);
      info->set_revision(static_cast<int32_t>(ls.second));
      info->set_operation(LogicalSwitchMsg::ACK);
      if (!text.empty()) text += ", ";
      text += ls.first + ":" + std::to_string(static_cast<int32_t>(ls.second));
    }
    ORVA_VERBOSE("[%s] sending LogicalSwitch ACK to MP: [%s]\n", fn, text.c_str());
    _zubMsgSender->LogicalSwitchReply(dest.first, msg);
  }
}
