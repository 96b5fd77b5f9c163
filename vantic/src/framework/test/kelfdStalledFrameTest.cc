// The bus app when the bus agent announces a frame and stops writing in the
// middle of it: the bus client drops the connection after its frame
// time-out, the app is told and unregisters, and it registers again after
// its 5-s reconnect delay, as after any close, and asks for the controller
// list again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/kelfdClient.h"
#include "kelfdTestSupport.h"

namespace {

using kelfdtest::Agent;
using kelfdtest::kApp;
using linktest::LogCapture;

testing::Environment *const env = testing::AddGlobalTestEnvironment(new kelfdtest::BusAppEnvironment);

TEST(BusAppAfterStalledFrame, DropsTheConnectionAndRegistersAgain) {
  int first = Agent().ConnOf(kApp, 20000);
  ASSERT_TRUE(Agent().WaitFrames(first, 2, 30000)) << "registered, acknowledged and asking";

  size_t mark = LogCapture::Mark();
  // 100 bytes announced, 10 sent.
  Agent().Raw(first, {0x00, 0x00, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x12, 'm', 's', 'g', '_', 't'});
  auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"Got CLIENT CLOSE Message in CookieId", "for ControllerMgmtVertical"},
                                   std::chrono::seconds(60)));
  auto closed = std::chrono::steady_clock::now();
  double took = std::chrono::duration<double>(closed - stalled).count();
  std::printf("the app was told of the close %.2f s after the stall\n", took);
  EXPECT_TRUE(LogCapture::WaitLine(
      mark, {"Frame of 100 bytes from Client fd", "incomplete after 10 s", "(10 bytes received), closing it"}));
  EXPECT_TRUE(Agent().WaitClosed(first, 30000));

  int second = kelfdtest::NewConnOf(kApp, first, 25000);
  auto again = std::chrono::steady_clock::now();
  ASSERT_GE(second, 0) << "registered again before the 30-s acknowledgement timer";
  std::printf("registered again %.2f s after the close\n", std::chrono::duration<double>(again - closed).count());
  EXPECT_GE(again - closed, std::chrono::milliseconds(4500)) << "after the reconnect delay";
  EXPECT_LT(again - closed, std::chrono::seconds(25));
  EXPECT_TRUE(Agent().WaitFrames(second, 2, 30000)) << "a new request after the new acknowledgement";
  EXPECT_EQ("int64 10", Agent().Get(second, 1, "msg_type"));
}

}  // namespace
