// The key-manager frame: request bytes as the key manager reads them, and
// answers, good and bad, decoded into keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qen/kmFrame.h"
#include "qen_km.pb.h"

namespace Vantic {
namespace {

using com::dravon::orv::qen::KeyMgrMsg;
using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::KeyResponseMsg;

const char kPolicy[] = "01020304-0506-0708-090a-0b0c0d0e0f10";

// Writes each byte as two lower-case digits, high half first, with a space between bytes: 0x08
// 0x01 gives "08 01". Unsigned input keeps both digit indexes within 0 to 15.
std::string Hex(const uint8_t *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Tokens with the same id share a key id, and different ids give different ones. The ticket's
// policy id is deliberately unlike kPolicy, so that the request test can see it replaced.
QenKey Token(uint64_t id) {
  QenKey key;
  key.keyId = QenKeyId{id, id + 100};
  key.policyId = kPolicy;
  key.encAlgo = KeyPolicyConfigMsg::ENC_AES_GCM_128;
  key.macAlgo = KeyPolicyConfigMsg::MAC_ALG_SHA_256;
  key.ticket.mutable_key_id()->set_left(id);
  key.ticket.mutable_policy_id()->set_left(0xdead);
  key.ticket.set_signature("sig");
  return key;
}

// Puts the 4-byte header before the body. The length counts the header too and is big-endian in
// the last two bytes: a 6-byte body gives 00 00 00 0a. It holds for totals up to 65535.
std::string AnswerFrame(const KeyMgrMsg &msg) {
  std::string body = msg.SerializeAsString();
  size_t total = body.size() + 4;
  return std::string{0, 0, static_cast<char>(total >> 8), static_cast<char>(total & 0xff)} + body;
}

TEST(KmFrameTest, RequestFrameAsTheKeyManagerReadsIt) {
  QenKeyList tokens = {Token(1), Token(2), Token(3), Token(4)};
  KeyBytes frame;
  ASSERT_EQ(EncodeKeyRequest(tokens, &frame), KmFrameStatus::kOk);
  ASSERT_GT(frame.size(), 4u);
  EXPECT_EQ(Hex(frame.data(), 2), "00 00");
  EXPECT_EQ(size_t(frame.data()[2]) << 8 | frame.data()[3], frame.size());
  KeyMgrMsg msg;
  ASSERT_TRUE(msg.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)));
  ASSERT_EQ(msg.key_request_size(), 4);
  EXPECT_EQ(msg.key_response_size(), 0);
  for (int i = 0; i < 4; ++i) {
    std::string entry = msg.key_request(i).SerializeAsString();
    // Protobuf tags and varints: fields 1, 2 and 4 hold 1, 80 01 in field 3 is 128, 80 02 in field
    // 5 is 256, and 32 opens the length-delimited field 6. Renumbering a field or changing an enum
    // value breaks this match.
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t *>(entry.data()), 13), "08 01 10 01 18 80 01 20 01 28 80 02 32");
    const auto &request = msg.key_request(i);
    // Each half of the policy id with its bytes reversed.
    EXPECT_EQ(request.key_policy_id().left(), 0x0807060504030201u);
    EXPECT_EQ(request.key_policy_id().right(), 0x100f0e0d0c0b0a09u);
    // Token put 0xdead into the ticket; encoding must overwrite it with the request's own policy
    // id while the ticket's key id and signature stay as they were.
    EXPECT_EQ(request.ticket().policy_id().SerializeAsString(), request.key_policy_id().SerializeAsString());
    EXPECT_EQ(request.ticket().key_id().left(), uint64_t(i + 1));
    EXPECT_EQ(request.ticket().signature(), "sig");
    const google::protobuf::Reflection *refl = request.GetReflection();
    // The schema must go on defining these fields even though requests leave them unset:
    // FindFieldByNumber gives null for an unknown number, and HasField needs a real descriptor.
    for (int field = 8; field <= 15; ++field) {
      EXPECT_FALSE(refl->HasField(request, request.GetDescriptor()->FindFieldByNumber(field))) << field;
    }
  }

  // Other algorithms ask for 256-bit keys.
  QenKey other = Token(5);
  other.encAlgo = KeyPolicyConfigMsg::ENC_AES_CBC;
  other.macAlgo = KeyPolicyConfigMsg::MAC_ALG_AES_GCM_128;
  com::dravon::orv::qen::KeyRequestMsg request;
  ASSERT_TRUE(FillKeyRequest(request, other));
  // The two lengths are chosen separately: CBC encryption gives 256 bits here, while the
  // AES-GCM-128 MAC gives 128.
  EXPECT_EQ(request.enc_key_length(), 256u);
  EXPECT_EQ(request.mac_key_length(), 128u);

  // A policy id that is not UUID text is not sent.
  QenKey bad = Token(6);
  bad.policyId = "not-a-uuid";
  // One unusable policy id fails the whole request, even beside the valid Token(1).
  EXPECT_EQ(EncodeKeyRequest({Token(1), bad}, &frame), KmFrameStatus::kBadPolicyId);
  // Nor is a request longer than 16 bits can tell.
  QenKey huge = Token(7);
  huge.ticket.set_signature(std::string(70000, 's'));
  EXPECT_EQ(EncodeKeyRequest({huge}, &frame), KmFrameStatus::kTooLong);
}

