// The management-plane client over a fake of the bus library: registration
// and its retries, the headers of every payload type sent, the receive
// dispatch, the host-configuration road and the VIF RPCs of the manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "BatchTaskThread.h"
#include "HostConfigTask.h"
#include "Logger.h"
#include "OrvManager.h"
#include "OrvaUtil.h"
#include "QuardHandler.h"
#include "Util.h"
#include "ZubClient.h"
#include "fakeLunClient.h"
#include "orvaLogLines.h"
#include "vif.pb.h"

using com::dravon::orv::switching::VifMsg;
using orvatest::LinesWith;
using orvatest::Param;
using orvatest::Text;
using orvatest::WaitLine;
using Clock = std::chrono::steady_clock;

namespace {

// Both counters are atomic because tasks run on another thread than the test that reads them. They
// are never reset, so a test takes a copy first and compares against copy + 1 or an unchanged
// copy.
std::atomic<int> tasksRun{0};
std::atomic<int> tasksDeleted{0};

// Answers with the request's version, as the KVM task does, and counts.
class RecordingTask : public HostConfigTask {
 public:
  using HostConfigTask::HostConfigTask;
  // Counts every deletion, run or not, so the shutdown test can tell a task that was freed from
  // one that was executed.
  ~RecordingTask() override { tasksDeleted++; }
  bool ApplyHostConfig(bool, bool) override {
    tasksRun++;
    return true;
  }
  // Echoing the version ties a reply to the request that caused it: a payload built with "v1" must
  // come back with "v1". The empty result and code 0 stand for success.
  HostConfigMsg GenerateReplyProtobuf() override {
    HostConfigMsg reply;
    reply.set_config_version(_message.config_version());
    reply.set_operation_result("");
    reply.set_error_code(0);
    return reply;
  }
};

// Measured on the steady clock, so a change of the wall clock cannot bend the timing checks.
// Callers test lower bounds only, since a busy machine can make any wait longer.
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes ints so that values such as 0xff can be listed without a narrowing error, and appends one
// by one so that zero bytes count: {0x10, 0x00} gives a string of length 2.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) {
    s += static_cast<char>(v);
  }
  return s;
}

// The three ids have fixed two-character values because a test compares the acknowledgement built
// from them byte by byte. Only the version varies, and it comes back in the reply, not in the
// acknowledgement.
std::string HostConfigPayload(const std::string &version = "v1") {
  HostConfigMsg m;
  m.set_host_id("h1");
  m.set_transport_node_id("t1");
  m.set_host_config_msg_id("m1");
  m.set_config_version(version);
  return m.SerializeAsString();
}

const std::vector<std::pair<std::string, std::string>> kHostConfigHeaders = {
    {"__TypeId__", "com.dravon.orv.switching.HostConfigMsg"},
    {"amqp_correlationId", "c-1"},
    {"amqp_replyTo", "r-1"},
};

// Keeps order and duplicates, so comparing the result with a literal list checks which headers are
// present, their sequence and that none is repeated.
std::vector<std::string> Keys(const fakebus::Sent &s) {
  std::vector<std::string> keys;
  for (const auto &e : s.headers.elements) {
    keys.push_back(e.key);
  }
  return keys;
}

// The sends of one payload type.
std::vector<fakebus::Sent> SentOf(const std::string &typeId) {
  std::vector<fakebus::Sent> out;
  for (const auto &s : fakebus::SentMessages()) {
    if (s.headers.typeId == typeId) {
      out.push_back(s);
    }
  }
  return out;
}

// Prepares the process once for all tests, since the client, the manager and the task threads are
// shared by the whole run. The order matters: options are parsed first, then the log level is set,
// the manager initialised, the task threads started, and the client opened last, so that
// everything a message may reach exists by then.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, because mkstemp replaces the X characters in place; path then holds the
    // real file name.
    char path[] = "/tmp/orva-client-XXXXXX";
    int fd = mkstemp(path);
    // The value of 2 makes an unanswered VIF RPC give up after about two seconds; VifRpcs relies
    // on it when it expects at least 1.9 s.
    std::string json = "{\"mp\":{\"vifOperationTimeout\":2}}";
    ASSERT_EQ(static_cast<ssize_t>(json.size()), write(fd, json.data(), json.size()));
    close(fd);
    std::string arg = std::string("-config=") + path;
    // ParseOptions gets a conventional argv: modifiable strings, a null entry at the end, and argc
    // counting only the two real entries. arg must outlive the call, as argv points into it.
    char *argv[] = {const_cast<char *>("orva"), &arg[0], nullptr};
    int argc = 2;
    bool d = false;
    ASSERT_EQ(0, Util::ParseOptions(argc, argv, d));
    unlink(path);
    // Set once, before any thread of the client reads it.
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    OrvManager::Init(false);
    ASSERT_EQ(0, OrvaUtil::StartTaskThreads());
    ZubClient::GetInstance()->Open();
  }
  // Nothing may log while the process exits.
  void TearDown() override {
    // The I/O service is stopped before its thread, so that the thread is no longer kept busy by
    // pending timers when it is asked to end.
    ZubClient::GetGlobalIOService().stop();
    ZubClient::StopGlobalIoThread();
  }
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new Env);

