// The cost of a suppressed log call, of formatting a five-argument line, and
// of the work group's post-to-run path against a bare mutex and condition
// variable queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/logArg.h"
#include "orvChannel/workGroup.h"

namespace {

using ORVChannel::LogArg;
using Vantic::Logger;
typedef std::chrono::steady_clock Clock;

// DoNotOptimize makes the compiler treat the value as used; without it the loops that call this
// could compile to nothing and leave no baseline.
inline void EmptyInline(int v) { benchmark::DoNotOptimize(v); }

void BM_SuppressedLog(benchmark::State &state) {
  Logger::logLevel = Vantic::LVL_ERROR;
  int i = 0;
  for (auto _ : state) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "value %1", LogArg::FromInt(i));
    ++i;
  }
}
BENCHMARK(BM_SuppressedLog);

void BM_EmptyInline(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    EmptyInline(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyInline);

// Both loops in one run, so that the ratio compares like with like.
void BM_SuppressedLogOverInline(benchmark::State &state) {
  Logger::logLevel = Vantic::LVL_ERROR;
  // The clock is read three times per pass, so its cost is spread over many calls: a read of 30 ns
  // adds about 0.03 ns to each of 1000.
  const int kBatch = 1000;
  Clock::duration logTime{};
  Clock::duration inlineTime{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "value %1", LogArg::FromInt(i));
    }
    Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      EmptyInline(i);
    }
    Clock::time_point t2 = Clock::now();
    logTime += t1 - t0;
    inlineTime += t2 - t1;
  }
  // Each pass makes kBatch calls of both kinds: 2000 passes are 2,000,000 calls, and 4 ms of
  // logging time over them is 2 ns a call.
  double calls = static_cast<double>(state.iterations()) * kBatch;
  double logNs = std::chrono::duration<double, std::nano>(logTime).count();
  double inlineNs = std::chrono::duration<double, std::nano>(inlineTime).count();
  state.counters["log_ns"] = logNs / calls;
  state.counters["inline_ns"] = inlineNs / calls;
  // The call count cancels out here; an inline time too short for the clock to see gives 0 instead
  // of a division by zero.
  state.counters["ratio"] = inlineNs > 0 ? logNs / inlineNs : 0;
}
BENCHMARK(BM_SuppressedLogOverInline);

void BM_FormatFiveArgs(benchmark::State &state) {
  std::string peer = "10.0.0.17";
  std::string out;
  int i = 0;
  for (auto _ : state) {
    out.clear();
    ORVChannel::FormatLogMessage_5args(out, "conn %1 to %2:%3 state %4, %5 frames queued", LogArg::FromPointer(&out),
                                       LogArg::FromString(peer), LogArg::FromInt(6633), LogArg::FromCStr("up"),
                                       LogArg::FromULong(static_cast<unsigned long>(i++)));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatFiveArgs);

// Counts runs and wakes the poster once a batch is through.
class Done {
 public:
  void Add() {
    // The atomic increment lets just one worker see the target reached. That one takes the mutex
    // before notifying, or the signal could fall between Wait's check and its sleep and be lost.
    if (++ran_ == target_) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
  }
  void Expect(long n) {
    ran_ = 0;
    target_ = n;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ran_ >= target_; });
  }

 private:
  std::atomic<long> ran_{0};
  std::atomic<long> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

class CountItem : public ORVChannel::WorkItem {
 public:
  explicit CountItem(Done *done) : done_(done) {}
  void Run() override { done_->Add(); }

 private:
  Done *done_;
};

// The baseline: the least a pool of threads over one locked queue can do.
class BareQueue {
 public:
  explicit BareQueue(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Loop(); });
    }
  }
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the mutex so that a worker between its check and its sleep cannot miss it.
      // Workers leave only once the queue is empty, so items already posted still run before the
      // joins return.
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) {
      t.join();
    }
  }
  void Post(std::shared_ptr<ORVChannel::WorkItem> item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      std::shared_ptr<ORVChannel::WorkItem> item = std::move(queue_.front());
      queue_.pop_front();
      // Run and the release of the item happen unlocked, so that other workers and the poster can
      // use the queue meanwhile.
      lock.unlock();
      item->Run();
      item.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ORVChannel::WorkItem>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The one wake-up of the poster is shared by the whole batch: 10 us of it adds 1 ns to each of
// 10,000 items.
const long kItemsPerBatch = 10000;

// Times the posting as well as the running: each item's allocation is in the loop for either pool,
// so both carry it.
template <typename Pool>
void PostBatches(benchmark::State &state, Pool &pool) {
  Done done;
  for (auto _ : state) {
    done.Expect(kItemsPerBatch);
    for (long i = 0; i < kItemsPerBatch; ++i) {
      pool.Post(std::make_shared<CountItem>(&done));
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kItemsPerBatch);
}

void BM_WorkGroupPostToRun(benchmark::State &state) {
  ORVChannel::WorkGroup group;
  group.Start(static_cast<uint32_t>(state.range(0)));
  PostBatches(state, group);
  group.Stop();
}
// One and four workers. Real time is used because the items run on other threads while the poster
// sleeps in Wait, which the poster's own CPU time would not show.
BENCHMARK(BM_WorkGroupPostToRun)->Arg(1)->Arg(4)->UseRealTime();

void BM_BareQueuePostToRun(benchmark::State &state) {
  BareQueue queue(static_cast<int>(state.range(0)));
  PostBatches(state, queue);
}
BENCHMARK(BM_BareQueuePostToRun)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
