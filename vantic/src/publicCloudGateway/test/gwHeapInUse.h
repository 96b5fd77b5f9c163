// The heap in use, for tests that weigh what a container takes: the
// sanitizer's count where one runs (its quarantine keeps freed memory
// resident, so the process's RSS does not come back), the allocator's
// otherwise.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_TEST_GWHEAPINUSE_H
#define VANTIC_PUBLICCLOUDGATEWAY_TEST_GWHEAPINUSE_H

#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace Vantic {
namespace PublicCloud {

inline size_t HeapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace PublicCloud
}  // namespace Vantic

#endif
