// The agent's own bus client against the bus-agent stand-in on
// 127.0.0.1:9002, with one event loop for the whole program (runs in the
// sandbox).
#include "lunNetClient.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "busTestSupport.h"
#include "lunNetClientSupport.h"
#include "zubAgentStandIn.h"

namespace {

using netclienttest::Doc;
using netclienttest::SyslogCapture;
using orvtest::ZubAgentStandIn;
using zubtest::Received;
using zubtest::Recorder;

ZubAgentStandIn *agent;
SyslogCapture *logs;

class BusEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // As the agent does at start-up: a peer's close must not end the
    // process on a write.
    signal(SIGPIPE, SIG_IGN);
    logs = new SyslogCapture;
    agent = new ZubAgentStandIn;
    netclienttest::StartEventLoop();
  }
  // The event loop is detached and still running here. Deleting the capture only resets the syslog
  // sink; the buffer it filled stays allocated.
  void TearDown() override {
    delete agent;
    delete logs;
  }
};
// Registered during static initialisation, so it is known before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new BusEnvironment);

// A cookie is the client's socket descriptor, so the kernel can hand the same number to a later
// connection. Tests that have already ended a connection clear opened_, so that a stale number
// does not stay on the list.
class NetClient : public zubtest::ClientTest<lunClient_CloseClient> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Many tests expect an exact number of log lines, so each one starts from an empty log.
    logs->Clear();
  }
  // Registers 'app' and, unless told not to, waits for its
  // acknowledgement (which takes up to one 5-s pass of the loop).
  COOKIE_ID Open(const std::string &app, CLIENT_TYPE type = 1, const bson *headers = nullptr, bool wait = true) {
    // Only a positive result is a cookie. An error code is returned unrecorded, and callers stop
    // on it with ASSERT_GT; an ASSERT cannot be used here because the function returns a value.
    COOKIE_ID c = netclienttest::Register(app, type, headers);
    if (c > 0) {
      opened_.push_back(c);
      EXPECT_TRUE(!wait || netclienttest::WaitAck(c)) << app;
    }
    return c;
  }
};

// Checks the length prefix of a recorded frame and returns only its key list. For "57 57
// msg_type:int64", a is 2 and b is 5, the two "57" are compared, and the text from index 6 is
// returned. With no pairs b is npos, and the result is empty.
std::string KeysOf(int conn, int frame) {
  std::string keys = agent->Keys(conn, frame);
  // "PREFIX SIZE key:type ...": the prefix must be the document's size.
  size_t a = keys.find(' ');
  size_t b = keys.find(' ', a + 1);
  EXPECT_EQ(keys.substr(0, a), keys.substr(a + 1, b - a - 1)) << keys;
  return b == std::string::npos ? "" : keys.substr(b + 1);
}

// Connection type 1 must register with msg_type 1 and type 3 with msg_type 6. The amqp_headers
// pair appears only when headers were given.
TEST_F(NetClient, RegistrationDocuments) {
  Doc headers;
  headers.Str("__TypeId__", "com.dravon.orv.Reg");
  struct Case {
    const char *app;
    CLIENT_TYPE type;
    const bson *headers;
    const char *keys;
    const char *msgType;
  } cases[] = {
      {"ControllerMgmtVertical", 1, nullptr, "msg_type:int64 app_type:utf8 app_id:utf8", "int64 1"},
      {"HostVertical", 3, nullptr, "msg_type:int64 app_type:utf8 app_id:utf8", "int64 6"},
      {"HeadersVertical", 1, headers.Finished(), "msg_type:int64 app_type:utf8 app_id:utf8 amqp_headers:document",
       "int64 1"},
  };
  std::vector<COOKIE_ID> cookies;
  for (const Case &c : cases) {
    // The acknowledgements are awaited in the second loop. Waiting here could cost up to one
    // 5-second pass for each client, whereas clients registered together can be picked up by the
    // same pass.
    cookies.push_back(Open(c.app, c.type, c.headers, false));
  }
  for (size_t i = 0; i < cookies.size(); i++) {
    const Case &c = cases[i];
    COOKIE_ID cookie = cookies[i];
    ASSERT_GT(cookie, 0) << c.app;
    ASSERT_TRUE(netclienttest::WaitAck(cookie)) << c.app;
    int conn = agent->ConnOf(c.app);
    // Frame 0 of a connection is its registration; whatever the client sends afterwards counts
    // from 1.
    EXPECT_EQ(c.keys, KeysOf(conn, 0)) << c.app;
    EXPECT_EQ(c.msgType, agent->Get(conn, 0, "msg_type")) << c.app;
    EXPECT_EQ(std::string("utf8 ") + c.app, agent->Get(conn, 0, "app_type"));
    EXPECT_EQ("utf8 orv", agent->Get(conn, 0, "app_id"));
    EXPECT_EQ(
        1, logs->Count(LOG_DEBUG, "[DEBUG] Returning from lunClient_InitNETClient_Custom: " + std::to_string(cookie)));
  }
  EXPECT_EQ("document { \"__TypeId__\" : \"com.dravon.orv.Reg\" }",
            agent->Get(agent->ConnOf("HeadersVertical"), 0, "amqp_headers"));
}