TEST(KmFrameTest, AnswersBecomeKeys) {
  KeyMgrMsg msg;
  KeyResponseMsg *good = msg.add_key_response();
  good->mutable_key_id()->set_left(1);
  good->mutable_key_id()->set_right(101);
  good->mutable_policy_id()->set_left(0x0102030405060708u);
  good->mutable_policy_id()->set_right(0x090a0b0c0d0e0f10u);
  good->set_status(KeyResponseMsg::SUCCESS);
  good->set_key(std::string(16, 'k'));
  KeyResponseMsg *refused = msg.add_key_response();
  // Key bytes sent with a failure must be dropped: this entry has to come out with status -1 and
  // length 0.
  refused->set_status(KeyResponseMsg::FAILURE);
  refused->set_key("not used");
  std::string frame = AnswerFrame(msg);
  // The first two header bytes may hold anything.
  frame[0] = '\x7f';
  QenKeyList keys;
  ASSERT_EQ(DecodeKeyAnswer(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 9, &keys),
            KmFrameStatus::kOk);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].keyId == (QenKeyId{1, 101}));
  // Answers carry the halves unreversed, unlike requests: left 0x0102030405060708 reads as
  // 01020304-0506-0708.
  EXPECT_EQ(keys[0].policyId, kPolicy);
  EXPECT_EQ(keys[0].status, 0);
  EXPECT_EQ(keys[0].keyLen(), 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(keys[0].keyData.data()), 16), std::string(16, 'k'));
  // The version is the 9 passed to DecodeKeyAnswer, not something read from the frame.
  EXPECT_EQ(keys[0].version, 9u);
  EXPECT_EQ(keys[0].spi, 0);
  EXPECT_EQ(keys[1].status, -1);
  EXPECT_EQ(keys[1].keyLen(), 0);
  // An entry without a policy id still becomes a key, with the all-zero UUID as its text.
  EXPECT_EQ(keys[1].policyId, "00000000-0000-0000-0000-000000000000");
}

