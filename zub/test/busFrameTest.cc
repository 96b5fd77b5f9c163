// The bus-frame codec alone: reassembly across any cut of the stream, the
// statuses a client acts on, and the record decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bson.h"
#include "busFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using OrvZub::BusFrameAssembler;
using OrvZub::BusFrameClock;
using OrvZub::BusFrameStatus;
using OrvZub::BusRecord;
using OrvZub::BusRecordStatus;
using OrvZub::BusWaitMs;
using OrvZub::kBusFrameTimeout;

// Finishes the document, copies its bytes out and destroys it. The caller must call bson_init
// again before using the same variable, as the refusal test does.
Bytes Finish(bson *b) {
  bson_finish(b);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(bson_data(b));
  Bytes out(p, p + bson_size(b));
  bson_destroy(b);
  return out;
}

// Builds a well-formed record whose payload_len agrees with its payload. payload_len must stay the
// last element, because the refusal test finds it by counting back from the end.
Bytes Record(const std::string &routingKey, const std::string &payload) {
  bson b;
  bson_init(&b);
  bson_append_long(&b, "msg_type", 3);
  bson_append_string(&b, "app_type", "orv");
  bson_append_string(&b, "amqp_routing_key", routingKey.c_str());
  bson_append_binary(&b, "amqp_payload", BSON_BIN_FUNC, payload.data(), static_cast<int>(payload.size()));
  bson_append_long(&b, "payload_len", static_cast<int64_t>(payload.size()));
  return Finish(&b);
}

// Puts the length in front of a document as the stream carries it. The length counts the document
// alone, not its own 4 bytes.
Bytes Framed(const Bytes &doc) {
  // Sized once and filled: growing a 4-byte vector by insert trips GCC
  // 12's bounds analysis at -O2.
  uint32_t n = static_cast<uint32_t>(doc.size());
  Bytes out(4 + doc.size());
  for (int i = 0; i < 4; ++i) {
    // The prefix is big-endian, unlike the sizes inside BSON: 300 becomes 0, 0, 1, 44.
    out[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }
  std::copy(doc.begin(), doc.end(), out.begin() + 4);
  return out;
}

// Feeds each piece whole; returns the frames completed and the last status.
std::vector<Bytes> FeedAll(BusFrameAssembler &a, const std::vector<Bytes> &pieces, BusFrameStatus *last) {
  std::vector<Bytes> frames;
  for (const Bytes &piece : pieces) {
    size_t p = 0;
    // The body runs at least once, so even an empty piece is fed and sets the status. Feed stops
    // after a complete frame, and the loop then offers it the rest of the piece.
    do {
      size_t used = 0;
      *last = a.Feed(piece.data() + p, piece.size() - p, &used);
      p += used;
      if (*last == BusFrameStatus::kFrame) {
        uint32_t len = 0;
        uint8_t *f = a.TakeFrame(&len);
        frames.emplace_back(f, f + len);
        // TakeFrame hands the buffer to the caller, who releases it with free.
        std::free(f);
      } else if (*last != BusFrameStatus::kPrefixPending && *last != BusFrameStatus::kBodyPending) {
        // Any status other than a frame or a pending one ends the feeding, and the frames
        // completed so far are still returned.
        return frames;
      }
    } while (p < piece.size());
  }
  return frames;
}

TEST(BusFrame, AnyCutOfTheStreamGivesTheSameFrames) {
  const Bytes one = Record("one", "abc");
  // The 300-byte payload takes the length above 255, so two bytes of the prefix are not zero and a
  // cut between them matters.
  const Bytes two = Record("two", std::string(300, 'x'));
  Bytes stream = Framed(one);
  stream.insert(stream.end(), {0, 0, 0, 0});  // a frame without a document is skipped
  Bytes framedTwo = Framed(two);
  stream.insert(stream.end(), framedTwo.begin(), framedTwo.end());
  // Each cut leaves two non-empty pieces and falls in turn inside a prefix, a document, the empty
  // frame and on every boundary between them.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    BusFrameAssembler a;
    BusFrameStatus last;
    auto frames =
        FeedAll(a, {Bytes(stream.begin(), stream.begin() + cut), Bytes(stream.begin() + cut, stream.end())}, &last);
    ASSERT_EQ(2u, frames.size()) << cut;
    EXPECT_EQ(one, frames[0]) << cut;
    EXPECT_EQ(two, frames[1]) << cut;
    // The stream ends exactly with the second document, so the last status is a complete frame
    // wherever the cut was.
    EXPECT_EQ(BusFrameStatus::kFrame, last) << cut;
  }
}

