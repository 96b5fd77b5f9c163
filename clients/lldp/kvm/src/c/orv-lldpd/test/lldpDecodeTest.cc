// The frame decoder over byte vectors: what it keeps, what it drops, what it
// says, and that no input makes it read past the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "lldp-decode.h"
#include "lldp-tx.h"
#include "lldpFrames.h"

using namespace lldptest;

namespace {

std::string Str(const lldp_text &t) {
  return t.present ? std::string(reinterpret_cast<const char *>(t.data), t.len) : "<none>";
}

// The length comes from lldp_value_text_len() and not from v.len, so the NUL that Text() puts at
// the end does not show: Text("host") is a value of five bytes and compares equal to "host".
std::string Str(const lldp_value &v) {
  return v.present ? std::string(reinterpret_cast<const char *>(v.data), lldp_value_text_len(&v)) : "<none>";
}

// One line per message, with "D:" for debug and "E:" for the rest, so that an expected string such
// as "E:Unsupported Port ID subtype" checks the severity together with the words.
std::string Messages(const lldp_diag &d) {
  std::string s;
  for (int i = 0; i < d.n; i++) {
    char text[128];
    lldp_diag_format(&d.msgs[i], text, sizeof text);
    s += std::string(d.msgs[i].debug ? "D:" : "E:") + text + "\n";
  }
  return s;
}

// One row of the table. 'result' is the expected outcome, and 'what' also becomes the test's name,
// so it must stay unique after its punctuation is replaced.
struct Case {
  const char *what;
  Bytes frame;
  lldp_decode_result result;
  const char *message;  // expected among the messages, or nullptr for none at all
  // May be nullptr when the result and the message say enough; it is not called for frames that
  // are expected to be dropped.
  std::function<void(const lldp_frame &)> check;
};

class DecodeTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTable, KeepsDropsAndReports) {
  const Case &c = GetParam();
  // A copy of exactly the frame's size, so that ASan sees any read past it.
  std::vector<uint8_t> buf(c.frame);
  lldp_frame f;
  lldp_diag d;
  EXPECT_EQ(c.result, lldp_decode(buf.data(), buf.size(), &f, &d)) << Messages(d);
  // A given message only has to occur somewhere in the collected text, so further messages do not
  // fail the case. Without one the decoder must have said nothing at all.
  if (c.message) {
    EXPECT_NE(std::string::npos, Messages(d).find(c.message)) << Messages(d);
  } else {
    EXPECT_EQ(0, d.n) << Messages(d);
  }
  if (c.check && c.result == LLDP_DECODE_OK) {
    c.check(f);
  }
}

// The IEEE 802.3 OUI, which opens the value of an organizational TLV (type 127); the byte after it
// is the subtype.
const Bytes kDot3Oui = {0x00, 0x12, 0x0f};

