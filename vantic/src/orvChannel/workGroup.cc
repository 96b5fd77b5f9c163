/*
 * Passes posted items through one queue to the worker threads. Post appends under mu_, each
 * WorkerLoop takes from the front, and a worker sleeps or exits only when it finds the queue
 * empty, so Stop drains it first.
 */
#include "orvChannel/workGroup.h"

namespace ORVChannel {

WorkGroup::WorkGroup(int32_t bound) : bound_(bound) {}

WorkGroup::~WorkGroup() { Stop(); }

std::shared_ptr<WorkGroup> WorkGroup::GetInstance() {
  // Never destroyed: long-lived items (link loops, the bus loop) never
  // return, so joining them from a static destructor would hang every exit().
  static std::shared_ptr<WorkGroup> *instance = new std::shared_ptr<WorkGroup>(std::make_shared<WorkGroup>());
  return *instance;
}

void WorkGroup::Start(uint32_t threads) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    threadCount_ = threads;
    running_ = true;
  }
  for (uint32_t i = 0; i < threads; ++i) {
    threads_.emplace_back(&WorkGroup::WorkerLoop, this);
  }
}

bool WorkGroup::FullLocked() const { return bound_ != -1 && queue_.size() >= static_cast<size_t>(bound_); }

bool WorkGroup::Post(std::shared_ptr<WorkItem> item) {
  std::lock_guard<std::mutex> lock(mu_);
  if (FullLocked()) {
    return false;
  }
  queue_.push_back(std::move(item));
  // With no worker waiting, none needs waking: a busy one looks at the queue again under mu_
  // before it waits.
  if (idle_ > 0) {
    cv_.notify_one();
  }
  return true;
}

bool WorkGroup::IsFull() const {
  std::lock_guard<std::mutex> lock(mu_);
  return FullLocked();
}

void WorkGroup::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    cv_.notify_all();
  }
  for (std::thread &t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void WorkGroup::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      std::shared_ptr<WorkItem> item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item->Run();
      // Dropped before mu_ is retaken: a destructor that posts to this group would otherwise
      // deadlock on the non-recursive mutex.
      item.reset();
      lock.lock();
    }
    if (!running_) {
      return;
    }
    ++idle_;
    // A spurious wake-up does no harm, as the loop tests queue_ and running_ again.
    cv_.wait(lock);
    --idle_;
  }
}

}  // namespace ORVChannel
