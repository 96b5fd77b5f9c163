#include "orvChannel/ctrlMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ORVChannel {
namespace {

std::vector<uint8_t> Bytes(const uint8_t *msg, size_t n) { return std::vector<uint8_t>(msg, msg + n); }

// A message of 'length' bytes whose payload byte i is (i * 7) & 0xFF.
uint8_t *Numbered(uint16_t length, uint16_t type = 64, uint16_t protocol = 7) {
  uint8_t *msg = CtrlMsgAlloc(type, protocol, length);
  for (size_t i = kCtrlMsgHdrLen; i < length; ++i) {
    msg[i] = static_cast<uint8_t>((i - kCtrlMsgHdrLen) * 7);
  }
  return msg;
}

TEST(CtrlMsgAlloc, WritesTheFreshHeader) {
  uint8_t *msg = CtrlMsgAlloc(1027, 7, 20);
  const std::vector<uint8_t> want = {0x01, 0xBA, 0xDB, 0xEE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                     0x07, 0x00, 0x14, 0x04, 0x03, 0,    0,    0,    0,    0};
  EXPECT_EQ(Bytes(msg, 20), want);
  EXPECT_EQ(CtrlMsgGetLength(msg), 20);
  EXPECT_EQ(CtrlMsgGetMsgType(msg), 1027);
  EXPECT_EQ(CtrlMsgGetProtocolId(msg), 7);
  EXPECT_EQ(CtrlMsgGetSessionId(msg), kCtrlMsgNoSession);
  CtrlMsgSetSessionId(msg, 1);
  EXPECT_EQ(Bytes(msg + 5, 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  CtrlMsgFree(msg);
}

struct SplitCase {
  uint16_t length;
  uint16_t max;
  std::vector<uint16_t> sizes;  // empty: goes out whole
};

TEST(CtrlMsgSplit, CutsByTheMaximumPacketLength) {
  const SplitCase cases[] = {
      {4096, 4096, {}},
      {15, 4096, {}},
      {4097, 4096, {4096, 16}},
      {10000, 4096, {4096, 4096, 1838}},
      // A payload that is an exact multiple of the room per fragment.
      {15 + 2 * 4081, 4096, {4096, 4096}},
      {20, 16, {16, 16, 16, 16, 16}},
      // No room for a payload byte: nothing can be cut.
      {100, 15, {}},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, maximum " << c.max);
    uint8_t *msg = Numbered(c.length);
    // Bits of the flags byte are never carried into fragments.
    msg[4] = 0x7F;
    CtrlMsgSetSessionId(msg, 0x01020304);
    CtrlMsgList fragments = CtrlMsgSplit(msg, c.max);
    std::vector<uint16_t> sizes;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < fragments.size(); ++i) {
      const uint8_t *f = fragments[i];
      sizes.push_back(CtrlMsgGetLength(f));
      EXPECT_EQ(f[0], 1);
      EXPECT_TRUE(CtrlMsgHasMarker(f));
      EXPECT_EQ(f[4], i + 1 < fragments.size() ? 0x80 : 0x00) << "fragment " << i;
      EXPECT_EQ(CtrlMsgGetSessionId(f), 0x01020304u);
      EXPECT_EQ(CtrlMsgGetProtocolId(f), 7);
      EXPECT_EQ(CtrlMsgGetMsgType(f), 64);
      payload.insert(payload.end(), f + kCtrlMsgHdrLen, f + CtrlMsgGetLength(f));
    }
    EXPECT_EQ(sizes, c.sizes);
    if (!fragments.empty()) {
      EXPECT_EQ(payload, Bytes(msg + kCtrlMsgHdrLen, c.length - kCtrlMsgHdrLen));
    }
    CtrlMsgFreeList(fragments);
    CtrlMsgFree(msg);
  }
}

TEST(CtrlMsgMerge, JoinsWhatSplitCut) {
  for (uint16_t length : {4097, 10000, 65535}) {
    SCOPED_TRACE(length);
    uint8_t *msg = Numbered(length, 256, 9);
    CtrlMsgSetSessionId(msg, 42);
    CtrlMsgList fragments = CtrlMsgSplit(msg, 4096);
    ASSERT_FALSE(fragments.empty());
    uint32_t total = 0;
    uint8_t *merged = CtrlMsgMerge(fragments, &total);
    EXPECT_TRUE(fragments.empty());
    ASSERT_EQ(total, length);
    // The whole message comes back, flags 0 and length the total.
    EXPECT_EQ(Bytes(merged, total), Bytes(msg, length));
    CtrlMsgFree(merged);
    CtrlMsgFree(msg);
  }
}

TEST(CtrlMsgMerge, TakesTheFirstHeaderAndCountsPastSixteenBits) {
  // 4096 + 16 give 4097 with flags 0.
  CtrlMsgList two = {Numbered(4096), Numbered(16)};
  two[0][4] = 0x80;
  uint32_t total = 0;
  uint8_t *merged = CtrlMsgMerge(two, &total);
  EXPECT_EQ(total, 4097u);
  EXPECT_EQ(CtrlMsgGetLength(merged), 4097);
  EXPECT_EQ(merged[4], 0);
  CtrlMsgFree(merged);

  // Later headers are not compared: the first fragment's fields decide.
  CtrlMsgList many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(Numbered(4096, i == 0 ? 257 : 1, 7));
  }
  merged = CtrlMsgMerge(many, &total);
  const uint32_t want = 15 + 20 * 4081;
  EXPECT_EQ(total, want);
  EXPECT_EQ(CtrlMsgGetLength(merged), want % 65536);
  EXPECT_EQ(CtrlMsgGetMsgType(merged), 257);
  EXPECT_EQ(merged[want - 1], static_cast<uint8_t>(4080 * 7));
  CtrlMsgFree(merged);
}

// Feeds 'stream' to a receiver in reads of at most 'chunk' bytes, up to
// the first refusal; returns the results other than NEED_MORE and the
// messages.
struct Fed {
  std::vector<CtrlMsgReceiver::Result> results;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<bool> inPlace;  // handed out inside the read, not copied
};

Fed Feed(CtrlMsgReceiver &r, const std::vector<uint8_t> &stream, size_t chunk, uint16_t max = 4096);

// The same through ConsumeEach, as a connection reads.
Fed FeedEach(CtrlMsgReceiver &r, const std::vector<uint8_t> &stream, size_t chunk, uint16_t max = 4096) {
  Fed fed;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const uint8_t *read = stream.data() + at;
    const size_t readLen = std::min(chunk, stream.size() - at);
    const uint8_t *p = read;
    size_t left = readLen;
    CtrlMsgReceiver::Result res =
        r.ConsumeEach(&p, &left, max, [&fed, read, readLen](const uint8_t *msg, uint32_t len) {
          fed.results.push_back(CtrlMsgReceiver::MESSAGE);
          fed.inPlace.push_back(msg >= read && msg + len <= read + readLen);
          fed.messages.push_back(Bytes(msg, len));
          return true;
        });
    if (res != CtrlMsgReceiver::NEED_MORE) {
      EXPECT_NE(res, CtrlMsgReceiver::MESSAGE) << "not stopped by the callback";
      fed.results.push_back(res);
      return fed;
    }
    EXPECT_EQ(left, 0u);
  }
  return fed;
}

