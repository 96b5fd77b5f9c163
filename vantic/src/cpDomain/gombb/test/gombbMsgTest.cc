// The walk, description and hex dump of received kernel router messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpDomain/gombb/gombbMsg.h"

namespace Vantic {
namespace {

typedef std::vector<uint8_t> Bytes;

// A message of 'type' around 'body', its length field filled in.
Bytes Msg(uint16_t type, const Bytes &body) {
  // The length field counts the header too: a 4-byte body gives a message of 8 bytes that says 8,
  // which is the figure the INIT line prints.
  Bytes m(kGombbHdrLen + body.size(), 0);
  GombbPut16(m.data(), type);
  GombbPut16(m.data() + 2, static_cast<uint32_t>(m.size()));
  for (size_t i = 0; i < body.size(); ++i) m[kGombbHdrLen + i] = body[i];
  return m;
}

// An item whose header says 'length'; never shorter than its header.
Bytes Item(uint16_t type, size_t length) {
  // The buffer holds at least a full header, so the two writes below stay in bounds even for a
  // stated length of 0 or 3. The small value still goes into the length field, which lets the
  // parse cases offer items that claim to be shorter than their own header.
  Bytes it(length < kGombbItemHdrLen ? kGombbItemHdrLen : length, 0);
  GombbPut16(it.data(), type);
  GombbPut16(it.data() + 2, static_cast<uint32_t>(length));
  return it;
}

// Joins items back to back with no padding, as the walk expects to find them.
Bytes Cat(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &p : parts)
    for (uint8_t b : p) out.push_back(b);
  return out;
}

// Each row gives a message, whether the walk accepts it and how many items it reports. Structure
// alone decides: unknown message and item types pass as long as their lengths add up.
TEST(GombbMsgParse, AcceptsAndRefusesByLengths) {
  // This 10-byte item is accepted by itself, so the rows that put it in front of a broken tail are
  // refused because of the tail.
  Bytes lenient = Item(GOMB_ITEM_LIF_UPDATE, 10);
  Bytes badLen = Msg(GOMB_MSG_INIT, Bytes(4, 0));
  badLen[3] = 9;  // says 9, 8 delivered
  // The "short" rows stay under the size their type needs: an instance report is refused at 24
  // bytes and accepted at 25, a link change body refused at 4 and accepted at 5. "Item past the
  // end" claims 40 bytes but brings 6, and "stray bytes" leaves 2, too few for a 4-byte item
  // header.
  struct Case {
    const char *name;
    Bytes msg;
    bool ok;
    size_t items;
  } cases[] = {
      {"bare header", Bytes{0, 4}, false, 0},
      {"length field differs", badLen, false, 0},
      {"update without items", Msg(GOMB_MSG_UPDATE, {}), true, 0},
      {"two items", Msg(GOMB_MSG_UPDATE, Cat({lenient, Item(99, 12)})), true, 2},
      {"item length 0", Msg(GOMB_MSG_UPDATE, Item(99, 0)), false, 0},
      {"item length below header", Msg(GOMB_MSG_UPDATE, Item(99, 3)), false, 0},
      {"item past the end", Msg(GOMB_MSG_UPDATE, Cat({lenient, Bytes{0, 99, 0, 40, 0, 0}})), false, 0},
      {"stray bytes after items", Msg(GOMB_MSG_UPDATE, Cat({lenient, Bytes{0, 1}})), false, 0},
      {"short instance report", Msg(GOMB_MSG_UPDATE, Item(GOMB_ITEM_INSTANCE_REPORT, 24)), false, 0},
      {"instance report", Msg(GOMB_MSG_UPDATE, Item(GOMB_ITEM_INSTANCE_REPORT, 25)), true, 1},
      {"short route update", Msg(GOMB_MSG_UPDATE, Item(GOMB_ITEM_ROUTE_UPDATE, 11)), false, 0},
      {"short query", Msg(GOMB_MSG_QUERY, Item(GOMB_ITEM_GENERIC_QUERY, 8)), false, 0},
      {"short flush", Msg(GOMB_MSG_FLUSH, Item(GOMB_ITEM_GENERIC_FLUSH, 9)), false, 0},
      {"short router controller", Msg(GOMB_MSG_CONFIGURE, Item(GOMB_ITEM_ROUTER_CONTROLLER, 12)), false, 0},
      {"short link change", Msg(GOMB_MSG_LINK_CHANGE, Bytes(4, 0)), false, 0},
      {"link change", Msg(GOMB_MSG_LINK_CHANGE, Bytes(5, 0)), true, 0},
      {"short instance list", Msg(GOMB_MSG_INSTANCE_LIST, Bytes(3, 0)), false, 0},
      {"unknown type", Msg(42, Bytes(3, 0)), true, 0},
  };
  for (const Case &c : cases) {
    GombbParsed p = ParseGombbMsg(c.msg.data(), c.msg.size());
    EXPECT_EQ(c.ok, p.ok) << c.name << ": " << p.error;
    // A refusal reports no items, not even the good ones met before the bad one: "item past the
    // end" starts with a valid item and still expects 0.
    EXPECT_EQ(c.items, p.items.size()) << c.name;
    // An error text is present exactly when the message is refused.
    EXPECT_EQ(!c.ok, !p.error.empty()) << c.name;
  }
}

// Describing needs an accepted parse. If the walk refuses, the expectation fails and the empty
// string returned makes the caller's comparison fail as well.
std::string Describe(const Bytes &m) {
  GombbParsed p = ParseGombbMsg(m.data(), m.size());
  EXPECT_TRUE(p.ok) << p.error;
  return p.ok ? DescribeGombbMsg(m.data(), p) : std::string();
}

TEST(GombbMsgDescribe, LinesPerMessageType) {
  // The report carries its router id at byte 20 and the change at byte 24, where 1 reads as LEAVE.
  Bytes report = Item(GOMB_ITEM_INSTANCE_REPORT, 25);
  GombbPut32(report.data() + 20, 5);
  report[24] = 1;
  // Only the two counts are set and no entries follow them; the description prints the counts
  // alone.
  Bytes route = Item(GOMB_ITEM_ROUTE_UPDATE, 12);
  GombbPut32(route.data() + 4, 7);
  GombbPut16(route.data() + 8, 1);
  GombbPut16(route.data() + 10, 2);
  // One entry follows the id: a name of up to 64 bytes from byte 8, then the value from byte 72.
  Bytes tunable = Item(GOMB_ITEM_TUNABLE_UPDATE, 76);
  GombbPut32(tunable.data() + 4, 5);
  tunable[8] = 'm';
  tunable[9] = 't';
  tunable[10] = 'u';
  // The value is read low byte first, unlike the length fields: DC 05 is 0x05DC, or 1500.
  tunable[72] = 0xDC;
  tunable[73] = 0x05;
  Bytes flush = Item(GOMB_ITEM_GENERIC_FLUSH, 10);
  GombbPut32(flush.data() + 4, 9);
  flush[8] = 10;  // the controller's ARP value, which the module calls unspecified
  flush[9] = 0;
  Bytes query = Item(GOMB_ITEM_GENERIC_QUERY, 9);
  query[8] = 3;
  // After 5 leading bytes comes one 8-byte entry, the router id and then its IPv4 address, here
  // 10.0.0.2.
  Bytes link = Bytes(13, 0);
  link[4] = 1;
  GombbPut32(link.data() + 5, 5);
  link[9] = 10;
  link[10] = 0;
  link[11] = 0;
  link[12] = 2;
  // A list entry is 68 bytes, the id and then the name. With the 4 bytes before it and the message
  // header that makes the 76 in the expected text.
  Bytes list(68, 0);
  GombbPut32(list.data(), 5);
  list[4] = 'r';
  list[5] = '5';
  Bytes listBody = Cat({Bytes{0, 1, 0, 0}, list});

  // Which length a line prints depends on its type. Instance report and route update both show the
  // whole message, 4 + 25 + 12 = 41, while the tunable line shows its item's 76 and not the
  // message's 80. Lines for unsupported items have no newline at the end.
  struct Case {
    const char *name;
    Bytes msg;
    std::string text;
  } cases[] = {
      {"init", Msg(GOMB_MSG_INIT, Bytes(4, 0)), "GOMB Message\n\tINIT: len = 8\n"},
      {"unknown update item", Msg(GOMB_MSG_UPDATE, Item(99, 12)),
       "GOMB Message\n\tUpdate: unsupported data type 99, len 12"},
      {"empty update", Msg(GOMB_MSG_UPDATE, {}), "GOMB Message\n"},
      {"instance report and route", Msg(GOMB_MSG_UPDATE, Cat({report, route})),
       "GOMB Message\n\tINSTANCE REPORT: len = 41\n\tGOMBID: 5, Change: LEAVE\n"
       "\tROUTE UPDATE: len = 41\n\tGombID:7 \n\tNum of removed entries: 1\n"
       "\tNum of added entries: 2\n"},
      {"tunable", Msg(GOMB_MSG_UPDATE, tunable),
       "GOMB Message\n\tTunable UPDATE: len = 76\n\tGombID:5\n\tCount :1 \n\tEntries: \n"
       "Tunable name: mtu, Value: 1500\n"},
      {"flush", Msg(GOMB_MSG_FLUSH, flush),
       "GOMB Message\n\tGENERIC FLUSH: len = 14\n\tGombID:9 \n\tCmd: UNSPECIFIED\n\tType:Hard\n"},
      {"query", Msg(GOMB_MSG_QUERY, query), "GOMB Message\n\tGENERIC QUERY: len = 13\n\tGombID:0 \n\tCmd: ALL ARP\n"},
      {"link change", Msg(GOMB_MSG_LINK_CHANGE, link),
       "GOMB Message\n\tLINK CHANGE: len = 17\n\tOP:DOWN\n\tNumber of GOMBs: 1\n\tGOMBs:"
       "\tGOMB ID :5\tIP: 10.0.0.2 \n"},
      {"instance list", Msg(GOMB_MSG_INSTANCE_LIST, listBody),
       "GOMB Message\n\tGOMB INSTANCE LIST: len = 76\n\tTYPE:ADD\n\tNumber of GOMBs: 1\n"
       "\tGOMBs:\tGOMB NAME : r5, GOMB ID :5\n"},
      {"configure", Msg(GOMB_MSG_CONFIGURE, Cat({Item(1, 8), Item(3, 4)})),
       "GOMB Message\n\tCONFIGURE: len = 16\n\tConfigure max message length: len = 8\n"
       "\tConfigure: unsupported item type 3, len 4"},
      {"type above 8", Msg(9, {}), "GOMB Message\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, Describe(c.msg)) << c.name;
}

TEST(GombbMsgDescribe, CutsTheFirstLineThatDoesNotFit) {
  // Each unknown item adds a 40-character line; the 13th does not fit in 499.
  std::vector<Bytes> items(20, Item(99, 4));
  // The 499 characters do not include the "GOMB Message" heading line.
  std::string text = Describe(Msg(GOMB_MSG_UPDATE, Cat(items)));
  const std::string line = "\tUpdate: unsupported data type 99, len 4";
  ASSERT_EQ(40u, line.size());
  std::string expected = "GOMB Message\n";
  for (int i = 0; i < 12; ++i) expected += line;
  // Twelve lines take 480 characters, so 19 of the thirteenth remain. The other seven items add
  // nothing.
  expected += line.substr(0, 499 - 12 * 40);
  EXPECT_EQ(expected, text);
}

TEST(GombbMsgHexDump, SixteenBytesALinePadded) {
  Bytes m = Msg(GOMB_MSG_UPDATE, Item(99, 12));
  m[8] = 'A';
  // The length field still says 16, yet all 20 bytes are dumped: the dump goes by the size it is
  // given, not by the header.
  m.resize(20, 0x7F);  // four bytes past the first line
  std::vector<std::string> lines = HexDumpGombbMsg(m.data(), m.size());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(": 00 04 00 10 00 63 00 0c 41 00 00 00 00 00 00 00  .....c..A.......\n", lines[0]);
  // Each of the 12 absent bytes leaves three blanks, 36 in all, and the 37th is the first of the
  // two spaces before the text column. The text is padded to 16 characters too, so both columns
  // line up with a full line.
  EXPECT_EQ(": 7f 7f 7f 7f" + std::string(48 - 11, ' ') + " ....            \n", lines[1]);
}

}  // namespace
}  // namespace Vantic
