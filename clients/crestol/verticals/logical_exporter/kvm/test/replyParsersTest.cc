// The reply decoders, by tables of replies and what they must give.
#include "replyParsers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "agg_note.h"

using namespace LogicalExporter;

namespace {

// Keeps only the wording of each record, in the order recorded, so a test checks both which issues
// arose and their sequence.
std::vector<std::string> Texts(const Issues &issues) {
  std::vector<std::string> out;
  for (const auto &i : issues) {
    out.push_back(i.text);
  }
  return out;
}

TEST(PortStatusTest, OnlyLowerCaseUpIsUpAndBadLinesAreSkipped) {
  StatusMap status;
  Issues issues;
  // p2 comes twice and its later "up" replaces "down". "UP" still makes an entry, but a false one,
  // while p4 has no status and gets a record instead of an entry. The empty line yields the uuid
  // record.
  ParsePortStatus("HDR\np1 up\np2 down\np3 UP\n\np4\np2 up\n", status, issues);
  EXPECT_EQ(status, (StatusMap{{"p1", true}, {"p2", true}, {"p3", false}}));
  EXPECT_EQ(Texts(issues),
            (std::vector<std::string>{"Unable to extract logical port uuid", "Unable to extract status for p4"}));

  status.clear();
  issues.clear();
  // A reply that ends within its header has no rows, which is an empty result and not an issue.
  ParsePortStatus("HDR only", status, issues);
  EXPECT_TRUE(status.empty());
  EXPECT_TRUE(issues.empty());
}

TEST(ControlStatusTest, ThirdFieldUpCountsAndShortLinesFollowTheRules) {
  StatusMap ctrl;
  Issues issues;
  // Here "Up" counts and "up" does not, the reverse of the port-status reply. The blank line is
  // recorded with the caller's own text, "no id", and p5 shows that fields after the third are
  // ignored.
  ParseControlStatus("HDR\np1 a Up\np2 a up\np3\np4 a\n   \np5 a Down extra\n", "no id", ctrl, issues);
  EXPECT_EQ(ctrl, (StatusMap{{"p1", true}, {"p2", false}, {"p5", false}}));
  // The one-field line is skipped without a record.
  EXPECT_EQ(Texts(issues), (std::vector<std::string>{"Unable to extract control status for p4", "no id"}));
}

TEST(MacTableTest, LinesGiveEntriesUntilTheirFirstMissingField) {
  std::vector<MacEntry> entries;
  Issues issues;
  // Only the first row is complete, and its extra field does no harm. The four short lines leave
  // five records in line order, so one line can leave more than one.
  ParseMacTable(
      "HDR\n"
      "ls 02:00:00:00:00:01 192.168.10.5 02:00:00:00:00:0a extra\n"
      "ls 02:00:00:00:00:02 192.168.10.6\n"
      "\n"
      "ls\n"
      "ls 02:00:00:00:00:03\n",
      entries, issues);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mac, "02:00:00:00:00:01");
  EXPECT_EQ(entries[0].vtepIp, "192.168.10.5");
  EXPECT_EQ(entries[0].vtepMac, "02:00:00:00:00:0a");
  EXPECT_EQ(Texts(issues), (std::vector<std::string>{"Unable to extract vtep mac address",
                                                     "Malformed orv-agent cli output", "Unable to extract mac address",
                                                     "Unable to extract mac address", "Unable to extract vtep ip"}));
}

