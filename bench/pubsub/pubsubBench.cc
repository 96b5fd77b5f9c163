// The publish/subscribe dispatcher against a plain baseline in the same
// run: interning the same 10^5 firewall items alone. Each benchmark times
// the dispatcher's work with manual time and reports "ratio", its time
// over the baseline's. Argument: deduplication off (0) or on (1).
//
//   PublishThenBarrier    a fresh master session publishes the items in
//                         updates of 1000 and a barrier delivers them
//   WithinSessionBarrier  a steady session changes 1000 items of them and
//                         a barrier delivers the change
//   CrossSessionBarrier   after a reset, the identical republication and
//                         its barrier, which must deliver an empty diff
//
// Verbose lines are not built, as in a production run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonDispatcher.h"
#include "firewall_lcp.pb.h"
#include "framework/logger.h"

namespace {

using namespace Vantic;
typedef std::chrono::steady_clock Clock;

// A whole multiple of kPerUpdate, so the items split into 100 full updates, and the last 1000 form
// an update of their own in WithinSessionBarrier.
const int kItems = 100000;
const int kPerUpdate = 1000;

struct Quiet {
  Quiet() {
    Logger::logLevel = LVL_ERROR;
    Logger::outputToConsole = false;
  }
} quiet;

const std::vector<std::string> &Items() {
  static const std::vector<std::string> items = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kItems; ++i) {
      com::dravon::orv::firewall::LcpFirewallMsg msg;
      // Marks the rule as present although it is left empty; the text that tells items apart goes
      // into an unknown field, which is serialized with the rest. Item 7 carries
      // "rule-7-allow-tcp-443-from-any", so no two items have equal bytes and the expected counts
      // are exact.
      msg.mutable_rule();
      msg.GetReflection()->MutableUnknownFields(&msg)->AddLengthDelimited(
          100, "rule-" + std::to_string(i) + "-allow-tcp-443-from-any");
      out.push_back(msg.SerializeAsString());
    }
    return out;
  }();
  return items;
}

class Counter : public PigeonReceiver {
 public:
  void OnUpdate(const Uuid &, const PigeonProto::AtomicUpdateVersionMsg &,
                const PigeonUpdateContainer &update) override {
    // Sums over callbacks, so a delivery split into several updates still gives the right total.
    added += update.Added().size();
    removed += update.Removed().size();
  }
  std::string GetName() const override { return "Counter"; }
  // Must equal the receiver_module_id that Publish puts in its updates.
  uint32_t GetReceiverModuleId() const override { return 1; }
  size_t added = 0;
  size_t removed = 0;
};

// Publishes the half-open range [from, to). The id comes from the position: 0 to 100000 sends ids
// 0 to 99, and 99000 to 100000 sends id 99 alone, so a republication repeats the ids of the first
// one.
void Publish(PigeonDispatcher &dispatcher, int from, int to) {
  const std::vector<std::string> &items = Items();
  for (int start = from; start < to; start += kPerUpdate) {
    PigeonProto::PigeonMsg msg;
    msg.mutable_update()->set_pub_id(static_cast<uint64_t>(start / kPerUpdate));
    msg.mutable_update()->set_receiver_module_id(1);
    for (int i = start; i < start + kPerUpdate && i < to; ++i) {
      msg.mutable_update()->add_added_items(items[i]);
    }
    dispatcher.HandleControllerMsg(msg);
  }
}

void Barrier(PigeonDispatcher &dispatcher) {
  PigeonProto::PigeonMsg msg;
  msg.mutable_barrier();
  dispatcher.HandleControllerMsg(msg);
}

// Interns all 100000 items whichever benchmark calls it, so WithinSessionBarrier sets a change of
// 1000 items against the full set. The handles are kept until the time has been taken, which
// leaves their release out of the figure.
double Baseline() {
  Clock::time_point t0 = Clock::now();
  std::vector<Item> held;
  held.reserve(kItems);
  for (const std::string &bytes : Items()) {
    held.push_back(ItemRegistry::getInstance().Intern(bytes));
  }
  benchmark::DoNotOptimize(held.data());
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return seconds;
}

// Registers the receiver before the session starts, so it is in place for the first update. The
// dispatcher gets a bare pointer, and the caller keeps the counter alive.
std::unique_ptr<PigeonDispatcher> Steady(benchmark::State &state, Counter *counter) {
  PigeonDispatcherOptions options;
  options.deduplicate = state.range(0) != 0;
  std::unique_ptr<PigeonDispatcher> dispatcher(new PigeonDispatcher(options));
  dispatcher->RegisterReceiver(counter);
  dispatcher->OnMasterSessionEstablished(Uuid{1, 1});
  return dispatcher;
}

// Each pass gets a new dispatcher, runs setup untimed, then times work and afterwards the
// baseline. The check inside work is timed too, but it is only a comparison of counts.
template <typename Setup, typename Work>
// The work returns what went wrong, or null.
void Measure(benchmark::State &state, Setup setup, Work work) {
  double ours = 0, plain = 0;
  for (auto _ : state) {
    // Declared before the dispatcher, so it is destroyed after it and the registered pointer stays
    // valid throughout.
    Counter counter;
    std::unique_ptr<PigeonDispatcher> dispatcher = Steady(state, &counter);
    setup(*dispatcher);
    // Zeroes the tallies in place, at the address the dispatcher was given, so work's check sees
    // only what its own barrier delivered.
    counter = Counter();
    Clock::time_point t0 = Clock::now();
    const char *error = work(*dispatcher, counter);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    plain += Baseline();
  }
  state.counters["ratio"] = ours / plain;
}

void PublishThenBarrier(benchmark::State &state) {
  Measure(
      state, [](PigeonDispatcher &) {},
      [&](PigeonDispatcher &dispatcher, Counter &counter) {
        Publish(dispatcher, 0, kItems);
        Barrier(dispatcher);
        return counter.added != static_cast<size_t>(kItems) ? "items lost" : nullptr;
      });
}

// Setup delivers the first 99000 items; the timed part adds the last 1000. A count above 1000
// would mean that items already delivered came again.
void WithinSessionBarrier(benchmark::State &state) {
  Measure(
      state,
      [](PigeonDispatcher &dispatcher) {
        Publish(dispatcher, 0, kItems - kPerUpdate);
        Barrier(dispatcher);
      },
      [&](PigeonDispatcher &dispatcher, Counter &counter) {
        Publish(dispatcher, kItems - kPerUpdate, kItems);
        Barrier(dispatcher);
        return counter.added != static_cast<size_t>(kPerUpdate) ? "wrong diff" : nullptr;
      });
}

// Both counts must be zero: a reset that dropped and delivered everything again would show up as
// additions, removals or both, even though the final set is the same.
void CrossSessionBarrier(benchmark::State &state) {
  Measure(
      state,
      [](PigeonDispatcher &dispatcher) {
        Publish(dispatcher, 0, kItems);
        Barrier(dispatcher);
      },
      [&](PigeonDispatcher &dispatcher, Counter &counter) {
        PigeonProto::PigeonMsg reset;
        reset.mutable_reset();
        dispatcher.HandleControllerMsg(reset);
        Publish(dispatcher, 0, kItems);
        Barrier(dispatcher);
        return counter.added + counter.removed != 0 ? "diff not empty" : nullptr;
      });
}

// The argument reaches Steady as state.range(0). Manual time keeps setup and the baseline, which
// run inside the same loop, out of the reported time.
BENCHMARK(PublishThenBarrier)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WithinSessionBarrier)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CrossSessionBarrier)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