// Tlv() packs 7 bits of type and 9 bits of length, so type 7 with four bytes starts with 0x0e
// 0x04. The cases that expect a drop all fail in the Ethernet header or in the chassis, port or
// TTL TLV that must come first, in that order. A damaged optional TLV loses its own content, and
// what was decoded before it is kept.
INSTANTIATE_TEST_SUITE_P(
    Frames, DecodeTable,
    ::testing::Values(
        Case{"daemon frame", Frame({Mandatory("eth1"), Tlv(4, Text("a\nb")), Tlv(5, Text("host")),
                                    Tlv(6, Text("x86_64 #1")), Tlv(7, {0x00, 0x14, 0x00, 0x04}), End()}),
             LLDP_DECODE_OK, nullptr,
             [](const lldp_frame &f) {
                 EXPECT_EQ("eth1", Str(f.name));
                 EXPECT_EQ(0, memcmp(f.mac, kPeerMac.data(), 6));
                 EXPECT_EQ(120, f.ttl);
                 // Newlines are kept here; the table turns them into blanks.
                 EXPECT_EQ("a\nb", Str(f.port_desc));
                 EXPECT_EQ("host", Str(f.system_name));
                 // The value holds two big-endian words: 0x0014, bits 2 and 4, for what the system
                 // can do, then 0x0004 for what is enabled.
                 EXPECT_EQ(0x14, f.capabilities);
                 EXPECT_EQ(0x04, f.enabled_capabilities);
             }},
        Case{"no End TLV", Frame({Mandatory(), Tlv(5, Text("sw"))}), LLDP_DECODE_OK,
             "E:Type_length exceeds the size of data",
             [](const lldp_frame &f) { EXPECT_EQ("sw", Str(f.system_name)); }},
        Case{"switch: chassis MAC, port by name",
             Frame({Tlv(1, Cat({{4}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}})), Tlv(2, Cat({{5}, Text("Gi0/1", false)})),
                    Tlv(3, {0, 30}), End()}),
             LLDP_DECODE_OK, nullptr,
             [](const lldp_frame &f) {
                 // This port ID is built without a NUL, so the name has to end by the TLV's
                 // length; the next byte is 0x06 from the TTL header, which would otherwise join
                 // it.
                 EXPECT_EQ("Gi0/1", Str(f.name));
                 // The chassis MAC ends in 0x55 and the Ethernet source in 0xb1, so this proves
                 // that the MAC is taken from the chassis ID.
                 EXPECT_EQ(0x55, f.mac[5]);
             }},
        Case{"both IDs MACs: no name",
             Frame({Tlv(1, Cat({{4}, kPeerMac})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(3, {0, 30}), End()}),
             LLDP_DECODE_OK, nullptr, [](const lldp_frame &f) { EXPECT_FALSE(f.name.present); }},
        Case{"management address string length 1",
             Frame({Mandatory(), Tlv(8, {1, 1, 2, 0, 0, 0, 1, 0}), Tlv(5, Text("kept")), End()}), LLDP_DECODE_OK,
             "E:Management address is less than 2",
             [](const lldp_frame &f) {
                 // The string length counts the subtype byte, so 1 leaves no byte for an address.
                 // The address stays unset, and the system name behind the TLV is still read.
                 EXPECT_EQ(0, f.mgmt_addr.addr_length);
                 EXPECT_EQ("kept", Str(f.system_name));
             }},
        Case{"management address IPv4 with OID",
             Frame({Mandatory(), Tlv(8, {5, 1, 192, 0, 2, 1, 3, 0, 0, 0, 7, 2, 'o', 'k'}), End()}), LLDP_DECODE_OK,
             nullptr,
             [](const lldp_frame &f) {
                 EXPECT_EQ(5, f.mgmt_addr.addr_length);
                 EXPECT_EQ(192, f.mgmt_addr.addr[0]);
                 EXPECT_EQ(3, f.mgmt_addr.ifnum_subtype);
                 EXPECT_EQ(7u, f.mgmt_addr.ifnumber);
                 EXPECT_EQ(2, f.mgmt_addr.oid_length);
             }},
        Case{"management address longer than its TLV",
             Frame({Mandatory(), Tlv(8, {30, 1, 192, 0, 2, 1}), Tlv(5, Text("after")), End()}), LLDP_DECODE_OK,
             "E:Unable to pull addr from data",
             [](const lldp_frame &f) {
                 // The string claims 30 bytes where the whole TLV has six.
                 EXPECT_EQ(0, f.mgmt_addr.addr_length);
                 EXPECT_EQ("after", Str(f.system_name));  // resumes after the TLV
             }},
        Case{"power class 7", Frame({Mandatory(), Tlv(127, Cat({kDot3Oui, {2, 0x0f, 2, 7}})), End()}),
             LLDP_DECODE_OK, nullptr,
             [](const lldp_frame &f) {
                 EXPECT_TRUE(f.org_entry.has_dot3);
                 EXPECT_TRUE(f.org_entry.dot3_entry.has_power);
                 // The value after the OUI is subtype 2, support bits 0x0f, pair 2 and class 7.
                 // Class 7 is kept as 0, while the TLV as a whole still counts as present.
                 EXPECT_EQ(0, f.org_entry.dot3_entry.power.power_class);
                 EXPECT_EQ(2, f.org_entry.dot3_entry.power.pse_power);
             }},
        Case{"802.3 MAC/PHY, link aggregation, maximum frame size",
             Frame({Mandatory(), Tlv(127, Cat({kDot3Oui, {1, 3, 0x6c, 0x01, 0x00, 16}})),
                    Tlv(127, Cat({kDot3Oui, {3, 3, 0, 0, 0, 9}})), Tlv(127, Cat({kDot3Oui, {4, 0x05, 0xee}})), End()}),
             LLDP_DECODE_OK, nullptr,
             [](const lldp_frame &f) {
                 const lldp_org_dot3_entry &d = f.org_entry.dot3_entry;
                 EXPECT_EQ(16, d.macphy.mau_type);
                 // Multi-byte fields are big-endian: 0x6c, 0x01 gives 0x6c01, and 0x00, 16 gives
                 // MAU type 16.
                 EXPECT_EQ(0x6c01, d.macphy.autoneg_cap);
                 EXPECT_EQ(9u, d.linkaggr.port_id);
                 // 0x05ee is 5 * 256 + 238 = 1518.
                 EXPECT_EQ(1518, d.max_frame_size);
             }},
        Case{"802.3 TLV of the wrong length", Frame({Mandatory(), Tlv(127, Cat({kDot3Oui, {4, 0x05}})), End()}),
             LLDP_DECODE_OK, "E:Invalid Length for max_frame_size status tlv",
             [](const lldp_frame &f) { EXPECT_FALSE(f.org_entry.has_dot3); }},
        Case{"802.1 OUI passed over", Frame({Mandatory(), Tlv(127, {0x00, 0x80, 0xc2, 1, 0, 1}), End()}),
             LLDP_DECODE_OK, nullptr, nullptr},
        Case{"unsupported type skipped by its length",
             Frame({Mandatory(), Tlv(9, {1, 2, 3}), Tlv(5, Text("sw")), End()}), LLDP_DECODE_OK,
             "D:Ignoring Unsupported TLV Type 9",
             [](const lldp_frame &f) { EXPECT_EQ("sw", Str(f.system_name)); }},
        Case{"capabilities of the wrong length",
             Frame({Mandatory(), Tlv(7, {0, 4, 0, 4, 0}), Tlv(5, Text("sw")), End()}), LLDP_DECODE_OK,
             "E:Expected length is 4, got 5",
             [](const lldp_frame &f) {
                 // Neither word is taken from a value of five bytes, although the first four would
                 // fill both. The decoder moves on by the declared five, or the next TLV would
                 // start one byte early.
                 EXPECT_EQ(0, f.capabilities);
                 EXPECT_EQ("sw", Str(f.system_name));
             }},
        Case{"text TLV running past the frame", Frame({Mandatory(), Tlv(5, Text("sw")), TlvHeader(4, 300), {'x'}}),
             LLDP_DECODE_OK, "E:Unable to extract port desc from data",
             [](const lldp_frame &f) {
                 // 300 needs the ninth length bit, so the header is 0x09 0x2c, with a single byte
                 // behind it. The description is left out, and the system name decoded earlier
                 // stays.
                 EXPECT_FALSE(f.port_desc.present);
                 EXPECT_EQ("sw", Str(f.system_name));
             }},
        Case{"org TLV running past the frame", Frame({Mandatory(), TlvHeader(127, 9), kDot3Oui}), LLDP_DECODE_OK,
             "E:Specified length of the TLV is greater than size of data", nullptr},
        Case{"TTL of length 4 is read and passed over",
             Frame({Tlv(1, Cat({{6}, Text("e")})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(3, {0, 9, 0xaa, 0xbb}),
                    Tlv(5, Text("sw")), End()}),
             LLDP_DECODE_OK, "E:Expected TTL TLV Length of 2, but got 4",
             [](const lldp_frame &f) {
                 // The first two bytes give the TTL of 9. The extra 0xaa 0xbb must be skipped, or
                 // they would be taken for the header of the next TLV.
                 EXPECT_EQ(9, f.ttl);
                 EXPECT_EQ("sw", Str(f.system_name));
             }},
        Case{"short Ethernet header", Bytes{0x01, 0x80, 0xc2}, LLDP_DECODE_DROP, "E:Cannot extract ethernet header",
             nullptr},
        Case{"other destination", Cat({{0x01, 0x80, 0xc2, 0, 0, 0x03}, kPeerMac, {0x88, 0xcc}, Mandatory()}),
             LLDP_DECODE_DROP, "D:Incorrect destination MAC", nullptr},
        Case{"other ethertype", Cat({{0x01, 0x80, 0xc2, 0, 0, 0x0e}, kPeerMac, {0x08, 0x00}, Mandatory()}),
             LLDP_DECODE_DROP, "D:Incorrect ether type", nullptr},
        Case{"no chassis TLV", Frame({}), LLDP_DECODE_DROP, "E:Type_length exceeds the size of data", nullptr},
        Case{"port ID first", Frame({Tlv(2, Cat({{3}, kPeerMac}))}), LLDP_DECODE_DROP,
             "E:Expected a Chassis ID TLV, but got type 2", nullptr},
        Case{"chassis of length 0", Frame({Tlv(1, {})}), LLDP_DECODE_DROP,
             "E:Expected the length of Chassis ID String to be >= 1", nullptr},
        Case{"chassis MAC of length 6", Frame({Tlv(1, {4, 1, 2, 3, 4, 5}), Tlv(2, Cat({{3}, kPeerMac}))}),
             LLDP_DECODE_DROP, "E:Length of TLV should be ETH_ALEN + 1, got 6", nullptr},
        Case{"chassis subtype 5", Frame({Tlv(1, {5, 1, 2, 3, 4}), Tlv(2, Cat({{3}, kPeerMac}))}), LLDP_DECODE_DROP,
             "E:Unsupported Chassis ID subtype", nullptr},
        Case{"chassis name past the frame", Frame({TlvHeader(1, 40), {6, 'e', 't'}}), LLDP_DECODE_DROP,
             "E:Unable to extract ifname from data", nullptr},
        Case{"port ID subtype 2", Frame({Tlv(1, Cat({{6}, Text("e")})), Tlv(2, {2, 'x'}), Tlv(3, {0, 9}), End()}),
             LLDP_DECODE_DROP, "E:Unsupported Port ID subtype", nullptr},
        Case{"port MAC cut short", Frame({Tlv(1, Cat({{6}, Text("e")})), TlvHeader(2, 7), {3, 1, 2}}),
             LLDP_DECODE_DROP, "E:Unable to extract mac from data", nullptr},
        Case{"no TTL", Frame({Tlv(1, Cat({{6}, Text("e")})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(5, Text("x"))}),
             LLDP_DECODE_DROP, "E:Expected a TTL TLV, but got type 5", nullptr},
        Case{"TTL cut short", Frame({Tlv(1, Cat({{6}, Text("e")})), Tlv(2, Cat({{3}, kPeerMac})), {0x06, 0x02, 0}}),
             LLDP_DECODE_DROP, "E:Unable to extract ttl from data", nullptr}),
    [](const ::testing::TestParamInfo<Case> &info) {
        // GoogleTest accepts only letters, digits and underscores in these names: "802.3 TLV of
        // the wrong length" becomes "802_3_TLV_of_the_wrong_length".
        std::string n;
        for (const char *p = info.param.what; *p; p++) {
            // The cast is needed because isalnum() is undefined for a negative char.
            n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return n;
    });

// A name ends at its first NUL or with its value, whichever comes first, for
// lengths around the 8 and 16 bytes the decoder reads at once, wherever the
// frame ends: the bytes after the value (a TLV header, a MAC with zeros)
// never join the name.
TEST(DecodeNames, NameEndsAtItsFirstNulOrWithItsValue) {
  // Values with a NUL inside are given with their length, since a string made from the bare
  // literal would stop at the NUL: "a\0bc" has to arrive as four bytes.
  const std::string values[] = {
      std::string(),
      std::string("\0", 1),
      "a",
      std::string("a\0bc", 4),
      "eth1234",
      "eth12345",
      std::string("eth12345\0", 9),
      "eth123456",
      std::string("eth1234567\0xyz", 14),
      "0123456789abcde",
      "0123456789abcdef",
      std::string("0123456789abcdef\0", 17),
      "0123456789abcdefg",
      std::string(40, 'n'),
  };
  for (const std::string &v : values) {
    // Without a NUL, find() gives npos and substr() returns the whole string; "a\0bc" gives "a".
    const std::string expected = v.substr(0, v.find('\0'));
    const Bytes value(v.begin(), v.end());
    // A name can come from the chassis ID or from the port ID, so each value is tried in both.
    // Behind the port name stand just the four bytes of the TTL TLV, fewer than one read of eight.
    // That frame has no End TLV, which is reported as a message, so the messages are not checked
    // here.
    const Bytes frames[] = {
        // Chassis name, followed by the rest of the frame.
        Frame({Tlv(1, Cat({{7}, value})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(3, {0, 9}), Tlv(4, Text("zzzzzzzz")),
               End()}),
        // Port name, a few bytes before the frame ends.
        Frame({Tlv(1, Cat({{4}, kPeerMac})), Tlv(2, Cat({{7}, value})), Tlv(3, {0, 9})}),
    };
    for (const Bytes &frame : frames) {
      SCOPED_TRACE("name of " + std::to_string(v.size()) + " bytes, frame of " + std::to_string(frame.size()));
      std::vector<uint8_t> exact(frame);
      lldp_frame f;
      lldp_diag d;
      ASSERT_EQ(LLDP_DECODE_OK, lldp_decode(exact.data(), exact.size(), &f, &d)) << Messages(d);
      EXPECT_EQ(expected, Str(f.name));
    }
  }
}

// What the daemon sends decodes to what it was built from.
TEST(DecodeRoundTrip, BuiltFrameDecodes) {
  // The braces zero every field that is not set below; the driver texts are left that way on
  // purpose of the port description check further down.
  lldp_tx_info info{};
  info.name = "eth0";
  memcpy(info.mac, kPeerMac.data(), 6);
  info.hold_time = 120;
  info.system_name = "host";
  info.system_desc = "x86_64 #1 SMP";
  info.mgmt_kind = LLDP_MGMT_IPV4;
  info.mgmt_addr[0] = 192;
  info.ifindex = 7;
  info.has_mtu = true;
  info.mtu = 1500;
  uint8_t buf[LLDP_FRAME_MAX];
  // The builder returns the frame's length, and only that many bytes of the buffer are handed to
  // the decoder.
  std::vector<uint8_t> frame(buf, buf + lldp_build_frame(&info, buf));

  lldp_frame f;
  lldp_diag d;
  ASSERT_EQ(LLDP_DECODE_OK, lldp_decode(frame.data(), frame.size(), &f, &d));
  EXPECT_EQ(0, d.n) << Messages(d);
  EXPECT_EQ("eth0", Str(f.name));
  EXPECT_EQ("host", Str(f.system_name));
  // With no driver details in 'info', the labels are sent with nothing behind them.
  EXPECT_EQ("driver_name: , driver_version: , firmware_version: ", Str(f.port_desc));
  // The MTU of 1500 plus 14 bytes of Ethernet header and 4 of frame check sequence.
  EXPECT_EQ(1518, f.org_entry.dot3_entry.max_frame_size);
  EXPECT_EQ(7u, f.mgmt_addr.ifnumber);
  EXPECT_EQ(4, f.capabilities);
}

// Seeded mutations of valid frames, each decoded from a buffer of exactly its
// size: under ASan any read past the end fails the test.
TEST(DecodeMutations, NeverReadsPastTheFrame) {
  const std::vector<Bytes> seeds = {
      Frame({Mandatory(), Tlv(4, Text("port")), Tlv(5, Text("sys")), Tlv(7, {0, 0x14, 0, 4}),
             Tlv(8, {5, 1, 10, 0, 0, 1, 2, 0, 0, 0, 3, 1, 'x'}), Tlv(127, Cat({kDot3Oui, {1, 3, 0, 1, 0, 16}})),
             Tlv(127, Cat({kDot3Oui, {2, 1, 1, 3}})), End()}),
      Frame({Tlv(1, Cat({{4}, kPeerMac})), Tlv(2, Cat({{5}, Text("Gi0/1")})), Tlv(3, {0, 3}),
             Tlv(127, Cat({kDot3Oui, {3, 1, 0, 0, 0, 4}})), End()}),
  };
  // A fixed seed makes each run produce the same mutations, so a failing round can be repeated.
  std::mt19937 rng(20261216);
  size_t accepted = 0;
  for (int round = 0; round < 20000; round++) {
    Bytes b = seeds[round % seeds.size()];
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          // Offsets start at 14 to leave the Ethernet header alone, since a changed destination or
          // ethertype would end the decoding early. The size is at least 15 whenever an edit
          // begins, so the modulus is not zero.
          b[14 + rng() % (b.size() - 14)] = uint8_t(rng());
          break;
        case 1:
          // Cuts the frame to any length from 0 to its present one.
          b.resize(rng() % (b.size() + 1));
          break;
        case 2:
          // Unlike the overwrite above, this may also hit the Ethernet header; it shifts every
          // later byte by one.
          b.insert(b.begin() + (b.empty() ? 0 : rng() % b.size()), uint8_t(rng()));
          break;
        default:
          // The lowest bit of a TLV's first byte is the top bit of its length, so setting it there
          // adds 256. The size check keeps the modulus above zero for a frame of 15 bytes.
          if (b.size() > 15) b[14 + rng() % (b.size() - 15)] |= 0x01;
          break;  // longer lengths
      }
      // No byte is left behind the 14 of the Ethernet header, and another overwrite would compute
      // a modulus of zero. The short frame is still decoded below.
      if (b.size() < 15) {
        break;
      }
    }
    // A vector that was cut keeps its larger allocation, where a read past the end would go
    // unnoticed; the copy gets a block of its own for the present size.
    std::vector<uint8_t> exact(b);
    lldp_frame f;
    lldp_diag d;
    if (lldp_decode(exact.data(), exact.size(), &f, &d) == LLDP_DECODE_OK) {
      accepted++;
      // Every text the decoder hands out lies inside the frame.
      if (f.name.present) {
        ASSERT_GE(f.name.data, exact.data());
        ASSERT_LE(f.name.data + f.name.len, exact.data() + exact.size());
      }
      for (const lldp_value *v : {&f.port_desc, &f.system_name, &f.system_desc}) {
        if (v->present) {
          ASSERT_GE(v->data, exact.data());
          ASSERT_LE(v->data + v->len, exact.data() + exact.size());
        }
      }
    }
    // Checked for dropped frames too, since the decoder fills the messages in either case.
    ASSERT_LE(d.n, LLDP_DIAG_MAX);
  }
  // If nearly all mutations were dropped at the mandatory TLVs, the checks above would pass
  // without testing much.
  EXPECT_GT(accepted, 1000u);  // the mutations still reach the optional TLVs
}

}  // namespace
