// The exported interface against the stand-in agent on 127.0.0.1:9002, with
// one event loop for the whole program (runs in the sandbox).
#include "lunClientLib.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentPeer.h"
#include "busTestSupport.h"
#include "lunClientSupport.h"
#include "logCapture.h"
#include "textShape.h"
#include "zubAgentStandIn.h"

namespace {

using orvtest::ZubAgentStandIn;
using zubtest::Received;
using zubtest::Recorder;

// Shared by all tests of the program. They are pointers so that the objects are built in the
// environment's SetUp, once main runs, and not during static initialization.
ZubAgentStandIn *agent;
zubtest::EventLoopThread *loop;
zubtest::LogCapture *logs;

class BusEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    logs = new zubtest::LogCapture;
    agent = new ZubAgentStandIn;
    loop = new zubtest::EventLoopThread;
    ASSERT_TRUE(zubtest::EventLoopThread::WaitListening());
  }
  void TearDown() override {
    // The reverse order: deleting the loop stops it and joins its thread while the agent is still
    // there to see the connections close, and the log sink stays in place until nothing runs that
    // could log.
    delete loop;
    delete agent;
    delete logs;
  }
};
// Registered from a static initializer because this program has no main of its own in which to do
// it. GoogleTest takes ownership of the environment and deletes it.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new BusEnvironment);

class Bus : public zubtest::ClientTest<lunClient_CloseClient> {
 protected:
  // The base class empties the recorder and removes the hook; clearing the log as well lets the
  // tests compare exact line counts that start from zero.
  void SetUp() override {
    ClientTest::SetUp();
    logs->Clear();
  }
  // Registers, waits for the acknowledgement and notes the cookie so that TearDown closes it. A
  // positive result only says that registration succeeded: if the acknowledgement does not come in
  // time, the cookie is returned all the same, and a test that depends on it must check the
  // recorder.
  COOKIE_ID Open(const std::string &app, const bson *headers = nullptr) {
    COOKIE_ID c = zubtest::RegisterAcked(app, headers);
    if (c > 0) {
      opened_.push_back(c);
    }
    return c;
  }
  // Zeroing the struct leaves its pointers null and its lengths 0, so a test sets just the fields
  // it is about.
  static lunClientMessage Message(COOKIE_ID c) {
    lunClientMessage m;
    std::memset(&m, 0, sizeof m);
    m.cookieId = c;
    m.messageType = LUN_CLIENT_RPC_REQUEST;
    return m;
  }
};

// Builds a finished document with one string element. The deleter first frees the document's
// buffer and then the object that bson_create allocated; the other way round, bson_destroy would
// work on freed memory.
std::unique_ptr<bson, void (*)(bson *)> Headers(const char *typeId) {
  std::unique_ptr<bson, void (*)(bson *)> h(bson_create(), [](bson *b) {
    bson_destroy(b);
    bson_dispose(b);
  });
  bson_init(h.get());
  bson_append_string(h.get(), "__TypeId__", typeId);
  // Writes the end and the length of the document. Without this step a send refuses it with -2012,
  // as ReturnCodes shows.
  bson_finish(h.get());
  return h;
}

TEST_F(Bus, RegistrationDocument) {
  COOKIE_ID plain = Open("RegPlain");
  ASSERT_GT(plain, 0);
  int conn = agent->ConnOf("RegPlain");
  std::string keys = agent->Keys(conn, 0);
  std::string prefix = keys.substr(0, keys.find(' '));
  EXPECT_EQ(prefix + " " + prefix + " msg_type:int64 app_type:utf8 app_id:utf8 amqp-message-id:utf8 session-id:utf8",
            keys)
      << "the length prefix equals the document's own size";
  EXPECT_EQ("int64 1", agent->Get(conn, 0, "msg_type"));
  EXPECT_EQ("utf8 RegPlain", agent->Get(conn, 0, "app_type"));
  EXPECT_EQ("utf8 orv", agent->Get(conn, 0, "app_id"));
  EXPECT_EQ("utf8 no-session", agent->Get(conn, 0, "session-id"));

  auto headers = Headers("com.dravon.orv.Reg");
  COOKIE_ID withHeaders = Open("RegHeaders", headers.get());
  ASSERT_GT(withHeaders, 0);
  conn = agent->ConnOf("RegHeaders");
  keys = agent->Keys(conn, 0);
  EXPECT_NE(std::string::npos,
            keys.find(" msg_type:int64 app_type:utf8 app_id:utf8 amqp_headers:document amqp-message-id:utf8 "
                      "session-id:utf8"))
      << keys;
  EXPECT_EQ("document { \"__TypeId__\" : \"com.dravon.orv.Reg\" }", agent->Get(conn, 0, "amqp_headers"));
}

