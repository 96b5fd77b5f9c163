// The token bucket that paces one connection's writes: rate messages a
// second, granted in steps of rate / 10 every 100 ms, with a burst of up to
// twice the rate.
#ifndef VANTIC_ORVCHANNEL_TOKENBUCKET_H
#define VANTIC_ORVCHANNEL_TOKENBUCKET_H

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {

// Owned by its scheduler (Sched, which has OnTokenRefill). The bucket and
// its refill timer hold the scheduler until Stop, which only the scheduler
// calls.
//
// Locks: mu_ guards tokens_, rate_ and capacity_. Consume runs under the
// channel lock and takes mu_ inside it; the refill adds tokens under mu_
// alone and only then takes the channel lock, so the two are never taken in
// the other order. scheduler_ and refillTimer_ are guarded by the channel
// lock.
template <typename Sched>
class TokenBucketT : public RefCounter<TokenBucketT<Sched>> {
 public:
  static const int32_t kRefillUs = 100000;
  static const uint32_t kMinRate = 10;

  // Starts empty at 200 messages a second (capacity 400) and arms the first
  // refill 100 ms from now.
  explicit TokenBucketT(const boost::intrusive_ptr<Sched> &scheduler) : scheduler_(scheduler) {
    refillTimer_ = std::make_shared<AsyncTimer<TokenBucketT>>(
        IOWorker::GetIoService(), &TokenBucketT::OnRefillTimer,
        boost::intrusive_ptr<TokenBucketT>(this));
    refillTimer_->Start(kRefillUs);
  }

  ~TokenBucketT() override { VANTIC_LOG(Vantic::LVL_VERBOSE, "Tokenbucket destructed"); }

  // Takes up to 'n' tokens and returns how many were taken.
  uint32_t Consume(uint32_t n) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (tokens_ >= n) {
      tokens_ -= n;
      return n;
    }
    uint32_t taken = tokens_;
    tokens_ = 0;
    return taken;
  }

  // Adds 'n' tokens, up to the capacity.
  void AddTokens(uint32_t n) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    uint64_t sum = static_cast<uint64_t>(tokens_) + n;
    tokens_ = sum < capacity_ ? static_cast<uint32_t>(sum) : capacity_;
  }

  // Sets the rate (at least 10) and a capacity of twice it; tokens above
  // the new capacity are dropped.
  void SetRate(uint32_t rate) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (rate < kMinRate) {
      rate_ = kMinRate;
      capacity_ = 2 * kMinRate;
    } else {
      rate_ = rate;
      // A rate above half the range keeps the largest capacity.
      capacity_ = rate <= UINT32_MAX / 2 ? 2 * rate : UINT32_MAX;
    }
    if (tokens_ > capacity_) {
      tokens_ = capacity_;
    }
  }

  uint32_t GetRate() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return rate_;
  }

  uint32_t GetCapacity() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return capacity_;
  }

  uint32_t GetTokens() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return tokens_;
  }

  // Detaches the bucket: drops the timer and the scheduler. A refill
  // already armed still fires once and then ends the refills. Channel lock
  // held.
  void Stop() {
    refillTimer_.reset();
    scheduler_.reset();
  }

  // The refill timer's handler, on an I/O thread.
  void OnRefillTimer() {
    uint32_t step;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      step = rate_ / 10;
    }
    AddTokens(step);
    std::lock_guard<std::recursive_mutex> channel(IOWorker::GetMutex());
    if (scheduler_) {
      if (refillTimer_) {
        refillTimer_->Start(kRefillUs);
      }
      // The scheduler may stop this bucket from inside the call.
      boost::intrusive_ptr<Sched> scheduler = scheduler_;
      scheduler->OnTokenRefill();
    }
  }

 private:
  uint32_t tokens_ = 0;
  uint32_t rate_ = 200;
  uint32_t capacity_ = 400;
  std::shared_ptr<AsyncTimer<TokenBucketT>> refillTimer_;
  boost::intrusive_ptr<Sched> scheduler_;
  std::recursive_mutex mu_;
};

}  // namespace ORVChannel

#endif
