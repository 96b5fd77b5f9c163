/*
 * Wraps pthread mutex calls and turns their failures into LockException. The pthread functions
 * return the error number instead of setting errno, so that result is what the exception carries.
 */
#include "locks.h"

#include <cstring>

namespace Locks {

// The text is built here so that what() need not allocate and can be noexcept.
LockException::LockException(int error) : error_(error), message_(std::string("LockException: ") + strerror(error)) {}

const char *LockException::what() const noexcept { return message_.c_str(); }

Mutex::Mutex() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) {
    throw LockException(rc);
  }
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    throw LockException(rc);
  }
}

void Mutex::Unlock() {
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) {
    throw LockException(rc);
  }
}

}  // namespace Locks
