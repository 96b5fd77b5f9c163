// The locks of the firewall statistics code: a POSIX mutex whose failures
// are exceptions, its scoped holder, and the exception. The mutex is not
// recursive: a thread locking one it already holds blocks. Each user states
// its own lock order where its locks are declared.
#ifndef DFWSTATSLIB_LOCKS_H
#define DFWSTATSLIB_LOCKS_H

#include <pthread.h>

#include <exception>
#include <string>

namespace Locks {

class LockException : public std::exception {
 public:
  // The text is "LockException: " and the system's text for 'error'.
  explicit LockException(int error);
  ~LockException() override = default;
  const char *what() const noexcept override;
  int error() const { return error_; }

 private:
  int error_;
  std::string message_;
};

class Mutex {
 public:
  Mutex();  // throws LockException
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void Lock();    // throws LockException
  void Unlock();  // throws LockException

 private:
  pthread_mutex_t mutex_;
};

// Holds 'mutex' for the life of the object, also while an exception passes.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex &mutex) : mutex_(mutex) { mutex_.Lock(); }
  // Unlock's exception passes on; thrown while another exception unwinds,
  // it ends the process rather than run on with a lock in doubt.
  ~ScopedLock() noexcept(false) { mutex_.Unlock(); }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  Mutex &mutex_;
};

}  // namespace Locks

#endif
