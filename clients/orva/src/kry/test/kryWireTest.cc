// The byte formats of the back-end's peers, the requests built from them,
// and the identifier checks that guard helper commands.
#include <gtest/gtest.h>

#include <cstring>

#include "HandlerThread.h"
#include "KryNames.h"
#include "KryWire.h"
#include "VifRequest.h"

namespace {

// The ttl has a different value in each byte, so a wrong byte order shows. strncpy pads the rest
// of the id field with zeros, which keeps the encoded bytes predictable, but an id that fills the
// field gets no NUL.
OpaqueNetworkMsg Header(uint32_t opCode, uint32_t dataLen, const char *opId = "op-1") {
  OpaqueNetworkMsg m;
  m.magic = OpaqueNetworkMsg::kMagic;
  m.version = 1;
  m.ttl = 0x0102030405060708ull;
  std::strncpy(m.opId, opId, sizeof m.opId);
  m.opCode = opCode;
  m.opResult = NETWORK_OP_PENDING;
  m.dataLen = dataLen;
  return m;
}

// The length in the header is taken from the payload, so the two agree as they would in a message
// read from the daemon.
std::shared_ptr<QuardRequest> Message(uint32_t opCode, const std::vector<uint8_t> &payload) {
  auto r = std::make_shared<QuardRequest>();
  r->_msg = Header(opCode, static_cast<uint32_t>(payload.size()));
  r->_payload = payload;
  return r;
}

TEST(OpaqueNetworkMsg, LayoutAndRoundTrip) {
  // The fields start at 0 for the magic, 4 version, 8 ttl, 16 id, 272 operation, 276 result and
  // 280 length. Moving one would break the exchange with the daemon even if encoding and decoding
  // still agreed with each other, so the offsets are checked as well as the round trip.
  OpaqueNetworkMsg m = Header(ATTACH_PORT, 970);
  uint8_t bytes[OpaqueNetworkMsg::kSize];
  EncodeOpaqueNetworkMsg(m, bytes);
  // Fixed offsets, native (little-endian) order.
  EXPECT_EQ(0xAE, bytes[0]);
  EXPECT_EQ(0x35, bytes[1]);
  EXPECT_EQ(1, bytes[4]);
  EXPECT_EQ(0x08, bytes[8]);
  EXPECT_EQ('o', bytes[16]);
  EXPECT_EQ(1, bytes[272]);
  // The pending result is negative, so its lowest byte is 0xFF.
  EXPECT_EQ(0xFF, bytes[276]);
  // 970 is 0x3CA, so the byte expected here is 0xCA.
  EXPECT_EQ(970 & 0xFF, bytes[280]);
  OpaqueNetworkMsg back;
  ASSERT_EQ(0, DecodeOpaqueNetworkMsg(bytes, sizeof bytes, back));
  EXPECT_EQ(0, std::memcmp(&m.opId, &back.opId, sizeof m.opId));
  EXPECT_EQ(m.ttl, back.ttl);
  EXPECT_EQ(m.opResult, back.opResult);
  EXPECT_EQ(970u, back.dataLen);
  // One byte less than a full header must be refused and not decoded in part.
  EXPECT_EQ(-1, DecodeOpaqueNetworkMsg(bytes, sizeof bytes - 1, back));
}

TEST(OpaqueNetworkMsg, OpIdThatFillsItsFieldStaysWithinIt) {
  OpaqueNetworkMsg m;
  // Without a NUL, reading the id as a C string would run on into the operation code. OpIdText has
  // to stop at 256 characters.
  std::memset(m.opId, 'x', sizeof m.opId);
  EXPECT_EQ(std::string(256, 'x'), OpIdText(m));
}

// The cap for the port operations equals the size of an encoded VnicUpdateRequest, so a full
// request just fits.
TEST(OpaqueNetworkMsg, PayloadCaps) {
  EXPECT_EQ(970u, MaxOpaqueNetworkPayload(ATTACH_PORT));
  EXPECT_EQ(970u, MaxOpaqueNetworkPayload(DETACH_PORT));
  EXPECT_EQ(970u, MaxOpaqueNetworkPayload(ATTACH_PORT_TO_VIF_UUID));
  EXPECT_EQ(4096u, MaxOpaqueNetworkPayload(ADD_NETWORK));
}

TEST(VnicUpdateRequest, FieldsAreReadWithinWidthAndPayload) {
  VnicUpdateRequest in;
  in.vNicUUID = "vif-1";
  in.onId = "ls-1";
  in.jexPath = "/vm/a.jex";
  std::vector<uint8_t> bytes = EncodeVnicUpdateRequest(in);
  // The encoding has fixed widths, so its size does not depend on how short the strings are.
  ASSERT_EQ(970u, bytes.size());
  VnicUpdateRequest out = DecodeVnicUpdateRequest(bytes.data(), bytes.size());
  EXPECT_EQ("vif-1", out.vNicUUID);
  EXPECT_EQ("ls-1", out.onId);
  EXPECT_EQ("/vm/a.jex", out.jexPath);
  // A field with no NUL stops at its width; a short payload leaves the
  // fields past its end empty and cuts the one it ends in.
  std::memset(bytes.data(), 'v', 138);
  // The onId field starts at byte 458. A payload of 462 bytes therefore holds all four characters
  // of "ls-1", and one of 460 bytes holds only "ls".
  out = DecodeVnicUpdateRequest(bytes.data(), 462);
  EXPECT_EQ(std::string(138, 'v'), out.vNicUUID);
  EXPECT_EQ("ls-1", out.onId);
  out = DecodeVnicUpdateRequest(bytes.data(), 460);
  EXPECT_EQ("ls", out.onId);
  EXPECT_EQ("", out.jexPath);
}

// Integers are four bytes with the lowest first, so the length 4 set above appears as 4, 0, 0, 0
// in the second group.
TEST(QurFraming, HeaderAndResult) {
  QurHeader h;
  h._length = 4;
  uint8_t head[QurHeader::kSize];
  EncodeQurHeader(h, head);
  const uint8_t ping[] = {1, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(ping, head, sizeof ping));

  QurResult r;
  const uint8_t custom[] = {1, 0, 0, 0, 7, 0, 0, 0};
  ASSERT_EQ(0, DecodeQurResult(custom, sizeof custom, r));
  EXPECT_EQ(CUSTOM, r.errorCode);
  EXPECT_EQ(7, r.length);
  EXPECT_EQ(-1, DecodeQurResult(custom, 7, r));
  // The last four bytes make a length of 0x40000000, about a billion. It is refused while
  // decoding, before a caller could try to read or allocate that much.
  const uint8_t huge[] = {0, 0, 0, 0, 0, 0, 0, 0x40};
  EXPECT_EQ(-1, DecodeQurResult(huge, sizeof huge, r));
  // The result text ends at its first NUL, so the x behind it is dropped.
  const uint8_t text[] = {'o', 'k', 0, 'x'};
  EXPECT_EQ("ok", QurResultText(text, sizeof text));
}

// Records are split at commas and their fields at bars. An attach needs four or five fields and a
// detach exactly four, so "detach|v|lp|ls|x" is rejected with its count as 42043:5. A record of an
// unknown kind is passed over without a rejection.
TEST(ResyncOutput, Records) {
  struct Case {
    std::string output;
    size_t attach, detach;
    std::vector<std::string> rejected;  // code:tokens
  } cases[] = {
      {"ok", 0, 0, {}},
      {"ok\n", 0, 0, {"42040:1"}},
      {"attach|v|ls|jex", 1, 0, {}},
      {"attach|v|ls|jex|lp", 1, 0, {}},
      {"attach|v|ls|jex|", 1, 0, {}},
      {"attach|v|ls", 0, 0, {"42042:3"}},
      {"detach|v|lp|ls|x", 0, 0, {"42043:5"}},
      {"detach|v|lp|ls,attach|v2|ls2|jex2", 1, 1, {}},
      {"other|a|b", 0, 0, {}},
      {"", 0, 0, {}},
  };
  for (const Case &c : cases) {
    ResyncOutput out = ParseResyncOutput(c.output);
    // Only the exact text "ok" counts. With a newline behind it, the output is taken as a record
    // of one field and rejected.
    EXPECT_EQ(c.output == "ok", out.ok) << c.output;
    EXPECT_EQ(c.attach, out.attachments.size()) << c.output;
    EXPECT_EQ(c.detach, out.detachments.size()) << c.output;
    std::vector<std::string> rejected;
    for (const ResyncRejected &r : out.rejected) {
      rejected.push_back(std::string(r.code) + ":" + std::to_string(r.tokens));
    }
    EXPECT_EQ(c.rejected, rejected) << c.output;
  }
  // The fifth field is optional, and leaving it out gives an empty logical port.
  ResyncOutput four = ParseResyncOutput("attach|v|ls|jex");
  EXPECT_EQ("", four.attachments[0].logicalPortUuid);
  ResyncOutput five = ParseResyncOutput("attach|v|ls|jex|lp");
  EXPECT_EQ("lp", five.attachments[0].logicalPortUuid);
}

TEST(VifRequest, FromDaemonMessages) {
  VnicUpdateRequest vnic;
  vnic.vNicUUID = "vif-1";
  vnic.onId = "ls-1";
  VifRequest attach(Message(ATTACH_PORT, EncodeVnicUpdateRequest(vnic)));
  EXPECT_EQ(VifRequest::QUARD_ATTACH_PORT, attach._opCode);
  // The message names no jexPath, and the request is expected to carry this value in its place.
  EXPECT_EQ("pehknic", attach._jexPath);
  EXPECT_EQ("vif-1", attach._vifUuid);
  EXPECT_EQ("ls-1", attach._logicalSwitchUuid);
  EXPECT_EQ("", attach._error);

  // A port operation without a payload still yields a request. The problem is kept in _error so
  // that a reply can report it.
  VifRequest detach(Message(DETACH_PORT, {}));
  EXPECT_EQ("missing payload in a vif request", detach._error);

  // Operations other than the port ones become NO_OP and need no payload, so _error stays empty.
  VifRequest add(Message(ADD_NETWORK, {}));
  EXPECT_EQ("opId:[op-1] op:[NO_OP(-1)] vif:[] ls:[] jex:[] lp:[]", add.ToString());
  EXPECT_EQ("", add._error);

  VifRequest odd("x", "lp", "ls", "tz");
  odd._opCode = 42;
  EXPECT_EQ("opId:[x] op:[unknown opCode: 42(42)] vif:[] ls:[ls] jex:[] lp:[lp]", odd.ToString());
}

// Only the last dash and what follows it are removed. Text without a dash comes back unchanged.
TEST(VifRequest, StripOpId) {
  EXPECT_EQ("a-b", HandlerThread::StripOpId("a-b-c"));
  EXPECT_EQ("abc", HandlerThread::StripOpId("abc"));
  EXPECT_EQ("", HandlerThread::StripOpId(""));
}

// The bad UUIDs fail in turn on length, on a character that is not hexadecimal and on a missing
// dash.
TEST(KryNames, UuidsAndNames) {
  EXPECT_TRUE(IsUuid("a1921250-382c-995d-2ae4-56c5c6fbe601"));
  EXPECT_FALSE(IsUuid("a1921250-382c-995d-2ae4-56c5c6fbe60"));
  EXPECT_FALSE(IsUuid("a1921250-382c-995d-2ae4-56c5c6fbe60g"));
  EXPECT_FALSE(IsUuid("a1921250x382c-995d-2ae4-56c5c6fbe601"));
  EXPECT_TRUE(IsSafeOpaqueName("web tier"));
  // These pieces have a meaning in a helper command: the comma separates switches, the bar
  // separates fields, the bracket ends the list and "uuid=" opens an entry. A name holding one
  // could change what the command says.
  for (const char *bad : {"a,b", "a|b", "a)b", "xuuid=1"}) {
    EXPECT_FALSE(IsSafeOpaqueName(bad)) << bad;
  }
}

}  // namespace
