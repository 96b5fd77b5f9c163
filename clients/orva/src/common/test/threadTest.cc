// The thread framework: start and join rules, waiting and waking, task
// threads and batch task threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BatchTaskThread.h"
#include "Logger.h"
#include "TaskThread.h"
#include "orvaLogLines.h"

namespace {

using orvatest::LinesWith;
using orvatest::Param;
using orvatest::Text;
using Clock = std::chrono::steady_clock;

// Drives Thread, TaskThread and BatchTaskThread with real threads in real time, so durations are
// mostly checked against lower bounds and waits have generous limits. Tasks are heap objects
// handed over through Accept. Each Task notes its run and its destruction in a Journal, which
// shows both the order of execution and who frees what; the Journal must therefore outlive its
// tasks. In the batch tests a BatchRunnable receives the tasks through AddTask and runs when its
// batch closes, after a quiet period or at the end of the interval.
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Records the order tasks ran in and how many were deleted.
struct Journal {
  // Guards ran, which the task thread appends to while the test may be reading it.
  std::mutex mu;
  std::vector<int> ran;
  // Atomic and outside the lock, because a task may be destroyed on the task thread or on the
  // test's own.
  std::atomic<int> deleted{0};
  void Ran(int id) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it while tasks are still
  // running.
  std::vector<int> Ran() {
    std::lock_guard<std::mutex> lock(mu);
    return ran;
  }
};

class Task : public Runnable {
 public:
  enum Kind { PLAIN, THROW_ORV, THROW_STD, SLOW };
  Task(Journal &j, int id, Kind kind = PLAIN) : j_(j), id_(id), kind_(kind) {}
  ~Task() override { j_.deleted++; }
  void Run() override {
    if (kind_ == SLOW) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Recorded before any throw, so the journal lists a throwing task as run too.
    j_.Ran(id_);
    if (kind_ == THROW_ORV) {
      throw Exception("boom", 7);
    }
    if (kind_ == THROW_STD) {
      throw std::runtime_error("bang");
    }
  }

 private:
  Journal &j_;
  int id_;
  Kind kind_;
};

// Waits for what must happen; it ends as soon as it does.
bool WaitUntil(const std::function<bool()> &done, int ms = 30000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  // The condition is asked again after each sleep and before the clock is read, so one that comes
  // true during the last sleep still counts.
  while (!done()) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    zubtest::LogCapture::Clear();
  }
  zubtest::LogCapture capture;
};

// Turns an Exception into "message/errno" so that one comparison checks both, and gives "nothing"
// when the call returns normally. Other exception types pass through and fail the test.
std::string Thrown(const std::function<void()> &f) {
  try {
    f();
  } catch (const Exception &e) {
    return e.GetMsg() + "/" + std::to_string(e.GetErrno());
  }
  return "nothing";
}

TEST_F(ThreadTest, StartJoinAndStopRules) {
  struct Counter : Runnable {
    std::atomic<int> &n;
    explicit Counter(std::atomic<int> &c) : n(c) {}
    void Run() override { n++; }
  };
  std::atomic<int> runs{0};
  Thread t(Thread::JOINABLE, new Counter(runs), 1 << 20);
  EXPECT_EQ(-1, t.GetId());
  EXPECT_EQ("Thread not started yet/0", Thrown([&] { t.Join(); }));
  EXPECT_EQ("Thread not started yet/0", Thrown([&] { t.Stop(); }));
  t.Start();
  EXPECT_NE(-1, t.GetId());
  // Refused whether or not the short Run has already ended: a Thread starts once.
  EXPECT_EQ("thread has been started/0", Thrown([&] { t.Start(); }));
  t.Join();
  EXPECT_EQ(1, runs);
  EXPECT_EQ("nothing", Thrown([&] { t.Stop(); })) << "stopping an ended thread is no error";
}

TEST_F(ThreadTest, WaitTimesOutOrIsNotified) {
  Thread waiter;
  // Held across the waits below. Wait must give the mutex up while it blocks, or the notifier
  // could not take it and the 60-second wait would time out.
  waiter.mutex_lock();
  auto start = Clock::now();
  EXPECT_EQ(Thread::TIMEOUT, waiter.Wait(5));
  // Slightly under the 5 seconds asked for, to allow for rounding between clocks.
  EXPECT_GE(SecondsSince(start), 4.9);

  std::thread notifier([&waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The test holds this mutex until it is inside Wait(60), so the notification cannot come too
    // early and be lost, however the two threads are scheduled.
    waiter.mutex_lock();
    waiter.Notify();
    waiter.mutex_unlock();
  });
  // Long enough that a slow notifier still comes first.
  EXPECT_EQ(Thread::NOTIFIED, waiter.Wait(60));
  notifier.join();

  // A notification given before the wait began is not seen.
  waiter.Notify();
  EXPECT_EQ(Thread::TIMEOUT, waiter.Wait(1));
  waiter.mutex_unlock();
}

