// The thread framework of orva: a thread object over POSIX threads whose
// lock and condition also let other threads wait on it and wake it.
//
// Waiting on a Thread from another thread: take its lock with mutex_lock,
// make the request visible, Wait, then mutex_unlock; the answering thread
// takes the same lock, stores the answer, Notify, releases. Wait clears the
// notified flag on entry, so the waiter holds the lock from before its
// request is visible until Wait begins.
#ifndef ORVA_COMMON_THREAD_H
#define ORVA_COMMON_THREAD_H

#include <pthread.h>

#include <cstddef>
#include <set>
#include <string>

// Thrown by the framework and by tasks; not a std::exception.
class Exception {
 public:
  Exception(const std::string &msg, int err) : _msg(msg), _errno(err) {}
  virtual ~Exception() = default;
  const std::string &GetMsg() const { return _msg; }
  int GetErrno() const { return _errno; }

 private:
  std::string _msg;
  int _errno;
};

class Runnable {
 public:
  virtual void Run() = 0;
  // Runs when an exception or a cancellation unwinds out of Run.
  virtual void Cleanup() {}
  virtual ~Runnable() = default;
};

// A task that absorbs other tasks and runs them together.
class BatchRunnable : public Runnable {
 public:
  void Run() override = 0;
  // The caller keeps 'task' and may delete it afterwards.
  virtual void AddTask(Runnable *task) = 0;
  virtual void Reset() = 0;
  virtual int GetBatchSize() = 0;
};

class Thread : public Runnable {
 public:
  enum ThreadType { DETACHED = 0, JOINABLE = 1 };
  enum WaitResult { TIMEOUT = 0, NOTIFIED = 1 };

  // 'r' (owned) is what the thread runs; null runs this object's Run.
  Thread(ThreadType t = JOINABLE, Runnable *r = nullptr, size_t stackSize = 0);
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  void Run() override {}
  // Releases the lock that a cancelled Wait of this thread took back.
  void Cleanup() override;
  // Neither stops nor joins: owners do that first.
  ~Thread() override;
  virtual int GetId();
  virtual void Join();
  // Caller holds the lock. 'timeout' in seconds, 0 without limit; measured
  // on the monotonic clock so that a clock change does not shorten it.
  virtual WaitResult Wait(int timeout);
  // Caller holds the lock.
  virtual void Notify();
  virtual void Start();
  // Cancels the thread; a thread that already ended stops without error.
  virtual void Stop();

  void mutex_lock();
  void mutex_unlock();

 private:
  static void *Trampoline(void *arg);

  Runnable *_runnable;
  pthread_t *_thread = nullptr;
  pthread_attr_t _attr;
  pthread_cond_t _cond;
  pthread_mutex_t _mutex;
  std::set<int> _locker;   // guarded by _mutex
  bool _notified = false;  // guarded by _mutex
};

#endif