TEST(BusFrame, StatusesTellWhereTheStreamStopped) {
  const Bytes frame = Framed(Record("k", "p"));
  struct Case {
    const char *name;
    Bytes input;
    BusFrameStatus want;
    bool inProgress;  // what a stalled peer leaves the reader waiting on
  } cases[] = {
      {"part of a prefix", Bytes(frame.begin(), frame.begin() + 3), BusFrameStatus::kPrefixPending, true},
      {"a whole prefix", Bytes(frame.begin(), frame.begin() + 4), BusFrameStatus::kPrefixPending, true},
      {"part of a document", Bytes(frame.begin(), frame.begin() + 6), BusFrameStatus::kBodyPending, true},
      {"only empty frames", Bytes(8, 0), BusFrameStatus::kPrefixPending, false},
      {"at the limit", {0, 0, 1, 0}, BusFrameStatus::kPrefixPending, true},
      {"one past the limit", {0, 0, 1, 1}, BusFrameStatus::kTooLong, false},
      {"negative as signed", {0x80, 0, 0, 0, 1}, BusFrameStatus::kTooLong, false},
  };
  // With a limit of 256, the prefix 0, 0, 1, 0 is just accepted and 0, 0, 1, 1 (257) is refused. A
  // whole prefix without any body byte still counts as prefix pending. 0x80000000 is compared as
  // unsigned; as a signed number it would slip under the limit.
  for (const Case &c : cases) {
    BusFrameAssembler a(256);
    BusFrameStatus last;
    EXPECT_TRUE(FeedAll(a, {c.input}, &last).empty()) << c.name;
    EXPECT_EQ(c.want, last) << c.name;
    EXPECT_EQ(c.inProgress, a.InProgress()) << c.name;
  }
  {
    BusFrameAssembler a;
    size_t used = 0;
    EXPECT_EQ(BusFrameStatus::kBodyPending, a.Feed(frame.data(), 6, &used));
    // Of the 6 bytes fed, 4 were the prefix. The pending length is that of the document alone, and
    // 2 bytes of it have arrived.
    EXPECT_EQ(frame.size() - 4, a.PendingLen());
    EXPECT_EQ(2u, a.PendingReceived());
    EXPECT_EQ(BusFrameStatus::kFrame, a.Feed(frame.data() + 6, frame.size() - 6, &used));
    EXPECT_FALSE(a.InProgress()) << "a complete frame waits on nothing";
    EXPECT_EQ(0u, a.PendingLen());
  }
  BusFrameAssembler a(256);
  size_t used = 0;
  const uint8_t big[] = {0xff, 0xff, 0xff, 0xff, 7};
  EXPECT_EQ(BusFrameStatus::kTooLong, a.Feed(big, sizeof big, &used));
  // The refused length stays readable, so a client can report it.
  EXPECT_EQ(0xffffffffu, a.BadLength());
  EXPECT_EQ(4u, used) << "the bytes after a refused prefix are not taken";
}

