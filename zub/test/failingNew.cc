// In a file of its own, so that no caller's delete is inlined against the
// malloc below.
#include "failingNew.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int tLeft = -1;
thread_local bool tFailed = false;

}  // namespace

namespace zubtest {

void FailAllocationAfter(int n) {
  tLeft = n;
  tFailed = false;
}

bool AllocationFailed() { return tFailed; }

}  // namespace zubtest

void *operator new(std::size_t n) {
  if (tLeft == 0) {
    tLeft = -1;
    tFailed = true;
    throw std::bad_alloc();
  }
  if (tLeft > 0) {
    --tLeft;
  }
  void *p = std::malloc(n ? n : 1);
  if (!p) {
    throw std::bad_alloc();
  }
  return p;
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