TEST_F(NetClient, PayloadDocumentsAndNothingOnStandardOutput) {
  COOKIE_ID c = Open("PayloadVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("PayloadVertical");
  Doc headers;
  headers.Str("amqp_correlationId", "id0").Str("__TypeId__", "com.dravon.orv.config.MpLcpMsg");
  const uint8_t request[] = {0x0A, 0x00};

  // Documents carry management-plane payloads: none reaches stdout.
  std::fflush(stdout);
  // mkstemp() fills in the X's in place, so the same array later names the file to unlink.
  // Standard output was flushed first, so text buffered earlier cannot end up in the capture and
  // be counted.
  char path[] = "/tmp/netclient-stdout.XXXXXX";
  int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  int saved = dup(STDOUT_FILENO);
  // From here until standard output is restored there are no assertions: an early return would
  // leave it redirected, and a failure message would go into the capture file. The return codes
  // are kept and checked afterwards.
  dup2(capture, STDOUT_FILENO);

  lunClientMessage full = netclienttest::Message(c);
  // The name written to the bus is the one given at registration, not this one; the app_type check
  // on frame 1 shows it.
  full.appType = "NotUsed";
  full.amqpHeaders = const_cast<bson *>(headers.Finished());
  full.amqpContentType = "application/protobuf";
  // An empty string is still written as a pair with an empty value. A null pointer, as in the
  // message "bare" below, leaves the pair out.
  full.amqpRoutingKey = "";
  full.amqpPayload = request;
  full.amqpPayloadLen = sizeof request;
  int fullRc = lunClient_SendToMp(&full);
  // The message type on the wire depends on both the type and the function: a request through
  // lunClient_SendToMp goes out as 10, a response as 11, and a request through lunClient_SendToYOM
  // as 7.
  lunClientMessage bare = netclienttest::Message(c, LUN_CLIENT_RPC_RESPONSE);
  bare.amqpPayload = request;  // with length 0: no payload pair
  int bareRc = lunClient_SendToMp(&bare);
  lunClientMessage host = netclienttest::Message(c);
  host.amqpPayload = request;  // written even with length 0
  int hostRc = lunClient_SendToYOM(&host);

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Seeking to the end yields the file's size, which is the number of bytes that reached standard
  // output. The flush before it pushes out anything still held in the stdio buffer.
  off_t written = lseek(capture, 0, SEEK_END);
  close(capture);
  unlink(path);
  EXPECT_EQ(0, written);

  ASSERT_EQ(0, fullRc);
  ASSERT_EQ(0, bareRc);
  ASSERT_EQ(0, hostRc);
  ASSERT_TRUE(agent->WaitFrames(conn, 4));
  EXPECT_EQ(
      "msg_type:int64 app_type:utf8 app_id:utf8 amqp_headers:document content_type:utf8 "
      "amqp_routing_key:utf8 amqp_payload:binary payload_len:int64",
      KeysOf(conn, 1));
  EXPECT_EQ("int64 10", agent->Get(conn, 1, "msg_type"));
  EXPECT_EQ("utf8 PayloadVertical", agent->Get(conn, 1, "app_type"));
  EXPECT_EQ("utf8 orv", agent->Get(conn, 1, "app_id"));
  EXPECT_EQ("document { \"amqp_correlationId\" : \"id0\", \"__TypeId__\" : \"com.dravon.orv.config.MpLcpMsg\" }",
            agent->Get(conn, 1, "amqp_headers"));
  EXPECT_EQ("utf8 application/protobuf", agent->Get(conn, 1, "content_type"));
  EXPECT_EQ("utf8 ", agent->Get(conn, 1, "amqp_routing_key"));
  EXPECT_EQ("binary 01:0a00", agent->Get(conn, 1, "amqp_payload"));
  EXPECT_EQ("int64 2", agent->Get(conn, 1, "payload_len"));

  EXPECT_EQ("msg_type:int64 app_type:utf8 app_id:utf8", KeysOf(conn, 2));
  EXPECT_EQ("int64 11", agent->Get(conn, 2, "msg_type"));
  EXPECT_EQ("msg_type:int64 app_type:utf8 app_id:utf8 amqp_payload:binary payload_len:int64", KeysOf(conn, 3));
  EXPECT_EQ("int64 7", agent->Get(conn, 3, "msg_type"));
  EXPECT_EQ("binary 01:", agent->Get(conn, 3, "amqp_payload"));
  // Three sends succeeded but two lines are expected, one for each call of lunClient_SendToMp.
  EXPECT_EQ(2, logs->Count(LOG_DEBUG, "[DEBUG] Sent payload to ORV for session id " + std::to_string(c)));
}

TEST_F(NetClient, RefusedCalls) {
  const std::string longest(127, 'a');
  const std::string tooLong(128, 'a');
  // Initialised but never finished, so it is not a complete document. It serves as bad headers for
  // both a registration and a send, and must outlive both tables.
  bson unfinished;
  bson_init(&unfinished);
  // The count includes the entries that listing the directory itself adds. They are the same at
  // each call, so only differences between two counts mean anything.
  int before = netclienttest::OpenDescriptors();
  struct Registration {
    const char *app;
    CLIENT_TYPE type;
    const bson *headers;
    bool withCallback;
    COOKIE_ID rc;
    const char *line;
    int priority;
  } registrations[] = {
      {nullptr, 1, nullptr, true, -1, "[ERROR] Registration Init, Invalid Arguments\n", LOG_ERR},
      {"NoCallback", 1, nullptr, false, -1, "[ERROR] Registration Init, Invalid Arguments\n", LOG_ERR},
      {"Unfinished", 1, &unfinished, true, -1, "[DEBUG] Returning from lunClient_InitNETClient_Custom: -1", LOG_DEBUG},
      {"Pipe", 2, nullptr, true, -1, "[ERROR] No support for QPIPE in Brimwater release", LOG_ERR},
      {"Pipe4", 4, nullptr, true, -1, "[ERROR] No support for QPIPE in Brimwater release", LOG_ERR},
      {"Seven", 7, nullptr, true, -2010, "[ERROR] Invalid Connection Type Specified 7\n", LOG_ERR},
      {tooLong.c_str(), 1, nullptr, true, -2003,
       "[ERROR] App_type length greater than LUN_MAX_NET_STRING (128 chars)\n", LOG_ERR},
  };
  // Called directly because netclienttest::Register can pass neither a null name nor a null
  // callback. The log is emptied for each row, since rows share the same text.
  for (const Registration &r : registrations) {
    logs->Clear();
    EXPECT_EQ(r.rc, lunClient_InitNETClient_Custom("x", r.app, r.type, r.headers,
                                                   r.withCallback ? &Recorder::Callback : nullptr, nullptr))
        << (r.app ? r.app : "(null)");
    EXPECT_EQ(1, logs->Count(r.priority, r.line)) << r.line;
  }
  EXPECT_EQ(before, netclienttest::OpenDescriptors()) << "every refused socket was closed";
  // Not awaited until "Sender" has been acknowledged, so that both can share one pass of the loop.
  // With 127 characters accepted and 128 refused, this pins the exact length limit.
  COOKIE_ID longestCookie = Open(longest, 1, nullptr, false);
  COOKIE_ID c = Open("Sender");
  ASSERT_GT(c, 0);
  EXPECT_TRUE(longestCookie > 0 && netclienttest::WaitAck(longestCookie)) << "127 characters fit";
  const uint8_t one = 1;
  lunClientMessage negative = netclienttest::Message(c);
  negative.amqpPayload = &one;
  negative.amqpPayloadLen = -1;
  lunClientMessage noCookie = netclienttest::Message(0);
  lunClientMessage badHeaders = netclienttest::Message(c);
  badHeaders.amqpHeaders = &unfinished;
  lunClientMessage unknown = netclienttest::Message(999);
  // The two send functions report the same mistake with different codes: a null message is -2004
  // from one and -2003 from the other. They agree only on the cookie errors, -2002 for cookie 0
  // and -2001 for one that is not registered.
  struct Send {
    const lunClientMessage *m;
    ZUB_STATUS mp;
    ZUB_STATUS yom;
  } sends[] = {
      {nullptr, -2004, -2003},     {&negative, -2003, -2006}, {&noCookie, -2002, -2002},
      {&badHeaders, -2012, -2006}, {&unknown, -2001, -2001},
  };
  for (const Send &s : sends) {
    logs->Clear();
    EXPECT_EQ(s.mp, lunClient_SendToMp(s.m));
    // Counted before the second function is called, so that only the first call's line can be in
    // the log.
    EXPECT_EQ(1, logs->Count(LOG_ERR, "[ERROR] Error " + std::to_string(s.mp) + " while sending payload to ORV \n"));
    EXPECT_EQ(s.yom, lunClient_SendToYOM(s.m));
  }
  EXPECT_EQ(1, agent->FrameCount(agent->ConnOf("Sender"))) << "only the registration went out";
  bson_destroy(&unfinished);
}

TEST_F(NetClient, RefusesDescriptorsBeyondTheSelectLimit) {
  // select() sets hold descriptors below 1024 only, and using a higher one would write outside the
  // set. The result -3 is tested first, so that a failed preparation is not mistaken for the
  // client's refusal, -1.
  COOKIE_ID c =
      zubtest::WithLowDescriptorsTaken([] { return lunClient_InitNETClient("x", "TooHigh", 1, &Recorder::Callback); });
  ASSERT_NE(-3, c) << "the descriptor limit could not be raised";
  EXPECT_EQ(-1, c);
  EXPECT_EQ(1, logs->CountHaving("is beyond the select() limit of 1024 descriptors"));
  EXPECT_EQ("err no connection registered TooHigh", agent->Command("conn TooHigh"));
}

// A length prefix split over two reads, k bytes in the first.
TEST_F(NetClient, SplitPrefixIsDeliveredOnce) {
  COOKIE_ID c = Open("SplitVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("SplitVertical");
  // With k from 1 to 3 the prefix itself is cut. With 4 the prefix is complete but no byte of the
  // document has arrived, so the client has to remember the length between reads.
  for (size_t k : {1, 2, 3, 4}) {
    Recorder::Clear();
    logs->Clear();
    Doc d;
    // payload_len has to equal the length of the binary value, or the client drops the frame. The
    // payload is k itself, which ties each delivery to its pass.
    d.Long("msg_type", LUN_CLIENT_PAYLOAD).Str("app_type", "SplitVertical").Long("payload_len", 1);
    d.Bin("amqp_payload", {static_cast<uint8_t>(k)});
    std::vector<uint8_t> frame = d.Frame();
    agent->Raw(conn, std::vector<uint8_t>(frame.begin(), frame.begin() + k));
    // The first part must have been read on its own.
    ASSERT_TRUE(
        logs->WaitFor(LOG_DEBUG, "[DEBUG] Client " + std::to_string(c) + " Received Len " + std::to_string(k) + " \n"))
        << k;
    // Sent only once the log shows the first part was read. TCP keeps no message boundaries, so
    // two writes made back to back could arrive in one read, and the split would go untested.
    agent->Raw(conn, std::vector<uint8_t>(frame.begin() + k, frame.end()));
    auto got = netclienttest::WaitReceived(c, LUN_CLIENT_PAYLOAD, 1);
    ASSERT_EQ(1u, got.size()) << k;
    EXPECT_EQ(std::vector<uint8_t>{static_cast<uint8_t>(k)}, got[0].payload);
    // Asking for two messages with a short time-out is how these tests show that no second one
    // comes: the wait runs out and returns the one already there.
    EXPECT_EQ(1u, netclienttest::WaitReceived(c, LUN_CLIENT_PAYLOAD, 2, 200).size()) << "delivered once";
  }
}

TEST_F(NetClient, OneReadWithSeveralFrames) {
  COOKIE_ID c = Open("BatchVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("BatchVertical");
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; i++) {
    Doc d;
    d.Long("msg_type", LUN_MP_RPC_REQUEST)
        .Str("app_type", "BatchVertical")
        .Str("amqp_routing_key", std::to_string(i).c_str());
    std::vector<uint8_t> f = d.Frame();
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  // A frame of length 0 carries nothing and is skipped.
  bytes.insert(bytes.begin(), {0, 0, 0, 0});
  // The last five bytes belong to the third document, so the first write holds the empty frame,
  // two whole frames and most of a third. The client must deliver two and keep the rest until the
  // remainder comes.
  size_t cut = bytes.size() - 5;
  agent->Raw(conn, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
  auto got = netclienttest::WaitReceived(c, LUN_MP_RPC_REQUEST, 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(2u, netclienttest::WaitReceived(c, LUN_MP_RPC_REQUEST, 3, 300).size()) << "the third waits";
  agent->Raw(conn, std::vector<uint8_t>(bytes.begin() + cut, bytes.end()));
  got = netclienttest::WaitReceived(c, LUN_MP_RPC_REQUEST, 3);
  ASSERT_EQ(3u, got.size());
  // The routing keys "0", "1" and "2" show that the frames were delivered in the order they were
  // written.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::to_string(i), got[i].routingKey);
  }
  auto all = Recorder::Taken();
  EXPECT_EQ(4u, all.size()) << "the acknowledgement and three frames, nothing for the empty one";
}

TEST_F(NetClient, ReceivedFields) {
  COOKIE_ID c = Open("FieldsVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("FieldsVertical");
  Doc headers;
  headers.Str("__TypeId__", "com.dravon.orv.T");
  // Holds each field the client reads, plus one unknown key at the end, which must be passed over
  // without losing the message.
  Doc full;
  full.Long("msg_type", LUN_CLIENT_RPC_RESPONSE)
      .Str("app_type", "FieldsVertical")
      .Str("app_id", "orv")
      .Sub("amqp_headers", headers)
      .Str("content_type", "application/protobuf")
      .Str("amqp_routing_key", "rk")
      .Bin("amqp_payload", {1, 2, 3})
      .Long("payload_len", 3)
      .Str("extra", "skipped");
  agent->Raw(conn, full.Frame());
  auto got = netclienttest::WaitReceived(c, LUN_CLIENT_RPC_RESPONSE, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("FieldsVertical", got[0].appType);
  EXPECT_EQ("orv", got[0].appId);
  EXPECT_EQ("application/protobuf", got[0].contentType);
  EXPECT_EQ("rk", got[0].routingKey);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), got[0].payload);
  EXPECT_EQ(3, got[0].payloadLen);
  EXPECT_TRUE(got[0].hadBuffer);
  bson_iterator it;
  bson_iterator_from_buffer(&it, reinterpret_cast<const char *>(got[0].headers.data()));
  ASSERT_EQ(BSON_STRING, bson_iterator_next(&it));
  EXPECT_STREQ("com.dravon.orv.T", bson_iterator_string(&it));

  // Each of these arrives with its fields unread: a 32-bit "msg_type",
  // keys that only begin with a known key, and known keys of other types.
  Recorder::Clear();
  // A msg_type that is not a 64-bit integer counts as absent, so the message is delivered as
  // LUN_UNKNOWN_MESSAGE_TYPE rather than dropped. Its app_type is well formed and is still read.
  Doc int32Type;
  int32Type.Int("msg_type", 3).Str("app_type", "FieldsVertical");
  Doc longerKeys;
  longerKeys.Long("msg_type_x", 3).Str("app_type_x", "X").Bin("amqp_payload_x", {9}).Long("payload_len_x", 1);
  Doc otherTypes;
  otherTypes.Str("msg_type", "3").Long("app_type", 1).Str("amqp_headers", "h").Str("amqp_payload", "p");
  for (Doc *d : {&int32Type, &longerKeys, &otherTypes}) {
    agent->Raw(conn, d->Frame());
  }
  got = netclienttest::WaitReceived(c, LUN_UNKNOWN_MESSAGE_TYPE, 3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("FieldsVertical", got[0].appType);
  // Starts at 1 because the first message did carry a usable app_type. The three were written in
  // turn on one connection, so they arrive in that order.
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ("", got[i].appType) << i;
    EXPECT_FALSE(got[i].hasPayload) << i;
    EXPECT_TRUE(got[i].headers.empty()) << i;
    EXPECT_EQ(0, got[i].payloadLen) << i;
  }
}

TEST_F(NetClient, MalformedFramesAreDroppedAndTheConnectionKept) {
  COOKIE_ID c = Open("MalformedVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("MalformedVertical");
  Doc lying;
  // A well-formed document that claims 4096 payload bytes but carries 2. Handing it on would let
  // the owner read past the end of the payload.
  lying.Long("msg_type", 3).Bin("amqp_payload", {1, 2}).Long("payload_len", 4096);
  std::vector<uint8_t> lie = lying.Frame();
  Doc inner;
  inner.Long("msg_type", 3).Str("app_type", "M");
  std::vector<uint8_t> broken = inner.Frame();
  // Bytes 0 to 3 are the frame's big-endian prefix, and byte 4 is the lowest byte of the
  // document's own little-endian size. Adding one makes the two disagree, while the prefix still
  // tells where the next frame starts.
  broken[4] += 1;  // the document's own size no longer matches the frame
  // The prefix is right, but three bytes cannot hold a BSON document, whose smallest form is five:
  // a four-byte size and a terminating zero.
  std::vector<uint8_t> tiny = {0, 0, 0, 3, 3, 0, 0};
  for (const auto &bytes : {lie, broken, tiny}) {
    agent->Raw(conn, bytes);
  }
  // Sent last on the same connection, so its arrival proves that the three bad frames have been
  // dealt with and the counts below are final. It also shows that the client found the next frame
  // boundary after each of them.
  Doc good;
  good.Long("msg_type", 13).Str("app_type", "MalformedVertical");
  agent->Raw(conn, good.Frame());
  ASSERT_EQ(1u, netclienttest::WaitReceived(c, LUN_MP_PUBLISH, 1).size());
  EXPECT_EQ(2u, Recorder::Taken().size()) << "the acknowledgement and the good frame";
  EXPECT_EQ(1, logs->CountHaving("payload_len 4096 is not the payload's length 2"));
  EXPECT_EQ(2, logs->CountHaving("not a well-formed document"));
  EXPECT_EQ(0, logs->CountHaving("hung up"));
}

TEST_F(NetClient, OversizedFrameClosesTheClient) {
  COOKIE_ID c = Open("OversizedVertical");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("OversizedVertical");
  // The prefix 0x01000001 is 16777217, one more than the limit of 16777216. Only four bytes
  // follow, so the client has to refuse on the length alone and not wait for the rest.
  agent->Raw(conn, {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0});
  auto closes = netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 1);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(1, logs->Count(LOG_ERR, "[ERROR] Frame length 16777217 from Client fd " + std::to_string(c) +
                                        " exceeds the limit of 16777216 bytes, closing it\n"));
  lunClientMessage m = netclienttest::Message(c);
  // After the close message the cookie is no longer registered, so a send fails with -2001.
  EXPECT_EQ(-2001, lunClient_SendToMp(&m));
  EXPECT_TRUE(agent->WaitClosed(conn, 8000));
}

// An agent that announces a frame and stops writing mid-way: the client is
// closed after the frame time-out, its owner told, and it registers again.
TEST_F(NetClient, StalledFrameClosesTheClientAndItRegistersAgain) {
  // The first case stops inside the four-byte prefix. The second announces 0x64, or 100, bytes and
  // delivers 10: four of document size, one type byte and the five characters "msg_t".
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string logged;  // after "[ERROR] " and before the descriptor
  } cases[] = {
      {"part of a prefix", {0x00, 0x00, 0x00}, "Length prefix from Client fd "},
      {"part of a document",
       {0x00, 0x00, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x12, 'm', 's', 'g', '_', 't'},
       "Frame of 100 bytes from Client fd "},
  };
  for (const Case &k : cases) {
    Recorder::Clear();
    logs->Clear();
    COOKIE_ID c = Open("StalledVertical");
    ASSERT_GT(c, 0) << k.name;
    int conn = agent->ConnOf("StalledVertical");
    auto stalled = std::chrono::steady_clock::now();
    agent->Raw(conn, k.bytes);
    // The limit is far above the client's 10-second frame time-out, to leave room for the passes
    // of the loop. The time taken is printed but not checked.
    auto closes = netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 1, 60000);
    ASSERT_EQ(1u, closes.size()) << k.name;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
    std::printf("%s: client closed %.2f s after the stall\n", k.name, took);
    // Fewer than four bytes means that the prefix was incomplete and no frame length was known, so
    // that log line has no count of received bytes.
    std::string tail = k.bytes.size() < 4 ? " incomplete after 10 s, closing it\n"
                                          : " incomplete after 10 s (10 bytes received), closing it\n";
    EXPECT_EQ(1, logs->Count(LOG_ERR, "[ERROR] " + k.logged + std::to_string(c) + tail)) << k.name;
    lunClientMessage m = netclienttest::Message(c);
    EXPECT_EQ(-2001, lunClient_SendToMp(&m)) << k.name;
    EXPECT_TRUE(agent->WaitClosed(conn, 30000)) << k.name;
    opened_.clear();
    Recorder::Clear();  // the new connection may get the old descriptor number
    // Had the recorder not been emptied, the first connection's acknowledgement could satisfy this
    // wait if the descriptor number was reused.
    COOKIE_ID again = Open("StalledVertical");
    ASSERT_GT(again, 0) << k.name << ": registered again and acknowledged";
    EXPECT_NE(conn, agent->ConnOf("StalledVertical")) << k.name;
    lunClient_CloseClient(again);
    opened_.clear();
  }
}

TEST_F(NetClient, AgentCloseTellsTheOwnerOnce) {
  COOKIE_ID c = Open("DroppedVertical");
  ASSERT_GT(c, 0);
  // Counted while the client is open, so exactly one descriptor fewer is expected after the close.
  int before = netclienttest::OpenDescriptors();
  agent->Drop(agent->ConnOf("DroppedVertical"));
  auto closes = netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 1);
  ASSERT_EQ(1u, closes.size());
  // No frame carries this message: the client fills in the names from the registration, and there
  // is no receive buffer behind it.
  EXPECT_EQ("DroppedVertical", closes[0].appType);
  EXPECT_EQ("orv", closes[0].appId);
  EXPECT_FALSE(closes[0].hadBuffer);
  EXPECT_EQ(1, logs->Count(LOG_DEBUG, "[DEBUG] selectserver: socket " + std::to_string(c) + " hung up\n"));
  lunClientMessage m = netclienttest::Message(c);
  EXPECT_EQ(-2001, lunClient_SendToMp(&m));
  EXPECT_EQ(before - 1, netclienttest::OpenDescriptors()) << "the socket is closed once";
  EXPECT_EQ(1u, netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 2, 300).size());
}

