// One client connection against an agent end of the test's own on loopback:
// reassembly, decoding, and what happens to frames that lie.
#include "zubLibClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busRecorder.h"
#include "logCapture.h"
#include "loopback.h"
#include "zubBson.h"
#include "zubSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zubtest::Received;
using zubtest::Recorder;

// The length in front is big-endian and counts the document alone, so a 10-byte document makes a
// 14-byte frame.
Bytes Framed(const Bytes &doc) {
  // Sized once and filled: growing a 4-byte vector by insert trips GCC
  // 12's bounds analysis at -O2.
  uint32_t be = htonl(static_cast<uint32_t>(doc.size()));
  Bytes f(4 + doc.size());
  std::memcpy(f.data(), &be, 4);
  std::copy(doc.begin(), doc.end(), f.begin() + 4);
  return f;
}

Bytes Bytes0(const OrvZub::BSON &doc) { return Bytes(doc.GetData(), doc.GetData() + doc.GetSize()); }

// A payload document as the agent delivers it, with 'payloadBytes' bytes.
Bytes PayloadDoc(const std::string &routingKey, size_t payloadBytes) {
  OrvZub::BSON d;
  d.Append("msg_type", int64_t{LUN_CLIENT_PAYLOAD});
  d.Append("app_type", "ReasmVertical");
  d.Append("amqp_routing_key", routingKey.c_str());
  Bytes payload(payloadBytes);
  for (size_t i = 0; i < payloadBytes; i++) {
    // The pattern wraps at 256, so bytes lost or shifted in reassembly show up: index 4999 holds
    // 34993 mod 256, which is 177.
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  // With 0 bytes both keys are left out, which the decoder must report as no payload and length 0.
  if (payloadBytes) {
    d.Append("amqp_payload", payload.data(), payload.size());
    d.Append("payload_len", static_cast<int64_t>(payloadBytes));
  }
  d.Done();
  return Bytes0(d);
}

// Tests either hand bytes straight to ProcessMessage through Feed, which fixes where a read ends,
// or write to agent_ and let OnMessageReceived take them off the socket. Deliveries land in
// Recorder, whose record is shared between tests and therefore cleared in SetUp.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    Recorder::Clear();
    port_ = zubtest::ListenOnLoopback(server_);
    client_ = std::make_unique<OrvZub::ZubLibClient>("ReasmVertical", 1, &Recorder::Callback);
    // Init connects before anyone accepts: the listening socket's backlog completes the
    // connection, so one thread can do both. cookie_ starts at -1, so a positive value shows that
    // Init assigned it.
    ASSERT_EQ(0, client_->Init("127.0.0.1", port_.c_str(), nullptr, cookie_));
    agent_ = server_.Accept();
    ASSERT_GT(cookie_, 0);
  }
  void TearDown() override { server_.Close(); }

  // Feeds chunks; returns the results of each.
  std::vector<std::vector<int>> Feed(const std::vector<Bytes> &chunks) {
    std::vector<std::vector<int>> results;
    for (const Bytes &c : chunks) {
      results.push_back(client_->ProcessMessage(c.data(), c.size()));
    }
    return results;
  }

  zubtest::LogCapture logs_;
  OrvZub::ServerSocket server_;
  std::string port_;
  std::unique_ptr<OrvZub::ZubLibClient> client_;
  std::shared_ptr<OrvZub::Socket> agent_;
  COOKIE_ID cookie_ = -1;
};

TEST_F(ClientTest, PrefixSplitOverTwoReads) {
  const Bytes frame = Framed(PayloadDoc("split", 10));
  // The last step, 4, ends the read right after the prefix with no body byte yet. Such a read
  // reports a single 0 and delivers nothing; the second read completes the frame.
  for (size_t first : {1u, 2u, 3u, 4u}) {
    Recorder::Clear();
    Bytes a(frame.begin(), frame.begin() + first);
    Bytes b(frame.begin() + first, frame.end());
    auto results = Feed({a});
    EXPECT_EQ(std::vector<int>{0}, results[0]) << first;
    EXPECT_TRUE(Recorder::Taken().empty()) << first;
    results = Feed({b});
    EXPECT_EQ(std::vector<int>{0}, results[0]) << first;
    ASSERT_EQ(1u, Recorder::Taken().size()) << first;
    EXPECT_EQ("split", Recorder::Taken()[0].routingKey);
  }
}