using FeedFn = Fed (*)(CtrlMsgReceiver &, const std::vector<uint8_t> &, size_t, uint16_t);
const FeedFn kFeeds[] = {Feed, FeedEach};

Fed Feed(CtrlMsgReceiver &r, const std::vector<uint8_t> &stream, size_t chunk, uint16_t max) {
  Fed fed;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const uint8_t *p = stream.data() + at;
    size_t left = std::min(chunk, stream.size() - at);
    for (;;) {
      CtrlMsgReceiver::Result res = r.Consume(&p, &left, max);
      if (res == CtrlMsgReceiver::NEED_MORE) {
        EXPECT_EQ(left, 0u);
        break;
      }
      fed.results.push_back(res);
      if (res != CtrlMsgReceiver::MESSAGE) {
        return fed;  // the connection drops here
      }
      uint32_t len = 0;
      const uint8_t *msg = r.TakeMessage(&len);
      const uint8_t *read = stream.data() + at;
      const size_t readLen = std::min(chunk, stream.size() - at);
      const bool inPlace = msg >= read && msg < read + readLen;
      if (inPlace) {
        // Wholly inside this read, ending where the receiver went on.
        EXPECT_TRUE(msg + len <= read + readLen && msg + len == p);
      } else {
        EXPECT_LE(len, r.HeldBytes());
      }
      fed.inPlace.push_back(inPlace);
      fed.messages.push_back(Bytes(msg, len));
    }
  }
  return fed;
}

