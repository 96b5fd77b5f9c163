// Gathers the logical-switch acknowledgements of one window and sends, per
// reply-to address, one LogicalSwitchMsg of ACK entries: the batch object
// of "lsBatchAckThread", called only by that thread, so it has no lock.
#ifndef ORVA_KRY_LOGICAL_SWITCH_BATCH_MSG_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_BATCH_MSG_TASK_H

#include <cstdint>
#include <map>
#include <string>

#include "Thread.h"
#include "ZubMessageSender.h"

class LogicalSwitchBatchMsgTask : public BatchRunnable {
 public:
  LogicalSwitchBatchMsgTask() = default;
  void Run() override;
  // 'task' must be a LogicalSwitchAckTask; the caller keeps it.
  void AddTask(Runnable *task) override;
  void Reset() override;
  int GetBatchSize() override { return static_cast<int>(_ackMap.size()); }

 private:
  std::map<std::string, std::map<std::string, int64_t>> _ackMap;
  ZubMessageSender *_zubMsgSender = nullptr;
};

#endif