TEST(VtepLabelTest, StrictSignedDecimalWithin32Bits) {
  struct Case {
    const char *text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"7", true, 7},
      {"+7", true, 7},
      {"-7", true, -7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"12x", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 7", false, 0},
      {"99999999999999999999", false, 0},
  };
  // The value is compared only where parsing succeeds, so nothing is asked of the output after a
  // failure. The 20-digit case exceeds even 64 bits, so a parser that goes through a wider type
  // must catch that overflow as well.
  for (const auto &c : cases) {
    int32_t v = 0;
    EXPECT_EQ(ParseVtepLabel(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(VtepTableTest, BadLabelsDropTheirLines) {
  std::vector<VtepEntry> entries;
  Issues issues;
  // Fields are switch, label, address, MAC and segment id. "12x" and 2147483648, one above
  // INT32_MAX, lose their lines to the label; the last line has a valid label, 9, but is dropped
  // for its missing segment id.
  ParseVtepTable(
      "HDR\n"
      "ls +7 10.0.0.1 02:00:00:00:00:01 5001\n"
      "ls -7 10.0.0.2 02:00:00:00:00:02 5002\n"
      "ls 12x 10.0.0.3 02:00:00:00:00:03 5003\n"
      "ls 2147483648 10.0.0.4 02:00:00:00:00:04 5004\n"
      "ls 9 10.0.0.5 02:00:00:00:00:05\n",
      entries, issues);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, 7);
  EXPECT_EQ(entries[1].label, -7);
  EXPECT_EQ(entries[1].vtepIp, "10.0.0.2");
  EXPECT_EQ(entries[1].vtepMac, "02:00:00:00:00:02");
  EXPECT_EQ(entries[1].segmentId, "5002");
  EXPECT_EQ(Texts(issues),
            (std::vector<std::string>{"Invalid vtep label", "Invalid vtep label", "Unable to extract segment id"}));
}

TEST(RouteTargetTest, NetworkFilterOnlyFromAnExactNetworkPair) {
  struct Case {
    const char *target, *router, *filter;
  } cases[] = {
      {"R1", "R1", ""},
      {"R1;network=10.1.0.0/16", "R1", "10.1.0.0/16"},
      {"R1;;network==10.1.0.0/16", "R1", "10.1.0.0/16"},
      {"R1;network=a=b", "R1", ""},
      {"R1;foo=bar", "R1", ""},
      {"R1;network", "R1", ""},
      {"R1;network=10.0.0.0/8;x", "R1", "10.0.0.0/8"},
      {"", "", ""},
  };
  // Repeated separators count as one, so ";;network==" still gives the filter. "network=a=b"
  // splits into three parts and "network" into one, so neither is a pair and the filter stays
  // empty, which ParseRoutes takes as no filter.
  for (const auto &c : cases) {
    std::string router, filter;
    ParseRouteTarget(c.target, router, filter);
    EXPECT_EQ(router, c.router) << c.target;
    EXPECT_EQ(filter, c.filter) << c.target;
  }
}

TEST(RoutesTest, FilterMaskAndMissingFields) {
  const std::string reply =
      "HDR1\nHDR2\n"
      "10.1.0.0 255.255.0.0 10.1.0.1 lrp1 connected\n"
      "10.2.0.0 255.255.255.0 10.2.0.1 lrp2 static\n"
      "10.3.0.0 255.0.255.0 10.3.0.1 lrp3\n"
      "10.4.0.0 255.255.x.0 10.4.0.1 lrp4 static\n"
      "10.5.0.0\n";
  std::vector<RouteEntry> all;
  Issues issues;
  ParseRoutes(reply, "", all, issues);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].network, "10.1.0.0/16");
  EXPECT_EQ(all[0].nextHop, "10.1.0.1");
  EXPECT_EQ(all[0].routerPortId, "lrp1");
  EXPECT_EQ(all[0].routeType, "connected");
  EXPECT_EQ(all[1].network, "10.2.0.0/24");
  EXPECT_EQ(Texts(issues), (std::vector<std::string>{"Missing route type in orv-agent response", "Invalid IP address",
                                                     "Missing netmask in orv-agent response"}));

  std::vector<RouteEntry> one;
  issues.clear();
  ParseRoutes(reply, "10.1.0.0/16", one, issues);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].routerPortId, "lrp1");
  // The short line is dropped by the filter before its record.
  EXPECT_EQ(Texts(issues), (std::vector<std::string>{"Invalid IP address", "Missing netmask in orv-agent response"}));
}