std::vector<uint8_t> Frame(uint16_t length, uint8_t flags = 0, uint16_t type = 64) {
  uint8_t *msg = Numbered(length, type);
  msg[4] = flags;
  std::vector<uint8_t> out = Bytes(msg, length);
  CtrlMsgFree(msg);
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t> &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(CtrlMsgReceiver, ReassemblesWhateverTheReadSizes) {
  // A keepalive, a whole frame, then a message of three fragments whose
  // first fragment's type decides, then a version-2 frame.
  std::vector<uint8_t> version2 = Frame(20);
  version2[0] = 2;
  const std::vector<uint8_t> stream =
      Join({Frame(15, 0, 0), Frame(4096), Frame(4096, 0x80, 257), Frame(4096, 0x80, 1), Frame(100, 0, 1), version2});
  for (size_t chunk : {size_t(1), size_t(7), size_t(15), size_t(100000)}) {
    for (FeedFn feed : kFeeds) {
      SCOPED_TRACE(testing::Message() << chunk << (feed == FeedEach ? " each" : ""));
      CtrlMsgReceiver r;
      Fed fed = feed(r, stream, chunk, 4096);
      ASSERT_EQ(fed.results.size(), 4u);
      ASSERT_EQ(fed.messages.size(), 4u);
      EXPECT_EQ(fed.messages[0], Frame(15, 0, 0));
      EXPECT_EQ(fed.messages[1], Frame(4096));
      const std::vector<uint8_t> &merged = fed.messages[2];
      ASSERT_EQ(merged.size(), 15u + 2 * 4081 + 85);
      EXPECT_EQ(CtrlMsgGetMsgType(merged.data()), 257);
      EXPECT_EQ(merged[4], 0);
      EXPECT_EQ(fed.messages[3], version2);
      // Only frames that lie wholly in one read come in place; a joined
      // message never does.
      const bool whole = chunk == 100000;
      EXPECT_EQ(fed.inPlace, std::vector<bool>({chunk >= 15, whole, false, whole}));
    }
  }
}

// A connection stops at the message after which the app closed it: the
// bytes after it are left, and a later call goes on from there.
TEST(CtrlMsgReceiver, ConsumeEachStopsWhereTheCallbackSays) {
  const std::vector<uint8_t> stream = Join({Frame(20), Frame(4096, 0x80), Frame(30), Frame(40)});
  CtrlMsgReceiver r;
  const uint8_t *p = stream.data();
  size_t left = stream.size();
  std::vector<uint32_t> lengths;
  auto stopAfterJoined = [&lengths](const uint8_t *, uint32_t len) {
    lengths.push_back(len);
    return len != 4096 + 15;
  };
  EXPECT_EQ(r.ConsumeEach(&p, &left, 4096, stopAfterJoined), CtrlMsgReceiver::MESSAGE);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{20, 4096 + 15}));
  EXPECT_EQ(left, 40u);
  EXPECT_EQ(p, stream.data() + stream.size() - 40);
  EXPECT_EQ(r.ConsumeEach(&p, &left, 4096, stopAfterJoined), CtrlMsgReceiver::NEED_MORE);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{20, 4096 + 15, 40}));
  EXPECT_EQ(left, 0u);
}

