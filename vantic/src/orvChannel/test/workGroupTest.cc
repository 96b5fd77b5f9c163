/*
 * Tests the queue and threads that run posted work items, and the reference counting that keeps
 * objects alive for them. Items report to a shared recorder, which notes the order they start in
 * and can block them inside Run, so a test decides how many are running and how many wait. Blocked
 * items must be released before Stop can finish, because it waits for them. The counting tests
 * watch destructor calls through an integer outside the object. Cases that end the process run in
 * a child process.
 */
#include "orvChannel/workGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ORVChannel {
namespace {

// Records the order in which items ran; items can be held until released.
class Recorder : public RefCounter<Recorder> {
 public:
  // The id is noted before the wait, so WaitFor and Ran see items that have started, not finished.
  // Waiting gives up the mutex, which lets other workers record and lets Hold(false) get in.
  void Record(int id) {
    std::unique_lock<std::mutex> lock(mu_);
    ran_.push_back(id);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    // One condition variable serves both blocked items and WaitFor callers, so all are woken and
    // each checks its own condition.
    cv_.notify_all();
  }
  // Waits until 'n' items have started.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up with false after 30 seconds, so a lost item fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ran_.size() >= n; });
  }
  std::vector<int> Ran() {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> ran_;
  bool hold_ = false;
};

class RecordItem : public WorkItem {
 public:
  RecordItem(Recorder *r, int id) : r_(r), id_(id) {}
  void Run() override { r_->Record(id_); }

 private:
  // A counted reference, so the recorder outlives any item still queued. Building it from a plain
  // pointer works because the count lives in the recorder itself.
  boost::intrusive_ptr<Recorder> r_;
  int id_;
};

std::shared_ptr<WorkItem> Item(Recorder *r, int id) { return std::make_shared<RecordItem>(r, id); }

TEST(WorkGroup, ItemsPostedBeforeStartRunInOrder) {
  boost::intrusive_ptr<Recorder> r(new Recorder);
  WorkGroup group;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.Post(Item(r.get(), i)));
  }
  // Posting succeeds before Start, but nothing runs until there is a worker.
  EXPECT_TRUE(r->Ran().empty());
  // One worker is what makes the order certain; with more, items could record in a different order
  // than they were taken.
  group.Start(1);
  ASSERT_TRUE(r->WaitFor(50));
  group.Stop();
  std::vector<int> want;
  for (int i = 0; i < 50; ++i) {
    want.push_back(i);
  }
  EXPECT_EQ(r->Ran(), want);
}

TEST(WorkGroup, OneWorkerRunsOneItemAtATime) {
  boost::intrusive_ptr<Recorder> r(new Recorder);
  r->Hold(true);
  WorkGroup group;
  group.Start(1);
  group.Post(Item(r.get(), 1));
  group.Post(Item(r.get(), 2));
  ASSERT_TRUE(r->WaitFor(1));
  // Item 1 is blocked inside Run, so the only worker cannot have taken item 2 yet.
  EXPECT_EQ(r->Ran(), std::vector<int>{1});
  r->Hold(false);
  ASSERT_TRUE(r->WaitFor(2));
  group.Stop();
}

TEST(WorkGroup, BoundedGroupRefusesPastItsBound) {
  boost::intrusive_ptr<Recorder> r(new Recorder);
  r->Hold(true);
  WorkGroup group(2);
  EXPECT_FALSE(group.IsFull());
  EXPECT_TRUE(group.Post(Item(r.get(), 1)));
  EXPECT_TRUE(group.Post(Item(r.get(), 2)));
  EXPECT_TRUE(group.IsFull());
  EXPECT_FALSE(group.Post(Item(r.get(), 3)));
  group.Start(1);
  ASSERT_TRUE(r->WaitFor(1));  // the worker took item 1: room for one more
  // The bound counts waiting items, not running ones: item 1 is running and only item 2 waits, so
  // item 4 still fits.
  EXPECT_FALSE(group.IsFull());
  EXPECT_TRUE(group.Post(Item(r.get(), 4)));
  r->Hold(false);
  group.Stop();
  // Stop let the queued items 2 and 4 run first. Item 3 was refused and is not retried.
  EXPECT_EQ(r->Ran(), (std::vector<int>{1, 2, 4}));
}

TEST(WorkGroup, StopRunsQueuedItemsAndWaitsForRunningOnes) {
  boost::intrusive_ptr<Recorder> r(new Recorder);
  r->Hold(true);
  WorkGroup group;
  group.Start(4);
  for (int i = 0; i < 20; ++i) {
    group.Post(Item(r.get(), i));
  }
  // All four workers are now blocked, which leaves 16 of the 20 items in the queue when Stop is
  // called.
  ASSERT_TRUE(r->WaitFor(4));
  std::atomic<bool> stopped(false);
  std::thread stopper([&] {
    group.Stop();
    stopped = true;
  });
  // Gives the other thread time to enter Stop. A slow start cannot fail the check below, since the
  // flag is set only after Stop returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);  // four Runs are still held
  // Must come before the join, or Stop would wait for the held items and the join for Stop.
  r->Hold(false);
  stopper.join();
  EXPECT_EQ(r->Ran().size(), 20u);
}

