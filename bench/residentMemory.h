// The resident memory of the benchmark's own process, for benchmarks that
// report what a load makes a server keep.
#ifndef BENCH_RESIDENTMEMORY_H
#define BENCH_RESIDENTMEMORY_H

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

}  // namespace orvbench

#endif