// Counting bits makes the result independent of byte order: 0x00ffffff gives 24 whichever end the
// zero byte is on. A mask with gaps is counted too, not rejected, so 0x00ff00ff gives 16.
TEST(ConvertToCIDRTest, CountsOneBits) {
  EXPECT_EQ(ConvertToCIDR(0), 0);
  EXPECT_EQ(ConvertToCIDR(0xffffffffu), 32);
  EXPECT_EQ(ConvertToCIDR(0x00ffffffu), 24);
  EXPECT_EQ(ConvertToCIDR(0x00ff00ffu), 16);
}

TEST(NeighboursTest, OnlyReachLinesAreRead) {
  std::vector<ArpEntry> entries;
  Issues issues;
  // The match is a case-sensitive substring: "unreachable" contains "reach" and is read, while
  // "stale" and "REACH" are passed over without a record. The header is skipped although it
  // contains the word. The last three lines lack one field fewer each time, and each gets its own
  // record.
  ParseNeighbours(
      "HDR reach\n"
      "1 reach 10.0.0.5 02:00:00:00:00:05\n"
      "1 stale 10.0.0.6 02:00:00:00:00:06\n"
      "1 unreachable 10.0.0.7 02:00:00:00:00:07\n"
      "1 REACH 10.0.0.8 02:00:00:00:00:08\n"
      "reach\n"
      "1 reach\n"
      "1 reach 10.0.0.9\n",
      entries, issues);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ip, "10.0.0.5");
  EXPECT_EQ(entries[0].mac, "02:00:00:00:00:05");
  EXPECT_EQ(entries[1].ip, "10.0.0.7");
  EXPECT_EQ(Texts(issues), (std::vector<std::string>{"RUTD response has incorrect format",
                                                     "Unable to extract IP Address", "Unable to extract MAC Address"}));
}

// Up to four bytes overwrite the low end of a value that starts as 1, least significant first. No
// bytes leave 1, a single 0x05 gives 5, and '3' with a newline gives 0x0a33, or 2611. Bytes past
// the fourth are ignored.
TEST(SoftwareStatusTest, BytesOverTheValueOne) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
  } cases[] = {
      {{0x02, 0, 0, 0}, 2}, {{0, 0x01, 0, 0}, 256},           {{0x05}, 5}, {{}, 1},
      {{'3', '\n'}, 2611},  {{1, 2, 3, 4, 5, 6}, 0x04030201},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DecodeSoftwareStatus(c.bytes.data(), c.bytes.size()), c.value);
  }
}

TEST(AggNoteTest, OnlyTheRightHeaderAndLengthMakeANote) {
  // Header bytes sit at 6 and 7, the key at 8 to 23 and the counter type at 24. That makes 25
  // bytes the shortest note, as the length checks below confirm.
  uint8_t note[30] = {};
  note[6] = 0x80;
  note[7] = 0x03;
  const uint8_t key[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::memcpy(note + 8, key, 16);
  note[24] = 12;

  agg_note out;
  ASSERT_TRUE(agg_note_decode(note, sizeof note, &out));
  EXPECT_EQ(out.counter_type, 12);
  char text[AGG_KEY_TEXT_LEN + 1];
  agg_key_format(out.aggregation_key, text);
  EXPECT_STREQ(text, "12345678-9abc-def0-0123-456789abcdef");

  EXPECT_TRUE(agg_note_decode(note, 25, &out));
  EXPECT_FALSE(agg_note_decode(note, 24, &out));
  // The same two header bytes in swapped order must be refused, although the length and the rest
  // are unchanged.
  note[6] = 0x03;
  note[7] = 0x80;
  EXPECT_FALSE(agg_note_decode(note, sizeof note, &out));
}

}  // namespace