TEST(CtrlMsgReceiver, TheOwnedFormCopiesAFrameHandedOutInPlace) {
  const std::vector<uint8_t> frame = Frame(100);
  CtrlMsgReceiver r;
  const uint8_t *p = frame.data();
  size_t left = frame.size();
  ASSERT_EQ(r.Consume(&p, &left, 4096), CtrlMsgReceiver::MESSAGE);
  uint32_t len = 0;
  uint8_t *msg = r.TakeMessageCopy(&len);
  ASSERT_EQ(len, 100u);
  EXPECT_NE(msg, frame.data());
  EXPECT_EQ(Bytes(msg, len), frame);
  CtrlMsgFree(msg);
}

TEST(CtrlMsgReceiver, MergesPastTheLengthField) {
  // 70,000 bytes, and a size whose low 16 bits are below a header: the
  // receiver hands over the exact length, the field keeps the low bits.
  for (uint32_t total : {70000u, 65536u + 14u}) {
    SCOPED_TRACE(total);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> payload;
    for (uint32_t left = total - kCtrlMsgHdrLen; left > 0;) {
      uint16_t take = static_cast<uint16_t>(std::min<uint32_t>(left, 4096 - kCtrlMsgHdrLen));
      left -= take;
      std::vector<uint8_t> f = Frame(static_cast<uint16_t>(take + kCtrlMsgHdrLen), left > 0 ? 0x80 : 0);
      payload.insert(payload.end(), f.begin() + kCtrlMsgHdrLen, f.end());
      stream.insert(stream.end(), f.begin(), f.end());
    }
    CtrlMsgReceiver r;
    Fed fed = Feed(r, stream, 1500);
    ASSERT_EQ(fed.results, std::vector<CtrlMsgReceiver::Result>{CtrlMsgReceiver::MESSAGE});
    const std::vector<uint8_t> &merged = fed.messages[0];
    ASSERT_EQ(merged.size(), total);
    EXPECT_EQ(merged[11] << 8 | merged[12], static_cast<int>(total & 0xFFFF));
    EXPECT_EQ(std::vector<uint8_t>(merged.begin() + kCtrlMsgHdrLen, merged.end()), payload);
  }
}