// An answer holds each requested key once, all of the request's policy;
// fewer keys than tokens are an answer still.
TEST(KmFrameTest, AnswersMustHoldRequestedKeysOnce) {
  const QenKeyList request = {Token(1), Token(2), Token(3), Token(4)};
  // The key id is one of those requested, so the policy is all that can make this answer fail.
  QenKey otherPolicy = Token(2);
  otherPolicy.policyId = "11111111-0506-0708-090a-0b0c0d0e0f10";
  struct Case {
    const char *name;
    QenKeyList answer;
    const char *mismatch;  // null: taken
  };
  const std::vector<Case> cases = {
      {"every key", {Token(4), Token(3), Token(2), Token(1)}, nullptr},
      {"fewer keys", {Token(3)}, nullptr},
      {"a key not requested", {Token(1), Token(9)}, "it names a key that was not requested"},
      {"one key four times", {Token(1), Token(1), Token(1), Token(1)}, "it names one key more than once"},
      {"one key twice among others", {Token(1), Token(2), Token(2)}, "it names one key more than once"},
      {"another policy", {Token(1), otherPolicy}, "it names another policy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *mismatch = AnswerMismatch(c.answer, request);
    // A null result means the answer is accepted. It is turned into text first because a
    // std::string must not be built from a null pointer.
    EXPECT_EQ(std::string(mismatch ? mismatch : "taken"), std::string(c.mismatch ? c.mismatch : "taken"));
  }
  // With nothing requested, even a single well-formed key is a mismatch.
  EXPECT_NE(AnswerMismatch({Token(1)}, {}), nullptr);
}

TEST(KmFrameTest, BadAnswerFramesAreRefused) {
  KeyMgrMsg request;
  request.add_key_request();
  std::string withRequestOnly = AnswerFrame(request);
  struct Case {
    std::string name;
    std::string frame;
    KmFrameStatus status;
  };
  // Each frame fails at a different point. In the last, the header's 6 matches the bytes present,
  // but 12 05 announces a 5-byte entry with nothing behind it, so parsing fails rather than the
  // length check.
  const std::vector<Case> cases = {
      {"3 bytes", std::string(3, '\0'), KmFrameStatus::kShortHeader},
      {"length 0", std::string(4, '\0'), KmFrameStatus::kBadLength},
      {"length 3", std::string("\0\0\0\3", 4), KmFrameStatus::kBadLength},
      {"length beyond the bytes", std::string("\0\0\0\6\x12", 5), KmFrameStatus::kBadLength},
      {"empty body", std::string("\0\0\0\4", 4), KmFrameStatus::kNoResponse},
      {"requests only", withRequestOnly, KmFrameStatus::kNoResponse},
      {"body cut short", std::string("\0\0\0\6\x12\x05", 6), KmFrameStatus::kUnparsed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The list starts with one element to show that a refused frame neither clears it nor adds to
    // it.
    QenKeyList keys(1);
    EXPECT_EQ(DecodeKeyAnswer(reinterpret_cast<const uint8_t *>(c.frame.data()), c.frame.size(), 1, &keys), c.status);
    EXPECT_EQ(keys.size(), 1u);
  }
  uint32_t length = 0;
  // The first two bytes are ignored, so ff ff ff ff tells 65535. The header alone is enough here;
  // whether the body has arrived is not this function's concern.
  EXPECT_EQ(KmFrameLength(reinterpret_cast<const uint8_t *>("\xff\xff\xff\xff"), 4, &length), KmFrameStatus::kOk);
  EXPECT_EQ(length, 65535u);
}

// Feeds 'bytes' to 'reader' in reads of at most the sizes in 'pieces'
// (the last repeating), as a socket would deliver them; the frames and the
// result of the last read.
KmFrameReader::Result Feed(KmFrameReader &reader, const std::string &bytes, const std::vector<size_t> &pieces,
                           std::vector<std::string> *frames) {
  KmFrameReader::Result result = KmFrameReader::Result::kMore;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    // Capping by Wanted() keeps the copy inside the space the reader asked for: a piece of 5 at
    // the start of a frame becomes a read of 4, the header.
    size_t n = std::min({pieces[std::min(i, pieces.size() - 1)], reader.Wanted(), bytes.size() - at});
    // A read of 0 bytes would leave 'at' where it is, and the loop would make no progress.
    EXPECT_GE(n, 1u);
    std::copy(bytes.data() + at, bytes.data() + at + n, reader.Next());
    at += n;
    result = reader.Received(n);
    if (result == KmFrameReader::Result::kFrame) {
      // The finished frame is taken before the next read, which starts a new header.
      KeyBytes frame = reader.Take();
      frames->emplace_back(reinterpret_cast<const char *>(frame.data()), frame.size());
    } else if (result == KmFrameReader::Result::kBadLength) {
      break;
    }
  }
  return result;
}

TEST(KmFrameReaderTest, ReadsJoinIntoFramesAndNeverReachPastOne) {
  // The literal is split because "\x07abc" would be read as one long hex escape. The lengths count
  // the header: 7 is 4 plus "abc", and 4 is a frame with no body, here with arbitrary first bytes.
  const std::string one(
      "\0\0\0\x07"
      "abc",
      7),
      empty("\x55\xaa\0\x04", 4), two("\0\0\0\x05z", 5);
  const std::string stream = one + empty + two;
  // A header of 1 byte then 3, bodies in pieces, or everything at once.
  for (const std::vector<size_t> &pieces : std::vector<std::vector<size_t>>{{1, 3, 2}, {1}, {65536}}) {
    KmFrameReader reader;
    std::vector<std::string> frames;
    // With pieces of 65536 the 16-byte stream still arrives as three frames, since no read goes
    // beyond what the reader wants.
    EXPECT_EQ(Feed(reader, stream, pieces, &frames), KmFrameReader::Result::kFrame);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], one);
    EXPECT_EQ(frames[1], empty);
    EXPECT_EQ(frames[2], two);
  }
  // Lengths 0 to 3 describe no frame.
  for (char length = 0; length < 4; ++length) {
    KmFrameReader reader;
    std::vector<std::string> frames;
    EXPECT_EQ(Feed(reader, std::string("\0\0\0", 3) + length + "more", {1}, &frames),
              KmFrameReader::Result::kBadLength);
    EXPECT_TRUE(frames.empty());
    // After a bad length the reader has to be reset before reuse; it then wants a full 4-byte
    // header again.
    reader.Reset();
    EXPECT_EQ(reader.Wanted(), 4u);
  }
  // A reset drops half a frame.
  KmFrameReader reader;
  std::vector<std::string> frames;
  // Five bytes are the header of 'one' and its "a", so the reader is left waiting for two more
  // body bytes. Without the reset it would take them from the start of 'two'.
  Feed(reader, one.substr(0, 5), {5}, &frames);
  reader.Reset();
  EXPECT_EQ(Feed(reader, two, {2}, &frames), KmFrameReader::Result::kFrame);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], two);
}

