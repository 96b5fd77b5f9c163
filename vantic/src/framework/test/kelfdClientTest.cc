// The bus app against the bus-agent stand-in, which acknowledges every
// registration: what it registers and sends, how it checks what comes back,
// and its queue. One app for the whole program, as in the agent; the tests
// follow its life in order.
#include "framework/kelfdClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/configMgr.h"
#include "kelfdTestSupport.h"

namespace {

using kelfdtest::Agent;
using kelfdtest::kApp;
using linktest::LogCapture;

testing::Environment *const env = testing::AddGlobalTestEnvironment(new kelfdtest::BusAppEnvironment);

// The keys after "PREFIX SIZE" of a frame, checking that the prefix is the
// document's size.
std::string KeysOf(int conn, int frame) {
  // For "45 45 msg_type:int64", a is 2 and b is 5: the two numbers, characters 0-1 and 3-4, must
  // be equal, and the keys start at 6.
  std::string keys = Agent().Keys(conn, frame);
  size_t a = keys.find(' ');
  size_t b = keys.find(' ', a + 1);
  EXPECT_EQ(keys.substr(0, a), keys.substr(a + 1, b - a - 1)) << keys;
  return keys.substr(b + 1);
}

// The id the app itself put into a request; a test needs it to build an answer the app will
// accept.
std::string Correlation(int conn, int frame) {
  return kelfdtest::JsonString(Agent().Get(conn, frame, "amqp_headers"), "amqp_correlationId");
}

TEST(BusApp, RegistersThenAsksForTheControllerList) {
  int conn = Agent().ConnOf(kApp, 20000);
  EXPECT_EQ("msg_type:int64 app_type:utf8 app_id:utf8", KeysOf(conn, 0));
  EXPECT_EQ("int64 1", Agent().Get(conn, 0, "msg_type"));
  EXPECT_EQ(std::string("utf8 ") + kApp, Agent().Get(conn, 0, "app_type"));
  EXPECT_EQ("utf8 orv", Agent().Get(conn, 0, "app_id"));

  // Frame 1 is the request, which goes out only once the registration in frame 0 is acknowledged,
  // so it has to be waited for.
  ASSERT_TRUE(Agent().WaitFrames(conn, 2, 30000));
  EXPECT_EQ(
      "msg_type:int64 app_type:utf8 app_id:utf8 amqp_headers:document content_type:utf8 "
      "amqp_routing_key:utf8 amqp_payload:binary payload_len:int64",
      KeysOf(conn, 1));
  EXPECT_EQ("int64 10", Agent().Get(conn, 1, "msg_type"));
  std::string headers = Agent().Get(conn, 1, "amqp_headers");
  std::string id = Correlation(conn, 1);
  // Compared as one text, so the order of the two keys and the absence of a third are checked too.
  // The id differs from run to run and is therefore taken from the frame.
  EXPECT_EQ("document { \"amqp_correlationId\" : \"" + id + "\", \"__TypeId__\" : \"" + kelfdtest::kListType + "\" }",
            headers);
  // 36 characters of UUID text and one digit of the message count. The assertion also guards the
  // substr and the index 36 below.
  ASSERT_EQ(37u, id.size()) << id;
  Vantic::Uuid uuid;
  EXPECT_TRUE(Vantic::UuidFromString(&uuid, id.substr(0, 36))) << id;
  EXPECT_EQ('0', id[36]) << "the first message of the process";
  EXPECT_EQ("utf8 application/protobuf", Agent().Get(conn, 1, "content_type"));
  EXPECT_EQ("utf8 ", Agent().Get(conn, 1, "amqp_routing_key"));
  EXPECT_EQ("binary 01:0a00", Agent().Get(conn, 1, "amqp_payload"));
  // Counts the payload bytes alone, here 0a and 00.
  EXPECT_EQ("int64 2", Agent().Get(conn, 1, "payload_len"));
}

// The refused answers come first, while the file still holds the empty configuration. The right
// answer at the end reuses the same id, so it also shows that a refusal does not use up the
// pending request.
TEST(BusApp, OnlyAnsweredControllerListsAreApplied) {
  int conn = Agent().ConnOf(kApp);
  ASSERT_TRUE(Agent().WaitFrames(conn, 2, 30000));
  std::string id = Correlation(conn, 1);
  const std::string file = kelfdtest::BusAppEnvironment::Get()->Dir().ControllerInfo();
  const std::string list = kelfdtest::TwoControllers();

  // One wrong answer and the texts that a single log line must hold for it. The id is tried with
  // one character too many and, cut at 36, without its count, so comparing only a common prefix
  // would be noticed.
  struct Case {
    const char *idKey;
    std::string id;
    const char *typeName;
    std::vector<std::string> line;
  } refused[] = {
      {"amqp_correlationId",
       id + "7",
       kelfdtest::kListType,
       {"Recevied RPC correlation " + id + "7 doesn't match request", "errorCode=\"LCP00206\""}},
      {"amqp_correlationId",
       id.substr(0, 36),
       kelfdtest::kListType,
       {"Recevied RPC correlation " + id.substr(0, 36) + " doesn't match request", "errorCode=\"LCP00206\""}},
      // The key itself is compared whole.
      {"amqp_correlationIdX",
       id,
       kelfdtest::kListType,
       {"Recevied RPC correlation  doesn't match request", "errorCode=\"LCP00206\""}},
      {"amqp_correlationId", id, "foo", {"Get unknown message type: foo", "errorCode=\"LCP00204\""}},
  };
  for (const Case &c : refused) {
    size_t mark = LogCapture::Mark();
    kelfdtest::PushResponse(conn, c.idKey, c.id, c.typeName, list);
    // Waiting for the refusal comes first: until the answer has been handled, an unchanged file
    // and a missing log line would prove nothing.
    EXPECT_TRUE(LogCapture::WaitLine(mark, c.line)) << c.line[0];
    EXPECT_TRUE(LogCapture::Lines(mark, "Received controller info message").empty());
    EXPECT_EQ("<config/>\n", Vantic::test::ReadText(file)) << "nothing applied";
  }

  size_t mark = LogCapture::Mark();
  kelfdtest::PushResponse(conn, "amqp_correlationId", id, kelfdtest::kListType, list);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"Received controller info message numConn 2"}));
  std::string saved;
  // The file may change later than the log line appears, so it is polled for the second
  // controller's address, for up to 600 x 50 ms = 30 s. 'saved' keeps the last text read for the
  // checks and their failure messages.
  for (int i = 0; i < 600 && (saved = Vantic::test::ReadText(file)).find("127.0.0.3") == std::string::npos; ++i) {
    usleep(50000);
  }
  // The address belongs to the first controller and port 6633 to the second, so the two checks
  // together touch both entries.
  EXPECT_NE(std::string::npos, saved.find("<server>127.0.0.2</server>")) << saved;
  EXPECT_NE(std::string::npos, saved.find("<port>6633</port>")) << saved;
}

