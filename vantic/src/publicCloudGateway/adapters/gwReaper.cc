#include "publicCloudGateway/adapters/gwReaper.h"

#include <malloc.h>

#include <utility>

namespace Vantic {
namespace PublicCloud {

GwReaper::~GwReaper() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void GwReaper::Dispose(std::shared_ptr<void> remains, size_t heap) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kWaiting; });
    queue_.emplace_back(std::move(remains), heap);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  cv_.notify_one();
}

size_t GwReaper::Trims() {
  std::lock_guard<std::mutex> guard(mu_);
  return trims_;
}

void GwReaper::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && !freeing_; });
}

void GwReaper::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    std::shared_ptr<void> remains = std::move(queue_.front().first);
    const size_t heap = queue_.front().second;
    queue_.pop_front();
    freeing_ = true;
    // Freed without the lock, so that a Dispose may take the room made.
    lock.unlock();
    room_.notify_one();
    remains.reset();
    freedSinceTrim_ += heap;
    bool trimmed = false;
    if (freedSinceTrim_ >= kTrimAfter) {
      // Freed blocks amid the heap stay resident until the allocator is
      // asked to give their pages back.
      malloc_trim(0);
      freedSinceTrim_ = 0;
      trimmed = true;
    }
    lock.lock();
    trims_ += trimmed ? 1 : 0;
    freeing_ = false;
    if (queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace PublicCloud
}  // namespace Vantic