TEST_F(ClientTest, FramesAcrossAndWithinReads) {
  const Bytes one = Framed(PayloadDoc("one", 3));
  const Bytes two = Framed(PayloadDoc("two", 0));
  const Bytes big = Framed(PayloadDoc("big", 5000));

  // The prefix and one body byte, then the rest.
  Bytes prefixAndByte(one.begin(), one.begin() + 5);
  EXPECT_TRUE(Feed({prefixAndByte})[0].empty()) << "a frame in progress has no result yet";
  EXPECT_TRUE(Recorder::Taken().empty());
  Feed({Bytes(one.begin() + 5, one.end())});
  ASSERT_EQ(1u, Recorder::Taken().size());

  // Two frames in one read, in order, with a zero-length frame between.
  Recorder::Clear();
  Bytes both = two;
  both.insert(both.end(), {0, 0, 0, 0});
  both.insert(both.end(), one.begin(), one.end());
  // Three prefixes but two results: the zero-length frame adds neither a result nor a delivery,
  // and must not shift the start of the frame behind it.
  EXPECT_EQ((std::vector<int>{0, 0}), Feed({both})[0]);
  auto got = Recorder::Taken();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("two", got[0].routingKey);
  EXPECT_FALSE(got[0].hasPayload);
  EXPECT_EQ(0, got[0].payloadLen);
  EXPECT_EQ("one", got[1].routingKey);

  // A frame larger than one read, in 2,000-byte reads.
  Recorder::Clear();
  // The frame is a little over 5,000 bytes, so the reads start at 0, 2000 and 4000 and the
  // callback may run on the third alone.
  for (size_t at = 0; at < big.size(); at += 2000) {
    Feed({Bytes(big.begin() + at, big.begin() + std::min(big.size(), at + 2000))});
    EXPECT_EQ(at + 2000 >= big.size() ? 1u : 0u, Recorder::Taken().size()) << at;
  }
  got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(5000u, got[0].payload.size());
  EXPECT_EQ(static_cast<uint8_t>(4999 * 7), got[0].payload[4999]);
  EXPECT_EQ(5000, got[0].payloadLen);
  EXPECT_TRUE(got[0].hadBuffer);
  EXPECT_EQ(cookie_, got[0].cookie);

  EXPECT_EQ(std::vector<int>{-2004}, client_->ProcessMessage(nullptr, 4));
}

TEST_F(ClientTest, DecodesTheReceivedKeys) {
  OrvZub::BSON headers;
  headers.Append("__TypeId__", "com.dravon.orv.X");
  headers.Done();
  OrvZub::BSON d;
  d.Append("msg_type", int64_t{0x100000008});  // the low 32 bits count
  d.Append("app_type", "LldpVertical");
  d.Append("app_id", "0");
  d.Append("amqp_headers", headers);
  d.Append("content_type", "application/protobuf");
  d.Append("amqp_routing_key", "reply.to");
  d.Append("amqp_correlationId", "c-1");
  d.Append("unknown", "ignored");
  d.Append("number", int64_t{5});
  const uint8_t pl[] = {9, 8, 7};
  d.Append("amqp_payload", pl, 3);
  d.Append("payload_len", int64_t{3});
  d.Done();
  Feed({Framed(Bytes0(d))});
  auto got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(LUN_MP_RPC_REQUEST, got[0].type);
  EXPECT_EQ("LldpVertical", got[0].appType);
  EXPECT_EQ("0", got[0].appId);
  EXPECT_EQ("application/protobuf", got[0].contentType);
  EXPECT_EQ("reply.to", got[0].routingKey);
  EXPECT_EQ(Bytes0(headers), got[0].headers);
  EXPECT_EQ(Bytes({9, 8, 7}), got[0].payload);
  // Keys the decoder does not know are logged and passed over, and the rest of the frame is still
  // delivered. amqp_correlationId is known, so no log line may mention it.
  EXPECT_EQ(1, logs_.Count("Unsupported string key:unknown and value:ignored"));
  EXPECT_EQ(1, logs_.Count("Unsupported long Key number and value 5"));
  EXPECT_EQ(0, logs_.Count("amqp_correlationId"));

  // Numbers of another type and a boolean app_id are not taken.
  Recorder::Clear();
  // An int32 msg_type leaves the type unknown. The double payload_len must be ignored and not read
  // as 1, because a length without a payload would get the frame dropped.
  OrvZub::BSON other;
  other.Append("msg_type", int32_t{3});
  other.Append("app_id", true);
  other.Append("payload_len", 1.0);
  other.Done();
  Feed({Framed(Bytes0(other))});
  got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(LUN_UNKNOWN_MESSAGE_TYPE, got[0].type);
  EXPECT_FALSE(got[0].hasAppId);
  EXPECT_EQ(0, got[0].payloadLen);
  EXPECT_EQ(1, logs_.Count("Nonsupported type 2"));
}