// Frame 0 of a connection is the registration, so the first send is frame 1 and the second is
// frame 2.
TEST_F(Bus, PayloadDocument) {
  COOKIE_ID c = Open("PayloadVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("PayloadVertical");
  auto headers = Headers("com.dravon.orv.Payload");
  const uint8_t payload[] = {0, 1, 0xfe, 0xff};
  lunClientMessage m = Message(c);
  // Neither value may reach the agent: the document carries the name given at registration as
  // app_type, and app_id is the boolean true.
  m.appType = "NotUsed";
  m.appId = "notused";
  m.amqpHeaders = headers.get();
  m.amqpContentType = "application/protobuf";
  m.amqpRoutingKey = "reply.key";
  m.amqpPayload = payload;
  m.amqpPayloadLen = sizeof payload;
  // A session UUID of 36 characters, a colon, up to 20 digits of a 64-bit number and the
  // terminator need 58 bytes.
  char msgId[72];
  ASSERT_EQ(0, lunClient_SendToMp(&m, msgId));
  ASSERT_TRUE(agent->WaitFrames(conn, 2));

  EXPECT_NE(std::string::npos,
            agent->Keys(conn, 1).find(" msg_type:int64 app_type:utf8 app_id:bool amqp_headers:document "
                                      "content_type:utf8 amqp_routing_key:utf8 amqp_payload:binary "
                                      "payload_len:int64 amqp-message-id:utf8 session-id:utf8"));
  EXPECT_EQ("int64 10", agent->Get(conn, 1, "msg_type"));
  EXPECT_EQ("utf8 PayloadVertical", agent->Get(conn, 1, "app_type"));
  EXPECT_EQ("bool true", agent->Get(conn, 1, "app_id"));
  EXPECT_EQ("utf8 application/protobuf", agent->Get(conn, 1, "content_type"));
  EXPECT_EQ("utf8 reply.key", agent->Get(conn, 1, "amqp_routing_key"));
  EXPECT_EQ("binary 00:0001feff", agent->Get(conn, 1, "amqp_payload"));
  EXPECT_EQ("int64 4", agent->Get(conn, 1, "payload_len"));
  // Dropping the 5 characters of "utf8 " leaves the bare value.
  std::string session = agent->Get(conn, 1, "session-id").substr(5);
  EXPECT_TRUE(zubtest::IsUuid4(session)) << session;
  std::string seq = agent->Get(conn, 1, "amqp-message-id").substr(5);
  EXPECT_EQ(session + ":" + seq, std::string(msgId));

  // A payload of length 0 leaves both payload keys out.
  m.amqpPayloadLen = 0;
  m.amqpHeaders = nullptr;
  ASSERT_EQ(0, lunClient_SendToYOM(&m));
  ASSERT_TRUE(agent->WaitFrames(conn, 3));
  EXPECT_NE(std::string::npos, agent->Keys(conn, 2).find(" msg_type:int64 app_type:utf8 app_id:bool "
                                                         "content_type:utf8 amqp_routing_key:utf8 "
                                                         "amqp-message-id:utf8 session-id:utf8"));
  // Ids count up by one from send to send, even though this one used the other send function.
  EXPECT_EQ(std::to_string(std::stoull(seq) + 1), agent->Get(conn, 2, "amqp-message-id").substr(5));
}

TEST_F(Bus, DeliversWhatTheAgentPushes) {
  COOKIE_ID c = Open("PushVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("PushVertical");
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  for (int type : {LUN_YOM_PAYLOAD, LUN_MP_RPC_REQUEST, LUN_MP_PUBLISH}) {
    // Numbers are given as $numberLong so that they become 64-bit integers in the document.
    agent->Push(conn, "{\"msg_type\": {\"$numberLong\": \"" + std::to_string(type) +
                          "\"}, \"app_type\": \"PushVertical\", \"app_id\": \"orv\", \"amqp_headers\": "
                          "{\"__TypeId__\": \"com.dravon.orv.T\", \"amqp_correlationId\": \"c7\"}, "
                          "\"content_type\": \"application/protobuf\", \"amqp_routing_key\": \"rk\", "
                          "\"amqp_payload\": " +
                          ZubAgentStandIn::BinaryJson(payload) + ", \"payload_len\": {\"$numberLong\": \"5\"}}");
  }
  // The acknowledgement from Open is still in the recorder, so it is filtered out; otherwise it
  // would count as one of the three.
  auto got =
      Recorder::WaitFor(3, [c](const Received &r) { return r.cookie == c && r.type != LUN_CLIENT_REGISTRATION_ACK; });
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(LUN_YOM_PAYLOAD, got[0].type);
  EXPECT_EQ(LUN_MP_RPC_REQUEST, got[1].type);
  EXPECT_EQ(LUN_MP_PUBLISH, got[2].type);
  for (const Received &r : got) {
    EXPECT_EQ("PushVertical", r.appType);
    EXPECT_EQ("orv", r.appId);
    EXPECT_EQ("rk", r.routingKey);
    EXPECT_EQ("application/protobuf", r.contentType);
    EXPECT_EQ(payload, r.payload);
    EXPECT_EQ(5, r.payloadLen);
    EXPECT_TRUE(r.hadBuffer);
    bson_iterator it;
    // Reads the recorder's copy of the embedded document, since the buffer of the message was
    // freed in the callback.
    bson_iterator_from_buffer(&it, reinterpret_cast<const char *>(r.headers.data()));
    ASSERT_EQ(BSON_STRING, bson_iterator_next(&it));
    EXPECT_STREQ("com.dravon.orv.T", bson_iterator_string(&it));
  }

  // A prefix split over two writes still gives one frame.
  Recorder::Clear();
  // The prefix is big-endian and does not count itself, while the document's own length is
  // little-endian and does. The document has 4 length bytes, type 0x12, "msg_type" with its
  // terminator (9), the 64-bit value 3 (8) and a closing 0, which makes 23.
  const std::vector<uint8_t> frame = {0,   0,   0,   23, 23, 0, 0, 0, 0x12, 'm', 's', 'g', '_', 't',
                                      'y', 'p', 'e', 0,  3,  0, 0, 0, 0,    0,   0,   0,   0};
  agent->Raw(conn, std::vector<uint8_t>(frame.begin(), frame.begin() + 2));
  // Gives the loop time to read the first two bytes by themselves, so that the rest arrives in a
  // separate read.
  usleep(100000);
  agent->Raw(conn, std::vector<uint8_t>(frame.begin() + 2, frame.end()));
  EXPECT_EQ(1u, Recorder::WaitFor(1, [c](const Received &r) { return r.cookie == c; }).size());
}

TEST_F(Bus, ReturnCodes) {
  EXPECT_EQ(-2003, lunClient_InitNETClient("x", nullptr, 1, &Recorder::Callback));
  EXPECT_EQ(-2003, lunClient_InitNETClient("x", "NoCallback", 1, nullptr));
  EXPECT_EQ(-2010, lunClient_InitNETClient("x", "Type2", 2, &Recorder::Callback));
  for (uint16_t port : {0, 1, 65535}) {
    NETClientInitSettings s{port};
    EXPECT_EQ(-2003, lunClient_InitNETClient_Custom("x", "BadPort", 1, nullptr, &Recorder::Callback, &s)) << port;
  }
  // The highest port the library accepts. Nothing listens there, so the call gets as far as
  // connecting and returns -2001 instead of -2003.
  NETClientInitSettings nobody{65534};
  EXPECT_EQ(-2001, lunClient_InitNETClient_Custom("x", "NoAgent", 1, nullptr, &Recorder::Callback, &nobody));
  // The count stays at 1 because the messages for ports 0 and 65535 do not contain this text.
  EXPECT_EQ(1, logs->Count("Unable to initialize client with invalid port: 1"));

  // Cookie 0 has a code of its own, while a positive cookie that belongs to no client gives -2001.
  lunClientMessage m = Message(0);
  EXPECT_EQ(-2002, lunClient_SendToYOM(&m));
  m.cookieId = 999;
  EXPECT_EQ(-2001, lunClient_SendToYOM(&m));
  EXPECT_EQ(1, logs->Count("ZUBLIB: Could not find client with cookieId 999"));
  EXPECT_EQ(-2010, lunClient_SendToHost(&m));
  EXPECT_EQ(-2004, lunClient_SendToYOM(nullptr));
  const uint8_t one = 1;
  m.amqpPayload = &one;
  // The cookie is still the unknown 999, yet the code is the one for the length: the message is
  // checked before the client is looked up. The same holds for the unfinished document below.
  m.amqpPayloadLen = -1;
  EXPECT_EQ(-2023, lunClient_SendToYOM(&m));
  m.amqpPayload = nullptr;
  bson unfinished;
  bson_init(&unfinished);
  m.amqpHeaders = &unfinished;
  EXPECT_EQ(-2012, lunClient_SendToYOM(&m));
  bson_destroy(&unfinished);

  // A second event loop returns at once.
  std::atomic<bool> returned{false};
  std::thread second([&returned]() {
    lunClient_NETEventLoop(nullptr);
    returned = true;
  });
  // Hangs if the second loop does not return, because the loop of the environment keeps running.
  second.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(1, logs->Count("LUNCLIENTLIB: Existing NETEventLoop already running\n"));
}

TEST_F(Bus, ThirtyThreeClients) {
  std::vector<COOKIE_ID> cookies;
  for (int i = 0; i < 32; i++) {
    // Uses Register and not Open: waiting for each acknowledgement could take up to 5 s per
    // client.
    COOKIE_ID c = zubtest::Register("Many" + std::to_string(i));
    ASSERT_GT(c, 0) << i;
    opened_.push_back(c);
  }
  // Register returns -2022 at once instead of retrying, so the log holds exactly one line about
  // it.
  EXPECT_EQ(-2022, zubtest::Register("TheThirtyThird"));
  EXPECT_EQ(1, logs->Count("ZUBLIB: Number of allowed clients exceeded"));
  EXPECT_EQ(1, logs->Count("errorCode=\"ZUBERR_LUNCLIENTLIB_NUM_CLIENTS_EXCEEDED\""));
  lunClient_CloseClient(opened_.back());
  // Taken off the list so that TearDown does not close the same cookie a second time. As -2022 is
  // not retried, the place must be free as soon as lunClient_CloseClient has returned.
  opened_.pop_back();
  EXPECT_GT(Open("NowThereIsRoom"), 0);
}

TEST_F(Bus, AgentDropGivesExactlyOneCloseRecord) {
  COOKIE_ID c = Open("DroppedVertical");
  ASSERT_GT(c, 0);
  agent->Drop(agent->ConnOf("DroppedVertical"));
  auto closes = Recorder::WaitFor(1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; });
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ("DroppedVertical", closes[0].appType);
  EXPECT_EQ("orv", closes[0].appId);
  EXPECT_FALSE(closes[0].hadBuffer);
  usleep(200000);
  lunClientMessage m = Message(c);
  EXPECT_EQ(-2001, lunClient_SendToYOM(&m));
  // WaitFor returns the matches it has when the time runs out. Asking for two and getting one
  // therefore shows that no second close record followed.
  EXPECT_EQ(1u, Recorder::WaitFor(
                    2, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; }, 100)
                    .size());
}