TEST_F(NetClient, CloseClientTellsNobody) {
  COOKIE_ID c = Open("ClosedByUs");
  ASSERT_GT(c, 0);
  int conn = agent->ConnOf("ClosedByUs");
  lunClient_CloseClient(c);
  // A second close of the same cookie must do no harm.
  lunClient_CloseClient(c);
  opened_.clear();
  EXPECT_TRUE(agent->WaitClosed(conn, 8000));
  lunClientMessage m = netclienttest::Message(c);
  EXPECT_EQ(-2001, lunClient_SendToMp(&m));
  // A client closed by its owner gets no LUN_CLIENT_CLOSE; that message is for closes the owner
  // did not ask for.
  EXPECT_TRUE(netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 1, 300).empty());
}

TEST_F(NetClient, FailedWriteTellsTheOwnerBeforeReturning) {
  COOKIE_ID c = Open("BrokenPipeVertical");
  ASSERT_GT(c, 0);
  // Frozen, the stand-in cannot close its side, so only the write can
  // find the connection broken.
  pid_t standIn = netclienttest::PidOf("zubAgent");
  ASSERT_GT(standIn, 0);
  ASSERT_EQ(0, kill(standIn, SIGSTOP));
  // The cookie is used directly as the socket. With its sending side shut down, the next write
  // fails with EPIPE; it does not end the process, because SIGPIPE is ignored in
  // BusEnvironment::SetUp.
  ASSERT_EQ(0, shutdown(c, SHUT_WR));
  std::thread::id sender = std::this_thread::get_id();
  std::atomic<bool> toldOnSender{false};
  // The loop's thread can deliver messages as well, so the hook compares thread ids. Only a
  // callback on the sending thread proves that the owner was told before lunClient_SendToMp
  // returned.
  Recorder::SetHook([&](const Received &r) {
    if (r.cookie == c && r.type == LUN_CLIENT_CLOSE && std::this_thread::get_id() == sender) {
      toldOnSender = true;
    }
  });
  lunClientMessage m = netclienttest::Message(c);
  EXPECT_EQ(-2005, lunClient_SendToMp(&m));
  kill(standIn, SIGCONT);
  EXPECT_TRUE(toldOnSender);
  EXPECT_EQ(1, logs->Count(LOG_ERR, "[ERROR] Error Sending Data on Idx " + std::to_string(c) + " Status -2005\n"));
  EXPECT_EQ(-2001, lunClient_SendToMp(&m)) << "the client is gone";
  // The loop must not report the same broken connection a second time.
  EXPECT_EQ(1u, netclienttest::WaitReceived(c, LUN_CLIENT_CLOSE, 2, 300).size());
  opened_.clear();
}

