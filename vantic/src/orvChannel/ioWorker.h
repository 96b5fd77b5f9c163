// The shared I/O service, the channel lock, the I/O workers that run the
// service on work-group threads, and one-shot timers bound to counted
// owners.
//
// The channel lock is one recursive mutex that guards channel objects, apps
// and the state cache. It is taken at the top of each road into them (a
// socket completion, a timer callback, a work item, a command); the I/O
// service and the timers call out without it. Operations that expect their
// caller to hold it assert LockAvailable() at their entry.
#ifndef VANTIC_ORVCHANNEL_IOWORKER_H
#define VANTIC_ORVCHANNEL_IOWORKER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>

#include "framework/logger.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {

// One pool thread's share of the I/O service: while a worker exists, running
// the service does not return for lack of work.
class IOWorker : public RefCounter<IOWorker> {
 public:
  IOWorker();

  // The process-wide I/O service and channel lock, created on first use and
  // kept until the process ends.
  static boost::asio::io_context &GetIoService();
  static std::recursive_mutex &GetMutex();

  // True when the calling thread could take the channel lock now (it is
  // free or this thread holds it); for assertions only.
  static bool LockAvailable();

  // Runs the I/O service until it stops; the body of an I/O worker's item.
  void RunIoService();

  // Starts the work group, puts the configured number of I/O workers on it
  // and creates the channel singletons: app manager, connection pool,
  // sharding manager, core app. Called once by start-up.
  static void StartAll();
  // Undoes StartAll when start-up fails: drops the sharding timer and the
  // workers, joins the work group, stops the I/O service.
  static void StopAll();

 private:
  // Guards work_: StopAll may release it while the worker's item starts.
  std::mutex workMutex_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// A one-shot timer in microseconds that calls an argument-less method of its
// counted owner on an I/O thread. Always held by a std::shared_ptr, which the
// owner keeps; a pending wait holds one too. The timer keeps its owner alive,
// so an owner calls Stop and drops its reference to break the cycle.
// Start, Cancel and Stop may be called from any thread; mu_ guards the
// timer object and the flags, and is never held while the owner is called.
template <typename T>
class AsyncTimer : public std::enable_shared_from_this<AsyncTimer<T>> {
 public:
  typedef void (T::*Callback)();

  AsyncTimer(boost::asio::io_context &io, Callback callback, const boost::intrusive_ptr<T> &owner)
      : timer_(io), callback_(callback), owner_(owner) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "AsyncTimer construct, timerObj is %1, pObj is %2", LogArg::FromPointer(this),
               LogArg::FromPointer(owner_.get()));
  }

  ~AsyncTimer() {
    Cancel();
    VANTIC_LOG(Vantic::LVL_TRIVIA, "AsyncTimer destruct, timerObj is %1, pObj is %2", LogArg::FromPointer(this),
               LogArg::FromPointer(owner_.get()));
  }

  AsyncTimer(const AsyncTimer &) = delete;
  AsyncTimer &operator=(const AsyncTimer &) = delete;

  // Arms the timer 'intervalUs' microseconds from now, replacing a wait
  // still pending (which then calls nothing).
  void Start(int32_t intervalUs) {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = false;
    typedef std::chrono::steady_clock Clock;
    Clock::time_point now = Clock::now();
    std::chrono::microseconds d(intervalUs);
    Clock::time_point expiry = d.count() > 0 && now > Clock::time_point::max() - d ? Clock::time_point::max() : now + d;
    // Only the latest arming may call the owner: a wait that had already
    // completed when it was replaced must not call it as well.
    uint64_t generation = ++generation_;
    try {
      timer_.expires_at(expiry);
      std::shared_ptr<AsyncTimer> self = this->shared_from_this();
      timer_.async_wait([self, generation](const boost::system::error_code &ec) { self->OnTimer(generation, ec); });
      pending_ = true;
    } catch (const boost::system::system_error &e) {
      VANTIC_LOG(Vantic::LVL_ERROR, "async_wait failed, interval %1 us, error : %2", LogArg::FromInt(intervalUs),
                 LogArg::FromCStr(e.what()))
          .AddTag("errorCode:LCP00113");
    }
  }

  // Cancels a pending wait; no callback until the next Start.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    CancelLocked();
  }

  // Cancels for good: no callback ever runs again, even after a Start.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    if (!cancelled_) {
      CancelLocked();
    }
  }

 private:
  void CancelLocked() {
    cancelled_ = true;
    if (pending_) {
      try {
        timer_.cancel();
      } catch (const boost::system::system_error &e) {
        VANTIC_LOG(Vantic::LVL_ERROR, "cancel timer failed : %1", LogArg::FromCStr(e.what()))
            .AddTag("errorCode:LCP00114");
      }
      pending_ = false;
    }
  }

  void OnTimer(uint64_t generation, const boost::system::error_code &ec) {
    bool call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool current = generation == generation_;
      if (current) {
        pending_ = false;
      }
      call = current && !cancelled_ && !stopped_ && !ec;
    }
    if (call) {
      ((*owner_).*callback_)();
    } else {
      VANTIC_LOG(Vantic::LVL_TRIVIA, "timer callback failed, Error code : %1, %2", LogArg::FromString(ec.message()),
                 LogArg::FromCStr(ec.category().name()));
    }
  }

  boost::asio::steady_timer timer_;
  bool pending_ = false;
  Callback callback_;
  boost::intrusive_ptr<T> owner_;
  bool cancelled_ = false;
  bool stopped_ = false;
  uint64_t generation_ = 0;
  std::mutex mu_;
};

}  // namespace ORVChannel

#endif
