/*
 * Checks which threads see IOWorker's recursive mutex as available, then drives AsyncTimer on real
 * I/O threads with a reference-counted owner. An expiry runs Ticker::Fire on an I/O thread, which
 * records the time under the ticker's own mutex and wakes the test thread waiting in WaitCalls.
 * Where start, cancel and expiry must come in a fixed order, a test calls Run, then HoldIo, and
 * lets the threads go with Release. Delays given to Start are in microseconds, so 300000 is 300
 * ms.
 */
#include "orvChannel/ioWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace ORVChannel {
namespace {

typedef std::chrono::steady_clock Clock;

TEST(LockAvailable, FreeOrHeldByThisThreadButNotByAnother) {
  EXPECT_TRUE(IOWorker::LockAvailable());
  {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    EXPECT_TRUE(IOWorker::LockAvailable());
    bool other = true;
    // Asked from a second thread because a recursive mutex stays available to its holder. The join
    // makes the result readable without a race.
    std::thread([&] { other = IOWorker::LockAvailable(); }).join();
    EXPECT_FALSE(other);
  }
  bool afterRelease = false;
  std::thread([&] { afterRelease = IOWorker::LockAvailable(); }).join();
  EXPECT_TRUE(afterRelease);
}

// A timer owner that records when it was called and can re-arm itself.
// What a test may still read once the owner is gone.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
};

class Ticker : public RefCounter<Ticker> {
 public:
  explicit Ticker(Probe *probe = nullptr) : probe_(probe) {}
  // Writes through a plain pointer, so the probe must outlive the last reference to the ticker,
  // which an I/O thread may be the one to drop.
  ~Ticker() override {
    if (probe_) {
      probe_->destroyed = true;
    }
  }

  void Fire() {
    if (probe_) {
      ++probe_->calls;
    }
    std::shared_ptr<AsyncTimer<Ticker>> again;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Clock::now());
      cv_.notify_all();
      if (rearms_ > 0) {
        --rearms_;
        // Copied under the lock but started after it is released: the copy keeps the timer alive
        // even if DropTimer runs in between.
        again = timer_;
      }
    }
    if (again) {
      again->Start(1000);
    }
  }

  void SetRearm(std::shared_ptr<AsyncTimer<Ticker>> timer, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    timer_ = std::move(timer);
    rearms_ = times;
  }
  // The timer holds its owner and timer_ holds the timer; unless this breaks the cycle, neither is
  // ever destroyed.
  void DropTimer() {
    std::lock_guard<std::mutex> lock(mu_);
    timer_.reset();
  }

  // Counts calls since construction, not since the last wait: after one call, WaitCalls(2) waits
  // for one more. Returns false if the limit passes first.
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Clock::time_point> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  Probe *probe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> calls_;
  std::shared_ptr<AsyncTimer<Ticker>> timer_;
  int rearms_ = 0;
};

// A private I/O service run by 'threads' threads for each test.
class AsyncTimerTest : public ::testing::Test {
 protected:
  void Run(int threads) {
    for (int i = 0; i < threads; ++i) {
      runners_.emplace_back([this] { io_.run(); });
    }
  }
  void TearDown() override {
    // Without this run() would not return and the joins would hang. Work still pending is finished
    // first, not dropped.
    guard_.reset();
    for (std::thread &t : runners_) {
      t.join();
    }
  }
  std::shared_ptr<AsyncTimer<Ticker>> MakeTimer(const boost::intrusive_ptr<Ticker> &owner) {
    return std::make_shared<AsyncTimer<Ticker>>(io_, &Ticker::Fire, owner);
  }

  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    size_t entered = 0;
    bool open = false;
  };
  // Occupies every I/O thread until Release: a wait that expires meanwhile
  // completes only afterwards, however slowly the test thread runs.
  std::shared_ptr<Hold> HoldIo() {
    auto h = std::make_shared<Hold>();
    // A blocked thread cannot take a second handler, so one per runner holds them all. Before Run
    // the count is 0 and nothing is held. Release must follow, or TearDown waits forever.
    for (size_t i = 0; i < runners_.size(); ++i) {
      boost::asio::post(io_, [h] {
        std::unique_lock<std::mutex> lock(h->mu);
        ++h->entered;
        h->cv.notify_all();
        h->cv.wait(lock, [&h] { return h->open; });
      });
    }
    std::unique_lock<std::mutex> lock(h->mu);
    h->cv.wait(lock, [&] { return h->entered == runners_.size(); });
    return h;
  }
  static void Release(const std::shared_ptr<Hold> &h) {
    std::lock_guard<std::mutex> lock(h->mu);
    h->open = true;
    h->cv.notify_all();
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while no timer is pending. It is built from io_, so it must be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> runners_;
};