// Every test works on the one client instance, so state left by an earlier test would leak into
// the next. SetUp therefore drops the registration, empties the fake and registers anew; tests may
// count on cookie 1, exactly one recorded registration and an empty log.
class ZubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Back to a fresh acknowledged registration.
    client->DisconnectZub();
    // Reset comes after the disconnect so that the close it causes is not in the list the test
    // later reads, and before the connect so that the new registration is entry 0 with cookie 1.
    fakebus::Reset();
    client->ConnectZubStateTrans();
    // Without the acknowledgement the registration would count as unfinished, and a further
    // connect attempt would close it and register again instead of leaving it alone.
    fakebus::Deliver(LUN_CLIENT_REGISTRATION_ACK, {}, "");
    // Cleared last, so the lines logged by this setup do not enter the exact line counts of the
    // tests.
    zubtest::LogCapture::Clear();
  }
  ZubClient *client = ZubClient::GetInstance();
  zubtest::LogCapture capture;
};

TEST_F(ZubClientTest, RegistersAsSwitchingVertical) {
  auto regs = fakebus::Registrations();
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ("SwitchingVertical", regs[0].appType);
  EXPECT_EQ(1, regs[0].clientType);
  EXPECT_EQ(ZubClient::STATE_CONNECTED, client->GetState());
  EXPECT_EQ(1, client->GetCookieId());
  EXPECT_TRUE(client->IsZubConnected());
  // A retry while registered and acknowledged changes nothing.
  client->ConnectZubStateTrans();
  EXPECT_EQ(1u, fakebus::Registrations().size());
  EXPECT_EQ(1u, LinesWith("Already connected to zub, cookie:[1]").size());
}

TEST_F(ZubClientTest, FailedRegistrationRetriesEveryFiveSeconds) {
  client->DisconnectZub();
  fakebus::Reset();
  // Two scripted failures mean three attempts: at 0 s and about 5 s with -111, then at about 10 s
  // with success. That is why three registrations are awaited and at least 9.5 s must have passed,
  // with half a second of slack.
  fakebus::ScriptInit({-111, -111});
  auto start = Clock::now();
  client->ConnectZubStateTrans();
  EXPECT_EQ(-111, client->GetCookieId()) << "the library's code stays until the next attempt";
  ASSERT_TRUE(fakebus::WaitRegistrations(3, 40000));
  EXPECT_GE(SecondsSince(start), 9.5);
  EXPECT_EQ(2u, LinesWith("ScheduleTimer after 5000000 microseconds").size());
  // The same count with the shorter text shows that no timer of another length was set besides the
  // two of five seconds.
  EXPECT_EQ(2u, LinesWith("ScheduleTimer after").size());
  auto regs = fakebus::Registrations();
  // The first attempt is made directly by this thread inside ConnectZubStateTrans; the second
  // comes from the timer.
  EXPECT_NE(regs[0].thread, regs[1].thread) << "retries run on the I/O service thread";
  EXPECT_EQ(1, client->GetCookieId()) << "the first cookie after the scripted failures";
  EXPECT_TRUE(LinesWith("errorCode=").empty()) << "a failed registration is no error line";
  EXPECT_EQ(2u, LinesWith("connecting to zub return cookie [-111]").size());
  // The missing agent is told once, at warning level, not at every attempt.
  auto told = LinesWith("The bus agent at 127.0.0.1:9002 refused the registration: error -111 (the registration "
                        "failed); retrying every 5 s");
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ("WARN", Param(told[0], "level")) << told[0];
}

// Runs one RegistrationWarnings object through a timeline, so each row depends on those before it.
// Time is passed in, so five minutes cost no waiting. The row at 300 s expects 3 untold failures,
// those at 5, 10 and 299 s; the row at 316 s expects 0, although the failure at 310 s was held
// back, because the success in between ended that run.
TEST(RegistrationWarningsTest, FirstFailureOfARunThenOneEveryFiveMinutes) {
  using RW = RegistrationWarnings;
  struct Step {
    const char *what;
    int error;  // 0: a success
    int atSeconds;
    bool told;
    unsigned untold;
  };
  const Step steps[] = {
      {"first failure", -2001, 0, true, 0},
      {"5 s later", -2001, 5, false, 0},
      {"10 s later", -2001, 10, false, 0},
      {"just before five minutes", -2001, 299, false, 0},
      {"five minutes after the last line", -2001, 300, true, 3},
      {"another error is told at once", -2022, 305, true, 0},
      {"and paced again", -2022, 310, false, 0},
      {"a success ends the run", 0, 315, false, 0},
      {"the next failure opens a new run", -2022, 316, true, 0},
      {"a clock that went nowhere", -2022, 316, false, 0},
  };
  RW w;
  RW::Clock::time_point t0{};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.error == 0) {
      w.Succeeded();
      continue;
    }
    // Starts at 99, a count no row expects, so a call that reports a line but leaves the output
    // unset cannot pass as 0.
    unsigned untold = 99;
    EXPECT_EQ(s.told, w.Failed(s.error, t0 + std::chrono::seconds(s.atSeconds), &untold));
    // The count has a meaning only together with a line that is told, so it is not checked for the
    // paced failures.
    if (s.told) {
      EXPECT_EQ(s.untold, untold);
    }
  }
}