// Registrations, sends and closes from several threads while the loop
// delivers: the table grows past its first 12 entries and every message
// reaches the client it was written to.
TEST_F(NetClient, ManyClientsFromManyThreads) {
  const int kThreads = 4;
  const int kEach = 8;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own elements; no lock is needed. Thread 2 with i = 3 fills element 19.
  std::vector<COOKIE_ID> cookies(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &cookies]() {
      for (int i = 0; i < kEach; i++) {
        int n = t * kEach + i;
        cookies[n] = netclienttest::Register("Many" + std::to_string(n));
        lunClientMessage m = netclienttest::Message(cookies[n]);
        m.amqpRoutingKey = "hello";
        // Sent straight after registering, without waiting for the acknowledgement. The result is
        // not checked here; a failed registration or a lost message shows up in the loop after the
        // join.
        lunClient_SendToMp(&m);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  for (int n = 0; n < kThreads * kEach; n++) {
    ASSERT_GT(cookies[n], 0) << n;
    opened_.push_back(cookies[n]);
    ASSERT_TRUE(netclienttest::WaitAck(cookies[n])) << n;
    int conn = agent->ConnOf("Many" + std::to_string(n));
    ASSERT_TRUE(agent->WaitFrames(conn, 2)) << n;
    EXPECT_EQ("utf8 hello", agent->Get(conn, 1, "amqp_routing_key"));
    // $numberLong makes msg_type a 64-bit integer, the only form the client reads, and 3 is
    // LUN_CLIENT_PAYLOAD. The routing key carries the client's number, so a message given to the
    // wrong client is noticed.
    agent->Push(conn,
                "{\"msg_type\": {\"$numberLong\": \"3\"}, \"amqp_routing_key\": \"to" + std::to_string(n) + "\"}");
  }
  // Closes the even-numbered clients while the loop may still be delivering to any of them, so
  // entries leave the table during its use.
  std::thread closer([&cookies]() {
    for (int n = 0; n < kThreads * kEach; n += 2) {
      lunClient_CloseClient(cookies[n]);
    }
  });
  closer.join();
  // Only the odd-numbered clients are checked: an even one may have been closed before its message
  // was delivered.
  for (int n = 1; n < kThreads * kEach; n += 2) {
    auto got = netclienttest::WaitReceived(cookies[n], LUN_CLIENT_PAYLOAD, 1);
    ASSERT_EQ(1u, got.size()) << n;
    EXPECT_EQ("to" + std::to_string(n), got[0].routingKey);
  }
}

}  // namespace