TEST(QenKeyTest, RecordsCopyTheirOwnBytesAndNameUuidsMostSignificantFirst) {
  com::dravon::orv::UuidMsg id;
  id.set_left(0xa1b2c3d4e5f60718u);
  id.set_right(0x2939404142434445u);
  EXPECT_EQ(UuidMsgToString(id), "a1b2c3d4-e5f6-0718-2939-404142434445");
  EXPECT_EQ(UuidMsgToString(com::dravon::orv::UuidMsg()), "00000000-0000-0000-0000-000000000000");

  QenKey with;
  with.keyData.Assign("0123456789abcdef", 16);
  QenKey copy = with;
  // Different addresses show that a copy owns its bytes, so changing or releasing one record
  // leaves the other intact.
  EXPECT_NE(copy.keyData.data(), with.keyData.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy.keyData.data()), 16), "0123456789abcdef");
  // Copying a record without bytes leaves none behind.
  copy = QenKey();
  EXPECT_EQ(copy.keyLen(), 0);
  EXPECT_EQ(copy.keyData.data(), nullptr);
  QenKey moved = std::move(with);
  EXPECT_EQ(moved.keyLen(), 16);
  // Moving hands the key bytes over and must leave the source empty, so that the key is not held
  // twice.
  EXPECT_EQ(with.keyLen(), 0);
}

}  // namespace
}  // namespace Vantic
