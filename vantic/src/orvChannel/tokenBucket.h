// The token bucket that paces one connection's writes: rate messages a
// second, granted in steps of rate / 10 every 100 ms, with a burst of up to
// twice the rate.
//
// The steps are counted from the time that passed when tokens are asked
// for, not granted by a timer: an idle connection costs no wake-up. Only a
// send that finds the bucket empty arms one timer, for the next step.
#ifndef VANTIC_ORVCHANNEL_TOKENBUCKET_H
#define VANTIC_ORVCHANNEL_TOKENBUCKET_H

#include <chrono>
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
// Locks: mu_ guards tokens_, rate_, capacity_, lastStep_ and stopped_.
// Consume runs under the channel lock and takes mu_ inside it; the refill
// timer takes only the channel lock, so the two are never taken in the other
// order. scheduler_, refillTimer_ and waiting_ are guarded by the channel
// lock.
template <typename Sched>
class TokenBucketT : public RefCounter<TokenBucketT<Sched>> {
 public:
  typedef std::chrono::steady_clock Clock;
  // The time source; tests hand in their own.
  typedef Clock::time_point (*NowFn)();

  static const int32_t kRefillUs = 100000;
  static const uint32_t kMinRate = 10;

  // Starts empty at 200 messages a second (capacity 400); the first step
  // comes 100 ms from now.
  explicit TokenBucketT(const boost::intrusive_ptr<Sched> &scheduler, NowFn now = &Clock::now)
      : now_(now), lastStep_(now()), scheduler_(scheduler) {}

  ~TokenBucketT() override { VANTIC_LOG(Vantic::LVL_VERBOSE, "Tokenbucket destructed"); }

  // Takes up to 'n' tokens and returns how many were taken.
  uint32_t Consume(uint32_t n) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Credit();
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
    Credit();
    Add(n);
  }

  // Sets the rate (at least 10) and a capacity of twice it; tokens above
  // the new capacity are dropped. Steps already due are granted at the old
  // rate.
  void SetRate(uint32_t rate) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Credit();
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
    Credit();
    return tokens_;
  }

  // A send found no token: calls the scheduler's OnTokenRefill at the next
  // step, once however often it is asked before then. Channel lock held.
  void WaitForTokens() {
    if (!scheduler_ || waiting_) {
      return;
    }
    int64_t leftUs;
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      Credit();
      leftUs = kRefillUs - std::chrono::duration_cast<std::chrono::microseconds>(now_() - lastStep_).count();
    }
    if (!refillTimer_) {
      refillTimer_ = std::make_shared<AsyncTimer<TokenBucketT>>(IOWorker::GetIoService(), &TokenBucketT::OnRefillTimer,
                                                                boost::intrusive_ptr<TokenBucketT>(this));
    }
    waiting_ = true;
    refillTimer_->Start(static_cast<int32_t>(leftUs > 0 ? leftUs : 1));
  }

  // Detaches the bucket for good: no more tokens, the timer and the
  // scheduler dropped. Channel lock held.
  void Stop() {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
      Credit();
      stopped_ = true;
    }
    if (refillTimer_) {
      refillTimer_->Cancel();
    }
    refillTimer_.reset();
    scheduler_.reset();
  }

  // The refill timer's handler, on an I/O thread.
  void OnRefillTimer() {
    std::lock_guard<std::recursive_mutex> channel(IOWorker::GetMutex());
    waiting_ = false;
    if (scheduler_) {
      // The scheduler may stop this bucket from inside the call.
      boost::intrusive_ptr<Sched> scheduler = scheduler_;
      scheduler->OnTokenRefill();
    }
  }

 private:
  // Grants the steps that passed since the last one. mu_ held.
  void Credit() {
    if (stopped_) {
      return;
    }
    const std::chrono::microseconds step(kRefillUs);
    Clock::time_point now = now_();
    if (now < lastStep_ + step) {
      return;
    }
    uint64_t steps = static_cast<uint64_t>((now - lastStep_) / step);
    lastStep_ += step * static_cast<int64_t>(steps);
    uint64_t grant = steps * (rate_ / 10);
    Add(grant < UINT32_MAX ? static_cast<uint32_t>(grant) : UINT32_MAX);
  }

  void Add(uint32_t n) {
    uint64_t sum = static_cast<uint64_t>(tokens_) + n;
    tokens_ = sum < capacity_ ? static_cast<uint32_t>(sum) : capacity_;
  }

  const NowFn now_;
  uint32_t tokens_ = 0;
  uint32_t rate_ = 200;
  uint32_t capacity_ = 400;
  Clock::time_point lastStep_;
  bool stopped_ = false;
  bool waiting_ = false;
  std::shared_ptr<AsyncTimer<TokenBucketT>> refillTimer_;
  boost::intrusive_ptr<Sched> scheduler_;
  std::recursive_mutex mu_;
};

}  // namespace ORVChannel

#endif
