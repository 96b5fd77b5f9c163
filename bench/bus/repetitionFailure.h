// A failure inside a benchmark's timed loop, reported with SkipWithError so
// that the statistics over --benchmark_repetitions survive it. Google
// Benchmark 1.7 aborts when a failed repetition counted fewer iterations than
// the first one, and dereferences a null pointer when the first repetition
// failed and two later ones did not. So a failing repetition still runs its
// loop to the end, doing no work, and reports after it; and once one
// repetition of a benchmark has failed, every later one fails too.
//
// Use:
//   RepetitionFailure failure(state, "BusFrames/" + std::to_string(state.range(0)));
//   for (auto _ : state) {
//     if (failure.Failed()) continue;
//     ... on a failure: failure.Fail("why"); continue;
//   }
//   if (failure.Report()) return;  // no counters for a failed repetition
//
// One thread runs a benchmark; the failures of the process are kept for its
// whole run.
#ifndef BENCH_BUS_REPETITION_FAILURE_H
#define BENCH_BUS_REPETITION_FAILURE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace benchbus {

class RepetitionFailure {
 public:
  // 'key' names the benchmark and its arguments, the same in every
  // repetition.
  RepetitionFailure(benchmark::State &state, const std::string &key) : state_(state), why_(Failures()[key]) {}
  RepetitionFailure(const RepetitionFailure &) = delete;
  RepetitionFailure &operator=(const RepetitionFailure &) = delete;

  bool Failed() const { return !why_.empty(); }
  // Keeps the first reason.
  void Fail(const std::string &why) {
    if (why_.empty()) {
      why_ = why.empty() ? "failed" : why;
    }
  }
  // After the loop: reports the failure, if any; true when there was one.
  bool Report() {
    if (why_.empty()) {
      return false;
    }
    state_.SkipWithError(why_.c_str());
    return true;
  }

 private:
  static std::map<std::string, std::string> &Failures() {
    static std::map<std::string, std::string> failures;
    return failures;
  }

  benchmark::State &state_;
  std::string &why_;  // the entry of this benchmark, kept across repetitions
};

}  // namespace benchbus

#endif
