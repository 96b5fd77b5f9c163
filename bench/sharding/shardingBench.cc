// The multi-controller app's periodic pass and its re-placing after a
// sharding message, with 10^4 and 10^5 elements, and elements added and
// removed in three orders at 10^3 to 10^5; the "per_elem" counter is the
// time per element.
//
// Only the channel singletons the app needs exist; the I/O service is never
// run, so connections are created and dropped but never dialled, and
// sessions come up through the ready event as the core app would post it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>
#include <string>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/multiControllerApp.h"
#include "orvChannel/shardingMgr.h"

namespace {

using namespace ORVChannel;

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";

class Elem : public ShardingElemID {
 public:
  explicit Elem(uint32_t rawId) { SetShardingId(HashId(rawId)); }
  uint32_t HashId(uint32_t rawId) const override { return ShardingGoldenHash(rawId); }
};

class BenchApp : public MultiControllerApp {
 public:
  BenchApp() : MultiControllerApp(kAppTypeGombb, 0) {}
  const std::string &GetName() const override { return name_; }
  void ReceiveMsg(const uint8_t *, uint32_t, const ControllerKey &) override {}
  boost::intrusive_ptr<ShardingElemID> NewShardingElem(uint32_t rawId) override { return new Elem(rawId); }

 private:
  const std::string name_ = "Bench";
};

// The singletons, once per program; verbose lines are not built, as in a
// production run.
void Channel() {
  static bool once = [] {
    Vantic::Logger::logLevel = Vantic::LVL_ERROR;
    Vantic::Logger::outputToConsole = false;
    AppManager::CreateInstance();
    CtrlConnPool::CreateInstance();
    ShardingMgr::CreateInstance();
    return true;
  }();
  (void)once;
}

ShardingSegmentList Segments(const char *lower, const char *upper) {
  return {new ShardingSegment(lower, 0, 512), new ShardingSegment(upper, 512, 512)};
}

// An app with 'n' elements over A (lower half of the slices) and B (upper
// half), both sessions ready. Channel lock held.
boost::intrusive_ptr<BenchApp> Populated(uint32_t n) {
  ShardingMgr &mgr = *ShardingMgr::GetInstance();
  mgr.SetSliceLength(0x80000000u);
  mgr.SetSliceLength(ShardingMgr::kMinSliceLength);
  mgr.UpdateSegments(Segments(kA, kB));
  boost::intrusive_ptr<BenchApp> app(new BenchApp);
  for (uint32_t id = 0; id < n; ++id) {
    app->AddElemID(id);
  }
  for (const char *address : {kA, kB}) {
    app->HandleEvent(new CtrlConnEvent(ControllerKey(address, 0), kCtrlConnReady));
  }
  return app;
}

void PerElement(benchmark::State &state, uint32_t n) {
  state.counters["per_elem"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Every element is where the table says: one lookup each.
void BM_PeriodicPass(benchmark::State &state) {
  Channel();
  uint32_t n = static_cast<uint32_t>(state.range(0));
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  boost::intrusive_ptr<BenchApp> app = Populated(n);
  for (auto _ : state) {
    app->TimerUpdateSessions();
  }
  PerElement(state, n);
  app->DeleteAllElemIDs();
}
BENCHMARK(BM_PeriodicPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// An assignment that changes nothing for any element.
void BM_UpdateShardingUnchanged(benchmark::State &state) {
  Channel();
  uint32_t n = static_cast<uint32_t>(state.range(0));
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  boost::intrusive_ptr<BenchApp> app = Populated(n);
  ShardingSegmentList segments = Segments(kA, kB);
  for (auto _ : state) {
    ShardingMgr::GetInstance()->UpdateSegments(segments);
    app->UpdateSharding(segments, ControllerKey(kA, 0), kShardingUpdateMode);
  }
  PerElement(state, n);
  app->DeleteAllElemIDs();
}
BENCHMARK(BM_UpdateShardingUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The two controllers swap halves, announced by the controllers that give
// them up: every element leaves its session for the other one.
void BM_UpdateShardingSwap(benchmark::State &state) {
  Channel();
  uint32_t n = static_cast<uint32_t>(state.range(0));
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  boost::intrusive_ptr<BenchApp> app = Populated(n);
  ShardingSegmentList swapped = Segments(kB, kA);
  ShardingSegmentList original = Segments(kA, kB);
  bool flip = true;
  for (auto _ : state) {
    const ShardingSegmentList &segments = flip ? swapped : original;
    ShardingMgr::GetInstance()->UpdateSegments(segments);
    app->UpdateSharding(segments, ControllerKey(kA, 0), kShardingUpdateMode);
    app->UpdateSharding(segments, ControllerKey(kB, 0), kShardingUpdateMode);
    flip = !flip;
  }
  PerElement(state, n);
  app->DeleteAllElemIDs();
}
BENCHMARK(BM_UpdateShardingSwap)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Ids 0..n-1 in insertion (0), reverse (1) or shuffled (2) order.
std::vector<uint32_t> DeleteOrder(benchmark::State &state) {
  std::vector<uint32_t> order(static_cast<size_t>(state.range(0)));
  std::iota(order.begin(), order.end(), 0);
  if (state.range(1) == 1) {
    std::reverse(order.begin(), order.end());
  } else if (state.range(1) == 2) {
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
  state.SetLabel(state.range(1) == 0 ? "insertion" : state.range(1) == 1 ? "reverse" : "shuffled");
  return order;
}

// Elements deleted in each order (created untimed before each round): each
// deletion leaves its session, so the cost per element must not grow with
// the count in any order beyond what the id map itself costs (the baseline
// below).
void BM_AddRemoveOrder(benchmark::State &state) {
  Channel();
  uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t> order = DeleteOrder(state);
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  for (auto _ : state) {
    state.PauseTiming();
    boost::intrusive_ptr<BenchApp> app = Populated(n);
    state.ResumeTiming();
    for (uint32_t id : order) {
      app->DeleteElemID(id);
    }
  }
  PerElement(state, n);
}
BENCHMARK(BM_AddRemoveOrder)->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Baseline: the same deletions from a bare ordered map of element pointers.
void BM_MapEraseBaseline(benchmark::State &state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::vector<uint32_t> order = DeleteOrder(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::map<uint32_t, boost::intrusive_ptr<ShardingElemID>> map;
    for (uint32_t id = 0; id < n; ++id) {
      map.emplace(id, new Elem(id));
    }
    state.ResumeTiming();
    for (uint32_t id : order) {
      map.erase(map.find(id));
    }
  }
  PerElement(state, n);
}
BENCHMARK(BM_MapEraseBaseline)->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