TEST(BusFrame, ClockRunsOnlyWhileAFrameIsInProgress) {
  using Clock = std::chrono::steady_clock;
  const Bytes frame = Framed(Record("k", "p"));
  // Times are computed from t0 and passed in, so the test never has to sleep.
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point never = Clock::time_point::max();
  BusFrameAssembler a;
  BusFrameClock frameClock;
  size_t used = 0;
  Clock::time_point deadline = never;
  EXPECT_FALSE(frameClock.Expired(t0 + std::chrono::hours(1), deadline)) << "nothing received yet";
  // With no frame in progress the caller's deadline is left untouched.
  EXPECT_EQ(never, deadline);

  // The clock is read when the frame starts waiting, not on every chunk.
  int reads = 0;
  Clock::time_point shown = t0;
  auto now = [&reads, &shown] {
    reads++;
    return shown;
  };
  a.Feed(frame.data(), 6, &used);
  frameClock.Note(a, now);
  // The shown time moves on, so a second read of the clock would push the deadline back by 9
  // seconds and fail the checks below.
  shown = t0 + std::chrono::seconds(9);
  a.Feed(frame.data() + 6, 1, &used);
  frameClock.Note(a, now);  // progress does not restart it
  EXPECT_EQ(1, reads);
  EXPECT_FALSE(frameClock.Expired(t0 + kBusFrameTimeout - std::chrono::milliseconds(1), deadline));
  // Expired also brings the caller's deadline down to the frame's start plus the timeout, even
  // when it returns false, so the caller knows how long it may wait.
  EXPECT_EQ(t0 + kBusFrameTimeout, deadline);
  // The limit itself already counts as expired; one millisecond earlier did not.
  EXPECT_TRUE(frameClock.Expired(t0 + kBusFrameTimeout, deadline));

  ASSERT_EQ(BusFrameStatus::kFrame, a.Feed(frame.data() + 7, frame.size() - 7, &used));
  // The clock is stopped as soon as a frame completes; otherwise the idle time up to the next
  // frame would count against the old start.
  frameClock.Stop();
  uint32_t len = 0;
  free(a.TakeFrame(&len));
  shown = t0 + std::chrono::seconds(20);
  frameClock.Note(a, now);
  EXPECT_EQ(1, reads) << "not read at a frame boundary";
  deadline = never;
  EXPECT_FALSE(frameClock.Expired(t0 + std::chrono::hours(1), deadline)) << "stopped at the frame boundary";
  EXPECT_EQ(never, deadline);

  EXPECT_EQ(5000, BusWaitMs(t0, never, 5000));
  // 1199.001 ms becomes 1200: rounding down would wake the reader just before the deadline. A
  // deadline further off than the given maximum, or none at all, gives that maximum, 5000.
  EXPECT_EQ(1200, BusWaitMs(t0, t0 + std::chrono::microseconds(1199001), 5000)) << "rounded up";
  EXPECT_EQ(5000, BusWaitMs(t0, t0 + std::chrono::seconds(60), 5000));
}

// A read while a body is due lands in the frame itself: the room is the
// rest of the document, never more, and none is offered between frames.
TEST(BusFrame, BodyReadsLandInTheFrame) {
  const Bytes frame = Framed(Record("k", "a payload long enough to read in pieces"));
  const size_t body = frame.size() - 4;
  BusFrameAssembler a;
  // Starts at 1 so that the check below proves BodyRoom sets it to 0 when it offers nothing.
  size_t room = 1;
  EXPECT_EQ(nullptr, a.BodyRoom(&room)) << "between frames";
  EXPECT_EQ(0u, room);
  size_t used = 0;
  a.Feed(frame.data(), 3, &used);
  EXPECT_EQ(nullptr, a.BodyRoom(&room)) << "within the length prefix";
  ASSERT_EQ(BusFrameStatus::kPrefixPending, a.Feed(frame.data() + 3, 1, &used));
  // Once the prefix is complete the body can be read directly, although the status still says
  // prefix pending.
  uint8_t *into = a.BodyRoom(&room);
  ASSERT_NE(nullptr, into);
  ASSERT_EQ(body, room);
  std::memcpy(into, frame.data() + 4, 10);
  EXPECT_EQ(BusFrameStatus::kBodyPending, a.BodyFilled(10));
  // The room is asked for again after each fill, since both the address and the size move on: 10
  // bytes are in, so the next one comes from offset 14, 4 of prefix plus 10.
  into = a.BodyRoom(&room);
  ASSERT_EQ(body - 10, room);
  std::memcpy(into, frame.data() + 14, room);
  ASSERT_EQ(BusFrameStatus::kFrame, a.BodyFilled(room));
  // No room is offered until TakeFrame has removed the finished frame.
  EXPECT_EQ(nullptr, a.BodyRoom(&room)) << "a complete frame waits to be taken";
  uint32_t len = 0;
  uint8_t *got = a.TakeFrame(&len);
  ASSERT_EQ(body, len);
  EXPECT_EQ(0, std::memcmp(got, frame.data() + 4, len));
  free(got);
  // The stream goes on with the next frame's prefix.
  EXPECT_EQ(BusFrameStatus::kFrame, a.Feed(frame.data(), frame.size(), &used));
  free(a.TakeFrame(&len));
}

