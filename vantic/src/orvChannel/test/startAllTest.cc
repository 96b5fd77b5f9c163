// StartAll and StopAll on the process-wide work group and I/O service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/coreApp.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"
#include "orvChannel/workGroup.h"

namespace ORVChannel {
namespace {

// Counts arrivals and holds everyone until 'expected' have arrived at once.
class Barrier {
 public:
  explicit Barrier(int expected) : expected_(expected) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

class BarrierItem : public WorkItem {
 public:
  BarrierItem(Barrier *b, std::atomic<int> *met) : b_(b), met_(met) {}
  void Run() override {
    if (b_->Arrive()) {
      ++*met_;
    }
  }

 private:
  Barrier *b_;
  std::atomic<int> *met_;
};

TEST(StartAll, IoThreadsRunTheServiceAndTheRestRunItems) {
  int32_t io = 0;
  int32_t work = 0;
  Configuration::GetWorkGroupConfig(&io, &work);
  EXPECT_GE(io, 1);
  EXPECT_EQ(work, 32);
  Configuration::SetWorkGroupConfig(4, 32);

  IOWorker::StartAll();
  EXPECT_TRUE(AppManager::GetInstance());
  EXPECT_TRUE(CtrlConnPool::GetInstance());
  EXPECT_TRUE(ShardingMgr::GetInstance());
  EXPECT_TRUE(CoreApp::GetInstance());

  // Four handlers that can only finish together prove four I/O threads.
  Barrier ioBarrier(4);
  std::atomic<int> ioMet(0);
  for (int i = 0; i < 4; ++i) {
    boost::asio::post(IOWorker::GetIoService(), [&] {
      if (ioBarrier.Arrive()) {
        ++ioMet;
      }
    });
  }
  // 28 items that can only finish together prove 28 free pool threads.
  Barrier poolBarrier(28);
  std::atomic<int> poolMet(0);
  for (int i = 0; i < 28; ++i) {
    ASSERT_TRUE(WorkGroup::GetInstance()->Post(std::make_shared<BarrierItem>(&poolBarrier, &poolMet)));
  }

  // A timer still pending (a keepalive, a reconnect) must not keep the I/O
  // threads, and so StopAll, from ending.
  boost::asio::steady_timer pending(IOWorker::GetIoService(), std::chrono::hours(1));
  pending.async_wait([](const boost::system::error_code &) {});

  // Stopping drops what has not started yet, so the barriers are let finish
  // first: on a busy machine the last threads may take a while to get there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ioMet < 4 || poolMet < 28) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ioMet, 4);
  EXPECT_EQ(poolMet, 28);

  // StopAll returns only once every pool thread has ended, I/O ones included.
  IOWorker::StopAll();
}

}  // namespace
}  // namespace ORVChannel