// A message of 'count' fragments of 'size' bytes, the last 'last' bytes.
std::vector<uint8_t> Fragments(size_t count, uint16_t size, uint16_t last) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < count; ++i) {
    std::vector<uint8_t> f = Frame(size, 0x80);
    out.insert(out.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> f = Frame(last);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Joins go into one buffer the receiver keeps: a join after a larger one
// takes no new memory and lies where the larger one lay, the buffer grows
// by doubling to what the largest join needs, never past the bound, and a
// reset keeps it.
TEST(CtrlMsgReceiver, JoinsInOneBufferItKeeps) {
  struct Step {
    std::vector<uint8_t> stream;
    uint32_t length;     // of the joined message
    uint16_t max;
    uint32_t heldAtMost;  // after it
  };
  const uint32_t kMiB = 1u << 20;
  const uint32_t room = 65535 - kCtrlMsgHdrLen;
  const Step steps[] = {
      {Fragments(256, 4096, 4096), 15 + 256 * 4081, 4096, 2 * kMiB},
      {Fragments(2, 4096, 4096), 15 + 2 * 4081, 4096, 2 * kMiB},
      // Exactly the bound: 256 fragments of 65535 bytes and one of 4096.
      {Fragments(257, 65535, 4096), 15 + 256 * room + 4081, 65535, CtrlMsgReceiver::kMaxMergedLen},
      {Fragments(3, 1000, 1000), 15 + 3 * 985, 4096, CtrlMsgReceiver::kMaxMergedLen},
  };
  ASSERT_EQ(steps[2].length, CtrlMsgReceiver::kMaxMergedLen);
  CtrlMsgReceiver r;
  const uint8_t *first = nullptr;
  uint32_t held = 0;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    const Step &s = steps[i];
    const uint8_t *p = s.stream.data();
    size_t left = s.stream.size();
    const uint8_t *at = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(r.ConsumeEach(&p, &left, s.max,
                            [&at, &length](const uint8_t *msg, uint32_t len) {
                              at = msg;
                              length = len;
                              return true;
                            }),
              CtrlMsgReceiver::NEED_MORE);
    ASSERT_EQ(length, s.length);
    EXPECT_GE(r.HeldBytes(), s.length);
    EXPECT_LE(r.HeldBytes(), s.heldAtMost);
    if (i == 1 || i == 3) {
      EXPECT_EQ(r.HeldBytes(), held) << "a smaller join took new memory";
      EXPECT_EQ(at, first) << "a smaller join lies elsewhere";
    }
    first = at;
    held = r.HeldBytes();
  }
  // A refused join stores nothing past the bound, and a reset keeps the
  // buffer.
  std::vector<uint8_t> past = Fragments(258, 65535, 65535);
  const uint8_t *p = past.data();
  size_t left = past.size();
  EXPECT_EQ(r.Consume(&p, &left, 65535), CtrlMsgReceiver::TOO_LARGE);
  EXPECT_EQ(r.HeldBytes(), held);
  r.Reset();
  EXPECT_EQ(r.HeldBytes(), held);
}

TEST(CtrlMsgReceiver, RefusesBadHeadersAndUnboundedFragments) {
  std::vector<uint8_t> marker = Frame(20);
  marker[3] = 0xEF;
  std::vector<uint8_t> tooShort = Frame(20);
  tooShort[12] = 14;
  struct Case {
    const char *name;
    std::vector<uint8_t> stream;
    uint16_t max;
    CtrlMsgReceiver::Result result;
  };
  // Fragments of 65535 bytes: 257 of them join past 16 MiB.
  std::vector<uint8_t> big;
  for (int i = 0; i < 257; ++i) {
    std::vector<uint8_t> f = Frame(65535, 0x80);
    big.insert(big.end(), f.begin(), f.end());
  }
  const Case cases[] = {
      {"wrong marker", marker, 4096, CtrlMsgReceiver::BAD_MARKER},
      {"length 14", tooShort, 4096, CtrlMsgReceiver::BAD_LENGTH},
      {"length above the maximum", Frame(4097), 4096, CtrlMsgReceiver::BAD_LENGTH},
      {"fragments without payload", Join({Frame(15, 0x80), Frame(15, 0x80), Frame(15)}), 4096,
       CtrlMsgReceiver::EMPTY_MERGE},
      {"joined size past 16 MiB", big, 65535, CtrlMsgReceiver::TOO_LARGE},
  };
  for (const Case &c : cases) {
    for (FeedFn feed : kFeeds) {
      SCOPED_TRACE(testing::Message() << c.name << (feed == FeedEach ? " each" : ""));
      CtrlMsgReceiver r;
      Fed fed = feed(r, c.stream, 65535, c.max);
      ASSERT_EQ(fed.results.size(), 1u);
      EXPECT_EQ(fed.results[0], c.result);
      EXPECT_TRUE(fed.messages.empty());
    }
  }
  CtrlMsgReceiver r;
  Feed(r, Frame(4097), 4096, 4096);
  EXPECT_EQ(r.BadLength(), 4097u);
  EXPECT_EQ(r.Header()[3], 0xEE);
  // After a refusal the receiver starts over with a header.
  Fed after = Feed(r, Frame(15, 0, 0), 15);
  ASSERT_EQ(after.messages.size(), 1u);
}

TEST(CtrlMsgDeathTest, LengthBelowTheHeaderStopsTheProcess) {
  uint8_t msg[15] = {1, 0xBA, 0xDB, 0xEE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 0, 14, 0, 0};
  EXPECT_DEATH(CtrlMsgGetLength(msg), "ASSERT .*ctrlMsg");
}

}  // namespace
}  // namespace ORVChannel