TEST(BusFrame, ResetForgetsTheFrameInProgress) {
  const Bytes frame = Framed(Record("k", "p"));
  BusFrameAssembler a;
  size_t used = 0;
  EXPECT_EQ(BusFrameStatus::kBodyPending, a.Feed(frame.data(), 10, &used));
  // 4 prefix bytes and 6 of the document are dropped, as after a lost connection. The next byte
  // fed is read as the start of a new prefix; without the reset it would be taken into the old
  // body.
  a.Reset();
  BusFrameStatus last;
  auto frames = FeedAll(a, {frame}, &last);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), frames[0]);
}

TEST(BusRecord, DecodesEveryFieldAClientHandsOn) {
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "__TypeId__", "MpLcpMsg");
  bson_finish(&headers);
  bson b;
  bson_init(&b);
  bson_append_long(&b, "msg_type", 0x100000003LL);  // only the low 32 bits are the type
  bson_append_string(&b, "app_type", "orv");
  bson_append_string(&b, "app_id", "mp");
  bson_append_string(&b, "content_type", "ct");
  bson_append_string(&b, "amqp_routing_key", "rk");
  bson_append_string(&b, "amqp_correlationId", "c1");
  bson_append_bson(&b, "amqp_headers", &headers);
  bson_append_binary(&b, "amqp_payload", BSON_BIN_FUNC, "hello", 5);
  bson_append_string(&b, "extra", "v");
  bson_append_long(&b, "count", 9);
  bson_append_int(&b, "small", 1);
  bson_append_binary(&b, "blob", BSON_BIN_FUNC, "ab", 2);
  bson_append_bson(&b, "sub", &headers);
  // The decoded strings, payload and headers point into these bytes, so doc must live as long as r
  // is read.
  const Bytes doc = Finish(&b);
  bson_destroy(&headers);

  BusRecord r;
  ASSERT_EQ(BusRecordStatus::kOk, OrvZub::DecodeBusRecord(doc.data(), doc.size(), &r));
  EXPECT_EQ(3, static_cast<int>(r.message.messageType));
  EXPECT_STREQ("orv", r.message.appType);
  EXPECT_STREQ("mp", r.message.appId);
  EXPECT_STREQ("ct", r.message.amqpContentType);
  EXPECT_STREQ("rk", r.message.amqpRoutingKey);
  ASSERT_EQ(5, r.message.amqpPayloadLen);
  EXPECT_EQ(0, std::memcmp("hello", r.message.amqpPayload, 5));
  ASSERT_NE(nullptr, r.message.amqpHeaders);
  // This record has no payload_len, which is allowed: the length is compared with the payload only
  // when the element is present.
  EXPECT_FALSE(r.sawPayloadLen);

  // Each unused element is listed once, in order, with what a log line shows.
  ASSERT_EQ(5u, r.ignored.size());
  // The first ignored element is "extra", so every element before it counts as used,
  // amqp_correlationId included.
  EXPECT_STREQ("extra", r.ignored[0].key);
  EXPECT_STREQ("v", r.ignored[0].text);
  EXPECT_EQ(BSON_LONG, r.ignored[1].type);
  EXPECT_EQ(9, r.ignored[1].number);
  EXPECT_EQ(BSON_INT, r.ignored[2].type);
  EXPECT_EQ(BSON_BINDATA, r.ignored[3].type);
  // The length of a binary is that of its data, 2 for "ab".
  EXPECT_EQ(2u, r.ignored[3].length);
  EXPECT_EQ(BSON_OBJECT, r.ignored[4].type);
}

