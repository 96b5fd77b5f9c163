// The bus app when the bus agent closes its connection: the app is
// unregistered at once, registers again after its 5-s reconnect delay, and
// after that acknowledgement the configuration manager asks for the list
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "framework/configMgr.h"
#include "framework/kelfdClient.h"
#include "kelfdTestSupport.h"

namespace {

using kelfdtest::Agent;
using kelfdtest::kApp;
using linktest::LogCapture;

testing::Environment *const env = testing::AddGlobalTestEnvironment(new kelfdtest::BusAppEnvironment);

TEST(BusAppAfterAgentClose, UnregistersAtOnceAndRegistersAgainAfterTheReconnectDelay) {
  int first = Agent().ConnOf(kApp, 20000);
  ASSERT_TRUE(Agent().WaitFrames(first, 2, 30000));
  std::string id = kelfdtest::JsonString(Agent().Get(first, 1, "amqp_headers"), "amqp_correlationId");
  size_t mark = LogCapture::Mark();
  kelfdtest::PushResponse(first, "amqp_correlationId", id, kelfdtest::kListType, kelfdtest::TwoControllers());
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"Received controller info message numConn 2"}));

  mark = LogCapture::Mark();
  Agent().Drop(first);
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"Got CLIENT CLOSE Message in CookieId", "for ControllerMgmtVertical"}));
  // Unregistered at once: a request offered now is refused.
  boost::intrusive_ptr<Vantic::KelfdClient> app = Vantic::KelfdClient::GetInstance(kApp);
  for (int i = 0; i < 100; ++i) {
    uint8_t *frame = nullptr;
    uint32_t length = 0;
    Vantic::ConfigManager::BuildControllerInfoRequest(&frame, &length);
    if (!app->SendMsg(frame, static_cast<int>(length))) {
      break;
    }
    usleep(10000);
  }
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"ControllerMgmtVertical not connected to ZUB"}));

  // The list was applied, so only the regained registration asks again.
  int second = kelfdtest::NewConnOf(kApp, first, 25000);
  auto again = std::chrono::steady_clock::now();
  ASSERT_GE(second, 0) << "registered again before the 30-s acknowledgement timer";
  EXPECT_GE(again - dropped, std::chrono::milliseconds(4500));
  EXPECT_LT(again - dropped, std::chrono::seconds(25));
  EXPECT_TRUE(Agent().WaitFrames(second, 2, 30000)) << "a new request after the new acknowledgement";
  EXPECT_EQ("int64 10", Agent().Get(second, 1, "msg_type"));
}

}  // namespace
