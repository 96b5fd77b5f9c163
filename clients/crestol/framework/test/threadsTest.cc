// The thread layer and the bounded queue.
#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cpQueue.h"
#include "crestolTestSupport.h"

namespace {

using namespace Crestol;
using crestoltest::Tag;
using zubtest::LogCapture;

// Shared by the tasks of one test, which hold a reference to it, so it must be declared before the
// thread that owns them. The mutex guards 'ran', and 'deleted' is atomic, because tasks may run
// and be deleted on another thread.
struct Recorder {
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> deleted{0};
};

// Records its id before it throws, so a failing task still shows up in 'ran'.
class Task : public Runnable {
 public:
  Task(Recorder &r, int id, bool fail = false) : r_(r), id_(id), fail_(fail) {}
  ~Task() override { ++r_.deleted; }
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(r_.mu);
      r_.ran.push_back(id_);
    }
    if (fail_) {
      throw Exception("boom", 1);
    }
  }

 private:
  Recorder &r_;
  int id_;
  bool fail_;
};

TEST(TaskThread, RunsEveryAcceptedTaskInOrderThenStops) {
  LogCapture log;
  Recorder r;
  // Stays owned by the test: if Accept kept it although it throws, it would be deleted twice.
  std::unique_ptr<Task> late(new Task(r, 4));
  {
    TaskThread t;
    ASSERT_EQ(0, t.Start());
    t.Accept(new Task(r, 1));
    t.Accept(new Task(r, 2, true));
    t.Accept(new Task(r, 3));
    // Stop closes the queue to new tasks, but those already accepted still run before Join
    // returns.
    t.Stop();
    EXPECT_THROW(t.Accept(late.get()), Exception);
    t.Join();
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3}), r.ran) << "a throwing task does not end the thread";
  EXPECT_EQ(1, LogCapture::Count(Tag(10070)));
  EXPECT_EQ(3, r.deleted.load()) << "the refused task was not taken";
}

TEST(TaskThread, QueuedTasksAreDeletedWithTheThread) {
  Recorder r;
  {
    TaskThread t;  // never started: its tasks can only be dropped
    t.Accept(new Task(r, 1));
    t.Accept(new Task(r, 2));
  }
  EXPECT_TRUE(r.ran.empty());
  EXPECT_EQ(2, r.deleted.load());
}

TEST(Thread, Misuse) {
  Thread t(Thread::JOINABLE, nullptr, 0);
  EXPECT_THROW(t.Join(), Exception);
  EXPECT_THROW(t.Stop(), Exception);
  EXPECT_EQ(-1, t.GetId());
  ASSERT_EQ(0, t.Start());
  try {
    t.Start();
    ADD_FAILURE();
  } catch (const Exception &e) {
    EXPECT_EQ("thread has been started", e.GetMsg());
  }
  EXPECT_EQ(0, t.Join());
}

// A request of 16384 is not an error; it simply gives the default size.
TEST(Thread, StackSizeOnlyAboveTheMinimum) {
  Thread deflt(Thread::JOINABLE, nullptr, 0);
  Thread small(Thread::JOINABLE, nullptr, 16384);
  Thread big(Thread::JOINABLE, nullptr, 1 << 20);
  EXPECT_EQ(deflt.StackSize(), small.StackSize());
  EXPECT_EQ(static_cast<size_t>(1 << 20), big.StackSize());
}

TEST(Thread, WaitTimesOut) {
  Thread t(Thread::JOINABLE, nullptr, 0);
  WaitSynchronizer sync(&t);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread::TIMEOUT, t.Wait(1));
  // A little less than the full second is accepted, so that timer rounding does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(CPQueue, NonBlockingRefusesWhenFull) {
  CPQueue<int> q(2, false);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.Enqueue(a));
  EXPECT_TRUE(q.Enqueue(b));
  // The refused value leaves no trace: c is queued again below and comes out once, after b.
  EXPECT_FALSE(q.Enqueue(c));
  EXPECT_EQ(1, q.Dequeue());
  EXPECT_TRUE(q.Enqueue(c));
  EXPECT_EQ(2, q.Dequeue());
  EXPECT_EQ(3, q.Dequeue());
}

TEST(CPQueue, BlockingWaitsForRoom) {
  CPQueue<int> q(1, true);
  int a = 1, b = 2;
  ASSERT_TRUE(q.Enqueue(a));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q.Enqueue(b);
    done = true;
  });
  // Gives the producer time to reach the full queue; otherwise 'done' could be false only because
  // the thread had not run yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(1, q.Dequeue());
  producer.join();
  EXPECT_EQ(2, q.Dequeue());
}

}  // namespace
