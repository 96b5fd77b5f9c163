// orva's hot paths, each as a ratio against a baseline measured in the same
// run: the text form of a received HostConfigMsg against its parse alone;
// the receive path's header walk and payload dump with the trivia level on
// and off against the bare decode; and a TaskThread running tiny tasks
// against a plain mutex-and-queue loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "BusHeaders.h"
#include "Logger.h"
#include "TaskThread.h"
#include "ZubClient.h"
#include "bson.h"
#include "host_config.pb.h"

using com::dravon::orv::switching::HostConfigMsg;
using Clock = std::chrono::steady_clock;

namespace {

int64_t Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

void Discard(int, const char *) {}

// Output depends on the argument alone, so runs are comparable. Each switch brings 8 pnics, 8
// vteps and one transport zone id: 32 switches make 256 pnics and 256 vteps.
std::string HostConfigBytes(int switches) {
  HostConfigMsg m;
  m.set_host_id("3f9a6c1e-0b7d-4e52-9a51-6c0f1d2e3b4a");
  m.set_transport_node_id("c2d1e0f9-8a7b-4c6d-9e5f-a1b2c3d4e5f6");
  m.set_host_config_msg_id("m-000123");
  m.set_config_version("17");
  for (int s = 0; s < switches; s++) {
    auto *hs = m.add_host_switches();
    hs->set_switch_id("switch-" + std::to_string(s));
    hs->set_switch_name("orv-switch." + std::to_string(s));
    hs->set_mtu(1600);
    hs->set_transport_vlan(100 + s);
    for (int n = 0; n < 8; n++) {
      auto *p = hs->add_pnics();
      p->set_device_name("eth" + std::to_string(n));
      p->set_uplink_name("uplink-" + std::to_string(n));
      p->set_link_speed("10000");
      auto *v = hs->add_vteps();
      v->set_ip("10.0." + std::to_string(s) + "." + std::to_string(n + 1));
      v->set_device("orv-vtep" + std::to_string(n) + "." + std::to_string(s));
      // s * 8 + n differs for every vtep because n stays below 8: switch 2, vtep 3 gives 19, so
      // the address ends in 0x13.
      v->mutable_mac()->set_mac(0x005056000000ULL + static_cast<uint64_t>(s * 8 + n));
    }
    hs->add_transportzone_id("tz-" + std::to_string(s));
  }
  return m.SerializeAsString();
}

// Parse plus text form (what the info line of a received configuration
// costs) against parse alone.
void BM_HostConfigTextForm(benchmark::State &state) {
  std::string bytes = HostConfigBytes(static_cast<int>(state.range(0)));
  double textNs = 0, parseNs = 0;
  for (auto _ : state) {
    // Two adjoining spans: t0 to t1 is parse plus text, t1 to t2 the parse alone. Each parses into
    // a fresh message, so neither reuses the other's memory, and both messages are destroyed after
    // t2, outside either span.
    auto t0 = Clock::now();
    HostConfigMsg a;
    a.ParseFromString(bytes);
    std::string text = a.DebugString();
    benchmark::DoNotOptimize(text.data());
    auto t1 = Clock::now();
    HostConfigMsg b;
    b.ParseFromString(bytes);
    benchmark::DoNotOptimize(b.host_switches_size());
    auto t2 = Clock::now();
    // Only the first span becomes the reported time, in seconds as the library expects; the
    // baseline shows up in the counter alone.
    state.SetIterationTime(static_cast<double>(Ns(t0, t1)) / 1e9);
    textNs += static_cast<double>(Ns(t0, t1));
    parseNs += static_cast<double>(Ns(t1, t2));
  }
  // The numerator contains a parse too, so text that costs as much as parsing gives about 2, not
  // 1.
  state.counters["ratio_vs_parse"] = textNs / parseNs;
}
BENCHMARK(BM_HostConfigTextForm)->Arg(1)->Arg(8)->Arg(32)->UseManualTime();

// A received record's headers as the agent sends them, and its payload.
struct Received {
  bson doc;
  std::string payload = HostConfigBytes(1);
  Received() {
    bson_init(&doc);
    bson_append_string(&doc, "__TypeId__", "com.dravon.orv.switching.HostConfigMsg");
    bson_append_string(&doc, "amqp_correlationId", "c-1");
    bson_append_string(&doc, "amqp_replyTo", "r-1");
    bson_append_string(&doc, "session-id", "s-1");
    bson_append_string(&doc, "amqp-message-id", "42");
    bson_append_long(&doc, "timestamp", 1700000000);
    // Closes the document and writes its length, so it has to come after the last append and
    // before bson_data or bson_size is used.
    bson_finish(&doc);
  }
  ~Received() { bson_destroy(&doc); }
};

// The receive path's walk and dump at a given level, against the bare
// decode: with trivia (and verbose) off the logging must cost next to
// nothing.
void ReceivePath(benchmark::State &state, int level) {
  // Built on the first call and shared by both level variants, so the pointers taken below stay
  // valid for the rest of the process.
  static Received r;
  orv::logger_detail::SetSyslogSink(&Discard);
  const uint8_t *doc = reinterpret_cast<const uint8_t *>(bson_data(&r.doc));
  size_t docLen = static_cast<size_t>(bson_size(&r.doc));
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(r.payload.data());
  int32_t payloadLen = static_cast<int32_t>(r.payload.size());
  double walkNs = 0, decodeNs = 0;
  for (auto _ : state) {
    // Set before t0, so the assignment itself is not timed.
    orv::Logger::logLevel = level;
    auto t0 = Clock::now();
    BusHeaders a;
    WalkBusHeaders(doc, a);
    Log_HexDump("Payload", payload, payloadLen);
    benchmark::DoNotOptimize(a.typeId.data());
    auto t1 = Clock::now();
    BusHeaders b;
    DecodeBusHeaders(doc, docLen, b);
    benchmark::DoNotOptimize(b.typeId.data());
    auto t2 = Clock::now();
    state.SetIterationTime(static_cast<double>(Ns(t0, t1)) / 1e9);
    walkNs += static_cast<double>(Ns(t0, t1));
    decodeNs += static_cast<double>(Ns(t1, t2));
  }
  // The level is global to the process; without this the trivia variant would leave its level to
  // whatever benchmark runs next.
  orv::Logger::logLevel = orv::LVL_INFO;
  state.counters["ratio_vs_decode"] = walkNs / decodeNs;
}
void BM_ReceivePathTriviaOn(benchmark::State &state) { ReceivePath(state, orv::LVL_TRIVIA); }
void BM_ReceivePathTriviaOff(benchmark::State &state) { ReceivePath(state, orv::LVL_INFO); }
BENCHMARK(BM_ReceivePathTriviaOn)->UseManualTime();
BENCHMARK(BM_ReceivePathTriviaOff)->UseManualTime();

// The work is a single increment, so the time measured is nearly all queueing and wake-up. Relaxed
// order is enough because the counter publishes no other data.
struct Tiny : Runnable {
  std::atomic<int> *done;
  explicit Tiny(std::atomic<int> *d) : done(d) {}
  void Run() override { done->fetch_add(1, std::memory_order_relaxed); }
};

// The baseline: one consumer thread over a mutex, a condition and a queue.
class PlainLoop {
 public:
  PlainLoop() : t_([this] { Loop(); }) {}
  ~PlainLoop() {
    {
      // stop_ changes under the mutex so that the consumer cannot test the predicate, miss the
      // notification and then sleep, which would leave join() waiting forever.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void Accept(Runnable *r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      q_.push_back(r);
    }
    // Notified after the lock is released, so the woken consumer does not at once block on the
    // mutex.
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
      // Stop is tested before the queue, so tasks still queued at that point are not run. RunTasks
      // returns only after its n tasks have run, which leaves nothing pending when the loop is
      // destroyed.
      if (stop_) {
        return;
      }
      std::deque<Runnable *> local;
      // Takes the whole backlog under one lock and leaves q_ empty, so producers can go on adding
      // while the batch runs unlocked.
      local.swap(q_);
      lock.unlock();
      for (Runnable *r : local) {
        r->Run();
        delete r;
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Runnable *> q_;
  bool stop_ = false;
  // Declared last because members are constructed in declaration order: the thread starts in the
  // constructor's initializer and uses the mutex, condition, queue and flag at once.
  std::thread t_;
};

// Times from before the first Accept until the n-th Run is seen, allocations included, the same
// way for either queue. Resetting the counter is sound only because the previous call waited for
// all its tasks; a straggler would be counted in the next run.
template <typename Q>
int64_t RunTasks(Q &q, std::atomic<int> &done, int n) {
  done = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    q.Accept(new Tiny(&done));
  }
  while (done.load(std::memory_order_relaxed) < n) {
    std::this_thread::yield();
  }
  return Ns(t0, Clock::now());
}

void BM_TaskThreadTinyTasks(benchmark::State &state) {
  orv::logger_detail::SetSyslogSink(&Discard);
  orv::Logger::logLevel = orv::LVL_INFO;
  const int n = static_cast<int>(state.range(0));
  TaskThread tt("benchTaskThread");
  tt.Start();
  PlainLoop plain;
  std::atomic<int> done{0};
  double oursNs = 0, plainNs = 0;
  for (auto _ : state) {
    // The two runs share one counter but never overlap, and the plain loop's thread sleeps on its
    // condition while the TaskThread is timed.
    int64_t a = RunTasks(tt, done, n);
    int64_t b = RunTasks(plain, done, n);
    state.SetIterationTime(static_cast<double>(a) / 1e9);
    oursNs += static_cast<double>(a);
    plainNs += static_cast<double>(b);
  }
  tt.Stop();
  tt.Join();
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ratio_vs_plain"] = oursNs / plainNs;
}
BENCHMARK(BM_TaskThreadTinyTasks)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