TEST_F(ThreadTest, CancelledWaitReleasesTheLock) {
  struct Waiter : Thread {
    void Run() override {
      mutex_lock();
      // A thread ended inside Wait does not reach the mutex_unlock below, so the lock has to be
      // released on the way out by other means.
      Wait(0);
      mutex_unlock();
    }
  } t;
  t.Start();
  // Gives the thread time to get into Wait; a stop that came earlier would not test the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.Stop();
  t.Join();
  // The lock is free again: taking it does not hang.
  t.mutex_lock();
  t.mutex_unlock();
}

TEST_F(ThreadTest, TasksRunInOrderAndThrowingOnesAreLogged) {
  // Declared before the thread, so it is destroyed after it and after the tasks that refer to it.
  Journal j;
  TaskThread t("orderThread");
  t.Start();
  // Sleeps 300 ms before recording, so the next three tasks pile up behind it and the order of the
  // queue is really tested.
  t.Accept(new Task(j, 1, Task::SLOW));
  t.Accept(new Task(j, 2, Task::THROW_ORV));
  t.Accept(new Task(j, 3, Task::THROW_STD));
  t.Accept(new Task(j, 4));
  // Waits for deletion, which comes after the run. The fourth task follows the two throwing ones,
  // so their error lines are in the log by then, and the thread has survived both exceptions.
  ASSERT_TRUE(WaitUntil([&j] { return j.deleted == 4; }));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), j.Ran());
  auto thrown = LinesWith("threw exception");
  ASSERT_EQ(2u, thrown.size());
  for (const auto &l : thrown) {
    EXPECT_EQ("ZUB41004", Param(l, "errorCode"));
    EXPECT_EQ(0u, Param(l, "subcomp").find("ORVA[orderThread:")) << l;
  }
  EXPECT_NE(std::string::npos, Text(thrown[0]).find("threw exception [boom]"));
  EXPECT_NE(std::string::npos, Text(thrown[1]).find("threw exception [bang]"));
  t.Stop();
  t.Join();
  Task *refused = new Task(j, 5);
  EXPECT_EQ("TaskThread already stopped/0", Thrown([&] { t.Accept(refused); }));
  EXPECT_EQ(4, j.deleted) << "the caller keeps a refused task";
  delete refused;
}

// Blocks the task thread until released, so tasks can be queued behind it.
struct Gate : Runnable {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: Run sets entered and the test sets open. Waiting on flags means
  // a notification sent before the other side waits does no harm.
  bool open = false, entered = false;
  void Run() override {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // Releases mu while blocked, which lets the test see entered and later set open.
    cv.wait(lock, [this] { return open; });
  }
};

TEST_F(ThreadTest, StopDiscardsQueuedTasks) {
  Journal j;
  TaskThread t("queueThread");
  t.Start();
  // The gate holds the thread inside a task, outside the lock, while three
  // more are queued and the stop comes.
  Gate *gate = new Gate();
  t.Accept(gate);
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [gate] { return gate->entered; });
  }
  t.Accept(new Task(j, 1));
  t.Accept(new Task(j, 2));
  t.Accept(new Task(j, 3));
  // Has to return while the gate still blocks the thread, since the gate is opened only
  // afterwards.
  t.Stop();
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
    // Notified with the lock held: Run cannot return before the lock is released, so the gate
    // cannot be deleted by the task thread in the middle of this call.
    gate->cv.notify_all();
  }
  t.Join();
  EXPECT_TRUE(j.Ran().empty());
  auto end = LinesWith("terminating, discarding remaining");
  ASSERT_EQ(1u, end.size());
  char self[64];
  // The log line names the thread by its address, so the expected text is built with the same %p
  // form.
  std::snprintf(self, sizeof self, "%p", static_cast<void *>(&t));
  EXPECT_EQ(std::string("TaskThread [queueThread:") + self + "] terminating, discarding remaining [3] task",
            Text(end[0]));
  // Discarded tasks are neither run nor freed. They stay in the queue until Clear deletes them,
  // and the gate is not counted because it has no Journal.
  EXPECT_EQ(0, j.deleted);
  t.Clear();
  EXPECT_EQ(3, j.deleted);
}