// Both a failing send and the event loop can notice that the connection is gone. Whichever is
// first, the program must be told once.
TEST_F(Bus, SendsRacingADropGiveOneCloseRecord) {
  COOKIE_ID c = Open("RacingVertical");
  ASSERT_GT(c, 0);
  agent->Drop(agent->ConnOf("RacingVertical"));
  lunClientMessage m = Message(c);
  std::vector<uint8_t> big(64 * 1024, 7);
  m.amqpPayload = big.data();
  m.amqpPayloadLen = static_cast<int64_t>(big.size());
  // Stops at the first send that fails, and after 200 sends at the latest. The 64 KiB payload and
  // the short pauses keep sends going while the loop handles the drop.
  for (int i = 0; i < 200 && lunClient_SendToYOM(&m) == 0; i++) {
    usleep(1000);
  }
  usleep(200000);
  auto closes = Recorder::WaitFor(
      2, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; }, 200);
  EXPECT_EQ(1u, closes.size());
}

TEST_F(Bus, CloseClientGivesNoRecord) {
  COOKIE_ID c = Open("ClosedByUs");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("ClosedByUs");
  lunClient_CloseClient(c);
  opened_.clear();
  // The socket is released once the loop's current select() returns (the
  // wait holds it), up to 5 s later.
  EXPECT_TRUE(agent->WaitClosed(conn, 8000));
  lunClientMessage m = Message(c);
  EXPECT_EQ(-2001, lunClient_SendToYOM(&m));
  usleep(100000);
  // The filter ignores the cookie, so a close record for whichever client would fail the test.
  EXPECT_TRUE(Recorder::WaitFor(
                  1, [](const Received &r) { return r.type == LUN_CLIENT_CLOSE; }, 100)
                  .empty());
}