TEST_F(AsyncTimerTest, RestartBeforeExpiryCallsOnceAtTheRestartedTime) {
  Run(2);
  boost::intrusive_ptr<Ticker> owner(new Ticker);
  auto timer = MakeTimer(owner);
  const auto interval = std::chrono::milliseconds(300);
  std::shared_ptr<Hold> hold = HoldIo();
  Clock::time_point first = Clock::now();
  timer->Start(300000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read before the restart, so the new expiry cannot fall before second + interval. The first
  // wait would end at about 300 ms, the restarted one at about 400 ms, and the count is taken at
  // 700 ms.
  Clock::time_point second = Clock::now();
  timer->Start(300000);
  Release(hold);
  ASSERT_TRUE(owner->WaitCalls(1));
  // Wait past both expiries before counting.
  std::this_thread::sleep_until(first + 2 * interval + std::chrono::milliseconds(100));
  std::vector<Clock::time_point> calls = owner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0], second + interval);
  timer->Stop();
}

TEST_F(AsyncTimerTest, CancelledTimerCallsNothingUntilStartedAgain) {
  Run(1);
  boost::intrusive_ptr<Ticker> owner(new Ticker);
  auto timer = MakeTimer(owner);
  std::shared_ptr<Hold> hold = HoldIo();
  timer->Start(50000);
  timer->Cancel();
  Release(hold);
  EXPECT_FALSE(owner->WaitCalls(1, std::chrono::milliseconds(200)));
  timer->Start(1000);
  EXPECT_TRUE(owner->WaitCalls(1));
  timer->Stop();
}

TEST_F(AsyncTimerTest, StoppedTimerNeverCallsAgain) {
  Run(1);
  boost::intrusive_ptr<Ticker> owner(new Ticker);
  auto timer = MakeTimer(owner);
  timer->Start(1000);
  ASSERT_TRUE(owner->WaitCalls(1));
  std::shared_ptr<Hold> hold = HoldIo();
  timer->Start(20000);
  timer->Stop();
  // A start after the stop must have no effect, so the total stays at the one call made earlier.
  timer->Start(1000);
  Release(hold);
  EXPECT_FALSE(owner->WaitCalls(2, std::chrono::milliseconds(200)));
}

TEST_F(AsyncTimerTest, OwnerLivesAsLongAsItsTimer) {
  Probe probe;
  boost::intrusive_ptr<Ticker> owner(new Ticker(&probe));
  auto timer = MakeTimer(owner);
  owner.reset();
  EXPECT_FALSE(probe.destroyed);
  // No wait was started, so this is the last reference to the timer, and the owner goes with it on
  // this thread.
  timer.reset();
  EXPECT_TRUE(probe.destroyed);
}

TEST_F(AsyncTimerTest, PendingWaitKeepsTheTimerUntilItCompletes) {
  Run(1);
  Probe probe;
  boost::intrusive_ptr<Ticker> owner(new Ticker(&probe));
  auto timer = MakeTimer(owner);
  owner.reset();
  timer->Start(20000);
  timer.reset();  // the wait still holds the timer, the timer the owner
  // Polls for up to 30 s (6000 times 5 ms), since only the probe can still be read here.
  for (int i = 0; i < 6000 && !probe.destroyed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(probe.destroyed);
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(AsyncTimerTest, OwnerRearmsFromItsCallbackOnSeveralIoThreads) {
  Run(4);
  boost::intrusive_ptr<Ticker> owner(new Ticker);
  auto timer = MakeTimer(owner);
  // Set before the start because Fire reads it. The first start plus 20 re-arms make 21 calls.
  owner->SetRearm(timer, 20);
  timer->Start(1000);
  EXPECT_TRUE(owner->WaitCalls(21));
  timer->Stop();
  owner->DropTimer();
  EXPECT_FALSE(owner->WaitCalls(22, std::chrono::milliseconds(100)));
}

TEST_F(AsyncTimerTest, StartAndCancelFromManyThreads) {
  Run(4);
  boost::intrusive_ptr<Ticker> owner(new Ticker);
  auto timer = MakeTimer(owner);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&timer, t] {
      for (int i = 0; i < 500; ++i) {
        // The offset t shifts the cancels between threads: thread 0 cancels at i = 0, 3, 6, thread
        // 1 at i = 2, 5, 8. Delays of 0 to 49 microseconds let expiries fall among these calls.
        if ((i + t) % 3 == 0) {
          timer->Cancel();
        } else {
          timer->Start(i % 50);
        }
      }
    });
  }
  for (std::thread &t : callers) {
    t.join();
  }
  timer->Stop();
  size_t seen = owner->Calls().size();
  EXPECT_FALSE(owner->WaitCalls(seen + 1, std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace ORVChannel
