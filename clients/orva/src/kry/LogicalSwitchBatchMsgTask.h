// Gathers acknowledgements of logical-switch messages into batches; the
// batch object of the acknowledgement batch thread.
#ifndef ORVA_KRY_LOGICAL_SWITCH_BATCH_MSG_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_BATCH_MSG_TASK_H

#include <map>
#include <string>

#include "Thread.h"
#include "ZubMessageSender.h"

class LogicalSwitchBatchMsgTask : public BatchRunnable {
 public:
  LogicalSwitchBatchMsgTask() = default;
  void Run() override;
  void AddTask(Runnable *task) override;
  void Reset() override { _acks.clear(); }
  int GetBatchSize() override { return static_cast<int>(_acks.size()); }

 private:
  ZubMessageSender *_sender = nullptr;
  std::map<std::string, LogicalSwitchMsg> _acks;
};

#endif