TEST_F(Bus, CloseCallbackMayRegisterAgain) {
  COOKIE_ID c = Open("Phoenix");
  ASSERT_GT(c, 0);
  std::atomic<COOKIE_ID> again{0};
  // The recorder calls the hook on the callback's thread, after releasing its lock. Registering
  // here shows that the library can be entered again from within its own close callback. The call
  // is made directly because Register's retries would sleep on that thread.
  Recorder::SetHook([&again, c](const Received &r) {
    if (r.type == LUN_CLIENT_CLOSE && r.cookie == c) {
      again = lunClient_InitNETClient("unused", "Phoenix", 1, &Recorder::Callback);
    }
  });
  agent->Drop(agent->ConnOf("Phoenix"));
  // The first acknowledgement was recorded by Open, the second belongs to the registration made in
  // the hook.
  auto acks = Recorder::WaitFor(
      2, [](const Received &r) { return r.type == LUN_CLIENT_REGISTRATION_ACK && r.appType == "Phoenix"; });
  EXPECT_EQ(2u, acks.size()) << "registered again from the close callback";
  // The hook refers to the local variable 'again', so it is removed before an assertion can leave
  // the test.
  Recorder::SetHook(nullptr);
  ASSERT_GT(again.load(), 0);
  opened_.push_back(again.load());
}