TEST(BusRecord, RefusesALyingOrBrokenDocument) {
  Bytes good = Record("k", "abc");
  bson b;
  bson_init(&b);
  bson_append_binary(&b, "amqp_payload", BSON_BIN_FUNC, "abc", 3);
  // The payload has 3 bytes and the record claims 4. The document itself is well formed, so this
  // gives its own status and not kMalformed.
  bson_append_long(&b, "payload_len", 4);
  const Bytes lying = Finish(&b);
  bson_init(&b);
  bson_append_long(&b, "payload_len", 0);
  const Bytes zeroWithout = Finish(&b);

  // Makes sure that the offsets counted back from the end below stay inside the record.
  ASSERT_GE(good.size(), 30u);
  Bytes shortSize = good;
  shortSize[0] = static_cast<uint8_t>(shortSize[0] - 1);
  // Built by appending: GCC 12 at -O3 takes a write through back() here
  // for one before the start.
  Bytes noEnd(good.begin(), good.end() - 1);
  noEnd.push_back(1);
  // Faults after fields that decode well: the last element's value runs
  // past the document, and an embedded document is broken inside.
  Bytes lateOverrun = good;
  // 22 bytes from the end is the element's type byte: 1 for the type, 12 for "payload_len" and its
  // NUL, 8 for the value and 1 for the document's terminator.
  lateOverrun[lateOverrun.size() - 22] = 0x03;  // "payload_len" turns into an embedded document of size 3
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "__TypeId__", "x");
  bson_finish(&headers);
  bson_init(&b);
  bson_append_string(&b, "app_type", "orv");
  bson_append_bson(&b, "amqp_headers", &headers);
  bson_destroy(&headers);
  Bytes brokenInner = Finish(&b);
  // The last three bytes are the NUL of the string, the terminator of the headers and the
  // terminator of the record, so the third from the end is the string's.
  brokenInner[brokenInner.size() - 3] = 0x01;  // the inner string loses its NUL
  struct Case {
    const char *name;
    Bytes doc;
    // Kept apart from the bytes so that a case can pass a frame length that differs from them,
    // such as one byte less, or 0 with a pointer that is still valid.
    size_t len;
    BusRecordStatus want;
  } cases[] = {
      {"well formed", good, good.size(), BusRecordStatus::kOk},
      {"payload_len 0 without a payload", zeroWithout, zeroWithout.size(), BusRecordStatus::kOk},
      {"payload_len not the payload's", lying, lying.size(), BusRecordStatus::kPayloadLenMismatch},
      {"shorter than the frame", good, good.size() - 1, BusRecordStatus::kMalformed},
      {"size field not the frame's", shortSize, shortSize.size(), BusRecordStatus::kMalformed},
      {"no final NUL", noEnd, noEnd.size(), BusRecordStatus::kMalformed},
      {"nothing", Bytes(1, 0), 0, BusRecordStatus::kMalformed},
      {"last element past the end", lateOverrun, lateOverrun.size(), BusRecordStatus::kMalformed},
      {"embedded document broken", brokenInner, brokenInner.size(), BusRecordStatus::kMalformed},
  };
  for (const Case &c : cases) {
    BusRecord r;
    EXPECT_EQ(c.want, OrvZub::DecodeBusRecord(c.doc.data(), c.len, &r)) << c.name;
    if (c.want == BusRecordStatus::kMalformed) {
      // Nothing of a refused document reaches the caller, even what was
      // read before the fault.
      EXPECT_EQ(nullptr, r.message.appType) << c.name;
      // The type is checked as well, because a fault near the end is found only after earlier
      // fields were decoded.
      EXPECT_EQ(0, r.message.messageType) << c.name;
      EXPECT_TRUE(r.ignored.empty()) << c.name;
    }
  }
}

}  // namespace
