// Helpers of the offline-tool benchmarks: an output stream that counts what
// it is given and keeps nothing, so printing is measured without a sink's
// cost, and runs of the tools themselves with their peak memory.
#ifndef BENCH_TOOLS_BENCH_COMMON_H
#define BENCH_TOOLS_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <streambuf>
#include <string>
#include <vector>

#include "toolTestKit.h"

namespace toolbench {

// The program to measure: 'built' (this tree's), unless the environment
// variable 'override' names another build's, to measure an older one with
// the same inputs.
inline std::string Tool(const char *override, const char *built) {
  const char *v = std::getenv(override);
  return v && *v ? v : built;
}

// One run of a program under /usr/bin/time: its exit status, peak resident
// memory and wall time.
struct Measured {
  int status = -1;
  double peakMiB = -1;
  double seconds = -1;
};

inline Measured Measure(std::vector<std::string> argv, const tooltest::RunOptions &options = {}) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-q", "-f", "peak %M wall %e"});
  const tooltest::RunResult r = tooltest::RunProgram(argv, options);
  Measured m;
  m.status = r.status;
  const size_t at = r.err.rfind("peak ");
  if (at != std::string::npos) {
    char *end = nullptr;
    m.peakMiB = std::strtod(r.err.c_str() + at + 5, &end) / 1024.0;
    const size_t wall = r.err.find("wall ", at);
    if (wall != std::string::npos) m.seconds = std::strtod(r.err.c_str() + wall + 5, nullptr);
  }
  return m;
}

class NullBuf : public std::streambuf {
 public:
  size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char *, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
  int overflow(int c) override {
    ++bytes;
    return c;
  }
};

// The counters of run 'm' named 'name': its peak, its time and its peak
// over that of 'baseline', a run of the same program in the same loop.
inline void Report(benchmark::State &state, const std::string &name, const Measured &m, const Measured &baseline) {
  state.counters[name + "_peak_MiB"] = m.peakMiB;
  state.counters[name + "_s"] = m.seconds;
  state.counters[name + "_over_baseline_peak"] = m.peakMiB / baseline.peakMiB;
}

}  // namespace toolbench

#endif
