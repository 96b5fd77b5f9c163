// The reply reader on hand-made datagrams: acknowledgements, refusals, the
// messages it walks past, and each kind of broken length.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "netlinkFakeKernel.h"
#include "qen/netlinkReply.h"

namespace Vantic {
namespace {

using test::Bytes;
using test::NetlinkBytes;

// Each decode call in these tests expects this sequence number; kSeq + 1 and kSeq - 1 make
// messages that belong to other requests.
const uint32_t kSeq = 7;

// The error is passed as the kernel sends it, a negative errno or 0 for an acknowledgement, while
// the decoded results below hold the positive errno. The refused request is a bare 16-byte header.
Bytes Ack(uint32_t seq, int error) {
  nlmsghdr request{16, XFRM_MSG_NEWPOLICY, NLM_F_REQUEST, seq, 0};
  return test::ErrorBytes(request, error);
}

// Joins the parts with no padding between them, so a part that others follow must itself end on
// netlink's four-byte boundary.
Bytes Join(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Overwrites nlmsg_len, the first four bytes of the header, in a copy. The buffer keeps its size,
// so the header then claims less or more than is there. The bytes must hold at least those four.
Bytes WithLength(Bytes bytes, uint32_t length) {
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes;
}

TEST(NetlinkReplyTest, Acknowledgements) {
  struct Case {
    const char *name;
    Bytes bytes;
    uint32_t sender;
    bool truncated;
    NetlinkAck::Kind kind;
    int error;
    // For a broken message this is the length its header claims (8 or 400), for a remnant the
    // count of bytes left over (12), and 0 otherwise.
    uint32_t length;
    uint32_t unexpected;
  };
  Bytes ack = Ack(kSeq, 0);
  // An error record carries a four-byte error and the 16-byte header of the request. These 8 bytes
  // start with error 0, yet must not pass for an acknowledgement.
  Bytes shortError = NetlinkBytes(NLMSG_ERROR, kSeq, "\0\0\0\0\0\0\0\0", 8);
  // The truncated flag changes the verdict only where the walk finds no answer: a length beyond
  // the end becomes kTruncated instead of kMalformed, and a datagram walked to its end gives
  // kMessageTruncated instead of kWaiting. The 12 zero bytes are a remnant because a header needs
  // 16.
  const std::vector<Case> cases = {
      {"ack", ack, 0, false, NetlinkAck::kAcked, 0, 0, 0},
      {"refusal", Ack(kSeq, -EEXIST), 0, false, NetlinkAck::kRefused, EEXIST, 0, 0},
      {"another request's ack, then ours", Join({Ack(kSeq + 1, -ENOENT), ack}), 0, false, NetlinkAck::kAcked, 0, 0, 0},
      {"only another request's", Ack(kSeq - 1, 0), 0, false, NetlinkAck::kWaiting, 0, 0, 0},
      {"not from the kernel", ack, 4242, false, NetlinkAck::kWaiting, 0, 0, 0},
      {"an unexpected reply first", Join({NetlinkBytes(XFRM_MSG_NEWSA, kSeq, nullptr, 0), ack}), 0, false,
       NetlinkAck::kAcked, 0, 0, 1},
      {"an error record too short", shortError, 0, false, NetlinkAck::kErrorTruncated, 0, 0, 0},
      {"a length below a header", WithLength(ack, 8), 0, false, NetlinkAck::kMalformed, 0, 8, 0},
      {"a length beyond the datagram", WithLength(ack, 400), 0, false, NetlinkAck::kMalformed, 0, 400, 0},
      {"the same, truncated", WithLength(ack, 400), 0, true, NetlinkAck::kTruncated, 0, 400, 0},
      {"bytes behind the last message", Join({Ack(kSeq + 1, 0), Bytes(12, 0)}), 0, false, NetlinkAck::kRemnant, 0, 12,
       0},
      {"walked, but truncated", Ack(kSeq + 1, 0), 0, true, NetlinkAck::kMessageTruncated, 0, 0, 0},
      {"empty", Bytes(), 0, false, NetlinkAck::kWaiting, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The sender is the netlink port id, 0 for the kernel. With 4242 even a matching
    // acknowledgement leaves the request waiting.
    NetlinkAck got = DecodeNetlinkAck(c.bytes.data(), c.bytes.size(), kSeq, c.sender, c.truncated);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.unexpected, c.unexpected);
  }
}

TEST(NetlinkReplyTest, DumpObjects) {
  xfrm_userpolicy_info policy{};
  policy.sel.saddr.a4 = htonl(0x0a000001);
  policy.sel.family = AF_INET;
  policy.dir = XFRM_POLICY_OUT;
  Bytes policyBytes = NetlinkBytes(XFRM_MSG_NEWPOLICY, kSeq, &policy, sizeof policy);
  xfrm_user_tmpl tmpl{};
  tmpl.reqid = 1;
  tmpl.id.proto = IPPROTO_ESP;
  tmpl.id.spi = htonl(0x100);
  test::AppendAttribute(policyBytes, XFRMA_TMPL, &tmpl, sizeof tmpl);
  // A mask of all ones makes the mark match on its whole 32-bit value.
  xfrm_mark mark{0x100, 0xffffffff};
  test::AppendAttribute(policyBytes, XFRMA_MARK, &mark, sizeof mark);
  xfrm_usersa_info sa{};
  sa.id.daddr.a4 = htonl(0x0a000002);
  sa.reqid = 3;
  sa.family = AF_INET;
  Bytes saBytes = NetlinkBytes(XFRM_MSG_NEWSA, kSeq, &sa, sizeof sa);
  Bytes done = NetlinkBytes(NLMSG_DONE, kSeq, "\0\0\0\0", 4);

  // One vector serves both calls. The first datagram has no end message, so it gives kMore with
  // two objects; the second holds only the end and must add none.
  std::vector<XfrmObject> objects;
  Bytes first = Join({policyBytes, saBytes});
  XfrmDump got = DecodeXfrmDump(first.data(), first.size(), kSeq, 0, &objects);
  EXPECT_EQ(got.kind, XfrmDump::kMore);
  got = DecodeXfrmDump(done.data(), done.size(), kSeq, 0, &objects);
  EXPECT_EQ(got.kind, XfrmDump::kDone);
  // The fatal form stops the test here, before the indexing below could run past a shorter vector.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_TRUE(objects[0].policy);
  EXPECT_TRUE(objects[0].hasTemplate);
  EXPECT_EQ(objects[0].reqid, 1u);
  EXPECT_EQ(objects[0].proto, IPPROTO_ESP);
  EXPECT_TRUE(objects[0].hasMark);
  EXPECT_EQ(objects[0].mark.v, 0x100u);
  // Addresses stay in network order in the decoded object, so they are converted before the
  // comparison.
  EXPECT_EQ(ntohl(objects[0].selector.saddr.a4), 0x0a000001u);
  EXPECT_FALSE(objects[1].policy);
  EXPECT_EQ(objects[1].reqid, 3u);
  EXPECT_FALSE(objects[1].hasMark);

  struct Case {
    const char *name;
    Bytes bytes;
    XfrmDump::Kind kind;
    int error;
  };
  Bytes badAttribute = saBytes;
  test::AppendAttribute(badAttribute, XFRMA_MARK, &mark, sizeof mark);
  uint16_t huge = 200;
  // The attribute header starts right behind the SA body, and its first two bytes are its length.
  // It really takes 12 bytes, 4 of header and 8 of mark, and now claims 200, beyond the end of the
  // message.
  std::memcpy(badAttribute.data() + NLMSG_HDRLEN + sizeof sa, &huge, sizeof huge);
  // An end message with sequence 8 does not end the dump of request 7: the reader answers kMore
  // and the caller goes on receiving. The 64 is claimed by a message of only 20 bytes.
  const std::vector<Case> cases = {
      {"refused", Ack(kSeq, -EPERM), XfrmDump::kRefused, EPERM},
      {"a body shorter than an SA", NetlinkBytes(XFRM_MSG_NEWSA, kSeq, &sa, 20), XfrmDump::kMalformed, 0},
      {"an attribute beyond its message", badAttribute, XfrmDump::kMalformed, 0},
      {"a message beyond the datagram", WithLength(done, 64), XfrmDump::kMalformed, 0},
      {"another dump's end", NetlinkBytes(NLMSG_DONE, kSeq + 1, "\0\0\0\0", 4), XfrmDump::kMore, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<XfrmObject> none;
    XfrmDump result = DecodeXfrmDump(c.bytes.data(), c.bytes.size(), kSeq, 0, &none);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.error, c.error);
  }
}

// The answer to a get of one object: the object, the kernel's error for
// none, or nothing for this request yet.
TEST(NetlinkReplyTest, GetAnswers) {
  xfrm_usersa_info sa{};
  sa.id.daddr.a4 = htonl(0x0a000002);
  sa.id.spi = htonl(0x100);
  sa.reqid = 1;
  sa.family = AF_INET;
  Bytes saBytes = NetlinkBytes(XFRM_MSG_NEWSA, kSeq, &sa, sizeof sa);
  struct Case {
    const char *name;
    Bytes bytes;
    XfrmGet::Kind kind;
    int error;
  };
  // A get is answered by one object or by an error, so an end message with the right sequence
  // number is malformed here, although it is the normal finish of a dump. An object of another
  // request only leaves the get waiting.
  const std::vector<Case> cases = {
      {"the object", saBytes, XfrmGet::kFound, 0},
      {"none", Ack(kSeq, -ESRCH), XfrmGet::kRefused, ESRCH},
      {"another request's object", NetlinkBytes(XFRM_MSG_NEWSA, kSeq + 1, &sa, sizeof sa), XfrmGet::kWaiting, 0},
      {"a body shorter than an SA", NetlinkBytes(XFRM_MSG_NEWSA, kSeq, &sa, 20), XfrmGet::kMalformed, 0},
      {"a message beyond the datagram", WithLength(saBytes, 400), XfrmGet::kMalformed, 0},
      {"a dump's end", NetlinkBytes(NLMSG_DONE, kSeq, "\0\0\0\0", 4), XfrmGet::kMalformed, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XfrmObject object;
    XfrmGet got = DecodeXfrmGet(c.bytes.data(), c.bytes.size(), kSeq, 0, &object);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error, c.error);
    // The object's fields are compared only when one was found; for the other results the test
    // makes no demand on them.
    if (c.kind == XfrmGet::kFound) {
      EXPECT_FALSE(object.policy);
      EXPECT_EQ(ntohl(object.spi), 0x100u);
      EXPECT_EQ(object.reqid, 1u);
    }
  }
}

}  // namespace
}  // namespace Vantic