TEST_F(ClientTest, RefusesFramesThatLie) {
  const Bytes good = Framed(PayloadDoc("after", 2));
  // Builds a frame that is sound but for payload_len, which can be set apart from the payload's
  // real 4 bytes, or from none at all when 'payload' is false.
  auto withLen = [](int64_t announced, bool payload) {
    OrvZub::BSON d;
    d.Append("msg_type", int64_t{3});
    if (payload) {
      const uint8_t pl[] = {1, 2, 3, 4};
      d.Append("amqp_payload", pl, 4);
    }
    d.Append("payload_len", announced);
    d.Done();
    return Framed(Bytes0(d));
  };
  // The document's own size, 18, is right. The string at key k claims 100 bytes where 6 are left
  // for it, "value" and its end byte, before the document's terminator.
  Bytes shortString = Framed({18, 0, 0, 0, 0x02, 'k', 0, 100, 0, 0, 0, 'v', 'a', 'l', 'u', 'e', 0, 0});
  // Twelve bytes whose size field says 20: a decoder that believed the field would read 8 bytes
  // past the frame.
  Bytes sizeMismatch = Framed({20, 0, 0, 0, 0x10, 'k', 0, 1, 0, 0, 0, 0});
  struct Case {
    const char *what;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"a string longer than the frame", shortString},        {"a document size other than the frame's", sizeMismatch},
      {"a frame too short for any document", Framed({1, 2})}, {"payload_len above the payload", withLen(5, true)},
      {"payload_len below the payload", withLen(3, true)},    {"payload_len without a payload", withLen(4, false)},
  };
  for (const Case &c : cases) {
    Recorder::Clear();
    logs_.Clear();
    Bytes chunk = c.frame;
    // The good frame sits in the same read, so it is found only if the dropped one was skipped by
    // its prefix length and not by the sizes inside it.
    chunk.insert(chunk.end(), good.begin(), good.end());
    // The lying frame is dropped; the connection stays and the next frame
    // arrives.
    EXPECT_EQ((std::vector<int>{0, 0}), Feed({chunk})[0]) << c.what;
    auto got = Recorder::Taken();
    ASSERT_EQ(1u, got.size()) << c.what;
    EXPECT_EQ("after", got[0].routingKey) << c.what;
    EXPECT_EQ(1, logs_.Count("Dropped a frame of")) << c.what;
  }

  Recorder::Clear();
  Feed({withLen(0, false)});
  EXPECT_EQ(1u, Recorder::Taken().size()) << "payload_len 0 without a payload is consistent";
}

TEST_F(ClientTest, OversizedLengthsDropTheConnection) {
  // Just past the limit, then two values at the edges of 32-bit arithmetic: 0x80000000 is negative
  // when signed, and 0xffffffff plus the 4 prefix bytes wraps to 3. The same client takes them in
  // turn, so a refused length must leave no half-read frame behind, or the next prefix would be
  // taken for body bytes.
  for (uint32_t len : {OrvZub::kMaxFrameLen + 1, 0x80000000u, 0xffffffffu}) {
    Recorder::Clear();
    uint32_t be = htonl(len);
    Bytes chunk(reinterpret_cast<uint8_t *>(&be), reinterpret_cast<uint8_t *>(&be) + 4);
    chunk.push_back(0);
    auto results = client_->ProcessMessage(chunk.data(), chunk.size());
    ASSERT_FALSE(results.empty());
    EXPECT_LT(results.back(), 0) << len;
    EXPECT_TRUE(Recorder::Taken().empty());
  }
  EXPECT_GE(logs_.Count("exceeds the limit of 16777216 bytes"), 3);
}

TEST_F(ClientTest, BytesBeforeThePeerClosedAreDelivered) {
  const Bytes frame = Framed(PayloadDoc("last words", 4));
  ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(agent_->GetDescriptor(), frame.data(), frame.size()));
  agent_->Close();
  // Gives loopback time to bring both the bytes and the close, so the first reception already
  // finds the two together.
  usleep(20000);
  EXPECT_EQ(0, client_->OnMessageReceived());
  auto got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("last words", got[0].routingKey);
  EXPECT_EQ(-1, client_->OnMessageReceived()) << "the close comes after the data";
}

