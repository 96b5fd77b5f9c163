// The firewall statistics decoders by tables: the OpenFlow wire messages
// and rule-counter replies, the data-path reply checks, the exception
// texts and the lock classes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "dakpFWException.h"
#include "dakpProtocol.h"
#include "dfwTestSupport.h"
#include "locks.h"
#include "ofRuleStats.h"
#include "ofSwitchStandIn.h"

using Testbed::EncodeOfReply;
using Testbed::OfEntry;
using Testbed::OfReply;

namespace {

using dfwtest::Rule;

// Turns text such as "01 10" into the bytes 1 and 16. The %n conversion reports how far each scan
// got without adding to the return value, so 1 means one byte was read. The loop ends at the end
// of the text or at the first character that is not a hex digit.
std::vector<uint8_t> Hex(const char *text) {
  std::vector<uint8_t> out;
  unsigned b;
  int n;
  while (sscanf(text, " %2x%n", &b, &n) == 1) {
    out.push_back(uint8_t(b));
    text += n;
  }
  return out;
}

// Pins the exact bytes sent. In the request, 00 20 is its own length of 32, the transaction id
// follows with its high byte first, and 2d at offset 28 is table 45.
TEST(OfWireTest, HelloAndRequestBytes) {
  uint8_t hello[OF_HEADER_LEN];
  openflow_encode_hello(hello);
  EXPECT_EQ(std::vector<uint8_t>(hello, hello + 8), Hex("01 00 00 08 00 00 00 01"));
  uint8_t req[OF_FLOW_STATS_REQUEST_LEN];
  openflow_encode_flow_stats_request(req, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(req, req + 32),
            Hex("01 10 00 20 01 02 03 04 ff ff 00 00 00 00 23 20 00 00 00 00 00 00 00 00 ff ff 00 00 2d 00 00 00"));
}

// One reply and what decoding it must yield. A malformed entry ends the walk, while a truncated
// match is merely counted and its entry still gives a record, so the two are expected separately.
struct DecodeCase {
  const char *name;
  std::vector<OfEntry> entries;
  size_t capacity;
  std::vector<uint32_t> ids;  // rule ids of the records stored, in order
  bool malformed;
  int truncated;
};

TEST(OfRuleStatsTest, EntriesToRecords) {
  // Its packet count is set, so only the absent rule id can be the reason that it yields no
  // record.
  OfEntry noReg7;
  noReg7.packets = 3;
  OfEntry badLen = Rule(9, 1, 1);
  // The delta alters only the length the entry claims. In its case a good rule 8 follows, and its
  // absence from the result shows that the walk does not resume after a bad length.
  badLen.lengthDelta = -4;  // not a multiple of 8
  OfEntry tooLong = Rule(9, 1, 1);
  // This entry stands last in its case, since only there do 8 extra bytes reach beyond the reply
  // instead of into a following entry.
  tooLong.lengthDelta = 8;  // past the reply's end
  OfEntry truncated = Rule(11, 1, 1);
  truncated.extraMatch = Hex("00 01 02 08 aa bb");  // claims 8 payload bytes, 2 there
  OfEntry unknownField = Rule(12, 1, 1);
  // The fourth byte gives the payload length, here 6, and exactly six bytes follow, so a decoder
  // that does not know the field can still step over it.
  unknownField.extraMatch = Hex("00 00 08 06 01 02 03 04 05 06");  // skipped by its length
  std::vector<DecodeCase> cases = {
      {"entry without reg7 takes no slot", {Rule(7, 1, 1), noReg7, Rule(8, 1, 1)}, 10, {7, 8}, false, 0},
      {"length not a multiple of 8 ends the walk", {Rule(7, 1, 1), badLen, Rule(8, 1, 1)}, 10, {7}, true, 0},
      {"length past the end ends the walk", {Rule(7, 1, 1), tooLong}, 10, {7}, true, 0},
      {"truncated match keeps its rule id", {truncated}, 10, {11}, false, 1},
      {"unknown match field skipped", {unknownField}, 10, {12}, false, 0},
      {"full array stops the walk", {Rule(1, 1, 1), Rule(2, 1, 1), Rule(3, 1, 1)}, 2, {1, 2}, false, 0},
  };
  for (const auto &c : cases) {
    OfReply reply;
    reply.entries = c.entries;
    // The decoder is not told which transaction to expect, so the 5 is arbitrary; matching ids is
    // the work of the receiving side.
    auto msg = EncodeOfReply(5, reply);
    // The array has exactly the case's capacity. With three entries and two slots the walk must
    // stop after the second, and that is not reported as malformed.
    std::vector<rule_stats> out(c.capacity);
    auto r = openflow_decode_rule_stats(msg.data(), msg.size(), out.data(), out.size());
    ASSERT_TRUE(r.accepted) << c.name;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < r.count; i++) {
      ids.push_back(out[i].rule_id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(r.malformedEntry, c.malformed) << c.name;
    EXPECT_EQ(r.truncatedMatches, c.truncated) << c.name;
  }
}

// Checks how sessions and idle time are derived from an entry, and that wide counters keep their
// upper bits.
TEST(OfRuleStatsTest, CountersSessionsAndIdleAge) {
  OfEntry fresh = Rule(1234, 10, 640);
  // Both halves of the pair have the bit set, so the packet count of 10 is taken as the session
  // count. The next entry clears the second half and must give 0 sessions with the same packets.
  fresh.ctState = std::make_pair(0x01u, 0x01u);
  // The decoded idle time is the wire value less one: 5 becomes 4, and 0 wraps round to
  // 0xFFFFFFFF.
  fresh.idleAge = 0;
  OfEntry unmasked = Rule(1234, 10, 640);
  unmasked.ctState = std::make_pair(0x01u, 0x00u);
  unmasked.idleAge = 5;
  // The packet count is 2^32 + 5, which shows the difference in width: packets keep the full value
  // while sessions keep only 5. The rule id has its top bit set, so it must stay unsigned
  // throughout.
  OfEntry big = Rule(0x80000001u, 0x100000005ull, 1ull << 40);
  big.ctState = std::make_pair(0x21u, 0x21u);
  OfReply reply;
  reply.entries = {fresh, unmasked, big};
  auto msg = EncodeOfReply(1, reply);
  rule_stats out[3];
  auto r = openflow_decode_rule_stats(msg.data(), msg.size(), out, 3);
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(out[0].sessions, 10u);
  EXPECT_EQ(out[0].idle_seconds, 0xFFFFFFFFu);
  EXPECT_EQ(out[1].sessions, 0u);
  EXPECT_EQ(out[1].idle_seconds, 4u);
  EXPECT_EQ(out[2].rule_id, 0x80000001u);
  EXPECT_EQ(out[2].packets, 0x100000005ull);
  EXPECT_EQ(out[2].bytes, 1ull << 40);
  EXPECT_EQ(out[2].sessions, 5u);  // the low 32 bits
}

// A reply whose header is refused differs from one whose entries are bad: the first is not
// accepted at all, the second is accepted with fewer records.
TEST(OfRuleStatsTest, ReplyHeaderChecks) {
  OfReply more;
  more.entries = {Rule(7, 1, 1)};
  more.more = true;
  auto msg = EncodeOfReply(1, more);
  rule_stats out[4];
  auto r = openflow_decode_rule_stats(msg.data(), msg.size(), out, 4);
  EXPECT_TRUE(r.accepted);
  EXPECT_TRUE(r.more);

  // Only the bytes received count, whatever the header's length says.
  r = openflow_decode_rule_stats(msg.data(), msg.size() - 8, out, 4);
  // Taking 8 bytes off the end leaves the header whole, so the reply is accepted, but its only
  // entry no longer fits and yields no record.
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.count, 0u);

  OfReply otherType;
  otherType.statsType = 1;
  msg = EncodeOfReply(1, otherType);
  EXPECT_FALSE(openflow_decode_rule_stats(msg.data(), msg.size(), out, 4).accepted);
  msg = EncodeOfReply(1, OfReply{});
  msg[1] = 16;  // a request, not a reply
  EXPECT_FALSE(openflow_decode_rule_stats(msg.data(), msg.size(), out, 4).accepted);
  msg = EncodeOfReply(1, OfReply{});
  // The vendor id is the 32-bit number in bytes 12 to 15, high byte first, so this turns 0x2320
  // into 0x2321.
  msg[15] = 0x21;  // another vendor
  EXPECT_FALSE(openflow_decode_rule_stats(msg.data(), msg.size(), out, 4).accepted);
  EXPECT_FALSE(openflow_decode_rule_stats(msg.data(), 23, out, 4).accepted);
}

// Checks the order-free verdicts on a reply header against the command that was sent, then the
// rounding of payload lengths.
TEST(DakpProtocolTest, ReplyHeaderChecks) {
  struct Case {
    unix_socket_msg h;
    uint16_t command;
    dakp_reply_check want;
  };
  // The header values are command, status and length, in that order. A command of 1 answering a
  // request of 0 is refused even with status 0. The payload limit itself is still allowed, and one
  // byte more is too long.
  std::vector<Case> cases = {
      {{1, 0, 16, 0}, 1, DAKP_REPLY_OK},
      {{1, 1, 0, 0}, 1, DAKP_REPLY_INVALID_REQUEST},
      {{0, 2, 0, 0}, 0, DAKP_REPLY_VNIC_NOT_FOUND},
      {{0, 3, 0, 0}, 0, DAKP_REPLY_BAD_STATUS},
      {{1, 0, 0, 0}, 0, DAKP_REPLY_BAD_COMMAND},
      {{0, 0, DAKP_MAX_PAYLOAD, 0}, 0, DAKP_REPLY_OK},
      {{0, 0, DAKP_MAX_PAYLOAD + 1, 0}, 0, DAKP_REPLY_TOO_LONG},
      {{0, 0, 0xFFFFFFFFu, 0}, 0, DAKP_REPLY_TOO_LONG},
  };
  for (const auto &c : cases) {
    uint8_t raw[12];
    // The header is copied as it lies in memory, so its numbers are in host byte order.
    memcpy(raw, &c.h, sizeof raw);
    EXPECT_EQ(dakp_check_reply(raw, sizeof raw, c.command, nullptr), c.want) << c.h.status << "/" << c.h.length;
  }
  // Lengths are rounded up to a multiple of 8, so 5 gives 8. The largest 32-bit length rounds up
  // to 2^32, which a 32-bit result would wrap to 0.
  EXPECT_EQ(dakp_padded_length(5), 8u);
  EXPECT_EQ(dakp_padded_length(0xFFFFFFFFu), 0x100000000ull);
}

// A flow payload is a 16-byte UUID followed by records of 222 bytes. The check takes the length
// claimed and the bytes received separately, and derives the record count from the former.
TEST(DakpProtocolTest, FlowPayloadLengthsAndUuid) {
  uuid id{{0x01234567, 0x89abcdef, 0x00112233, 0x44556677}};
  EXPECT_STREQ(uuidToString(&id), "01234567-89ab-cdef-0011-223344556677");
  EXPECT_EQ(uuidToString(nullptr), nullptr);

  // Room for the UUID and two records, 460 bytes in all; the records stay zero because only
  // lengths and the UUID are checked.
  std::vector<uint8_t> payload(16 + 2 * 222);
  memcpy(payload.data(), id.parts, 16);
  int count = -1;
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), 16, 16, id, &count), DAKP_FLOWS_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), payload.size(), payload.size(), id, &count), DAKP_FLOWS_OK);
  EXPECT_EQ(count, 2);
  // A claim of 237 bytes arrives padded to 240. Less the UUID it leaves 221, one byte short of a
  // record, so padding must not be counted as data.
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), 16 + 221, 240, id, &count), DAKP_FLOWS_BAD_LENGTH);
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), 15, 16, id, &count), DAKP_FLOWS_BAD_LENGTH);
  // A count the bytes received cannot hold is refused.
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), 16 + 3 * 222, payload.size(), id, &count), DAKP_FLOWS_BAD_LENGTH);
  uuid other = id;
  // One flipped bit in the last word must be enough, so the comparison has to cover the whole
  // UUID. The payload holds no records, which shows that the check does not depend on having any.
  other.parts[3] ^= 1;
  EXPECT_EQ(dakp_check_flows_payload(payload.data(), 16, 16, other, &count), DAKP_FLOWS_UUID_MISMATCH);

  // The counters of the two directions differ, so swapped offsets would show up after the round
  // trip.
  dakpFlowRecord r{0x1122334455667788ull, 3, 1700000000u, 1, 6, 10, 20, 1000, 2000, 0xFFFFFFF0u};
  uint8_t wire[222];
  dakp_encode_flow_record(r, wire);
  dakpFlowRecord back = dakp_decode_flow_record(wire);
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.startTime, r.startTime);
  EXPECT_EQ(back.recType, 1);
  EXPECT_EQ(back.pktsB, 20u);
  EXPECT_EQ(back.bytesB, 2000u);
  EXPECT_EQ(back.ruleId, 0xFFFFFFF0u);
  // Finding the low byte first assumes a little-endian host; a big-endian one would have 0xFF
  // here.
  EXPECT_EQ(wire[134], 0xF0);  // ruleId at offset 134, host order
}