TEST_F(ZubClientTest, CloseOfTheCurrentCookieRegistersAgain) {
  auto start = Clock::now();
  // The close is handled within this call, so the state can be checked on the next line without
  // waiting; the new registration follows only after the one-second timer.
  fakebus::DeliverClose(1);
  EXPECT_EQ(ZubClient::STATE_INIT, client->GetState());
  EXPECT_FALSE(client->IsZubConnected());
  ASSERT_TRUE(fakebus::WaitRegistrations(2, 30000));
  EXPECT_GE(SecondsSince(start), 0.9);
  // Registered again by the short wait, not the connect retry.
  EXPECT_EQ(1u, LinesWith("ScheduleTimer after 1000000 microseconds").size());
  EXPECT_TRUE(LinesWith("ScheduleTimer after 5000000 microseconds").empty());
  EXPECT_EQ(2, client->GetCookieId());

  // A close for another cookie is logged and ignored.
  zubtest::LogCapture::Clear();
  fakebus::DeliverClose(77);
  EXPECT_EQ(ZubClient::STATE_CONNECTED, client->GetState());
  EXPECT_EQ(2, client->GetCookieId());
  auto lines = LinesWith("does not match");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("ZUB41516", Param(lines[0], "errorCode"));
  EXPECT_EQ("[ZubClientRxCallback] Message's cookieId [77] does not match with [2], ignored\n", Text(lines[0]));
  // Waits 1.5 s, longer than the one-second reconnect delay, so a reconnect wrongly started by the
  // foreign close would show up as a third registration.
  EXPECT_FALSE(fakebus::WaitRegistrations(3, 1500));
}

TEST_F(ZubClientTest, RetryClosesAnUnacknowledgedRegistrationEvenWithCookieZero) {
  client->DisconnectZub();
  fakebus::Reset();
  // Makes the library hand out cookie 0, which is a valid cookie. No acknowledgement is delivered,
  // so the second connect has to close 0 before it registers again; a test for "cookie > 0" in the
  // client would leave that registration open.
  fakebus::ScriptInit({0});
  client->ConnectZubStateTrans();
  EXPECT_EQ(0, client->GetCookieId());
  client->ConnectZubStateTrans();
  EXPECT_EQ((std::vector<int>{0}), fakebus::Closed()) << "cookie 0 is a registration too";
  EXPECT_EQ(1, client->GetCookieId());
}

TEST_F(ZubClientTest, TheLastRetryRequestWins) {
  client->DisconnectZub();
  fakebus::Reset();
  auto start = Clock::now();
  // The later, longer request replaces the shorter one: the first
  // registration comes when the later one is due.
  client->StartWaitZubTimer(1000000);
  client->StartWaitZubTimer(3000000);
  // With the timers set at 1 s and 3 s, a registration after about 1 s would mean the first was
  // still alive. The further wait of 2 s below catches a leftover timer that fires late.
  ASSERT_TRUE(fakebus::WaitRegistrations(1, 30000));
  EXPECT_GE(SecondsSince(start), 2.9) << "the replaced timer never fires";
  EXPECT_FALSE(fakebus::WaitRegistrations(2, 2000)) << "one registration for the two requests";
}

// Sends one message through each public sending method and compares the recorded sends with a
// table. Rows match by position, so the calls and the table must stay in the same order; a new
// call needs a row and a higher expected count. The second reply, with empty ids, shows that the
// correlation header is written even when it has no value.
TEST_F(ZubClientTest, HeadersOfEveryPayloadType) {
  HostConfigMsg hc;
  hc.set_config_version("v");
  client->HostConfigReply("c-9", "r-9", hc);
  client->HostConfigReply("", "", hc);
  client->LogicalSwitchReply("r-ls", LogicalSwitchMsg());
  client->LogicalSwitchFullSyncReply("c-bulk", "r-bulk", LogicalSwitchBulkMsg());
  client->SendTransportNodeEventMsg("r-tn", TransportNodeEventMsg());
  client->SendHostConfigAckMsg("r-ack", HostConfigAckMsg());
  std::string msgId;
  ASSERT_TRUE(client->SendVIFAttachmentInfo(true, "op", "vif", "ls", "lp", "host", "/j", msgId));
  // The id comes back through the output argument. Six messages were sent before this one, so it
  // is the seventh.
  EXPECT_EQ("sess:7", msgId);
  auto sent = fakebus::SentMessages();
  ASSERT_EQ(7u, sent.size());
  struct Want {
    int type;
    const char *typeId, *correlation, *routing;
  } want[] = {
      {11, "com.dravon.orv.switching.HostConfigMsg", "c-9", "r-9"},
      {11, "com.dravon.orv.switching.HostConfigMsg", "", ""},
      {11, "com.dravon.orv.switching.LogicalSwitchMsg", "LogicalSwitchACK", "r-ls"},
      {11, "com.dravon.orv.switching.LogicalSwitchBulkMsg", "c-bulk", "r-bulk"},
      {10, "com.dravon.orv.switching.TransportNodeEventMsg", "mp_rpc_correlation_id", "r-tn"},
      {10, "com.dravon.orv.switching.HostConfigAckMsg", "mp_rpc_correlation_id", "r-ack"},
      {10, "com.dravon.orv.switching.VifMsg", "vif_msg_rpc_correlation_id", ""},
  };
  for (size_t i = 0; i < sent.size(); i++) {
    const auto &s = sent[i];
    EXPECT_EQ(want[i].type, s.type) << i;
    EXPECT_EQ((std::vector<std::string>{"__TypeId__", "msg_type", "amqp_correlationId"}), Keys(s)) << i;
    EXPECT_EQ(want[i].typeId, s.headers.typeId) << i;
    EXPECT_EQ("com.dravon.orv.customer.ClientRpcRequest", s.headers.elements[1].text) << i;
    EXPECT_EQ(want[i].correlation, s.headers.correlationId) << i;
    EXPECT_EQ(want[i].routing, s.routingKey) << i;
    EXPECT_EQ("application/protobuf", s.contentType) << i;
    EXPECT_EQ(1, s.cookie) << i;
  }
  EXPECT_EQ(1u, LinesWith("sent HostConfig ack message.").size());

  // Outside the table, and without a registration: nothing leaves.
  zubtest::LogCapture::Clear();
  // A type name the client has no entry for is refused with false and an error line before it
  // reaches the bus, even though the registration is good.
  EXPECT_FALSE(client->SendMsg("com.dravon.orv.switching.HostMessageResponse", "x", 1, "", "", nullptr));
  EXPECT_EQ("ZUB41522", Param(WaitLine("Unsupported message type"), "errorCode"));
  client->DisconnectZub();
  client->SendHostConfigAckMsg("r", HostConfigAckMsg());
  EXPECT_EQ("ZUB41518", Param(WaitLine("Not connected to ZUB"), "errorCode"));
  EXPECT_TRUE(LinesWith("sent HostConfig ack message.").empty()) << "no \"sent\" for what did not leave";
  // Still the seven from above: neither the unknown type nor the send without a registration was
  // handed to the library.
  EXPECT_EQ(7u, fakebus::SentMessages().size());
}