TEST_F(ClientTest, SendsAndCloses) {
  // The registration went first; a payload follows with the message id.
  uint8_t reg[512];
  ssize_t n = recv(agent_->GetDescriptor(), reg, sizeof reg, 0);
  ASSERT_GT(n, 4);
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_RPC_REQUEST;
  m.cookieId = cookie_;
  char msgId[72];
  // No zero byte is put in, so the string made from it below ends properly only if SendMessage
  // wrote the terminator.
  std::memset(msgId, 'z', sizeof msgId);
  std::string session = client_->GetSessionId();
  ASSERT_EQ(0, client_->SendMessage(&m, session, msgId));
  std::string id(msgId);
  // The search starts behind the session id, which may hold digits itself; the first digit must
  // stand one place on, after the colon.
  ASSERT_EQ(session.size() + 1, id.find_first_of("0123456789", session.size()));
  EXPECT_EQ(session + ":", id.substr(0, session.size() + 1));
  uint64_t seq = std::stoull(id.substr(session.size() + 1));
  // The message and this function draw on the same counter: if the message took 7, this call
  // returns 8. Another thread drawing an id in between would break the check.
  EXPECT_EQ(std::to_string(seq + 1), OrvZub::GenerateSeqId()) << "one counter, incremented before use";

  EXPECT_EQ(0, client_->Close(false));
  EXPECT_TRUE(Recorder::Taken().empty());
  EXPECT_EQ("no-session", client_->GetSessionId());

  auto other = std::make_unique<OrvZub::ZubLibClient>("Other", 1, &Recorder::Callback);
  COOKIE_ID c;
  // The test never accepts this connection; the backlog is enough for Init to succeed.
  ASSERT_EQ(0, other->Init("127.0.0.1", port_.c_str(), nullptr, c));
  EXPECT_EQ(0, other->Close(true));
  auto got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(LUN_CLIENT_CLOSE, got[0].type);
  EXPECT_EQ(c, got[0].cookie);
  EXPECT_EQ("Other", got[0].appType);
  EXPECT_EQ("orv", got[0].appId);
  EXPECT_FALSE(got[0].hadBuffer);
  EXPECT_EQ(0, other->Close(true)) << "a closed client has nothing more to report";
  EXPECT_EQ(1u, Recorder::Taken().size());
}

// A payload large enough to go out in place of a copy reaches the agent as
// the same document a copy would have made, whole and in order. (Sends
// that stop short are SendAllGoesOnFromAnyByte's; a payload that fits the
// socket buffers keeps this one independent of the reader's pace.)
TEST_F(ClientTest, LargePayloadsArriveByteForByte) {
  uint8_t reg[512];
  // Takes the registration away, or the reader would read its bytes as the next frame's length
  // prefix.
  ASSERT_GT(recv(agent_->GetDescriptor(), reg, sizeof reg, 0), 4);
  // Either side of the threshold, then 65,536 bytes: the copied and the referenced path must give
  // the same document.
  for (size_t size : {OrvZub::kBsonRefMinLen - 1, OrvZub::kBsonRefMinLen, size_t{64} << 10}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (size_t i = 0; i < size; i++) {
      // The second term breaks the 256-byte period of the first: index 0 gives 0 and index 256
      // gives 1, so a block repeated or moved by 256 bytes is noticed.
      payload[i] = static_cast<uint8_t>(i * 11 + i / 251);
    }
    lunClientMessage m;
    std::memset(&m, 0, sizeof m);
    m.messageType = LUN_CLIENT_RPC_REQUEST;
    m.cookieId = cookie_;
    m.amqpRoutingKey = const_cast<char *>("large.reply");
    m.amqpPayload = payload.data();
    m.amqpPayloadLen = static_cast<int64_t>(size);
    Bytes got;
    std::thread reader([&] {
      uint8_t head[4];
      ASSERT_EQ(4, recv(agent_->GetDescriptor(), head, 4, MSG_WAITALL));
      uint32_t be;
      std::memcpy(&be, head, 4);
      got.resize(ntohl(be));
      ASSERT_EQ(static_cast<ssize_t>(got.size()), recv(agent_->GetDescriptor(), got.data(), got.size(), MSG_WAITALL));
    });
    int rc = client_->SendMessage(&m, client_->GetSessionId(), nullptr);
    // Joined before rc is asserted, because a failed assertion returns from the test and
    // destroying a joinable thread ends the process.
    reader.join();
    ASSERT_EQ(0, rc);
    ASSERT_GT(got.size(), size);
    uint32_t own;
    // BSON sizes are little-endian, unlike the prefix, so on a little-endian host the bytes are
    // copied without ntohl.
    std::memcpy(&own, got.data(), 4);
    EXPECT_EQ(got.size(), own) << "the document's size field counts the payload";
    OrvZub::BsonIterator it(got.data());
    std::vector<std::string> keys;
    const uint8_t *data = nullptr;
    size_t len = 0;
    for (OrvZub::BsonType t; (t = it.GetNext()) != OrvZub::BSON_END;) {
      keys.push_back(it.GetKey());
      const char *key;
      if (t == OrvZub::BSON_VAL_RAW) {
        ASSERT_EQ(0, it.GetKeyValue(key, data, len));
      }
    }
    EXPECT_FALSE(it.Malformed());
    ASSERT_EQ(size, len);
    EXPECT_EQ(0, std::memcmp(payload.data(), data, size));
    // The order is part of the check. The message id is sent although the caller passed no buffer
    // to receive it.
    EXPECT_EQ((std::vector<std::string>{"msg_type", "app_type", "app_id", "amqp_routing_key", "amqp_payload",
                                        "payload_len", "amqp-message-id", "session-id"}),
              keys);
  }
}

