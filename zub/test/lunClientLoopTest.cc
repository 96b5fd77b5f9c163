// The event loop's life: no loop, a running loop, a stop and a new loop
// (runs in the sandbox).
#include "lunClientLib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "lunClientSupport.h"
#include "logCapture.h"
#include "zubAgentStandIn.h"

namespace {

using zubtest::Recorder;

TEST(EventLoop, LifeCycle) {
  zubtest::LogCapture logs;
  orvtest::ZubAgentStandIn agent;
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.cookieId = 5;

  // Without a loop: registration waits about a second, then gives up.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-2024, lunClient_InitNETClient("x", "Early", 1, &Recorder::Callback));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(-2024, lunClient_SendToYOM(&m));
  EXPECT_EQ(1, logs.Count("LUNCLIENTLIB: No running NETEventLoop\n"));
  lunClient_StopNETEventLoop();
  EXPECT_EQ(1, logs.Count("LUNCLIENTLIB: No NETEventLoop running"));

  for (int round = 0; round < 2; round++) {
    auto loop = std::make_unique<zubtest::EventLoopThread>();
    ASSERT_TRUE(zubtest::EventLoopThread::WaitListening());
    COOKIE_ID c = zubtest::RegisterAcked("Cycle" + std::to_string(round));
    ASSERT_GT(c, 0) << round;
    m.cookieId = c;
    EXPECT_EQ(0, lunClient_SendToYOM(&m)) << round;
    Recorder::Clear();
    logs.Clear();
    loop->Stop();
    EXPECT_EQ(1, logs.Count("LUNCLIENTLIB: NETEventLoop unexpected break")) << round;
    EXPECT_TRUE(agent.WaitClosed(agent.ConnOf("Cycle" + std::to_string(round)))) << "stop closes every client";
    EXPECT_TRUE(Recorder::Taken().empty()) << "and delivers no close record";
    EXPECT_EQ(-2024, lunClient_SendToYOM(&m));
  }
}

// A program that starts the loop's thread and registers at once is never
// refused because the loop was still starting: not in the first loop of the
// process, nor in one started after a stop.
TEST(EventLoop, RegistrationRightAfterTheStartIsNeverRefused) {
  orvtest::ZubAgentStandIn agent;
  std::map<COOKIE_ID, int> refusals;
  for (int run = 0; run < 1000; run++) {
    std::thread loop(lunClient_NETEventLoop, nullptr);
    COOKIE_ID c = lunClient_InitNETClient("x", "Eager", 1, &Recorder::Callback);
    if (c <= 0) {
      refusals[c]++;
      zubtest::EventLoopThread::WaitListening();
    }
    lunClient_StopNETEventLoop();
    loop.join();
  }
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " kinds of refusal, the first " << refusals.begin()->first
                                << " in " << refusals.begin()->second << " of 1000 runs";
}

}  // namespace
