#include "orvChannel/msgScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "channelTestUtil.h"

namespace ORVChannel {
namespace {

typedef std::chrono::steady_clock Clock;
using std::chrono::milliseconds;

class IoEnvironment : public testing::Environment {
 public:
  void SetUp() override { threads_.reset(new TestUtil::IoThreads); }
  void TearDown() override { threads_.reset(); }

 private:
  std::unique_ptr<TestUtil::IoThreads> threads_;
};
testing::Environment *const ioEnvironment = testing::AddGlobalTestEnvironment(new IoEnvironment);

using TestUtil::Logs;

// A connection that writes nothing: each write completes on an I/O thread a
// little later, as a socket's would, and reports back as the controller
// connection does.
class FakeConn : public RefCounter<FakeConn> {
 public:
  typedef MsgSchedulerT<FakeConn> Scheduler;

  bool WriteMsg(uint8_t *msg, uint32_t length) {
    EXPECT_EQ(length, CtrlMsgGetLength(msg));
    CtrlMsgFree(msg);
    if (scheduler->IsTxOngoing()) {
      ++overlaps;
    }
    if (refuse) {
      return false;
    }
    writes.push_back(Clock::now());
    scheduler->SetTxOngoing(true);
    boost::intrusive_ptr<FakeConn> self(this);
    boost::asio::post(IOWorker::GetIoService(), [self] {
      std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
      if (!self->scheduler) {
        return;
      }
      self->scheduler->SetTxOngoing(false);
      self->scheduler->TrySend();
    });
    return true;
  }

  // All fields under the channel lock.
  boost::intrusive_ptr<Scheduler> scheduler;
  std::vector<Clock::time_point> writes;
  int overlaps = 0;
  bool refuse = false;
};

// A connection with its scheduler, made and torn down under the channel
// lock as the controller connection does.
struct Rig {
  boost::intrusive_ptr<FakeConn> conn{new FakeConn};
  Clock::time_point created;

  Rig() {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    // Taken first: the bucket counts its steps from its construction.
    created = Clock::now();
    conn->scheduler = new FakeConn::Scheduler(conn);
  }
  ~Rig() {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    conn->scheduler->Stop();
    conn->scheduler.reset();
  }
  void Queue(int n) {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(conn->scheduler->EnqueueMsg(CtrlMsgAlloc(64, 7, 40)));
      conn->scheduler->TrySend();
    }
  }
  size_t WrittenBefore(Clock::time_point t) {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    size_t n = 0;
    for (Clock::time_point w : conn->writes) {
      n += w < t;
    }
    return n;
  }
  std::vector<Clock::time_point> Writes() {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    return conn->writes;
  }
  // Waits for what must happen: at least 'n' writes.
  std::vector<Clock::time_point> WaitWrites(size_t n) {
    Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    std::vector<Clock::time_point> got;
    while ((got = Writes()).size() < n && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return got;
  }
  // How many writes the refills due by now allow, on top of 'start'
  // tokens: the bound holds however late the timers run.
  size_t Allowed(size_t start) {
    auto steps = std::chrono::duration_cast<milliseconds>(Clock::now() - created).count() / 100;
    return start + 20u * static_cast<size_t>(steps);
  }
};

TEST(MsgScheduler, PacesABacklogByTheBucket) {
  Rig rig;
  rig.Queue(1000);
  // About ten refills' worth: a second on an idle machine.
  std::vector<Clock::time_point> writes = rig.WaitWrites(200);
  ASSERT_GE(writes.size(), 200u);
  // A new bucket is empty: nothing goes before the first refill.
  EXPECT_GE(writes.front() - rig.created, milliseconds(95));
  // Then 20 a refill (200 a second): never more than the refills since
  // creation allow.
  EXPECT_LE(writes.size(), rig.Allowed(0));
  // Before each refill is due, no more than the earlier refills: a late timer on a busy
  // machine may hand out several refills at once, never more than are due.
  for (size_t step = 1; step <= 10; ++step) {
    EXPECT_LE(rig.WrittenBefore(rig.created + milliseconds(100 * step)), 20u * (step - 1)) << "by refill " << step;
  }
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  EXPECT_EQ(rig.conn->overlaps, 0) << "a write was issued while another was in flight";
  EXPECT_EQ(rig.conn->scheduler->GetSentCount(), rig.conn->writes.size());
}

TEST(MsgScheduler, FullBucketDrainsBackToBack) {
  Rig rig;
  rig.conn->scheduler->GetBucket().AddTokens(1000);
  rig.Queue(450);
  // The capacity (400) goes at once, one write after the other, and
  // no more than that before the first refill.
  size_t burst = rig.WaitWrites(400).size();
  EXPECT_GE(burst, 400u);
  EXPECT_LE(burst, rig.Allowed(400));
  EXPECT_LE(rig.WrittenBefore(rig.created + milliseconds(100)), 400u);
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  EXPECT_EQ(rig.conn->overlaps, 0);
}

TEST(MsgScheduler, WaitsForTheWriteInFlightAndRefusesWhileClosed) {
  TestUtil::LogCollector &logs = Logs();
  Vantic::Logger::logLevel = Vantic::LVL_TRIVIA;
  Rig rig;
  {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    FakeConn::Scheduler &s = *rig.conn->scheduler;
    s.GetBucket().AddTokens(10);
    s.SetTxOngoing(true);
    ASSERT_TRUE(s.EnqueueMsg(CtrlMsgAlloc(0, 2, 15)));
    s.TrySend();
    EXPECT_TRUE(rig.conn->writes.empty());
    EXPECT_FALSE(s.IsQueueEmpty());

    // The connection went down: the queue is closed and cleared.
    s.SetQueueOpen(false);
    s.ClearQueue();
    EXPECT_TRUE(s.IsQueueEmpty());
    uint8_t *refused = CtrlMsgAlloc(0, 2, 15);
    EXPECT_FALSE(s.EnqueueMsg(refused));
    CtrlMsgFree(refused);

    // A write the connection refuses spends its token and counts nothing.
    s.SetQueueOpen(true);
    s.SetTxOngoing(false);
    rig.conn->refuse = true;
    ASSERT_TRUE(s.EnqueueMsg(CtrlMsgAlloc(0, 2, 15)));
    uint32_t before = s.GetBucket().GetTokens();
    s.TrySend();
    EXPECT_EQ(s.GetBucket().GetTokens(), before - 1);
    EXPECT_EQ(s.GetSentCount(), 0u);
    EXPECT_TRUE(s.IsQueueEmpty());
  }
  Vantic::Logger::logLevel = Vantic::LVL_INFO;
  EXPECT_TRUE(logs.WaitFor("MsgScheduler: Tx ongoing"));
  EXPECT_TRUE(logs.WaitFor("Failed to queue message!"));
}

TEST(MsgScheduler, StopEndsSendingAndTheRefills) {
  boost::intrusive_ptr<FakeConn> conn(new FakeConn);
  boost::intrusive_ptr<FakeConn::Scheduler> s;
  {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    s = new FakeConn::Scheduler(conn);
    conn->scheduler = s;
    // A send that waits for the next step, then the stop.
    ASSERT_TRUE(s->EnqueueMsg(CtrlMsgAlloc(0, 2, 15)));
    s->TrySend();
    s->Stop();
    uint8_t *refused = CtrlMsgAlloc(0, 2, 15);
    EXPECT_FALSE(s->EnqueueMsg(refused));
    CtrlMsgFree(refused);
    s->GetBucket().AddTokens(5);
    s->TrySend();
    EXPECT_TRUE(conn->writes.empty());
  }
  // No step is granted after the stop, and nothing is written.
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(s->GetBucket().GetTokens(), 5u);
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  EXPECT_TRUE(conn->writes.empty());
  conn->scheduler.reset();
}

// The bucket's own clock, moved by hand.
TokenBucketT<FakeConn::Scheduler>::Clock::time_point fakeNow;
TokenBucketT<FakeConn::Scheduler>::Clock::time_point FakeNow() { return fakeNow; }

// A bucket on the hand-moved clock, without a scheduler; stopped at the
// end, as its scheduler would.
struct QuietBucket {
  boost::intrusive_ptr<TokenBucketT<FakeConn::Scheduler>> b{new TokenBucketT<FakeConn::Scheduler>(nullptr, &FakeNow)};

