// The intrusive reference count that the agent's shared objects carry; held
// through boost::intrusive_ptr.
#ifndef VANTIC_ORVCHANNEL_REFCOUNTER_H
#define VANTIC_ORVCHANNEL_REFCOUNTER_H

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "framework/logger.h"

// Base of a reference-counted T. The count starts at 0: a new object belongs
// to the first counted reference taken to it, and the last one to go deletes
// it. Counts change atomically on any thread; the object's other state is
// guarded by its own locks.
template <typename T>
class RefCounter {
 public:
  RefCounter() : count_(0) {}
  // A copy is a new object with its own count.
  RefCounter(const RefCounter &) : count_(0) {}
  RefCounter &operator=(const RefCounter &) { return *this; }
  virtual ~RefCounter() {}

  template <typename U>
  friend void intrusive_ptr_add_ref(RefCounter<U> *p);
  template <typename U>
  friend void intrusive_ptr_release(RefCounter<U> *p);

 private:
  std::atomic<int32_t> count_;
};

// Misuse (a negative count, a release below 1, a null object) is a
// programming error and stops the process.
template <typename T>
void intrusive_ptr_add_ref(RefCounter<T> *p) {
  if (p->count_.fetch_add(1) < 0) {
    Vantic::Panic("ASSERT %s:%d\n", __FILE__, __LINE__);
  }
}

template <typename T>
void intrusive_ptr_release(RefCounter<T> *p) {
  if (p == nullptr) {
    Vantic::Panic("ASSERT %s:%d\n", __FILE__, __LINE__);
  }
  int32_t before = p->count_.fetch_sub(1);
  if (before < 1) {
    Vantic::Panic("ASSERT %s:%d\n", __FILE__, __LINE__);
  }
  if (before == 1) {
    delete p;
  }
}

#endif