TEST(WorkGroup, ProcessWideGroupIsUnboundedAndShared) {
  std::shared_ptr<WorkGroup> g = WorkGroup::GetInstance();
  EXPECT_EQ(g, WorkGroup::GetInstance());
  EXPECT_FALSE(g->IsFull());
}

class Counted : public RefCounter<Counted> {
 public:
  explicit Counted(int *deletes) : deletes_(deletes) {}
  // The counter belongs to the test because a member would be gone together with the object.
  ~Counted() override { ++*deletes_; }
  void Touch() { ++touched; }
  int touched = 0;

 private:
  int *deletes_;
};

TEST(RefCounter, LastReferenceDeletesOnce) {
  int deletes = 0;
  {
    boost::intrusive_ptr<Counted> a(new Counted(&deletes));
    boost::intrusive_ptr<Counted> b = a;
    a.reset();
    EXPECT_EQ(deletes, 0);
  }
  EXPECT_EQ(deletes, 1);
}

TEST(RefCounter, CountsFromManyThreads) {
  int deletes = 0;
  {
    boost::intrusive_ptr<Counted> p(new Counted(&deletes));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Capturing by value gives each thread its own reference, on top of the 10000 it takes and
      // drops. A lost increment could delete the object early; a lost decrement would leave it
      // undeleted at the end.
      threads.emplace_back([p] {
        for (int i = 0; i < 10000; ++i) {
          boost::intrusive_ptr<Counted> copy = p;
        }
      });
    }
    for (std::thread &t : threads) {
      t.join();
    }
    EXPECT_EQ(deletes, 0);
  }
  EXPECT_EQ(deletes, 1);
}

TEST(WorkItemImpl, RunsTheOwnersMethodAndKeepsTheOwner) {
  int deletes = 0;
  boost::intrusive_ptr<Counted> owner(new Counted(&deletes));
  auto item = std::make_shared<WorkItemImpl<Counted>>(&Counted::Touch, owner);
  // Taken before the reset so the object can still be read after Run; that is valid only because
  // the item holds a reference.
  Counted *raw = owner.get();
  owner.reset();
  EXPECT_EQ(deletes, 0);
  item->Run();
  EXPECT_EQ(raw->touched, 1);
  item.reset();
  EXPECT_EQ(deletes, 1);
}

using RefCounterDeathTest = ::testing::Test;

TEST_F(RefCounterDeathTest, ReleaseBelowOnePanics) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // matters when the process may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int deletes = 0;
  // On the heap, as every counted object is: the release that panics must
  // not look like a delete of a stack object.
  std::unique_ptr<Counted> never(new Counted(&deletes));
  EXPECT_EXIT(intrusive_ptr_release(never.get()), ::testing::KilledBySignal(SIGABRT),
              "^Panic: ASSERT [^ ]*orvChannel/refCounter\\.h:[0-9]+\n$");
  // The cast is needed because a bare nullptr gives the template no type to deduce. A null pointer
  // must panic as well.
  EXPECT_EXIT(intrusive_ptr_release(static_cast<RefCounter<Counted> *>(nullptr)), ::testing::KilledBySignal(SIGABRT),
              "Panic: ASSERT [^ ]*refCounter\\.h:[0-9]+");
}

TEST_F(RefCounterDeathTest, WorkItemWithoutOwnerPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Building an item without an owner is accepted; the panic comes only when it runs.
  WorkItemImpl<Counted> item(&Counted::Touch, nullptr);
  EXPECT_EXIT(item.Run(), ::testing::KilledBySignal(SIGABRT), "Panic: ASSERT [^ ]*orvChannel/workItemImpl\\.h:[0-9]+");
}

// An item that never returns, as the link and bus loops do.
class ForeverItem : public WorkItem {
 public:
  // Stop would never return with this item running, so a test that posts it has to end the process
  // another way.
  void Run() override {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
};

TEST(WorkGroupDeathTest, ExitEndsTheProcessWhileLongLivedItemsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 shows that std::exit got through its cleanup without waiting for the sleeping
  // worker. The group is started only in the child, so the one in this process stays as it was.
  EXPECT_EXIT(
      {
        WorkGroup::GetInstance()->Start(2);
        WorkGroup::GetInstance()->Post(std::make_shared<ForeverItem>());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ORVChannel