// A send that waits for the peer to make room pauses without the lock that
// reception takes: a frame from the agent is delivered meanwhile, and the
// send still completes once the agent reads.
TEST_F(ClientTest, ReceptionGoesOnWhileASendWaitsForRoom) {
  uint8_t reg[512];
  ASSERT_GT(recv(agent_->GetDescriptor(), reg, sizeof reg, 0), 4);
  // Far more than both socket buffers hold.
  std::vector<uint8_t> big(32u << 20, 0x5a);
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_RPC_REQUEST;
  m.cookieId = cookie_;
  m.amqpPayload = big.data();
  m.amqpPayloadLen = static_cast<int64_t>(big.size());
  std::atomic<bool> sendDone{false};
  std::atomic<int> sendStatus{1};
  std::string session = client_->GetSessionId();
  std::thread sender([&] {
    sendStatus = client_->SendMessage(&m, session, nullptr);
    sendDone = true;
  });
  pollfd readable = {agent_->GetDescriptor(), POLLIN, 0};
  ASSERT_EQ(1, poll(&readable, 1, 5000));
  usleep(100000);  // the buffers are full by now and the sender pauses

  const Bytes frame = Framed(PayloadDoc("meanwhile", 3));
  ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(agent_->GetDescriptor(), frame.data(), frame.size()));
  usleep(20000);
  // Were the lock held during the pause, this call would wait for a send that cannot go on until
  // the loop below reads.
  EXPECT_EQ(0, client_->OnMessageReceived());
  auto got = Recorder::Taken();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("meanwhile", got[0].routingKey);
  EXPECT_FALSE(sendDone) << "nothing was read, so the send cannot have ended";

  size_t drained = 0;
  std::vector<uint8_t> sink(1 << 16);
  // Going by sendDone alone would leave behind what the send put in the buffers last, so the loop
  // also goes on until nothing is readable.
  while (!sendDone || poll(&readable, 1, 0) == 1) {
    ssize_t n = recv(agent_->GetDescriptor(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<size_t>(n);
    } else {
      usleep(1000);
    }
  }
  sender.join();
  EXPECT_EQ(0, sendStatus);
  EXPECT_GT(drained, big.size());
}

// A base of 0 yields 250 despite the factor 5, a factor of 1000 yields 25,000 instead of 250,000,
// and a base of 6000 doubled yields 500, the same as a base of 250 would. Empty id parts turn into
// fixed words, so the result still has both sides of the colon.
TEST(ClientIds, SleepsAndMessageIds) {
  EXPECT_EQ(250u, OrvZub::GetSafeUSleepTime(0, 5));
  EXPECT_EQ(250u, OrvZub::GetSafeUSleepTime(250, 0));
  EXPECT_EQ(750u, OrvZub::GetSafeUSleepTime(250, 3));
  EXPECT_EQ(25000u, OrvZub::GetSafeUSleepTime(250, 1000));
  EXPECT_EQ(500u, OrvZub::GetSafeUSleepTime(6000, 2));
  EXPECT_EQ("no-session:no-seq", OrvZub::GenerateMsgId("", ""));
  EXPECT_EQ("s:1", OrvZub::GenerateMsgId("s", "1"));
}

}  // namespace
