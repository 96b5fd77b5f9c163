// A task thread runs queued tasks one at a time in arrival order.
//
// Accept may be called from any thread; the task belongs to the thread from
// then on (a caller whose Accept threw keeps it). Queue and state are
// guarded by the Thread lock; the state is also read without it between
// tasks, hence atomic.
#ifndef ORVA_COMMON_TASK_THREAD_H
#define ORVA_COMMON_TASK_THREAD_H

#include <atomic>
#include <list>
#include <string>

#include "Thread.h"

class TaskThread : public Thread {
 public:
  enum State { RUNNING = 0, STOPPED = 1 };

  explicit TaskThread(const std::string &name);
  // Frees the queue but not the tasks in it: Clear first.
  ~TaskThread() override = default;

  void Run() override;
  // Asks the thread to end; callers then Join.
  void Stop() override;
  void Accept(Runnable *task);
  // Deletes every queued task not taken yet.
  void Clear();
  const std::string &GetName() const { return _name; }

 protected:
  std::atomic<int> _state;
  std::list<Runnable *> _taskQueue;
  std::string _name;
};

#endif