TEST_F(ZubClientTest, FailedSendClosesOnTheSendingThread) {
  fakebus::FailSends(true);
  HostConfigMsg hc;
  // Sends from a separate thread and joins it before checking. As the state is already INIT and
  // the cookie -1 after the join, the close was done by the sender itself and not left to the I/O
  // thread.
  std::thread sender([&] { client->HostConfigReply("c", "r", hc); });
  sender.join();
  EXPECT_EQ(ZubClient::STATE_INIT, client->GetState());
  EXPECT_EQ(-1, client->GetCookieId());
  EXPECT_EQ("ZUB41515", Param(WaitLine("failed to send message"), "errorCode"));
  EXPECT_TRUE(LinesWith("sent HostConfig RPC reply.").empty());
  fakebus::FailSends(false);
  // Two registrations: the one from SetUp and the one made after the failed send.
  ASSERT_TRUE(fakebus::WaitRegistrations(2, 30000)) << "registers again after the close";
}

TEST_F(ZubClientTest, HostConfigurationIsAcknowledgedThenAnswered) {
  int runs = tasksRun;
  fakebus::Deliver(LUN_MP_RPC_REQUEST, kHostConfigHeaders, HostConfigPayload("v1"));
  // One request yields two sends, the acknowledgement and the reply. They come from different
  // threads, so the test waits for both before looking at either.
  ASSERT_TRUE(fakebus::WaitSent(2, 30000));
  auto acks = SentOf("com.dravon.orv.switching.HostConfigAckMsg");
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ(10, acks[0].type);
  EXPECT_EQ("mp_rpc_correlation_id", acks[0].headers.correlationId);
  EXPECT_EQ("r-1", acks[0].routingKey);
  // Protobuf wire form: 0x0a, 0x12 and 0x1a are the tags of string fields 1, 2 and 3, each
  // followed by length 2 and the text "h1", "t1" and "m1". The request's version is absent, so the
  // acknowledgement carries the three ids and nothing else.
  EXPECT_EQ(Bytes({0x0a, 0x02, 0x68, 0x31, 0x12, 0x02, 0x74, 0x31, 0x1a, 0x02, 0x6d, 0x31}), acks[0].payload);
  auto replies = SentOf("com.dravon.orv.switching.HostConfigMsg");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(11, replies[0].type);
  EXPECT_EQ("c-1", replies[0].headers.correlationId);
  EXPECT_EQ("r-1", replies[0].routingKey);
  HostConfigMsg reply;
  ASSERT_TRUE(reply.ParseFromString(replies[0].payload));
  EXPECT_EQ("v1", reply.config_version());
  EXPECT_EQ(runs + 1, tasksRun);
  EXPECT_NE(acks[0].thread, replies[0].thread) << "the ack leaves from the I/O thread, the reply from the task";

  // Back to back: answered in arrival order, each with its own ids.
  fakebus::Reset();
  fakebus::ScriptInit({});
  fakebus::Deliver(LUN_MP_RPC_REQUEST,
                   {{"__TypeId__", "com.dravon.orv.switching.HostConfigMsg"},
                    {"amqp_correlationId", "c-a"},
                    {"amqp_replyTo", "r-a"}},
                   HostConfigPayload("va"));
  fakebus::Deliver(LUN_MP_RPC_REQUEST,
                   {{"__TypeId__", "com.dravon.orv.switching.HostConfigMsg"},
                    {"amqp_correlationId", "c-b"},
                    {"amqp_replyTo", "r-b"}},
                   HostConfigPayload("vb"));
  // Four sends are two acknowledgements and two replies. How they interleave is not fixed, which
  // is why only the order among the replies is checked.
  ASSERT_TRUE(fakebus::WaitSent(4, 30000));
  replies = SentOf("com.dravon.orv.switching.HostConfigMsg");
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ("c-a", replies[0].headers.correlationId);
  EXPECT_EQ("r-a", replies[0].routingKey);
  EXPECT_EQ("c-b", replies[1].headers.correlationId);
  EXPECT_EQ("r-b", replies[1].routingKey);
}

