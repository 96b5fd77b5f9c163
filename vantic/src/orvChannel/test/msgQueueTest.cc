#include "orvChannel/msgQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "framework/logger.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;

// A message buffer as the channel allocates them.
unsigned char *Buf(unsigned char tag) {
  unsigned char *b = static_cast<unsigned char *>(std::malloc(16));
  std::memset(b, tag, 16);
  return b;
}

typedef MsgQueue<unsigned char *> BufQueue;

// Waits until 'n' pushes and pops wait in 'q'.
void AwaitWaiters(const BufQueue &q, uint32_t n) {
  while (q.Waiting() < n) {
    std::this_thread::yield();
  }
}

TEST(MsgQueue, FullQueueThatDoesNotBlockRefusesWithLcp00008) {
  Vantic::Logger::outputToConsole = true;
  BufQueue q(2, false, false);
  EXPECT_TRUE(q.Push(Buf(1)));
  EXPECT_TRUE(q.Push(Buf(2)));
  EXPECT_TRUE(q.Full());
  unsigned char *third = Buf(3);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(q.Push(third));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("level=\"error\" errorCode=\"LCP00008\"] Msg Queue is full!\n"));
  unsigned char *first = q.Pop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[0], 1);
  std::free(first);
  EXPECT_TRUE(q.Push(third));  // accepted again after a pop
  EXPECT_EQ(q.Size(), 2u);
}

TEST(MsgQueue, BlockingPushWaitsForRoom) {
  BufQueue q(2, true, false);
  q.Push(Buf(1));
  q.Push(Buf(2));
  std::future<bool> pushed = std::async(std::launch::async, [&] { return q.Push(Buf(3)); });
  AwaitWaiters(q, 1);
  EXPECT_EQ(pushed.wait_for(milliseconds(0)), std::future_status::timeout);
  std::free(q.Pop());
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.Size(), 2u);
}

TEST(MsgQueue, BlockingPopWaitsForAPush) {
  BufQueue q(BufQueue::kUnbounded, false, true);
  std::future<unsigned char *> popped = std::async(std::launch::async, [&] { return q.Pop(); });
  AwaitWaiters(q, 1);
  EXPECT_EQ(popped.wait_for(milliseconds(0)), std::future_status::timeout);
  q.Push(Buf(7));
  unsigned char *b = popped.get();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0], 7);
  std::free(b);
}

TEST(MsgQueue, ClearReleasesBlockedPopsAndPushes) {
  BufQueue empty(2, true, true);
  std::future<unsigned char *> pop1 = std::async(std::launch::async, [&] { return empty.Pop(); });
  std::future<unsigned char *> pop2 = std::async(std::launch::async, [&] { return empty.Pop(); });
  AwaitWaiters(empty, 2);
  empty.Clear();  // one clear releases both
  EXPECT_EQ(pop1.get(), nullptr);
  EXPECT_EQ(pop2.get(), nullptr);

  // A clear before the push waits would make room for it, so the clear
  // comes only once the push is seen waiting.
  BufQueue full(1, true, true);
  full.Push(Buf(1));
  unsigned char *waiting = Buf(2);
  std::future<bool> push = std::async(std::launch::async, [&] { return full.Push(waiting); });
  AwaitWaiters(full, 1);
  full.Clear();  // frees the queued buffer; the refused one stays the caller's
  ASSERT_FALSE(push.get());
  std::free(waiting);
  EXPECT_TRUE(full.Empty());
  EXPECT_TRUE(full.Push(Buf(3)));  // the open flag is kept
}

TEST(MsgQueue, ClosedQueueRefusesPushesAndKeepsItsElements) {
  BufQueue q(BufQueue::kUnbounded, false, false);
  q.Push(Buf(1));
  q.SetOpen(false);
  unsigned char *b = Buf(2);
  EXPECT_FALSE(q.Push(b));
  std::free(b);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Size(), 1u);  // released by the destruction
}

// Elements that are not malloc'ed buffers bring their own release.
struct Counted {
  static std::atomic<int> alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive(0);
struct DeleteCounted {
  void operator()(Counted *c) const { delete c; }
};

TEST(MsgQueue, ClearAndDestructionUseTheGivenRelease) {
  {
    MsgQueue<Counted *, DeleteCounted> q(MsgQueueBase::kUnbounded, false, false);
    q.Push(new Counted);
    q.Push(new Counted);
    q.Clear();
    EXPECT_EQ(Counted::alive, 0);
    q.Push(new Counted);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(MsgQueue, ProducersAndConsumersLoseNothing) {
  BufQueue q(8, true, true);
  const int perProducer = 2000;
  std::atomic<long> sum(0);
  std::atomic<int> got(0);
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (unsigned char *b = q.Pop()) {
        sum += b[0];
        ++got;
        std::free(b);
      }
    });
  }
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < perProducer; ++i) {
        ASSERT_TRUE(q.Push(Buf(static_cast<unsigned char>(i % 7))));
      }
    });
  }
  for (int p = 3; p < 6; ++p) {
    threads[p].join();
  }
  while (!q.Empty()) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  q.SetOpen(false);  // later pops give null at once
  q.Clear();         // and the blocked ones are released
  for (int c = 0; c < 3; ++c) {
    threads[c].join();
  }
  long want = 0;
  for (int i = 0; i < perProducer; ++i) {
    want += i % 7;
  }
  EXPECT_EQ(got, 3 * perProducer);
  EXPECT_EQ(sum, 3 * want);
}

}  // namespace
}  // namespace ORVChannel
