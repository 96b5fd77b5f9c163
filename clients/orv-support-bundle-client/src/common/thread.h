// A thread over POSIX threads that runs either a Runnable it owns or its own
// Run(). Every thread started here blocks SIGINT, SIGTERM and SIGABRT, so that
// the termination signals reach the main thread.
//
// Wait() and Notify() are called with the object's mutex held through Lock();
// the holders are recorded so that a cancelled thread releases the mutex in
// Cleanup().
#ifndef SBUNDLE_COMMON_THREAD_H
#define SBUNDLE_COMMON_THREAD_H

#include <pthread.h>

#include <cstdint>
#include <set>

namespace OrvSb {

class Runnable {
 public:
  virtual void Run() = 0;
  virtual void Cleanup() {}
  virtual ~Runnable() = default;
};

class Thread : public Runnable {
 public:
  enum ThreadType { DETACHED = 0, JOINABLE = 1 };
  enum WaitResult { TIMEOUT = 0, NOTIFIED = 1 };

  // Takes ownership of 'runnable'; a stack size is applied only above 16 KiB.
  explicit Thread(ThreadType type, Runnable *runnable = nullptr, size_t stackSize = 0);
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  void Run() override {}
  void Cleanup() override;
  ~Thread() override;
  virtual uint64_t GetId() const;
  virtual void Join();
  virtual WaitResult Wait(int seconds);
  virtual void Notify();
  virtual int Start();
  virtual void Stop();

  // Takes and releases the mutex that Wait() and Notify() require.
  void Lock();
  void Unlock();

 private:
  Runnable *_runnable;
  pthread_t *_thread = nullptr;
  pthread_attr_t _attr;
  pthread_cond_t _cond;
  pthread_mutex_t _mutex;
  std::set<int> _locker;
  bool _notified = false;
};

}  // namespace OrvSb

#endif