// A repeated header key takes its last value, and keys are compared with case:
// "AMQP_correlationId" is not recognised, so the reply goes out with an empty correlation id. Both
// the acknowledgement and the reply must use the routing key "last".
TEST_F(ZubClientTest, HeadersKeepTheLastValueAndMatchExactly) {
  fakebus::Deliver(LUN_MP_RPC_REQUEST,
                   {{"__TypeId__", "com.dravon.orv.switching.HostConfigMsg"},
                    {"amqp_replyTo", "first"},
                    {"amqp_replyTo", "last"},
                    {"AMQP_correlationId", "ignored"}},
                   HostConfigPayload());
  ASSERT_TRUE(fakebus::WaitSent(2, 30000));
  auto replies = SentOf("com.dravon.orv.switching.HostConfigMsg");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ("last", replies[0].routingKey);
  EXPECT_EQ((std::vector<std::string>{"__TypeId__", "msg_type", "amqp_correlationId"}), Keys(replies[0]));
  EXPECT_EQ("", replies[0].headers.correlationId) << "present even when empty";
  auto acks = SentOf("com.dravon.orv.switching.HostConfigAckMsg");
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ("last", acks[0].routingKey);
}

TEST_F(ZubClientTest, BadInputIsDroppedWithItsCode) {
  // Each row is one message and the single error line it must cause. 0xff 0xff 0xff is a varint
  // that never ends, so parsing fails. The short VifMsg payloads do parse but lack a field: 0a 01
  // 78 sets field 1 and no type, 18 01 is a response without an operation id, 18 00 a request
  // without an operation, and 10 00 18 00 a request whose operation is 0.
  struct Case {
    int type;
    const char *typeId;
    std::string payload;
    // When false the message is delivered without headers, and the type shown in the log line is
    // then empty.
    bool headers;
    const char *code;
    const char *text;
  } cases[] = {
      {8, "com.dravon.orv.switching.HostConfigMsg", Bytes({0xff, 0xff, 0xff}), true, "ZUB41512",
       "[ProcessReceiveMessages] Failed to parse HostConfigMsg message\n"},
      {8, "com.dravon.orv.switching.HostConfigMsg", "", true, "ZUB41519",
       "[ProcessReceiveMessages] NULL/empty payload of length [0]\n"},
      {3, "com.dravon.orv.switching.Foo", "x", true, "ZUB41521",
       "[ProcessReceiveMessages] Unsupported message type [com.dravon.orv.switching.Foo] from ZUB\n"},
      {3, "", "x", false, "ZUB41521", "[ProcessReceiveMessages] Unsupported message type [] from ZUB\n"},
      {9, "com.dravon.orv.switching.LogicalSwitchMsg", Bytes({0xff, 0xff, 0xff}), true, "ZUB41513",
       "[ProcessReceiveMessages] Failed to parse logical switch message\n"},
      {9, "com.dravon.orv.switching.VifMsg", Bytes({0xff, 0xff, 0xff}), true, "ZUB41514",
       "[ProcessReceiveMessages] Failed to parse vif message\n"},
      {9, "com.dravon.orv.switching.VifMsg", Bytes({0x0a, 0x01, 0x78}), true, "ZUB41507",
       "MP sent a VifMsg with unset type\n"},
      {9, "com.dravon.orv.switching.VifMsg", Bytes({0x18, 0x01}), true, "ZUB41510",
       "[ProcessReceiveMessages] Error: operation id not found in VIF response\n"},
      {9, "com.dravon.orv.switching.VifMsg", Bytes({0x18, 0x00}), true, "ZUB41508",
       "Ignored a REQUEST VifMsg from MP that has unset operation."},
      {9, "com.dravon.orv.switching.VifMsg", Bytes({0x10, 0x00, 0x18, 0x00}), true, "ZUB41509",
       "[ProcessReceiveMessages] Ignored a REQUEST VifMsg from MP that has unknown operation [0]"},
  };
  int runs = tasksRun;
  for (const Case &c : cases) {
    zubtest::LogCapture::Clear();
    fakebus::Deliver(c.type, {{"__TypeId__", c.typeId}}, c.payload, c.headers);
    auto errors = LinesWith("errorCode=");
    ASSERT_EQ(1u, errors.size()) << c.text;
    EXPECT_EQ(c.code, Param(errors[0], "errorCode"));
    EXPECT_EQ(c.text, Text(errors[0]));
  }
  // Tasks run on another thread, so a message wrongly accepted would answer a little later; the
  // pause gives it time to appear before the absence of sends is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fakebus::SentMessages().empty()) << "no acknowledgement, no reply";
  EXPECT_EQ(runs, tasksRun);
  EXPECT_EQ(ZubClient::STATE_CONNECTED, client->GetState());
  EXPECT_TRUE(fakebus::Closed().empty()) << "no reconnect for a bad payload";
}

