// The resident memory of the benchmark's own process, for benchmarks that
// report what a load makes a server keep.
#ifndef BENCH_RESIDENTMEMORY_H
#define BENCH_RESIDENTMEMORY_H

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvbench {

// Resident memory in MiB, from /proc/self/statm.
inline double ResidentMiB() {
  long pages = 0;
  long resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
    std::abort();
  }
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The heap in use, in MiB: what the process holds, whatever the allocator
// keeps resident of what was freed before.
inline double HeapInUseMiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Gives the pages of freed memory back, so that what a benchmark then adds
// to the resident memory is its own and not what earlier ones left free.
inline void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace orvbench

#endif
