/*
 * Runs code on POSIX threads and builds a queue worker on top of them. Start creates a thread that
 * enters Startup, which sets up cancellation and signals and then calls Run on the owned runnable
 * or, without one, on the object itself. In TaskThread that Run sleeps on the condition until
 * Accept queues a task or Stop changes the state, both under the same mutex. Start must come
 * before Join, which throws otherwise.
 */
#include "threads.h"

#include <signal.h>
#include <sys/time.h>

#include <cxxabi.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "crestolLog.h"

namespace Crestol {

uint64_t MonotonicNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

namespace {

const size_t kMinStackSize = 16384;

// GetId cuts its handle to int in the same way, so the two values can be compared.
int TruncatedSelf() { return static_cast<int>(pthread_self()); }

void CleanupTarget(void *arg) { static_cast<Runnable *>(arg)->Cleanup(); }

}  // namespace

Thread::Thread(ThreadType type, Runnable *runnable, size_t stackSize) : _runnable(runnable) {
  pthread_attr_init(&_attr);
  pthread_cond_init(&_cond, nullptr);
  pthread_mutex_init(&_mutex, nullptr);
  if (type == DETACHED) {
    pthread_attr_setdetachstate(&_attr, PTHREAD_CREATE_DETACHED);
  }
  // Requests of 16384 bytes or less, 0 included, keep the system default; 65536 is passed on.
  if (stackSize > kMinStackSize) {
    pthread_attr_setstacksize(&_attr, stackSize);
  }
}

// Deleting _thread frees the handle and neither joins nor cancels, so the thread must have
// finished with the mutex and condition by now.
Thread::~Thread() {
  delete _thread;
  delete _runnable;
  pthread_attr_destroy(&_attr);
  pthread_cond_destroy(&_cond);
  pthread_mutex_destroy(&_mutex);
}

size_t Thread::StackSize() const {
  size_t size = 0;
  pthread_attr_getstacksize(&_attr, &size);
  return size;
}

void *Thread::Startup(void *arg) {
  Runnable *target = static_cast<Runnable *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The handler is for a cancelled thread; the pop with 0 removes it unrun after a normal return
  // from Run.
  pthread_cleanup_push(CleanupTarget, target);
  target->Run();
  pthread_cleanup_pop(0);
  return nullptr;
}

int Thread::Start() {
  if (_thread) {
    throw Exception("thread has been started", 0);
  }
  _thread = new pthread_t();
  // The pointer must be a Runnable * before it becomes void *, because Startup casts it back to
  // exactly that type.
  Runnable *target = _runnable ? _runnable : this;
  return pthread_create(_thread, &_attr, &Thread::Startup, target);
}

int Thread::Stop() {
  if (!_thread) {
    throw Exception("Thread not started yet", 0);
  }
  return pthread_cancel(*_thread);
}

int Thread::Join() {
  if (!_thread) {
    throw Exception("Thread not started yet", 0);
  }
  return pthread_join(*_thread, nullptr);
}

Thread::WaitResult Thread::Wait(int timeout) {
  if (timeout == 0) {
    pthread_cond_wait(&_cond, &_mutex);
    return NOTIFIED;
  }
  timeval now;
  gettimeofday(&now, nullptr);
  timespec until;
  until.tv_sec = now.tv_sec + timeout;
  until.tv_nsec = now.tv_usec * 1000L;
  return pthread_cond_timedwait(&_cond, &_mutex, &until) == ETIMEDOUT ? TIMEOUT : NOTIFIED;
}

int Thread::Notify() { return pthread_cond_signal(&_cond); }

int Thread::GetId() { return _thread ? static_cast<int>(*_thread) : -1; }

void Thread::mutex_lock() {
  pthread_mutex_lock(&_mutex);
  _locker = TruncatedSelf();
}

void Thread::mutex_unlock() {
  // Cleared while the mutex is still held; afterwards it could overwrite the mark of the next
  // holder.
  _locker = -1;
  pthread_mutex_unlock(&_mutex);
}

void Thread::Cleanup() {
  if (_locker == TruncatedSelf()) {
    mutex_unlock();
  }
}

TaskThread::TaskThread() : Thread(JOINABLE, nullptr, 0), _taskQueue(new std::deque<Runnable *>()) {}

// Tasks still queued are deleted without being run. The inner block releases the mutex before the
// base destructor destroys it.
TaskThread::~TaskThread() {
  {
    WaitSynchronizer sync(this);
    for (Runnable *task : *_taskQueue) {
      delete task;
    }
    _taskQueue->clear();
  }
  delete _taskQueue;
}

void TaskThread::Accept(Runnable *task) {
  if (!task) {
    CLOG_E(10044, "TaskThread [%p] got null task\n", static_cast<void *>(this));
    assert(task && "TaskThread got a null task");
    // Ends the program even where assert is compiled out.
    std::abort();
  }
  {
    WaitSynchronizer sync(this);
    if (_state == STOPPED) {
      throw Exception("TaskThread already stopped\n", 0);
    }
    _taskQueue->push_back(task);
    Notify();
  }
  // The worker may have deleted the task already, so just its address is printed.
  CLOG_V("TaskThread [%p] got task [%p]\n", static_cast<void *>(this), static_cast<void *>(task));
}

// Replaces the cancelling Stop of the base with a flag and a wake-up; call Join to wait for the
// end.
int TaskThread::Stop() {
  int rc;
  {
    WaitSynchronizer sync(this);
    _state = STOPPED;
    rc = Notify();
  }
  CLOG_V("TaskThread [%p] is requested to stop\n", static_cast<void *>(this));
  return rc;
}

void TaskThread::Run() {
  CLOG_V("TaskThread [%p] starts processing tasks\n", static_cast<void *>(this));
  std::deque<Runnable *> ready;
  for (;;) {
    {
      WaitSynchronizer sync(this);
      while (_taskQueue->empty() && _state == RUNNING) {
        Wait(0);
      }
      if (_taskQueue->empty() && _state == STOPPED) {
        break;
      }
      // Takes the whole batch at once and leaves an empty queue behind, so Accept need not wait
      // while tasks run. After Stop, a batch still pending is run before the loop comes back and
      // breaks.
      _taskQueue->swap(ready);
    }
    while (!ready.empty()) {
      Runnable *task = ready.front();
      ready.pop_front();
      CLOG_V("TaskThread [%p] is going to run task [%p]\n", static_cast<void *>(this), static_cast<void *>(task));
      try {
        task->Run();
      } catch (abi::__forced_unwind &) {
        throw;  // a cancellation must unwind on
      } catch (...) {
        CLOG_E(10070, "TaskThread [%p] : task [%p] threw exception\n", static_cast<void *>(this),
               static_cast<void *>(task));
      }
      CLOG_V("TaskThread [%p] is deleting task [%p]\n", static_cast<void *>(this), static_cast<void *>(task));
      delete task;
    }
  }
  CLOG_V("TaskThread [%p] stopped processing tasks\n", static_cast<void *>(this));
}

void ZubMessageTask::Run() { (void)_zubMsgSender->SendMsgToZubWrapper(_message, _typeId, _correlationId, _replyTo); }

}  // namespace Crestol
