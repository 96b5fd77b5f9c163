/*
 * Starts, cancels and joins a POSIX thread and lets threads wait on and signal one condition under
 * the object's mutex. Start() hands the runnable, or the object itself when there is none, to a
 * startup function that sets the signal mask and registers Cleanup() before Run(). Lock() and
 * Unlock() keep _locker in step with the mutex, and that record tells Cleanup() whether a
 * cancelled thread still has it to release.
 */
#include "thread.h"

#include <signal.h>
#include <sys/time.h>

#include <cassert>
#include <cerrno>
#include <ctime>

#include "exception.h"

namespace OrvSb {

namespace {

const size_t kMinStack = 0x4000;

int SelfId() { return static_cast<int>(pthread_self()); }

void ThreadCleanupFunc(void *target) { static_cast<Runnable *>(target)->Cleanup(); }

void *ThreadStartupFunc(void *arg) {
  Runnable *target = static_cast<Runnable *>(arg);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_cleanup_push(ThreadCleanupFunc, target);
  target->Run();
  // Zero takes the handler off without running it, so a Run() that returns normally skips
  // Cleanup().
  pthread_cleanup_pop(0);
  return nullptr;
}

}  // namespace

Thread::Thread(ThreadType type, Runnable *runnable, size_t stackSize) : _runnable(runnable) {
  pthread_attr_init(&_attr);
  pthread_cond_init(&_cond, nullptr);
  pthread_mutex_init(&_mutex, nullptr);
  if (type == DETACHED) {
    pthread_attr_setdetachstate(&_attr, PTHREAD_CREATE_DETACHED);
  }
  if (stackSize > kMinStack) {
    pthread_attr_setstacksize(&_attr, stackSize);
  }
}

Thread::~Thread() {
  delete _thread;
  delete _runnable;
  pthread_attr_destroy(&_attr);
  pthread_cond_destroy(&_cond);
  pthread_mutex_destroy(&_mutex);
}

uint64_t Thread::GetId() const { return _thread ? static_cast<uint64_t>(*_thread) : 0xffffffffu; }

int Thread::Start() {
  if (_thread) {
    throw Exception("thread has been started");
  }
  pthread_t *t = new pthread_t;
  Runnable *target = _runnable ? _runnable : this;
  int rc = pthread_create(t, &_attr, ThreadStartupFunc, target);
  if (rc != 0) {
    delete t;
    throw Exception("pthread_create", rc);
  }
  // Set only after success, so a failed Start() may be tried again.
  _thread = t;
  return 0;
}

void Thread::Stop() {
  if (!_thread) {
    throw Exception("Thread not started yet");
  }
  // Only a request: with deferred cancellation the thread ends at its next cancellation point,
  // such as the condition wait.
  int rc = pthread_cancel(*_thread);
  if (rc != 0) {
    throw Exception("pthread_cancel", rc);
  }
}

void Thread::Join() {
  if (!_thread) {
    throw Exception("Thread not started yet");
  }
  int rc = pthread_join(*_thread, nullptr);
  if (rc != 0) {
    throw Exception("pthread_join", rc);
  }
}

void Thread::Lock() {
  pthread_mutex_lock(&_mutex);
  _locker.insert(SelfId());
}

void Thread::Unlock() {
  // Erased while the mutex is still held, since that mutex guards the set.
  _locker.erase(SelfId());
  pthread_mutex_unlock(&_mutex);
}

void Thread::Cleanup() {
  if (_locker.erase(SelfId()) > 0) {
    pthread_mutex_unlock(&_mutex);
  }
}

Thread::WaitResult Thread::Wait(int seconds) {
  assert(!_locker.empty());
  assert(seconds >= 0);
  // A Notify() made before this point is forgotten; only one that comes during the wait counts.
  _notified = false;
  if (seconds == 0) {
    while (!_notified) {
      int rc = pthread_cond_wait(&_cond, &_mutex);
      if (rc != 0) {
        throw Exception("pthread_cond_wait", rc);
      }
    }
    return NOTIFIED;
  }
  time_t deadline = time(nullptr) + seconds;
  for (;;) {
    if (_notified) {
      return NOTIFIED;
    }
    // Worked out anew after each wakeup, so a spurious one does not lengthen the wait: with 10
    // seconds asked and 4 gone, 6 are left.
    time_t left = deadline - time(nullptr);
    if (left < 1) {
      return TIMEOUT;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    timespec until{now.tv_sec + left, now.tv_usec * 1000};
    int rc = pthread_cond_timedwait(&_cond, &_mutex, &until);
    if (rc == ETIMEDOUT) {
      return _notified ? NOTIFIED : TIMEOUT;
    }
    if (rc != 0) {
      throw Exception("pthread_cond_wait", rc);
    }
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

}  // namespace OrvSb
