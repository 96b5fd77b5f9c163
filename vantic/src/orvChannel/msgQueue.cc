/*
 * A mutex-guarded queue whose pushes and pops can block on condition variables, with a counter of
 * the threads waiting at each end. A push or pop notifies the opposite end only when that counter
 * shows a waiter. Drain raises closing_, wakes waiters until both counters reach zero and then
 * takes the elements; a waiter that leaves because of closing_ signals drained_.
 */
#include "orvChannel/msgQueue.h"

#include "framework/logger.h"

namespace ORVChannel {

MsgQueueBase::MsgQueueBase(uint32_t capacity, bool blockWhenFull, bool blockWhenEmpty)
    : capacity_(capacity), blockWhenFull_(blockWhenFull), blockWhenEmpty_(blockWhenEmpty) {}

bool MsgQueueBase::FullLocked() const { return capacity_ != kUnbounded && items_.size() >= capacity_; }

size_t MsgQueueBase::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

bool MsgQueueBase::Empty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.empty();
}

bool MsgQueueBase::Full() const {
  std::lock_guard<std::mutex> lock(mu_);
  return FullLocked();
}

void MsgQueueBase::SetOpen(bool open) {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = open;
}

uint32_t MsgQueueBase::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pushWaiters_ + popWaiters_;
}

bool MsgQueueBase::PushPtr(void *element) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_) {
    return false;
  }
  // Checked again after each wake-up, since every waiting push is woken and another may have taken
  // the room.
  while (FullLocked()) {
    if (!blockWhenFull_) {
      // Unlocked first, so that logging does not run under mu_.
      lock.unlock();
      VANTIC_LOG(Vantic::LVL_ERROR, "Msg Queue is full!").AddTag("errorCode:LCP00008");
      return false;
    }
    ++pushWaiters_;
    notFull_.wait(lock);
    --pushWaiters_;
    if (closing_) {
      drained_.notify_all();
      return false;
    }
  }
  items_.push_back(element);
  if (popWaiters_ > 0) {
    notEmpty_.notify_all();
  }
  return true;
}

void *MsgQueueBase::PopPtr() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_) {
    return nullptr;
  }
  if (items_.empty()) {
    if (!blockWhenEmpty_) {
      return nullptr;
    }
    ++popWaiters_;
    notEmpty_.wait(lock, [this] { return !items_.empty() || closing_; });
    --popWaiters_;
    // closing_ wins over a queued element, which stays for Drain to hand over.
    if (closing_) {
      drained_.notify_all();
      return nullptr;
    }
  }
  void *element = items_.front();
  items_.pop_front();
  if (pushWaiters_ > 0) {
    notFull_.notify_all();
  }
  return element;
}

std::deque<void *> MsgQueueBase::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  // The wait releases mu_ so that woken pops can lower the counter; the loop covers those still to
  // leave.
  while (popWaiters_ > 0) {
    notEmpty_.notify_all();
    drained_.wait(lock);
  }
  while (pushWaiters_ > 0) {
    notFull_.notify_all();
    drained_.wait(lock);
  }
  std::deque<void *> elements;
  elements.swap(items_);
  // Left set, it would make the next blocked push or pop give up as if a clear were still running.
  closing_ = false;
  return elements;
}

}  // namespace ORVChannel