  ~QuietBucket() {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    b->Stop();
  }
  TokenBucketT<FakeConn::Scheduler> *operator->() { return b.get(); }
};

TEST(TokenBucket, RateCapacityAndRefillStep) {
  struct Case {
    uint32_t set, rate, capacity, step;
  };
  const Case cases[] = {
      {0, 10, 20, 1},
      {5, 10, 20, 1},
      {10, 10, 20, 1},
      {15, 15, 30, 1},
      {200, 200, 400, 20},
      {1000, 1000, 2000, 100},
      {65535, 65535, 131070, 6553},
  };
  QuietBucket b;
  EXPECT_EQ(b->GetRate(), 200u);
  EXPECT_EQ(b->GetCapacity(), 400u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set);
    b->SetRate(c.set);
    EXPECT_EQ(b->GetRate(), c.rate);
    EXPECT_EQ(b->GetCapacity(), c.capacity);
    // A step is granted only once its 100 ms are complete.
    fakeNow += milliseconds(99);
    EXPECT_EQ(b->Consume(UINT32_MAX), 0u);
    fakeNow += milliseconds(1);
    EXPECT_EQ(b->Consume(UINT32_MAX), c.step);
  }
}

TEST(TokenBucket, StepsComeFromTheTimeThatPassed) {
  QuietBucket b;
  // Nothing before the first step; three steps due at once after 350 ms,
  // the half step counting towards the next.
  EXPECT_EQ(b->GetTokens(), 0u);
  fakeNow += milliseconds(350);
  EXPECT_EQ(b->GetTokens(), 60u);
  fakeNow += milliseconds(50);
  EXPECT_EQ(b->GetTokens(), 80u);
  // An idle hour fills the bucket to its capacity, no further.
  fakeNow += std::chrono::hours(1);
  EXPECT_EQ(b->Consume(UINT32_MAX), 400u);
  EXPECT_EQ(b->GetTokens(), 0u);
}

TEST(TokenBucket, ConsumeAddAndLoweringTheRate) {
  QuietBucket b;
  EXPECT_EQ(b->Consume(1), 0u);
  EXPECT_EQ(b->GetTokens(), 0u);
  b->AddTokens(3);
  EXPECT_EQ(b->Consume(5), 3u);
  EXPECT_EQ(b->GetTokens(), 0u);
  b->AddTokens(7);
  EXPECT_EQ(b->Consume(5), 5u);
  EXPECT_EQ(b->GetTokens(), 2u);
  b->AddTokens(1000);
  EXPECT_EQ(b->GetTokens(), 400u);
  b->SetRate(10);
  EXPECT_EQ(b->GetTokens(), 20u);
  b->AddTokens(UINT32_MAX);
  EXPECT_EQ(b->GetTokens(), 20u);
}

}  // namespace
}  // namespace ORVChannel