TEST(BusApp, MessagesForAnotherAppTypeAreDropped) {
  int conn = Agent().ConnOf(kApp);
  size_t mark = LogCapture::Mark();
  Agent().Push(conn, "{\"msg_type\": {\"$numberLong\": \"3\"}, \"app_type\": \"Nobody\"}");
  Agent().Push(conn, "{\"msg_type\": {\"$numberLong\": \"3\"}}");
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"No callback function for app type Nobody", "errorCode=\"LCP00206\""}));
  // And one without any application type.
  std::vector<std::string> lines;
  // The second message has no name to search for, so its line is recognised by being the second
  // with this text since the mark.
  for (int i = 0; i < 600 && (lines = LogCapture::Lines(mark, "No callback function for app type")).size() < 2; ++i) {
    usleep(50000);
  }
  // Must stop the test on failure, since lines[1] is read next.
  ASSERT_EQ(2u, lines.size());
  const std::string bare = "errorCode=\"LCP00206\"] No callback function for app type ";
  // Compares the end of the line, so nothing may follow "type ". The min keeps the subtraction
  // from wrapping below zero when a line is shorter than 'bare'; the whole line is then compared
  // and fails.
  EXPECT_EQ(bare, lines[1].substr(lines[1].size() - std::min(lines[1].size(), bare.size())));
}

// Frames the bus client drops are in the agent's own log too, not only in
// syslog, and the connection stays.
TEST(BusApp, DroppedFramesReachTheAgentLog) {
  int conn = Agent().ConnOf(kApp);
  size_t mark = LogCapture::Mark();
  // A document whose own size disagrees with its frame: 5 bytes framed, 6
  // announced inside.
  Agent().Raw(conn, {0, 0, 0, 5, 6, 0, 0, 0, 0});
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"ZUB client: Dropped a frame of 5 bytes from Client fd ",
                                          ": not a well-formed document", "errorCode=\"LCP00206\""}));
  // Sent on the same connection: it is understood only if exactly the 5 framed bytes were skipped
  // and reading went on at the next length prefix.
  Agent().Push(conn, "{\"msg_type\": {\"$numberLong\": \"3\"}, \"app_type\": \"Nobody\"}");
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"No callback function for app type Nobody"})) << "still connected";
}

// A second app of its own, registered without its send loop, so nothing
// drains its queue.
TEST(BusApp, TheQueueHoldsAThousandFrames) {
  Vantic::KelfdClient::CreateInstance("QueueVertical");
  boost::intrusive_ptr<Vantic::KelfdClient> app = Vantic::KelfdClient::GetInstance("QueueVertical");
  ASSERT_TRUE(app);
  size_t mark = LogCapture::Mark();
  app->ConnectKelfdStateTrans();
  // SendMsg refuses frames until the registration is acknowledged, so filling the queue must wait
  // for this line.
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"Received Registration ACK for QueueVertical, can Start Sending Messages"},
                                   std::chrono::seconds(20)));
  for (int i = 0; i < 1000; ++i) {
    uint8_t *f = nullptr;
    uint32_t length = 0;
    Vantic::ConfigManager::BuildControllerInfoRequest(&f, &length);
    // Stops at the first refusal; the number printed is then how many frames had been accepted.
    ASSERT_TRUE(app->SendMsg(f, static_cast<int>(length))) << i;
  }
  // A new mark after the filling, so both lines expected below must come from the send of frame
  // 1001.
  mark = LogCapture::Mark();
  uint8_t *f = nullptr;
  uint32_t length = 0;
  Vantic::ConfigManager::BuildControllerInfoRequest(&f, &length);
  EXPECT_FALSE(app->SendMsg(f, static_cast<int>(length)));
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"Msg Queue is full!", "errorCode=\"LCP00008\""}));
  EXPECT_TRUE(
      LogCapture::WaitLine(mark, {"QueueVertical failed to put  message into queue", "errorCode=\"LCP00008\""}));
}

}  // namespace