TEST_F(ZubClientTest, UnrecognisedBusTypeRegistersAgain) {
  for (int type : {12, 14, 0}) {
    // Clears the registrations of the previous pass, so that waiting for one below means the one
    // caused by this bus type. The client itself is not reset, hence the acknowledgement for its
    // present registration.
    fakebus::Reset();
    fakebus::Deliver(LUN_CLIENT_REGISTRATION_ACK, {}, "");
    // Read from the client rather than assumed, as the log line and the list of closes must both
    // name the cookie that was current when the message came.
    int cookie = client->GetCookieId();
    zubtest::LogCapture::Clear();
    auto start = Clock::now();
    fakebus::Deliver(type, {{"__TypeId__", "com.dravon.orv.switching.HostConfigMsg"}}, HostConfigPayload());
    std::string line = WaitLine("Unrecognized LUN messageType");
    EXPECT_EQ("ZUB41520", Param(line, "errorCode"));
    EXPECT_EQ("[ZubClientRxCallback] Unrecognized LUN messageType [" + std::to_string(type) +
                  "] from ZUB. Disconnect from zub due to unrecognized message. CookieId :" + std::to_string(cookie) +
                  "\n",
              Text(line));
    EXPECT_EQ((std::vector<int>{cookie}), fakebus::Closed());
    ASSERT_TRUE(fakebus::WaitRegistrations(1, 30000)) << type;
    EXPECT_GE(SecondsSince(start), 0.9);
    // By the short wait, not the connect retry.
    EXPECT_EQ(1u, LinesWith("ScheduleTimer after 1000000 microseconds").size()) << type;
    EXPECT_TRUE(LinesWith("ScheduleTimer after 5000000 microseconds").empty()) << type;
    EXPECT_EQ(ZubClient::STATE_CONNECTED, client->GetState());
  }
}

TEST_F(ZubClientTest, OtherPayloadsGoToTheirHandlers) {
  // A full sync on this host is dropped at once with its info line.
  fakebus::Deliver(8, {{"__TypeId__", "com.dravon.orv.switching.LogicalSwitchBulkMsg"}}, Bytes({0x08, 0x00}));
  EXPECT_EQ(1u, LinesWith("ignored LogicalSwitchFullSyncTask").size());
  // A switch update makes no task on this host.
  LogicalSwitchMsg ls;
  ls.add_logical_switches()->set_logical_switch_uuid("ls1");
  fakebus::Deliver(3, {{"__TypeId__", "com.dravon.orv.switching.LogicalSwitchMsg"}}, ls.SerializeAsString());
  EXPECT_EQ(1u, LinesWith("skip LogicalSwitchMsg for non-KRY host").size());
  // A detach request goes to the back-end, with an empty operation id.
  int before = QuardHandler::GetInstance()->RequestCount();
  VifMsg detach;
  detach.set_type(VifMsg::REQUEST);
  detach.set_operation(VifMsg::DETACH_VIF_FROM_PORT);
  detach.mutable_port_attachment()->set_logical_port_uuid("lp1");
  fakebus::Deliver(8, {{"__TypeId__", "com.dravon.orv.switching.VifMsg"}}, detach.SerializeAsString());
  EXPECT_EQ(before + 1, QuardHandler::GetInstance()->RequestCount());
  EXPECT_EQ(1u, LinesWith("Received a detach-port REQUEST VifMsg [] from MP").size());
  EXPECT_TRUE(LinesWith("errorCode=").empty());
}

TEST_F(ZubClientTest, HexDumpOfSeventeenBytes) {
  // Sixteen printable bytes fill the first line and the seventeenth starts a second. 0x01 is not
  // printable and shows as a dot.
  std::string bytes = "0123456789abcdef\x01";
  Log_HexDump("Payload", reinterpret_cast<const uint8_t *>(bytes.data()), 17);
  auto lines = LinesWith("Payload: ");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Payload: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n", Text(lines[0]));
  // The short line is padded to the width of a full one: 15 missing bytes of three columns each
  // are 45 spaces, plus the two between hex and text, so 47 before the dot. The 15 spaces after it
  // fill up the text column.
  EXPECT_EQ("Payload: 01" + std::string(46, ' ') + " ." + std::string(15, ' ') + "\n", Text(lines[1]));
  Log_HexDump("Empty", reinterpret_cast<const uint8_t *>(bytes.data()), 0);
  EXPECT_TRUE(LinesWith("Empty").empty());
}

// Runs one attach or detach RPC on its own thread, as a back-end handler
// thread would, holding its Thread's lock around the call.
struct Rpc {
  Thread waiter;
  // Written by the RPC thread without a lock of its own for the test, so it may be read only after
  // Join.
  PortAttached result;
  std::thread t;
  void Start(bool attach, const std::string &opId) {
    t = std::thread([this, attach, opId] {
      waiter.mutex_lock();
      OrvManager *m = OrvManager::GetInstance();
      result = attach ? m->MP_AddVnicAttachment(opId, "vif1", "ls1", "lp-ignored", "/vm/x.jex", &waiter)
                      : m->MP_RemoveVnicAttachment(opId, "vif1", "ls1", "lp1", "/vm/x.jex", &waiter);
      waiter.mutex_unlock();
    });
  }
  // Has to be called after every Start: it makes result readable, and destroying a std::thread
  // that is still joinable ends the program.
  void Join() { t.join(); }
};

// Returns the newest VIF message sent, or a default one with empty fields if none was sent, in
// which case the caller's field checks fail.
VifMsg LastVifRequest() {
  auto sent = SentOf("com.dravon.orv.switching.VifMsg");
  VifMsg m;
  if (!sent.empty()) {
    m.ParseFromString(sent.back().payload);
  }
  return m;
}

