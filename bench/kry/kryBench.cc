// orva's second-platform back-end, each as a ratio against a baseline
// measured in the same run: merging 10k logical-switch entries from 100
// tasks and running the chunked batch against a helper that accepts at
// once, against copying the same entries; and a request handed through the
// worker pool under 30 concurrent requests, against serving it on the
// calling thread. The pool runs without a daemon socket (the bench does not
// use the daemon's fixed path), so the reply write fails at once on both
// sides and the pool's hand-over is what is measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "HandlerThread.h"
#include "LogicalSwitchMsgTask.h"
#include "Logger.h"
#include "QuardHandler.h"
#include "QurHandler.h"
#include "kryHost.h"

using Clock = std::chrono::steady_clock;

namespace {

int64_t Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

class NullQur : public QurInvoker {
 public:
  int InvokeCommand(const std::string &, const std::string &, std::string &reply) override {
    reply = "ok";
    return 0;
  }
  ErrorCode InvokeRPC(FunctionName, const void *, int, std::string &) override { return SUCESS; }
};

LogicalSwitchMsg Message(int task, int perTask) {
  LogicalSwitchMsg m;
  for (int i = 0; i < perTask; i++) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-0000-%04d-%012d", task % 10000, i);
    auto *e = m.add_logical_switches();
    e->set_transport_zone_uuid("a1921250-382c-995d-2ae4-56c5c6fbe601");
    e->set_logical_switch_uuid(uuid);
    e->set_logical_switch_name("ls-" + std::to_string(i));
    e->set_revision(task);
    e->set_operation(i % 10 == 0 ? LogicalSwitchMsg::REMOVE_SWITCH : LogicalSwitchMsg::ADD_SWITCH);
  }
  return m;
}

void BM_BatcherMergeAndRun(benchmark::State &state) {
  const int tasks = 100, perTask = 100;
  std::vector<LogicalSwitchMsg> messages;
  for (int t = 0; t < tasks; t++) messages.push_back(Message(t, perTask));
  NullQur qur;
  LogicalSwitchMsgTask::Batcher batcher(nullptr);
  batcher.SetQurInvoker(&qur);
  int64_t base = 0, cand = 0;
  int leftAfterReset = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<LogicalSwitchMsg::LogicalSwitchInfoMsg> copy;
    copy.reserve(tasks * perTask);
    for (const auto &m : messages) copy.insert(copy.end(), m.logical_switches().begin(), m.logical_switches().end());
    benchmark::DoNotOptimize(copy.data());
    auto t1 = Clock::now();
    batcher.Reset();
    for (const auto &m : messages) {
      LogicalSwitchMsgTask *task = LogicalSwitchMsgTask::CreateTask(m, nullptr, "mp");
      batcher.AddTask(task);
      delete task;
    }
    batcher.Run();
    auto t2 = Clock::now();
    base += Ns(t0, t1);
    cand += Ns(t1, t2);
  }
  batcher.Reset();
  leftAfterReset = batcher.GetBatchSize();
  state.counters["ratio"] = static_cast<double>(cand) / static_cast<double>(base ? base : 1);
  state.counters["left_after_reset"] = leftAfterReset;
}
BENCHMARK(BM_BatcherMergeAndRun)->Unit(benchmark::kMillisecond);

std::shared_ptr<QuardRequest> DaemonMessage(int i) {
  auto r = std::make_shared<QuardRequest>();
  r->_msg.magic = OpaqueNetworkMsg::kMagic;
  r->_msg.version = 1;
  std::snprintf(r->_msg.opId, sizeof r->_msg.opId, "op-%d", i);
  r->_msg.opCode = ADD_NETWORK;
  return r;
}

void BM_PoolRoundTrip30(benchmark::State &state) {
  const int concurrent = 30;
  QuardHandler *h = QuardHandler::GetInstance();
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  h->SetServeHookForTest([&](const VifRequest &) {
    std::lock_guard<std::mutex> lock(mu);
    done++;
    cv.notify_all();
  });
  HandlerThread inline_(h);
  int64_t base = 0, cand = 0;
  int maxPool = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < concurrent; i++) {
      auto req = DaemonMessage(i);
      VifRequest v(req);
      inline_.PopulateResultAndReplyToQuard(req, v._error, v._result);
    }
    auto t1 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      done = 0;
    }
    for (int i = 0; i < concurrent; i++) h->AddNewRequest(std::make_shared<VifRequest>(DaemonMessage(i)));
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done == concurrent; });
    }
    auto t2 = Clock::now();
    base += Ns(t0, t1);
    cand += Ns(t1, t2);
    maxPool = std::max(maxPool, h->PoolSize());
  }
  h->SetServeHookForTest(nullptr);
  state.counters["ratio"] = static_cast<double>(cand) / static_cast<double>(base ? base : 1);
  state.counters["max_pool"] = maxPool;
}
BENCHMARK(BM_PoolRoundTrip30)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  orv::Logger::logLevel = orv::LVL_NONE;
  if (!krytest::CountHostAsKry("7.0.3")) {
    std::fprintf(stderr, "the host could not be counted as the hypervisor\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
