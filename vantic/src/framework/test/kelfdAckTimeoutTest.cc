// The bus app with a bus agent that never acknowledges: requests are refused
// while the app is unregistered, and after 30 s the registration is closed
// and sent again on a new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kelfdTestSupport.h"

namespace {

using kelfdtest::Agent;
using kelfdtest::kApp;
using linktest::LogCapture;

testing::Environment *const env = testing::AddGlobalTestEnvironment(new kelfdtest::BusAppEnvironment({"--no-ack"}));

TEST(BusAppWithoutAck, RefusesRequestsAndRegistersAgainAfterThirtySeconds) {
  size_t mark = 0;
  int first = Agent().ConnOf(kApp, 20000);
  auto registered = std::chrono::steady_clock::now();
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"Request controller info ..."}, std::chrono::seconds(30)));
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"ControllerMgmtVertical not connected to ZUB", "level=\"warning\""}));
  EXPECT_EQ(1, Agent().FrameCount(first)) << "no request reached the bus";

  std::string cookie = LogCapture::Lines(0, "Connected to ZUB. Cookie id is ").back();
  cookie = cookie.substr(cookie.rfind(' ') + 1);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"Did not get ACK response from ZUB. Cookie id is " + cookie},
                                   std::chrono::seconds(40)));
  EXPECT_TRUE(Agent().WaitClosed(first, 30000));
  int second = kelfdtest::NewConnOf(kApp, first, 30000);
  auto again = std::chrono::steady_clock::now();
  ASSERT_GE(second, 0);
  EXPECT_EQ("int64 1", Agent().Get(second, 0, "msg_type"));
  EXPECT_GE(again - registered, std::chrono::seconds(29));
  EXPECT_EQ(1, Agent().FrameCount(second));
}

}  // namespace
