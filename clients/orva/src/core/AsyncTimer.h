// A one-shot timer on an I/O service that calls back a member function of
// its owner. The pending wait's handler holds only a shared state (the
// stopped flag and the arming generation) and copies of the callback, never
// the timer object, so a timer may be destroyed anywhere, inside its own
// callback included: a wait still pending then completes as cancelled.
//
// ScheduleTimer, CancelTimer and destruction are called by one owner at a
// time (ZubClient serialises them); the callback runs on the service's
// thread.
#ifndef ORVA_CORE_ASYNC_TIMER_H
#define ORVA_CORE_ASYNC_TIMER_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Logger.h"

template <class T>
class AsyncTimer {
 public:
  typedef void (T::*HandlerFunc)();
  typedef void (T::*HandlerFuncEx)(void *);

  AsyncTimer(boost::asio::io_context &io, HandlerFunc f, T *obj)
      : _timer(io), _fpt(f), _fptEx(nullptr), _pObj(obj), _param(AllOnes()), _state(std::make_shared<Shared>()) {}
  AsyncTimer(boost::asio::io_context &io, HandlerFuncEx f, T *obj, void *param)
      : _timer(io), _fpt(nullptr), _fptEx(f), _pObj(obj), _param(param), _state(std::make_shared<Shared>()) {}
  AsyncTimer(const AsyncTimer &) = delete;
  AsyncTimer &operator=(const AsyncTimer &) = delete;

  ~AsyncTimer() {
    _state->stopped = true;
    Cancel();
  }

  void ScheduleTimer(int32_t intervalUS) {
    _state->stopped = false;
    _state->fired = false;
    uint64_t generation = ++_state->generation;
    std::shared_ptr<Shared> state = _state;
    HandlerFunc fpt = _fpt;
    HandlerFuncEx fptEx = _fptEx;
    T *obj = _pObj;
    void *param = _param;
    try {
      _timer.expires_after(std::chrono::microseconds(intervalUS));
      _timer.async_wait([state, generation, fpt, fptEx, obj, param](const boost::system::error_code &err) {
        if (err || state->stopped || state->generation != generation) {
          ORVA_ERROR("41602", "timer callback failed, Error code : %d, %s", err.value(), err.category().name());
          return;
        }
        state->fired = true;
        if (param == AllOnes()) {
          (obj->*fpt)();
        } else {
          (obj->*fptEx)(param);
        }
      });
    } catch (const boost::system::system_error &e) {
      ORVA_ERROR("41601", "async_wait failed, interval %d us, error : %s", intervalUS, e.what());
    }
  }

  void CancelTimer() {
    _state->stopped = true;
    Cancel();
  }

  // True once the callback of the current arming began.
  bool Fired() const { return _state->fired; }

 private:
  struct Shared {
    std::atomic<bool> stopped{false};
    std::atomic<bool> fired{false};
    std::atomic<uint64_t> generation{0};
  };

  static void *AllOnes() { return reinterpret_cast<void *>(~static_cast<uintptr_t>(0)); }

  void Cancel() {
    try {
      _timer.cancel();
    } catch (const boost::system::system_error &e) {
      ORVA_ERROR("41600", "cancel timer failed : %s", e.what());
    }
  }

  boost::asio::steady_timer _timer;
  HandlerFunc _fpt;
  HandlerFuncEx _fptEx;
  T *_pObj;
  void *_param;
  std::shared_ptr<Shared> _state;
};

#endif
