#include "LogicalSwitchMsgTask.h"

#include "Logger.h"
#include "Util.h"

LogicalSwitchMsgTask *LogicalSwitchMsgTask::CreateTask(const LogicalSwitchMsg &msg, ZubMessageSender *sender,
                                                       const std::string &replyTo) {
  const char *fn = "CreateTask";
  if (!Util::IsKry()) {
    ORVA_TRIVIA("[%s] skip LogicalSwitchMsg for non-KRY host\n", fn);
    return nullptr;
  }
  if (msg.logical_switches_size() == 0) {
    ORVA_VERBOSE("[%s] no LS update is detected in the LogicalSwitchMsg, skipped", fn);
    return nullptr;
  }
  LogicalSwitchMsgTask *task = new LogicalSwitchMsgTask(sender, replyTo);
  task->_updates.assign(msg.logical_switches().begin(), msg.logical_switches().end());
  return task;
}

void LogicalSwitchMsgTask::Batcher::AddTask(Runnable *task) {
  LogicalSwitchMsgTask *ls = dynamic_cast<LogicalSwitchMsgTask *>(task);
  if (!ls) {
    throw Exception("not a LogicalSwitchMsgTask", 0);
  }
  for (const Update &u : ls->Updates()) {
    Key key(u.transport_zone_uuid(), u.logical_switch_uuid());
    if (u.operation() == LogicalSwitchMsg::REMOVE_SWITCH) {
      _toApply.erase(key);
      _toDelete[key] = u;
      _deletedInBatch.insert(key);
    } else {
      _toDelete.erase(key);
      _toApply[key] = u;
    }
  }
}

void LogicalSwitchMsgTask::Batcher::Reset() {
  _toApply.clear();
  _toDelete.clear();
  _deletedInBatch.clear();
}

int LogicalSwitchMsgTask::Batcher::GetBatchSize() { return static_cast<int>(_toApply.size() + _toDelete.size()); }

void LogicalSwitchMsgTask::Batcher::Run() {
  // Applying switches is the second platform's work; nothing here acts on
  // the host.
  ORVA_VERBOSE("[%s] batch of [%d] removals and [%d] additions not applied on this host\n", "Batcher::Run",
               static_cast<int>(_toDelete.size()), static_cast<int>(_toApply.size()));
}
