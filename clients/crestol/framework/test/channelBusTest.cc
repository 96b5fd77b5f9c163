// A channel against the bus-agent stand-in (runs in the sandbox): it
// registers, sends a reply with the request's correlation id and reply
// address, and on clean-up closes its own library connection and stops the
// event loop, after which it sends nothing.
#include <gtest/gtest.h>

#include "crestolTestSupport.h"
#include "zubAgentStandIn.h"

namespace {

using namespace Crestol;
using crestoltest::Tag;
using zubtest::LogCapture;

TEST(ChannelOnTheBus, RegisterSendCleanup) {
  orvtest::ZubAgentStandIn agent;
  auto client = std::make_shared<CrestolClient>(std::make_shared<crestoltest::CounterDfw>("ChanApp"));
  auto zub = ZubClient::Init("ChanApp");
  ASSERT_TRUE(zub);
  zub->RegisterAggClient(client);
  ASSERT_TRUE(zub->Open());
  EXPECT_TRUE(ZubClient::IsEventLoopRunning());
  int conn = agent.ConnOf("ChanApp");
  EXPECT_EQ(ZubClient::STATE_CONNECTED, zub->GetState());

  ASSERT_TRUE(zub->SendMsgToZubWrapper("abc", "com.dravon.T", "c1", "r1"));
  ASSERT_TRUE(agent.WaitFrames(conn, 2));
  EXPECT_EQ("int64 11", agent.Get(conn, 1, "msg_type"));
  EXPECT_EQ("utf8 r1", agent.Get(conn, 1, "amqp_routing_key"));
  EXPECT_EQ("document { \"__TypeId__\" : \"com.dravon.T\", \"amqp_correlationId\" : \"c1\" }",
            agent.Get(conn, 1, "amqp_headers"));
  // Without a reply address the reply goes out as a plain payload.
  ASSERT_TRUE(zub->SendMsgToZubWrapper("abc", "com.dravon.T", "c2", ""));
  ASSERT_TRUE(agent.WaitFrames(conn, 3));
  EXPECT_EQ("int64 4", agent.Get(conn, 2, "msg_type"));

  auto other = std::make_shared<CrestolClient>(std::make_shared<crestoltest::CounterDfw>("ChanOther"));
  auto zub2 = ZubClient::Init("ChanOther");
  ASSERT_TRUE(zub2);
  zub2->RegisterAggClient(other);
  ASSERT_TRUE(zub2->Open());
  int conn2 = agent.ConnOf("ChanOther");

  zub->Cleanup();
  EXPECT_TRUE(agent.WaitClosed(conn)) << "the channel's own connection is closed";
  EXPECT_TRUE(ZubClient::IsEventLoopRunning()) << "another channel still uses the loop";
  ASSERT_TRUE(zub2->SendMsgToZubWrapper("x", "com.dravon.T", "c9", "r9"));
  EXPECT_TRUE(agent.WaitFrames(conn2, 2));
  zub2->Cleanup();
  EXPECT_FALSE(ZubClient::IsEventLoopRunning()) << "the last channel stops the loop";
  LogCapture log;
  EXPECT_FALSE(zub->SendMsgToZubWrapper("abc", "com.dravon.T", "c3", "r1"));
  EXPECT_EQ(1, LogCapture::Count(Tag(10066)));
}

}  // namespace