TEST_F(Bus, AgentMustBelongToRoot) {
  ZubAgentStandIn foreign({"--port", "9102", "--uid", "65534"});
  NETClientInitSettings s{9102};
  // Called directly, as Register would retry -2001 for 5 s and log the refusal many times.
  EXPECT_EQ(-2001, lunClient_InitNETClient_Custom("x", "Trusting", 1, nullptr, &Recorder::Callback, &s));
  EXPECT_EQ(1, logs->Count("ZUBLIBCLIENT: The listening socket on 127.0.0.1:9102 belongs to uid 65534, not root"));
  EXPECT_EQ("err no connection registered Trusting", foreign.Command("conn Trusting"));
  usleep(200000);
  // The owner is checked after connecting but before the registration is written, so connection 0
  // has no frame.
  EXPECT_EQ(0, foreign.FrameCount(0)) << "connected, checked, and nothing sent";
}

// Stands in for the kernel query and fails with EACCES, which the log line below shows as
// "Permission denied".
int NoSockDiag(uint16_t, std::vector<OrvZub::DiagSocket> *) { return EACCES; }

// Where the kernel cannot be asked, the listener's owner is read from
// /proc/net/tcp: the root agent is still trusted, another user's refused.
TEST_F(Bus, ListenerCheckedInProcWithoutSockDiag) {
  OrvZub::agentpeer_detail::SetSockDiagQuery(&NoSockDiag);
  COOKIE_ID c = Open("ByProc");
  // The checks from here on are EXPECTs, not ASSERTs: a failure must not leave the test before the
  // last line takes the replaced query out again, or later tests would run with it.
  EXPECT_GT(c, 0);
  EXPECT_EQ(1, logs->Count("ZUBLIBCLIENT: The kernel's socket diagnostics could not be asked (Permission denied); "
                           "looked for the listener on 127.0.0.1:9002 in /proc/net/tcp and /proc/net/tcp6 for client "
                           "(ByProc)"));
  ZubAgentStandIn foreign({"--port", "9102", "--uid", "65534"});
  NETClientInitSettings s{9102};
  EXPECT_EQ(-2001, lunClient_InitNETClient_Custom("x", "ByProcTrusting", 1, nullptr, &Recorder::Callback, &s));
  EXPECT_EQ(1, logs->Count("ZUBLIBCLIENT: The listening socket on 127.0.0.1:9102 belongs to uid 65534, not root"));
  EXPECT_EQ("err no connection registered ByProcTrusting", foreign.Command("conn ByProcTrusting"));
  OrvZub::agentpeer_detail::SetSockDiagQuery(nullptr);
}

// With the descriptors up to 1023 taken, the new socket gets 1024 or more, which an fd_set cannot
// hold. The registration must fail before a document is sent, so the agent knows no connection of
// that name.
TEST_F(Bus, RefusesDescriptorsBeyondTheSelectLimit) {
  COOKIE_ID c =
      zubtest::WithLowDescriptorsTaken([] { return lunClient_InitNETClient("x", "TooHigh", 1, &Recorder::Callback); });
  ASSERT_NE(-3, c) << "the descriptor limit could not be raised";
  EXPECT_EQ(-2001, c);
  EXPECT_EQ(1, logs->Count("is beyond the select() limit of 1024 descriptors"));
  EXPECT_EQ("err no connection registered TooHigh", agent->Command("conn TooHigh"));
}