// Plays the management plane's response. The operation id must be the one taken from the sent
// request, since it is the key by which the waiting RPC is found. A null error leaves the field
// unset, which is different from setting it to an empty text.
void Answer(const std::string &opId, const std::string &port, const char *error) {
  VifMsg r;
  r.set_type(VifMsg::RESPONSE);
  auto *pa = r.mutable_port_attachment();
  pa->set_host_operation_id(opId);
  pa->set_logical_port_uuid(port);
  if (error) {
    pa->set_error_message(error);
  }
  fakebus::Deliver(9, {{"__TypeId__", "com.dravon.orv.switching.VifMsg"}}, r.SerializeAsString());
}

TEST_F(ZubClientTest, VifRpcs) {
  // Before the host id is known nothing is sent.
  Util::UnsetHostId();
  Rpc early;
  early.Start(true, "op");
  early.Join();
  EXPECT_EQ("this host is not setup for orv operation", early.result.error);
  EXPECT_EQ("ZUB41529", Param(WaitLine("Ignored adding vnic attachment"), "errorCode"));
  Rpc earlyDetach;
  earlyDetach.Start(false, "op");
  earlyDetach.Join();
  EXPECT_EQ("this host is not initialized for orv operation", earlyDetach.result.error);
  EXPECT_EQ("ZUB41530", Param(WaitLine("Ignored removing vnic attachment"), "errorCode"));
  EXPECT_TRUE(fakebus::SentMessages().empty());

  Util::SetHostId("host-1");
  Rpc first;
  first.Start(true, "op");
  // The answer can be built only after the request has gone out, because the RPC id is made by the
  // manager and first seen in that message.
  ASSERT_TRUE(fakebus::WaitSent(1, 30000));
  auto sent = SentOf("com.dravon.orv.switching.VifMsg");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(10, sent[0].type);
  EXPECT_EQ("vif_msg_rpc_correlation_id", sent[0].headers.correlationId);
  EXPECT_FALSE(sent[0].hasRoutingKey);
  // Fields 2 and 3, operation and type, are both 0 for an attach request and still appear on the
  // wire because they were set explicitly; 0x22 opens field 4, the attachment.
  EXPECT_EQ(Bytes({0x10, 0x00, 0x18, 0x00, 0x22}), sent[0].payload.substr(0, 5));
  VifMsg req = LastVifRequest();
  std::string rpcId = req.vif_attachment().host_operation_id();
  ASSERT_EQ(0u, rpcId.find("op-"));
  // The manager appends a running number to the caller's id: for "op-12" the text from position 3
  // is 12, and the next RPC must then be "op-13".
  int n = std::stoi(rpcId.substr(3));
  EXPECT_EQ("", req.vif_attachment().logical_port_uuid()) << "an attach never names the port";
  EXPECT_EQ("host-1", req.vif_attachment().host_id());
  EXPECT_EQ("/vm/x.jex", req.vif_attachment().jex_path());
  // Port and error are given together to show that a failed operation still hands both to the
  // waiting caller.
  Answer(rpcId, "lp9", "x");
  first.Join();
  EXPECT_EQ(rpcId, first.result.opId);
  EXPECT_EQ("lp9", first.result.portUuid);
  EXPECT_EQ("x", first.result.error);
  EXPECT_EQ("ZUB41511", Param(WaitLine("VIF response returned operation failure: x"), "errorCode"));

  // The next RPC takes the next number; without an answer it times out,
  // and the late answer finds no entry.
  zubtest::LogCapture::Clear();
  Rpc second;
  auto start = Clock::now();
  second.Start(false, "op");
  second.Join();
  EXPECT_GE(SecondsSince(start), 1.9);
  req = LastVifRequest();
  EXPECT_EQ("op-" + std::to_string(n + 1), req.vif_attachment().host_operation_id());
  EXPECT_EQ(VifMsg::DETACH_VIF_FROM_PORT, req.operation());
  EXPECT_EQ("lp1", req.vif_attachment().logical_port_uuid());
  EXPECT_EQ("RPC call to ORV management plane timout", second.result.error);
  EXPECT_EQ("ZUB41542", Param(WaitLine("to ORV management plane timout"), "errorCode"));
  // By now the RPC that timed out has taken its entry out of the table, so this answer is logged
  // as unknown and reaches nobody.
  Answer(req.vif_attachment().host_operation_id(), "lp1", nullptr);
  EXPECT_EQ("ZUB41540", Param(WaitLine("not found"), "errorCode"));

  // A failed send does not wait for the answer.
  fakebus::FailSends(true);
  zubtest::LogCapture::Clear();
  Rpc third;
  third.Start(true, "op");
  third.Join();
  EXPECT_EQ("ZUB41541", Param(WaitLine("failed in sending"), "errorCode"));
  EXPECT_TRUE(LinesWith("to ORV management plane timout").empty());
  // After a failed send the result holds the id as the caller gave it, without the appended
  // number, and no error text; the failure is visible in the log only.
  EXPECT_EQ("op", third.result.opId);
  EXPECT_EQ("", third.result.error);
  fakebus::FailSends(false);
  // The failed send also closed the registration. Waiting for the new one here keeps its timer
  // from firing in the middle of the next test.
  ASSERT_TRUE(fakebus::WaitRegistrations(2, 30000));
  Util::UnsetHostId();
}

