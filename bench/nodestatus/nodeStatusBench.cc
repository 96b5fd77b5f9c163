// Cost of an overwrite poll of node-status-plugin over a 1,000-interface
// kernel counter table read through the file seam, as a ratio against
// reading and splitting the same text in the same iteration ("ratio" =
// ours / direct). The poll reads the table twice (names, then counters)
// and records eleven counters per interface, so a ratio of a few is
// expected; nothing is kept between polls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "nodeTestSupport.h"
#include "orvLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Fixture(int interfaces) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    text += "  eth" + std::to_string(i) + ":";
    for (int f = 0; f < 16; ++f) {
      text += " " + std::to_string(1000003L * (i + 1) + f);
    }
    text += "\n";
  }
  return text;
}

// What any reader of the table must do: lines, the name, sixteen fields.
size_t ReadAndSplit(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  size_t fields = 0;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(colon + 1));
    std::string f;
    while (rest >> f) {
      ++fields;
    }
  }
  return fields;
}

void BM_InterfaceStatisticsPoll(benchmark::State &state) {
  nodetest::FakeNode node;
  node.files["/proc/net/dev"] = Fixture(static_cast<int>(state.range(0)));
  const std::string &text = node.files["/proc/net/dev"];
  double ours = 0, direct = 0;
  for (auto _ : state) {
    auto store = std::make_shared<nodetest::RecordingFactory>();
    auto start = Clock::now();
    node.GetHostNodeInterfaceStatistics(Crestol::OVERWRITE, store);
    double o = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(store->targets.size());
    start = Clock::now();
    benchmark::DoNotOptimize(ReadAndSplit(text));
    double d = std::chrono::duration<double>(Clock::now() - start).count();
    ours += o;
    direct += d;
    state.SetIterationTime(o);
  }
  state.counters["ours_ms"] = benchmark::Counter(ours * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["direct_ms"] = benchmark::Counter(direct * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}
BENCHMARK(BM_InterfaceStatisticsPoll)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  orv::Logger::logLevel = orv::LVL_ERROR;  // verbose lines would be the cost measured
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
