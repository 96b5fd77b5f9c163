// The bus client's receive callback on records handed to it directly: what
// it ignores, and that it releases every frame buffer (the leak check of the
// sanitizer build fails the test otherwise). No bus library loop runs here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bson.h"
#include "busHeaders.h"
#include "hexDump.h"
#include "logCapture.h"
#include "zubClient.h"

namespace {

class RecordingClient : public OrvSb::ZubClient {
 public:
  LUNNETCLIENT_CALLBACK_FN GetCallbackWrapper() override { return nullptr; }
  void ProcessReceiveMessages(const std::string &correlationId, const std::string &replyTo, const std::string &typeId,
                              const uint8_t *payload, size_t len) override {
    calls.push_back(typeId + "|" + correlationId + "|" + replyTo + "|" +
                    std::string(reinterpret_cast<const char *>(payload), len));
  }
  void Listen() { _shuttingDown = false; }
  std::vector<std::string> calls;
};

// A record as the library hands it over: headers and payload inside one
// heap buffer that the callee owns.
struct Frame {
  lunClientMessage msg;
  explicit Frame(lunClientMsgType type, int cookie = 7) {
    std::memset(&msg, 0, sizeof msg);
    bson h;
    bson_init(&h);
    bson_append_string(&h, "__TypeId__", "T");
    bson_append_long(&h, "n", 5);
    bson_append_string(&h, "amqp_correlationId", "c1");
    bson_append_int(&h, "i", 1);
    bson_append_string(&h, "amqp_replyTo", "r1");
    bson_finish(&h);
    size_t hs = static_cast<size_t>(bson_size(&h));
    msg.msgBuffer = static_cast<uint8_t *>(std::malloc(hs + 2));
    std::memcpy(msg.msgBuffer, bson_data(&h), hs);
    std::memcpy(msg.msgBuffer + hs, "pl", 2);
    bson_destroy(&h);
    msg.messageType = type;
    msg.cookieId = cookie;
    msg.amqpHeaders = msg.msgBuffer;
    msg.amqpPayload = msg.msgBuffer + hs;
    msg.amqpPayloadLen = 2;
  }
};

TEST(ZubClientRx, PayloadsReachTheHandlerWithTheirHeaders) {
  RecordingClient c;
  c.Listen();
  for (lunClientMsgType t :
       {LUN_CLIENT_PAYLOAD, LUN_MP_RPC_REQUEST, LUN_MP_RPC_RESPONSE, LUN_CLIENT_RPC_RESPONSE, LUN_MP_PUBLISH}) {
    Frame f(t);
    c.ZubClientRxCallback(&f.msg);
  }
  ASSERT_EQ(5u, c.calls.size());
  for (const std::string &call : c.calls) {
    EXPECT_EQ("T|c1|r1|pl", call);
  }
}

TEST(ZubClientRx, IgnoredRecords) {
  zubtest::LogCapture logs;
  RecordingClient c;
  c.Listen();
  // A close for a cookie that is not ours changes nothing.
  Frame close(LUN_CLIENT_CLOSE, 42);
  c.ZubClientRxCallback(&close.msg);
  EXPECT_EQ(1, logs.Count("errorCode=\"ZUB60002\"] [ZubClientRxCallback] Message's cookieId [42] does not match "
                          "with [-1], ignored"));
  EXPECT_EQ(0, logs.Count("ScheduleTimer"));

  // After Close every record is ignored, and its buffer still released.
  c.Close();
  Frame late(LUN_CLIENT_PAYLOAD);
  c.ZubClientRxCallback(&late.msg);
  EXPECT_TRUE(c.calls.empty());
  EXPECT_EQ(1, logs.Count("[ZubClientRxCallback] ignore messages, shutting down"));

  // Sending before any registration goes nowhere.
  std::string ignored;
  EXPECT_FALSE(c.SendMsg("T", "x", "c1", "r1", ignored));
  EXPECT_EQ(1, logs.Count("[SendMsg] Not connected, do nothing"));
}

// A missing bus agent is warned of at the first refusal and then once a
// minute while refusals go on; an accepted registration starts afresh.
TEST(RefusalWarnings, Paced) {
  struct Step {
    int64_t at;
    bool accepted;  // else refused
    bool warn;
  } steps[] = {
      {100, false, true},  {105, false, false}, {159, false, false}, {160, false, true},
      {165, false, false}, {170, true, false},  {171, false, true},  {176, false, false},
  };
  OrvSb::RefusalWarnings w;
  for (const Step &s : steps) {
    if (s.accepted) {
      w.Accepted();
    } else {
      EXPECT_EQ(s.warn, w.Refused(s.at)) << s.at;
    }
  }
  EXPECT_STREQ("the connection failed", OrvSb::RegistrationError(-2001));
  EXPECT_STREQ("the connection failed", OrvSb::RegistrationError(-2008));
}

TEST(BusHeaders, BoundsOfTheDocument) {
  bson h;
  bson_init(&h);
  bson_append_string(&h, "__TypeId__", "T");
  bson_append_double(&h, "d", 1.5);
  bson_finish(&h);
  const uint8_t *doc = reinterpret_cast<const uint8_t *>(bson_data(&h));
  size_t size = static_cast<size_t>(bson_size(&h));
  OrvSb::BusHeaders out;
  EXPECT_TRUE(OrvSb::ReadBusHeaders(doc, size, out));
  EXPECT_EQ("T", out.typeId);
  EXPECT_EQ(std::vector<int>{1}, out.otherTypes);
  for (size_t avail : {size_t(0), size_t(4), size - 1}) {
    OrvSb::BusHeaders none;
    EXPECT_FALSE(OrvSb::ReadBusHeaders(doc, avail, none)) << avail;
    EXPECT_EQ("", none.typeId);
  }
  bson_destroy(&h);
}

TEST(HexDump, LinesOfSixteen) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 18; i++) {
    bytes.push_back(static_cast<uint8_t>(i < 16 ? 'A' + i : (i == 16 ? 0x00 : 0xff)));
  }
  auto lines = OrvSb::HexDumpLines(bytes.data(), bytes.size());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ", lines[0].first);
  EXPECT_EQ("ABCDEFGHIJKLMNOP", lines[0].second);
  EXPECT_EQ("00 ff" + std::string(43, ' '), lines[1].first);
  EXPECT_EQ(".." + std::string(14, ' '), lines[1].second);
  EXPECT_TRUE(OrvSb::HexDumpLines(nullptr, 0).empty());
}

}  // namespace