// Two entries under the same caller id get different keys, so parallel RPCs cannot take each
// other's result. A lookup gives null both while the result is outstanding and after the entry is
// gone; in between it returns the very pointer that was stored, not a copy.
TEST_F(ZubClientTest, PendingRpcTable) {
  OrvManager *m = OrvManager::GetInstance();
  Thread t;
  std::string a = m->AddToPendingRPC("same", &t);
  std::string b = m->AddToPendingRPC("same", &t);
  EXPECT_NE(a, b);
  EXPECT_EQ(nullptr, m->GetResultOfPendingRPC(a));
  auto *r = new PortAttached();
  r->opId = a;
  m->SetResultToPendingRPC(a, r);
  EXPECT_EQ(r, m->GetResultOfPendingRPC(a));
  m->RemovePendingRPC(a);
  m->RemovePendingRPC(b);
  m->RemovePendingRPC("unknown");
  EXPECT_EQ(nullptr, m->GetResultOfPendingRPC(a));
  EXPECT_EQ("ZUB41540", Param(WaitLine("[GetResultOfPendingRPC] pending RPC for"), "errorCode"));
}

TEST_F(ZubClientTest, SimulatorLookups) {
  OrvManager *m = OrvManager::GetInstance();
  std::string error;
  // Success also records which network the port belongs to, so the same port asked for under "ls2"
  // is refused afterwards.
  EXPECT_EQ(0, m->GetSpecificPort("ls1", "lp1", error));
  EXPECT_EQ("ls1", m->_portLsMap["lp1"]);
  EXPECT_EQ(-1, m->GetSpecificPort("ls2", "lp1", error));
  EXPECT_EQ("port [lp1] is not in network [ls2]", error);
  // The error names the first attacher in sorted order. hostA comes before hostB and has no path,
  // hence "hostA:"; once it is erased, hostB is named with "/b1", although "/b2" was listed first.
  m->_attacherMap["lp1"]["hostB"] = {"/b2", "/b1"};
  m->_attacherMap["lp1"]["hostA"] = {};
  EXPECT_EQ(-1, m->GetSpecificPort("ls1", "lp1", error));
  EXPECT_EQ("port [lp1] is not free, attacher [hostA:]", error);
  m->_attacherMap["lp1"].erase("hostA");
  EXPECT_EQ(-1, m->GetSpecificPort("ls1", "lp1", error));
  EXPECT_EQ("port [lp1] is not free, attacher [hostB:/b1]", error);
  m->_lsVlanMap["ls1"] = 12;
  EXPECT_EQ(12, m->FindVlan("ls1"));
  EXPECT_EQ(0, m->FindVlan("none"));
  // A failed lookup must leave the caller's string as it was, which a preset value makes visible.
  std::string tz = "keep";
  EXPECT_EQ(-1, m->FindTransportZone("ls1", tz));
  EXPECT_EQ("keep", tz);
  std::string uuid = m->GenerateVifUuid();
  EXPECT_EQ(36u, uuid.size());
  // Only the first six characters vary; the remaining 30 are fixed, which together make the usual
  // 36.
  EXPECT_EQ("50-382c-995d-2ae4-56c5c6fbe604", uuid.substr(6));
  EXPECT_FALSE(m->IsUuidConflict(uuid));
  // A uuid that is still waiting for clean-up counts as taken, so it cannot be handed out again
  // too early.
  m->_port2beCleanedUp.insert(uuid);
  EXPECT_TRUE(m->IsUuidConflict(uuid));
}

// Runs last: the task threads are stopped, then deleted, while messages
// keep arriving; they are freed, never run, and nothing crashes.
TEST_F(ZubClientTest, ZzLateMessagesAfterShutdownAreFreed) {
  OrvaUtil::StopTaskThreads();
  // Copied after the threads have stopped, so no task still in progress can move the counters
  // between here and the checks.
  int runs = tasksRun;
  int deleted = tasksDeleted;
  fakebus::Deliver(8, kHostConfigHeaders, HostConfigPayload());
  // The deletion is seen right after the delivery, so the refused task is freed within that call
  // and not kept in a queue. The second delivery repeats this with the thread objects gone and
  // their pointer null.
  EXPECT_EQ(deleted + 1, tasksDeleted);
  OrvaUtil::DeleteTaskThreadObjects();
  EXPECT_EQ(nullptr, OrvaUtil::HostSyncTaskThread());
  fakebus::Deliver(8, kHostConfigHeaders, HostConfigPayload());
  EXPECT_EQ(deleted + 2, tasksDeleted);
  EXPECT_EQ(runs, tasksRun);
  EXPECT_TRUE(LinesWith("errorCode=").empty());
}

}  // namespace

// The test program supplies this factory itself, so each accepted host configuration becomes a
// RecordingTask and no host is changed. It stands outside the unnamed namespace because it defines
// a member of OrvaUtil. The caller takes over the new object.
HostConfigTask *OrvaUtil::CreateHostConfigTask(ZubMessageSender *sender, const std::string &correlationId,
                                               const std::string &replyTo) {
  return new RecordingTask(sender, correlationId, replyTo);
}

// The simulator comes with the host network configuration; not used here.
void OrvManager::SimulatorInit(const SimOptions &) {}
int OrvManager::SimulatorCleanup(std::string &) { return 0; }
Thread *OrvManager::StartSimulatedRpc(const std::string &, const std::string &, const std::string &,
                                      const std::string &, const std::string &, const std::string &) {
  return nullptr;
}
