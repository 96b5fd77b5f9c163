/*
 * Wraps a POSIX thread together with one mutex and one condition variable through which other
 * threads exchange requests and answers with it. Start hands the object to Trampoline, which runs
 * the owned Runnable or else the object itself, and calls Cleanup when something unwinds out of
 * it. Wait and Notify work on a flag under the lock, so both need mutex_lock first. Join and Stop
 * throw unless Start has succeeded before.
 */
#include "Thread.h"

#include <signal.h>
#include <time.h>

#include <cassert>
#include <cerrno>

#include "Logger.h"

namespace {
// The Thread whose condition wait the calling thread is in; it stays set
// when a cancellation unwinds out of the wait, which leaves that object's
// lock held: only then may Cleanup release it.
thread_local Thread *tlWaitingOn = nullptr;

timespec MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

bool Before(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
}  // namespace

Thread::Thread(ThreadType t, Runnable *r, size_t stackSize) : _runnable(r) {
  pthread_attr_init(&_attr);
  pthread_attr_setdetachstate(&_attr, t == DETACHED ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  // A size of 16384 bytes or less, the default 0 included, leaves the system's default stack size
  // in place.
  if (stackSize > 16384) {
    pthread_attr_setstacksize(&_attr, stackSize);
  }
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Must be the clock that MonotonicNow reads: Wait passes an absolute deadline, which means
  // nothing on another clock.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&_cond, &ca);
  pthread_condattr_destroy(&ca);
  pthread_mutex_init(&_mutex, nullptr);
}

Thread::~Thread() {
  delete _thread;
  delete _runnable;
  pthread_attr_destroy(&_attr);
  pthread_cond_destroy(&_cond);
  pthread_mutex_destroy(&_mutex);
}

void *Thread::Trampoline(void *arg) {
  Thread *self = static_cast<Thread *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  // Signals sent to the process then go to a thread that has not blocked them. The mask holds for
  // this thread and is inherited by threads it creates.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Runnable *target = self->_runnable ? self->_runnable : self;
  try {
    target->Run();
  } catch (...) {
    target->Cleanup();
    // A cancellation needs the rethrow: glibc unwinds the cancelled thread like an exception and
    // aborts the process when a catch-all swallows it. An ordinary exception ends the process here
    // too, as nothing above catches it.
    throw;
  }
  return nullptr;
}

void Thread::Start() {
  if (_thread) {
    throw Exception("thread has been started", 0);
  }
  pthread_t *id = new pthread_t;
  int rc = pthread_create(id, &_attr, &Thread::Trampoline, this);
  if (rc != 0) {
    delete id;
    throw Exception("pthread_create", rc);
  }
  // Set only after success, so a failed Start may be tried again, and Join and Stop keep throwing
  // until then.
  _thread = id;
}

void Thread::Stop() {
  if (!_thread) {
    throw Exception("Thread not started yet", 0);
  }
  pthread_cancel(*_thread);
}

void Thread::Join() {
  if (!_thread) {
    throw Exception("Thread not started yet", 0);
  }
  int rc = pthread_join(*_thread, nullptr);
  if (rc != 0) {
    throw Exception("pthread_join", rc);
  }
}

// The same low 32 bits that CurrentThreadNumber gives inside the thread, so the two can be
// compared; -1 before Start.
int Thread::GetId() { return _thread ? static_cast<int>(static_cast<uint32_t>(*_thread)) : -1; }

void Thread::mutex_lock() {
  pthread_mutex_lock(&_mutex);
  // A waiter keeps its entry while the condition wait has the mutex released, so the entry of a
  // second thread can stand beside it; hence a set and not a single number.
  _locker.insert(CurrentThreadNumber());
}

void Thread::mutex_unlock() {
  _locker.erase(CurrentThreadNumber());
  pthread_mutex_unlock(&_mutex);
}

void Thread::Cleanup() {
  if (tlWaitingOn == this) {
    tlWaitingOn = nullptr;
    mutex_unlock();
  }
}

void Thread::Notify() {
  assert(!_locker.empty());
  _notified = true;
  int rc = pthread_cond_signal(&_cond);
  if (rc != 0) {
    throw Exception("pthread_cond_signal", rc);
  }
}

Thread::WaitResult Thread::Wait(int timeout) {
  assert(!_locker.empty());
  assert(timeout >= 0);
  _notified = false;
  if (timeout == 0) {
    // POSIX allows a wake-up without a signal; the flag is still false then and the wait goes on.
    while (!_notified) {
      tlWaitingOn = this;
      int rc = pthread_cond_wait(&_cond, &_mutex);
      tlWaitingOn = nullptr;
      if (rc != 0) {
        throw Exception("pthread_cond_wait", rc);
      }
    }
    return NOTIFIED;
  }
  timespec deadline = MonotonicNow();
  deadline.tv_sec += timeout;
  for (;;) {
    if (_notified) {
      return NOTIFIED;
    }
    // The deadline is absolute, so repeated wake-ups do not add up: with a timeout of 5 the
    // waiting ends about 5 seconds after the call, however often the loop turns.
    if (!Before(MonotonicNow(), deadline)) {
      return TIMEOUT;
    }
    tlWaitingOn = this;
    int rc = pthread_cond_timedwait(&_cond, &_mutex, &deadline);
    tlWaitingOn = nullptr;
    if (rc == ETIMEDOUT) {
      // Notify may run between the time-out and the moment this thread has the mutex back; the
      // flag then decides.
      return _notified ? NOTIFIED : TIMEOUT;
    }
    if (rc != 0) {
      throw Exception("pthread_cond_wait", rc);
    }
  }
}