TEST_F(ThreadTest, BatchRunsAQuietPeriodAfterItsFirstTask) {
  struct Batch : BatchRunnable {
    // added counts all tasks ever given, while size falls back to 0 on Reset. They are atomic
    // because the batch thread changes them while the test reads.
    std::atomic<int> runs{0}, added{0}, size{0};
    Clock::time_point lastRun;
    void Run() override {
      lastRun = Clock::now();
      runs++;
    }
    void AddTask(Runnable *) override {
      added++;
      size++;
    }
    void Reset() override { size = 0; }
    int GetBatchSize() override { return size; }
  };
  Journal j;
  Batch *batch = new Batch();
  BatchTaskThread t("batchThread", 60, 5, batch);
  t.Start();
  auto start = Clock::now();
  t.Accept(new Task(j, 1));
  // The limit of 50 seconds is below the 60-second interval, so passing shows that the batch was
  // closed by the 5-second quiet period.
  ASSERT_TRUE(WaitUntil([batch] { return batch->runs == 1; }, 50000));
  EXPECT_GE(SecondsSince(start), 4.5);
  EXPECT_EQ(1, batch->added);
  EXPECT_EQ(1, j.deleted) << "the batch keeps what it needs; the task is freed";
  t.Stop();
  t.Join();
  Task *refused = new Task(j, 2);
  EXPECT_EQ("BatchTaskThread already stopped/0", Thrown([&] { t.Accept(refused); }));
  delete refused;
  for (const auto &l : LinesWith("[batchThread:")) {
    // Lines naming the batch thread carry the context UNKNOWN, unlike those of TaskThread, which
    // carry the thread's name.
    EXPECT_EQ(0u, Param(l, "subcomp").find("ORVA[UNKNOWN:")) << l;
  }
  EXPECT_FALSE(LinesWith("batcher run starts...: tasks in [5] sec").empty());
}

TEST_F(ThreadTest, BatchWithoutThresholdClosesAtOnce) {
  struct Batch : BatchRunnable {
    std::atomic<int> runs{0};
    void Run() override { runs++; }
    void AddTask(Runnable *) override {}
    void Reset() override {}
    // Reports an empty batch throughout; it is run all the same.
    int GetBatchSize() override { return 0; }
  };
  Journal j;
  // Zero and a negative threshold must behave alike: no quiet period is waited for.
  for (int threshold : {0, -3}) {
    Batch *batch = new Batch();
    BatchTaskThread t("zeroThreshold", 60, threshold, batch);
    t.Start();
    t.Accept(new Task(j, 1));
    // Well before the 60-s interval would end.
    ASSERT_TRUE(WaitUntil([batch] { return batch->runs == 1; }, 30000)) << threshold;
    t.Stop();
    t.Join();
  }
}

TEST_F(ThreadTest, SteadyArrivalsFillTheWholeInterval) {
  struct Batch : BatchRunnable {
    std::atomic<int> runs{0}, size{0};
    void Run() override { runs++; }
    void AddTask(Runnable *) override { size++; }
    void Reset() override { size = 0; }
    int GetBatchSize() override { return size; }
  };
  Journal j;
  Batch *batch = new Batch();
  BatchTaskThread t("steadyThread", 60, 5, batch);
  t.Start();
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  // One task a second: far inside the 5-s quiet period even when the
  // feeder is slow to wake.
  std::thread feeder([&] {
    for (int i = 0; !stop; i++) {
      t.Accept(new Task(j, i));
      // Sleeps in ten short slices, so a stop is noticed within about a tenth of a second.
      for (int k = 0; k < 10 && !stop; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  bool ran = WaitUntil([batch] { return batch->runs >= 1; }, 120000);
  double took = SecondsSince(start);
  // Ends and joins the feeder before any ASSERT can leave the test: destroying a std::thread that
  // is still joinable terminates the process.
  stop = true;
  feeder.join();
  ASSERT_TRUE(ran);
  EXPECT_GE(took, 58.0);
  // About 60 tasks arrive in the interval at one a second; 19 leaves ample room for a loaded
  // machine.
  EXPECT_GE(batch->size, 19);
  EXPECT_FALSE(LinesWith("batcher run starts...: tasks in [60] sec").empty());
  t.Stop();
  t.Join();
  // Frees tasks that arrived after the batch closed and may still be queued, while the journal
  // they refer to exists.
  t.Clear();
}

}  // namespace