TEST_F(Bus, OversizedFrameDropsTheConnection) {
  COOKIE_ID c = Open("Oversized");
  ASSERT_GT(c, 0);
  // The big-endian prefix 01 00 00 01 announces 16777217 bytes, one more than 16 MiB. The
  // connection is dropped on the prefix alone, as the announced document never follows.
  agent->Raw(agent->ConnOf("Oversized"), {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0});
  auto closes = Recorder::WaitFor(1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; });
  EXPECT_EQ(1u, closes.size());
  EXPECT_EQ(1, logs->Count("Frame length 16777217 for client Oversized exceeds the limit"));
}

// An agent that announces a frame and stops writing mid-way: the library
// drops the connection after the frame time-out with a close record, and
// the owner registers again as programs do after one.
TEST_F(Bus, StalledFrameDropsTheConnectionAndTheOwnerRegistersAgain) {
  // The log counts bytes received after the prefix. Two bytes of a prefix give neither a length
  // nor a count, hence 0 and 0. In the second case the prefix 0x64 announces 100 bytes and 10 of
  // the 14 bytes sent belong to the document.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *logged;
  } cases[] = {
      {"part of a prefix",
       {0x00, 0x00},
       "Frame of 0 bytes for client Stalled incomplete after 10 s (0 bytes received)"},
      {"part of a document",
       {0x00, 0x00, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x12, 'm', 's', 'g', '_', 't'},
       "Frame of 100 bytes for client Stalled incomplete after 10 s (10 bytes received)"},
  };
  for (const Case &k : cases) {
    Recorder::Clear();
    logs->Clear();
    COOKIE_ID c = Open("Stalled");
    ASSERT_GT(c, 0) << k.name;
    int conn = agent->ConnOf("Stalled");
    auto stalled = std::chrono::steady_clock::now();
    agent->Raw(conn, k.bytes);
    // The limit is far above the 10 s time-out, because the loop may notice the stall late; the
    // time taken is printed, not checked.
    auto closes = Recorder::WaitFor(
        1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; }, 60000);
    ASSERT_EQ(1u, closes.size()) << k.name;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
    std::printf("%s: connection dropped %.2f s after the stall\n", k.name, took);
    EXPECT_EQ(1, logs->Count(k.logged)) << k.name;
    EXPECT_TRUE(agent->WaitClosed(conn, 30000)) << k.name;
    opened_.clear();
    Recorder::Clear();  // the new connection may get the old descriptor number
    COOKIE_ID again = Open("Stalled");
    ASSERT_GT(again, 0) << k.name;
    // The name is the same, so this makes sure that the agent has a new connection and the checks
    // do not look at the old one.
    EXPECT_NE(conn, agent->ConnOf("Stalled")) << k.name;
    // Open does not report a missing acknowledgement, so it is checked here.
    EXPECT_EQ(1u,
              Recorder::WaitFor(
                  1, [again](const Received &r) { return r.cookie == again && r.type == LUN_CLIENT_REGISTRATION_ACK; })
                  .size())
        << k.name;
    lunClient_CloseClient(again);
    opened_.clear();
  }
}

// Each registration closed after its acknowledgement hands its descriptor
// number to the next one: the loop must never take the new connection for
// the old one and drop it.
TEST_F(Bus, ReusedDescriptorsLoseNoRegistration) {
  std::string lost;
  // A lost one waits out its whole time-out: stop at the first.
  for (int i = 0; i < 400 && lost.empty(); i++) {
    // Called without retries, so that a single refusal counts as a lost registration.
    COOKIE_ID c = lunClient_InitNETClient("x", "Reused", 1, &Recorder::Callback);
    if (c <= 0) {
      lost = "registration " + std::to_string(i) + " returned " + std::to_string(c);
      continue;
    }
    bool acked =
        !Recorder::WaitFor(
             1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_REGISTRATION_ACK; }, 30000)
             .empty();
    // With a time-out of 0 the records are looked through once, without waiting.
    bool closed = !Recorder::WaitFor(
                       1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; }, 0)
                       .empty();
    if (!acked || closed) {
      lost =
          "registration " + std::to_string(i) + (closed ? " dropped before its acknowledgement" : " not acknowledged");
    }
    lunClient_CloseClient(c);
    // The next registration may get the same cookie; an old acknowledgement left here would pass
    // for its own.
    Recorder::Clear();
  }
  EXPECT_EQ("", lost);
}

}  // namespace
