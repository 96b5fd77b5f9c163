// The work group: the pool of threads on which the agent runs its
// long-lived loops and its deferred jobs.
#ifndef VANTIC_ORVCHANNEL_WORKGROUP_H
#define VANTIC_ORVCHANNEL_WORKGROUP_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvChannel/workItemImpl.h"

namespace ORVChannel {

// Runs work items in the order they were posted, each on whichever worker
// takes it. Post, IsFull and Stop may be called from any thread; Start once,
// from start-up. mu_ guards queue_, running_ and idle_; Run is called
// without it. An item whose Run never returns keeps its thread for good.
class WorkGroup {
 public:
  // 'bound' is the most items the queue holds; -1 is unbounded.
  explicit WorkGroup(int32_t bound = -1);
  // Stops and joins, then frees what is still queued.
  ~WorkGroup();
  WorkGroup(const WorkGroup &) = delete;
  WorkGroup &operator=(const WorkGroup &) = delete;

  // The process-wide group (unbounded), built on the first call.
  static std::shared_ptr<WorkGroup> GetInstance();

  // Starts 'threads' workers; items posted before wait in the queue until
  // then. Raises std::system_error when a thread cannot be created.
  void Start(uint32_t threads);

  // Queues 'item' and returns true; returns false and queues nothing when
  // the queue is full (the caller keeps its item).
  bool Post(std::shared_ptr<WorkItem> item);

  // True when the group is bounded and holds at least its bound.
  bool IsFull() const;

  // Wakes every worker and joins them; they run what is still queued first.
  void Stop();

 private:
  void WorkerLoop();
  bool FullLocked() const;

  uint32_t threadCount_ = 0;
  const int32_t bound_;
  bool running_ = false;
  int32_t idle_ = 0;
  std::deque<std::shared_ptr<WorkItem>> queue_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

}  // namespace ORVChannel

#endif