using namespace DakpFirewall;

// The return type is the base class, so whatever a lambda builds is sliced on return. Message and
// code therefore have to be stored in the base for a row to pass.
struct ExceptionCase {
  std::function<CDakpFWException()> make;
  const char *message;
  int retcode;
};

TEST(DakpFWExceptionTest, EveryClassMessageAndCode) {
  in_addr a, b;
  inet_pton(AF_INET, "10.0.0.9", &a);
  inet_pton(AF_INET, "10.0.0.1", &b);
  in6_addr c, d;
  inet_pton(AF_INET6, "fe80::1", &c);
  inet_pton(AF_INET6, "::1", &d);
  // Copies (the table holds sliced base copies) keep message and code.
  std::vector<ExceptionCase> cases = {
      {[] { return CUnsupportedException(99, "x"); }, "x", 99},
      {[] { return CUnsupportedException("u"); }, "u", 7},
      {[] { return CUnsupportedException("n=", -3); }, "n=-3", 7},
      {[] { return CUnsupportedException("n=", 3u); }, "n=3", 7},
      {[] { return CUnsupportedException("a", std::string("b")); }, "ab", 7},
      {[] { return CInvalidTimeoutException("t"); }, "unrecognized timeout t", 56},
      {[] { return CInvalidTimeoutException(4u); }, "unrecognized timeout id 4", 56},
      {[] { return CInvalidAddressException("addr"); }, "addr", 33},
      {[] { return CInvalidAddressException("addr", 7u); }, "addr: 7", 33},
      {[] { return CInvalidAddrSetTypeException(2); }, "invalid addrset type: 2", 34},
      {[] { return CInvalidRuleActionException(5u); }, "invalid rule action: 5", 35},
      {[] { return CInsufficientMsgBufException(10u, 4u); }, "expect 10 byte in message buffer, but only get 4 bytes",
       9},
      {[] { return CInvalidEtherRangeException("e"); }, "e", 33},
      {[&] { return CInvalidIPv4RangeException(a, b); }, "invalid IPv4 range: 10.0.0.9 - 10.0.0.1", 33},
      {[&] { return CInvalidIPv6RangeException(c, d); }, "invalid IPv6 range: fe80::1 - ::1", 33},
      {[] { return CCannotOpenDevException("/dev/x", 2u); }, "cannot open device /dev/x: 2", 12},
      {[] { return CIoctlException("io"); }, "io", 19},
      {[] { return CPortNotFoundException("p"); }, "p", 21},
      {[] { return CInvalidL4PortException(70000u); }, "invalid TCP/UDP port: 70000", 36},
      {[] { return CInvalidL4PortException("abc"); }, "invalid TCP/UDP port: abc", 36},
      {[] { return CInvalidL4PortRangeException(9u, 1u); }, "invalid TCP/UDP port range: 9 - 1", 36},
      {[] { return CInvalidL4PortRangeException(std::string("9-1")); }, "invalid TCP/UDP port range: 9-1", 36},
      {[] { return CIntegerOverflowException("o", 3u); }, "o: 3", 17},
      {[] { return COutOfMemoryException(80u); }, "out of memory while trying to alloc 80 bytes memory", 8},
      {[] { return CBufferTooSmallException(4u); }, "input buffer of 4 bytes is too small", 9},
      {[] { return CCannotOpenFileException("f", "gone"); }, "f : gone", 12},
      {[] { return CCannotInitializeIOException(3); }, "cannot initialize IO channel: 3", 10},
      {[] { return CUnknownProtocolSpecTypeException(70); }, "unknown protocol match type: 70", 41},
      {[] { return CUnknownMsgBufTypeException(4); }, "unknown message buffer type: 4", 3},
      {[] { return CUnknownIOTypeException(5); }, "unknown IO channel type: 5", 15},
      {[] { return CUnknownSocketTypeException(6); }, "unknown socket type: 6", 11},
      {[] { return CTooManyL4PortException(33u); }, "too many TCP/UDP port: 33", 37},
      {[] { return CTooManyL4PortException(std::string("many")); }, "too many TCP/UDP port: many", 37},
      {[] { return CInvalidRuleDirectionException(3); }, "invalid rule action id: 3", 40},
      {[] { return CInvalidProtocolSpecDirException(3); }, "invalid protocol match dir (0-2): 3", 41},
      {[] { return CInvalidTCPFlagsException(18); }, "invalid TCP flags: 0x0012", 38},
      {[] { return CIDTooLongException("abc"); }, "id is too long: abc", 32},
      {[] { return CTCPOptionsTooLongException(41); }, "TCP options is too long: 41", 39},
      {[] { return CDuplicateProtocolSpecException(61u); },
       "duplicate definition of protocol match of /tcp/udp port set", 41},
      {[] { return CDuplicateProtocolSpecException(66u); },
       "duplicate definition of protocol match of max protocol match placeholder", 41},
      {[] { return CDuplicateProtocolSpecException(67u); }, "duplicate definition of protocol match of type 67", 41},
      {[] { return CSocketException("s"); }, "s", 11},
      {[] { return CIpfixPacketFullException(); }, "", 48},
      {[] { return CInvalidInputDataException("in"); }, "in", 4},
      {[] { return CUnknownIpfixTemplateTypeException(9); }, "Unknown template: 9", 7},
      {[] { return CIpfixFWException("ip"); }, "ip", 6},
      {[] { return CDakpFWException(); }, "", 5},
      {[] { return CDakpFWException("base"); }, "base", 5},
  };
  for (const auto &c : cases) {
    CDakpFWException e = c.make();
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.retcode(), c.retcode) << c.message;
  }
  // Caught through the base, a derived exception keeps its own text.
  try {
    // Catching by reference keeps the derived object, unlike the sliced copies above, and the text
    // must be the same both ways. The value 18 is printed as four hex digits, 0x0012.
    throw CInvalidTCPFlagsException(18);
  } catch (const CDakpFWException &e) {
    EXPECT_STREQ(e.what(), "invalid TCP flags: 0x0012");
    EXPECT_EQ(e.retcode(), 38);
  }
  // A long formatted message is cut at 255 characters.
  EXPECT_EQ(strlen(CIDTooLongException(std::string(400, 'x')).what()), 255u);
}

// The error number 22 is EINVAL on Linux, and the text after the prefix is the system's message
// for it.
TEST(LocksTest, ExceptionTextAndExclusion) {
  Locks::LockException e(22);
  EXPECT_STREQ(e.what(), "LockException: Invalid argument");

  Locks::Mutex m;
  int inside = 0;
  int overlaps = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; i++) {
      Locks::ScopedLock lock(m);
      // The counter is a plain int, so only the lock keeps the two threads apart. If both were
      // inside, one could see 2 here and record an overlap. The lock is released at the end of
      // each pass, which gives the threads 4000 entries in total to collide.
      if (++inside != 1) {
        overlaps++;
      }
      --inside;
    }
  };
  std::thread t1(work), t2(work);
  // Both threads must have ended before the overlap count is read, since that read takes no lock.
  t1.join();
  t2.join();
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
