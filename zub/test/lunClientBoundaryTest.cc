// The library's C entry points as a C caller sees them: an allocation that
// fails inside a call gives the documented code instead of an exception, and
// two event loops started at once leave one running (runs in the sandbox).
#include "lunClientLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "failingNew.h"
#include "logCapture.h"
#include "lunClientSupport.h"
#include "zubAgentStandIn.h"

namespace {

using zubtest::Recorder;

TEST(CBoundary, AFailedAllocationIsACodeNotAnException) {
  zubtest::LogCapture logs;
  orvtest::ZubAgentStandIn agent;
  zubtest::EventLoopThread loop;
  ASSERT_TRUE(zubtest::EventLoopThread::WaitListening());
  COOKIE_ID c = zubtest::RegisterAcked("Starved");
  ASSERT_GT(c, 0);
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.cookieId = c;
  m.messageType = LUN_CLIENT_RPC_REQUEST;
  const uint8_t payload[] = {1, 2, 3};
  m.amqpPayload = payload;
  m.amqpPayloadLen = sizeof payload;

  // Every allocation point of a send, one after the other.
  int failures = 0;
  for (int after = 0; after < 40; ++after) {
    char msgId[64];
    zubtest::FailAllocationAfter(after);
    int rc = lunClient_SendToMp(&m, msgId);
    bool tripped = zubtest::AllocationFailed();
    zubtest::FailAllocationAfter(-1);
    if (!tripped) {
      EXPECT_EQ(0, rc) << after;
      break;
    }
    ++failures;
    EXPECT_LT(rc, 0) << after;
  }
  EXPECT_GT(failures, 0) << "a send allocates";
  EXPECT_GE(logs.Count("LUNCLIENTLIB: SendToMp: out of memory"), 1);
  // The connection still works.
  EXPECT_EQ(0, lunClient_SendToMp(&m, nullptr));
  lunClient_CloseClient(c);
}

TEST(CBoundary, TwoLoopsStartedAtOnceLeaveOneRunning) {
  zubtest::LogCapture logs;
  orvtest::ZubAgentStandIn agent;
  std::atomic<bool> go{false};
  auto start = [&go] {
    while (!go.load()) {
    }
    lunClient_NETEventLoop(nullptr);
  };
  std::thread a(start);
  std::thread b(start);
  go.store(true);
  ASSERT_TRUE(zubtest::EventLoopThread::WaitListening());
  for (int waited = 0; waited < 5000 && logs.Count("already running") == 0; waited += 10) {
    usleep(10000);
  }
  EXPECT_EQ(1, logs.Count("LUNCLIENTLIB: Existing NETEventLoop already running\n"));
  lunClient_StopNETEventLoop();
  a.join();
  b.join();
  EXPECT_EQ(1, logs.Count("LUNCLIENTLIB: NETEventLoop unexpected break")) << "one loop ran";
}

}  // namespace
