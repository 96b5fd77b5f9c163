// A one-shot timer on the global I/O service that calls a member operation of
// its owner when it expires.
//
// The timer may be destroyed (replaced or cleared) from any thread while its
// wait is pending or its completion is queued, and by the owner's operation
// itself: the completion holds only a shared guard, never the timer, and calls
// the owner only while the guard says the timer is alive and not stopped.
#ifndef SBUNDLE_ASYNC_TIMER_H
#define SBUNDLE_ASYNC_TIMER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "sbLog.h"

namespace OrvSb {

template <typename T>
class AsyncTimer {
 public:
  using Operation = void (T::*)();

  AsyncTimer(boost::asio::io_context &io, Operation fpt, T *obj)
      : _timer(io), _fpt(fpt), _pObj(obj), _guard(std::make_shared<Guard>()) {}
  AsyncTimer(const AsyncTimer &) = delete;
  AsyncTimer &operator=(const AsyncTimer &) = delete;

  ~AsyncTimer() {
    CancelTimer();
    std::lock_guard<std::mutex> lock(_guard->mutex);
    _guard->alive = false;
  }

  void ScheduleTimer(uint64_t microseconds) {
    {
      std::lock_guard<std::mutex> lock(_guard->mutex);
      _guard->stopped = false;
    }
    _stopped = false;
    try {
      _timer.expires_after(std::chrono::microseconds(microseconds));
      std::shared_ptr<Guard> guard = _guard;
      Operation fpt = _fpt;
      T *obj = _pObj;
      _timer.async_wait(
          [guard, fpt, obj](const boost::system::error_code &ec) { TimerCallback(ec, *guard, fpt, obj); });
    } catch (const boost::system::system_error &e) {
      SB_ERROR(60013, "async_wait failed, interval %d us, error : %s", static_cast<int>(microseconds), e.what());
    }
  }

  void CancelTimer() {
    {
      std::lock_guard<std::mutex> lock(_guard->mutex);
      _guard->stopped = true;
    }
    _stopped = true;
    try {
      _timer.cancel();
    } catch (const boost::system::system_error &e) {
      SB_ERROR(60013, "cancel timer failed : %s", e.what());
    }
  }

 private:
  struct Guard {
    std::mutex mutex;
    bool alive = true;
    bool stopped = false;
  };

  // Runs on the I/O service thread. The owner's operation may destroy the
  // timer, so nothing of it is touched once the operation is called.
  static void TimerCallback(const boost::system::error_code &ec, Guard &guard, Operation fpt, T *obj) {
    bool fire;
    {
      std::lock_guard<std::mutex> lock(guard.mutex);
      fire = !ec && guard.alive && !guard.stopped;
    }
    if (!fire) {
      SB_ERROR(60013, "timer callback failed, Error code : %d, %s", ec.value(), ec.message().c_str());
      return;
    }
    (obj->*fpt)();
  }

  boost::asio::steady_timer _timer;
  Operation _fpt;
  T *_pObj;
  bool _stopped = false;
  std::shared_ptr<Guard> _guard;
};

}  // namespace OrvSb

#endif
