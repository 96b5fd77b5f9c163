// A task thread that gathers tasks arriving close together into one batch
// object and runs the batch: a batch opens with the tasks of the first
// once-a-second poll that finds any, grows while tasks keep arriving within
// each threshold period, and closes after a quiet period or when the
// interval is used up. Its lines carry the context "UNKNOWN".
#ifndef ORVA_COMMON_BATCH_TASK_THREAD_H
#define ORVA_COMMON_BATCH_TASK_THREAD_H

#include "TaskThread.h"

class BatchTaskThread : public TaskThread {
 public:
  // 'batchTask' is owned. The interval must not be 0 and the threshold not
  // above it; a threshold of 0 or below closes each batch window at once.
  BatchTaskThread(const std::string &name, int batchInterval, int incomingWaitThreshold, BatchRunnable *batchTask);
  ~BatchTaskThread() override;

  void Run() override;
  void Accept(Runnable *task);
  // 1 when tasks moved to 'readyTasks', 0 after a wait without any, -1
  // once stopped.
  int WaitForTask(int waitTime, std::list<Runnable *> &readyTasks);
  void AddReadyTaskToBatch(std::list<Runnable *> &readyTasks, int timestamp);

 private:
  int _batchInterval;
  int _incomingWaitThreshold;
  BatchRunnable *_batchTask;
};

#endif
