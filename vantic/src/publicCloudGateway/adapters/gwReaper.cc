#include "publicCloudGateway/adapters/gwReaper.h"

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

void GwReaper::Dispose(std::shared_ptr<void> remains) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kWaiting; });
    queue_.push_back(std::move(remains));
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  cv_.notify_one();
}

void GwReaper::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    std::shared_ptr<void> remains = std::move(queue_.front());
    queue_.pop_front();
    // Freed without the lock, so that a Dispose may take the room made.
    lock.unlock();
    room_.notify_one();
    remains.reset();
    lock.lock();
  }
}

}  // namespace PublicCloud
}  // namespace Vantic
