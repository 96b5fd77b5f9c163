// The management-plane client with the real bus library against the
// bus-agent stand-in (in the sandbox): registration, the host-configuration
// road, bad input, re-registration after an unrecognised type or a drop,
// and concurrent sends. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Logger.h"
#include "OrvManager.h"
#include "OrvaUtil.h"
#include "Util.h"
#include "ZubClient.h"
#include "agentSupport.h"
#include "orvaLogLines.h"

using orvatest::Doc;
using orvatest::FramesOf;
using orvatest::HostConfigBytes;
using orvatest::LinesWith;
using orvatest::Param;
using orvatest::Text;
using orvatest::WaitFramesOf;
using orvatest::WaitLine;
using orvtest::ZubAgentStandIn;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the client inside the test process, with one agent, one client and one set of task threads
// shared by the whole suite. A test takes the current connection from Conn, notes its frame count,
// pushes a document, and then looks only at frames after that count and at captured log lines. The
// tests are not isolated from each other: a connection closed in one is replaced while the next
// may already be starting, which is why Conn waits first.
const char *const kHostConfig = "com.dravon.orv.switching.HostConfigMsg";
const char *const kAck = "com.dravon.orv.switching.HostConfigAckMsg";

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ZubAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    // The agent has to exist before Open, or the first registration would fail and be left to a
    // retry.
    agent = new ZubAgentStandIn();
    OrvManager::Init(false);
    ASSERT_EQ(0, OrvaUtil::StartTaskThreads());
    ZubClient::GetInstance()->Open();
    // Saved at once, because by the time a test runs the state may have been changed by later
    // events.
    stateAfterOpen = ZubClient::GetInstance()->GetState();
  }
  // Work is stopped before the things it uses go away. The task threads and the io thread end
  // first, then the connection is closed, and only then are the task thread objects deleted. The
  // agent goes last, as the client is connected to it until DisconnectZub.
  static void TearDownTestSuite() {
    OrvaUtil::StopTaskThreads();
    ZubClient::GetGlobalIOService().stop();
    ZubClient::StopGlobalIoThread();
    ZubClient::GetInstance()->DisconnectZub();
    OrvaUtil::DeleteTaskThreadObjects();
    delete agent;
  }
  // The current registration, acknowledged.
  // The registration in force once the client counts itself connected: an
  // earlier test's re-registration may still be on its way before that.
  int Conn() {
    // Up to 3000 times 10 ms, so about 30 s. If the client is still not connected then, the loop
    // just ends and ConnOf has its own 30 s limit.
    for (int i = 0; i < 3000 && !ZubClient::GetInstance()->IsZubConnected(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return agent->ConnOf("SwitchingVertical", 30000);
  }

  static ZubAgentStandIn *agent;
  static ZubClient::State stateAfterOpen;
  // gtest builds a new fixture object for each test, so each test gets its own capture.
  zubtest::LogCapture capture;
};
ZubAgentStandIn *ZubAgentTest::agent = nullptr;
ZubClient::State ZubAgentTest::stateAfterOpen = ZubClient::STATE_INIT;

TEST_F(ZubAgentTest, RegistersAndAnswersAHostConfiguration) {
  // The first registration goes out from Open itself, not from a retry.
  EXPECT_EQ(ZubClient::STATE_CONNECTED, stateAfterOpen);
  int conn = agent->ConnOf("SwitchingVertical", 20000);
  ASSERT_GE(conn, 0);
  conn = Conn();
  // Taken before the push, so frames already on the connection, such as those of the registration,
  // are not counted as answers.
  int before = agent->FrameCount(conn);
  agent->Push(conn, Doc(8, kHostConfig, HostConfigBytes()));
  auto acks = WaitFramesOf(*agent, conn, kAck, 1, 30000, before);
  auto replies = WaitFramesOf(*agent, conn, kHostConfig, 1, 30000, before);
  ASSERT_EQ(1u, acks.size());
  ASSERT_EQ(1u, replies.size());
  int a = acks[0], r = replies[0];
  EXPECT_EQ("int64 10", agent->Get(conn, a, "msg_type"));
  EXPECT_EQ(
      "document { \"__TypeId__\" : \"com.dravon.orv.switching.HostConfigAckMsg\", \"msg_type\" : "
      "\"com.dravon.orv.customer.ClientRpcRequest\", \"amqp_correlationId\" : \"mp_rpc_correlation_id\" }",
      agent->Get(conn, a, "amqp_headers"));
  EXPECT_EQ("utf8 r-1", agent->Get(conn, a, "amqp_routing_key"));
  EXPECT_EQ("utf8 application/protobuf", agent->Get(conn, a, "content_type"));
  EXPECT_EQ("binary 00:0a026831120274311a026d31", agent->Get(conn, a, "amqp_payload"));
  EXPECT_EQ("int64 11", agent->Get(conn, r, "msg_type"));
  // The reply returns the request's own correlation id, c-1, while the acknowledgement above
  // carries a fixed one. Both use the request's routing key.
  EXPECT_EQ(
      "document { \"__TypeId__\" : \"com.dravon.orv.switching.HostConfigMsg\", \"msg_type\" : "
      "\"com.dravon.orv.customer.ClientRpcRequest\", \"amqp_correlationId\" : \"c-1\" }",
      agent->Get(conn, r, "amqp_headers"));
  EXPECT_EQ("utf8 r-1", agent->Get(conn, r, "amqp_routing_key"));

  // Two back to back: answered in arrival order.
  before = agent->FrameCount(conn);
  agent->Push(conn, Doc(8, kHostConfig, HostConfigBytes("va"), "c-a", "r-a"));
  agent->Push(conn, Doc(8, kHostConfig, HostConfigBytes("vb"), "c-b", "r-b"));
  // The different routing keys show which request each reply belongs to, and so the order.
  replies = WaitFramesOf(*agent, conn, kHostConfig, 2, 30000, before);
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ("utf8 r-a", agent->Get(conn, replies[0], "amqp_routing_key"));
  EXPECT_EQ("utf8 r-b", agent->Get(conn, replies[1], "amqp_routing_key"));
  EXPECT_EQ(2u, WaitFramesOf(*agent, conn, kAck, 2, 30000, before).size());
}

TEST_F(ZubAgentTest, BadPayloadsAreDroppedAndTheRegistrationStays) {
  int conn = Conn();
  int before = agent->FrameCount(conn);
  // Each bad document fails at a different point: bytes that don't parse, no payload at all, and a
  // type name without a handler. Waiting for each log line keeps the cases apart.
  agent->Push(conn, Doc(8, kHostConfig, {0xff, 0xff, 0xff}));
  EXPECT_EQ("ZUB41512", Param(WaitLine("Failed to parse HostConfigMsg message"), "errorCode"));
  agent->Push(conn, Doc(8, kHostConfig, {}));
  EXPECT_EQ("ZUB41519", Param(WaitLine("NULL/empty payload"), "errorCode"));
  agent->Push(conn, Doc(3, "com.dravon.orv.switching.Foo", {1}));
  EXPECT_EQ("ZUB41521", Param(WaitLine("Unsupported message type [com.dravon.orv.switching.Foo]"), "errorCode"));
  // That nothing is sent can only be seen by waiting; half a second gives a wrong answer time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(before, agent->FrameCount(conn)) << "no acknowledgement, no reply";
  EXPECT_EQ(conn, agent->ConnOf("SwitchingVertical"));
  EXPECT_FALSE(agent->WaitClosed(conn, 100));
}

TEST_F(ZubAgentTest, UnrecognisedTypeOrDropRegistersAgain) {
  for (bool drop : {false, true}) {
    int conn = Conn();
    // Drops the lines logged so far. Without this the second pass would find the timer line of the
    // first and prove nothing.
    zubtest::LogCapture::Clear();
    auto t0 = Clock::now();
    if (drop) {
      agent->Drop(conn);
    } else {
      agent->Push(conn, Doc(12, kHostConfig, HostConfigBytes()));
      EXPECT_EQ("ZUB41520", Param(WaitLine("Unrecognized LUN messageType [12]"), "errorCode"));
      EXPECT_TRUE(agent->WaitClosed(conn, 30000));
    }
    int next = -1;
    // Ends as soon as the agent reports something other than the old connection. The number used
    // for the push is fetched again through Conn, once the client counts itself connected.
    for (int i = 0; i < 3000 && (next = agent->ConnOf("SwitchingVertical", 50)) == conn; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(conn, next) << (drop ? "drop" : "type 12");
    // Registered again by the short wait, not the connect retry.
    EXPECT_GE(SecondsSince(t0), 0.8);
    // The short wait is 1,000,000 microseconds, one second; the lower bound of 0.8 s above leaves
    // some room for timing.
    EXPECT_FALSE(LinesWith("ScheduleTimer after 1000000 microseconds").empty());
    EXPECT_TRUE(LinesWith("ScheduleTimer after 5000000 microseconds").empty());
    // What arrives now is answered again.
    next = Conn();
    agent->Push(next, Doc(8, kHostConfig, HostConfigBytes()));
    EXPECT_EQ(1u, WaitFramesOf(*agent, next, kHostConfig, 1).size());
  }
}

TEST_F(ZubAgentTest, SendsFromThreeThreads) {
  int conn = Conn();
  int before = agent->FrameCount(conn);
  // Three threads with 40 messages each make 120 acknowledgements, which the final count must
  // match exactly: a lost or repeated send changes it.
  const int perThread = 40;
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; t++) {
    senders.emplace_back([&ok] {
      TransportNodeEventMsg ev;
      ev.set_host_id("h");
      for (int i = 0; i < perThread; i++) {
        HostConfigAckMsg ack;
        ack.set_host_id("h");
        ZubClient::GetInstance()->SendHostConfigAckMsg("r", ack);
        ok++;
      }
    });
  }
  for (auto &s : senders) {
    s.join();
  }
  // Waits for a total, so the frames already there are added to the 120 expected.
  ASSERT_TRUE(agent->WaitFrames(conn, before + 3 * perThread, 30000));
  EXPECT_EQ(3u * perThread, FramesOf(*agent, conn, kAck, before).size());
}

TEST_F(ZubAgentTest, RetriesReplaceEachOtherAndFire) {
  int conn = Conn();
  // Unacknowledged retries close the old registration before the new one.
  ZubClient *client = ZubClient::GetInstance();
  auto t0 = Clock::now();
  client->StartWaitZubTimer(2000000);
  // Replaces the 2 s timer set just before. This one fires after 0.3 s and logs its line; the
  // count is taken again at 3 s, when the first would have fired too had it survived.
  client->StartWaitZubTimer(300000);
  ASSERT_NE("", WaitLine("Already connected to zub"));
  EXPECT_EQ(conn, agent->ConnOf("SwitchingVertical")) << "acknowledged: the retry only logs";
  EXPECT_EQ(1u, LinesWith("Already connected to zub").size());
  // Well past the time the replaced timer was set for.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(3000));
  EXPECT_EQ(1u, LinesWith("Already connected to zub").size()) << "the replaced timer never fired";
}

}  // namespace
