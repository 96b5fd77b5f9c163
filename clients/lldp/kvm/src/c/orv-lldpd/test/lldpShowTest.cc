// The texts of "lldpd/show" and "lldpd/status".
#include <gtest/gtest.h>

#include <string>

#include "lldp-commands.h"
#include "lldpTableFixture.h"

using namespace lldptest;

namespace {

// Takes ownership of a malloc'ed text and frees it once copied. The pointer must not be null.
std::string Take(char *s) {
  std::string out(s);
  free(s);
  return out;
}

TEST(ShowNames, CapabilityAndMauTypeNames) {
  EXPECT_EQ("Bridge,Router\n", Take(lldp_capability_string(0x0014)));
  // All eight low bits have a name. Bit 8, tried next, has none and adds nothing, so only the
  // newline is left.
  EXPECT_EQ("Other,Repeater,Bridge,WLAN Access Point,Router,Telephone,DOCSIS Cable Device,Station\n",
            Take(lldp_capability_string(0x00ff)));
  EXPECT_EQ("\n", Take(lldp_capability_string(0x0100)));
  // Names run from the lowest bit up here as well: 0x0001 is the 1000BASE-T mode and 0x8000 is
  // Other.
  EXPECT_EQ("1000BASE-T full duplex mode,Other\n", Take(lldp_macphy_cap_string(0x8001)));
  // 1 and 40 are named, while 0 and 41 right beside them must give "Unknown", which guards both
  // ends of the name lookup.
  struct {
    uint16_t v;
    const char *name;
  } mau[] = {{16, "100BaseTXFD\n"}, {1, "AUI\n"}, {40, "10GigBaseSW\n"}, {0, "Unknown\n"}, {41, "Unknown\n"}};
  for (const auto &m : mau) {
    EXPECT_EQ(m.name, Take(lldp_mau_type_string(m.v))) << m.v;
  }
}

class ShowText : public TableFixture {};

// The "Neighbors:" label is printed even with nothing below it, whereas an unknown interface gives
// an empty text.
TEST_F(ShowText, InterfaceWithoutFramesShowsItsHeaderOnly) {
  EXPECT_EQ("Interface:\n\tName: eth1\n\tMac: 02:00:00:00:00:a2\n\tIndex: 6\n\tNeighbors:\n", Show("eth1"));
  EXPECT_EQ("", Show("nosuch"));
}

TEST_F(ShowText, NeighbourWithEveryPart) {
  const Bytes oui = {0x00, 0x12, 0x0f};
  // The port description holds an escape byte, which has to come out as the four characters \x1b
  // so that a terminal does not act on it. Power support 0x07 sets the lowest three bits (PSE,
  // supported, enabled) and leaves pair control off. Aggregation status 1 means capable but not
  // active.
  Feed(5,
       Frame({Mandatory("p1"), Tlv(4, Text("port\x1b[2J")), Tlv(5, Text("sw1")), Tlv(7, {0, 0x14, 0, 0x04}),
              Tlv(8, {7, 6, 0x02, 0, 0, 0, 0, 0xb1, 3, 0, 0, 0, 7, 0}),
              Tlv(127, Cat({oui, {1, 3, 0x80, 0x01, 0x00, 16}})), Tlv(127, Cat({oui, {2, 0x07, 1, 3}})),
              Tlv(127, Cat({oui, {3, 1, 0, 0, 0, 9}})), Tlv(127, Cat({oui, {4, 0x05, 0xee}})), End()}),
       100);
  // The whole text is compared, so a change to a label, its indentation or the order of the lines
  // shows up here.
  EXPECT_EQ(
      "Interface:\n\tName: eth0\n\tMac: 02:00:00:00:00:a1\n\tIndex: 5\n\tNeighbors:\n"
      "\t\tInterface\n"
      "\t\t\tName: p1\n"
      "\t\t\tMac: 02:00:00:00:00:b1\n"
      "\t\t\tPort description: port\\x1b[2J\n"
      "\t\t\tSystem name: sw1\n"
      "\t\t\tCapabilities: Bridge,Router\n"
      "\t\t\tEnabled capabilities: Bridge\n"
      "\t\t\tManagement address: 02:00:00:00:00:b1\n"
      "\t\t\tSystem port number: 7\n"
      "\t\t\tMac/phy auto-negotiation support: supported\n"
      "\t\t\tMac/phy auto-negotiation status: enabled\n"
      "\t\t\tMac/phy auto-negotiation capability: 1000BASE-T full duplex mode,Other\n"
      "\t\t\tMac/phy MAU type: 100BaseTXFD\n"
      "\t\t\tMDI power port class: PSE\n"
      "\t\t\tPSE MDI power support: true\n"
      "\t\t\tPSE MDI power state: enabled\n"
      "\t\t\tPSE pairs control ability: false\n"
      "\t\t\tPSE power pair: 1\n"
      "\t\t\tPower class: 3\n"
      "\t\t\tAggregation capability: true\n"
      "\t\t\tAggregation status: false\n"
      "\t\t\tAggregated port id: 9\n"
      "\t\t\tMaximum frame size: 1518\n",
      Show("eth0"));
}

TEST_F(ShowText, ManagementAddressForms) {
  // The number after the address is labelled by its subtype: 2 gives "Index", while 1 gives the
  // unknown numbering line. An IPv4 address with two bytes instead of four suppresses the number
  // too, but an unknown family loses only the address line.
  struct {
    Bytes value;
    const char *lines;
  } cases[] = {
      {{5, 1, 192, 0, 2, 9, 2, 0, 0, 0, 4, 3, 'a', 'b', 'c'},
       "\t\t\tManagement address: 192.0.2.9\n\t\t\tIndex: 4\n\t\t\tOid string: abc\n"},
      {{17, 2, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0},
       "\t\t\tManagement address: fe80::1\n\t\t\tUnknown interface numbering: 2\n"},
      {{3, 1, 10, 0, 2, 0, 0, 0, 4, 0}, ""},                  // IPv4 of the wrong length: nothing more
      {{3, 9, 10, 0, 2, 0, 0, 0, 4, 0}, "\t\t\tIndex: 4\n"},  // unknown family: no address line
  };
  for (const auto &c : cases) {
    // A new table for each case keeps the neighbour of the case before out of the text.
    lldp_table_destroy(table_);
    table_ = lldp_table_create();
    Feed(5, Frame({Mandatory("p1"), Tlv(8, c.value), End()}), 0);
    std::string head = "\t\t\tMac: 02:00:00:00:00:b1\n";
    std::string s = Show("eth0");
    // The neighbour's MAC line is the last one before the management address, so comparing from
    // there to the end also catches unwanted extra lines. The interface's own MAC ends in a1 and
    // cannot match.
    EXPECT_EQ(head + c.lines, s.substr(s.find(head))) << c.lines;
  }
}

TEST_F(ShowText, StatusTexts) {
  Feed(5, Frame({Mandatory("p1"), End()}), 0);
  // For an interval of 10 seconds the hold time shown is 40, four times as long.
  EXPECT_EQ(
      "LLDP Daemon Status:\nAdvertise enabled\nSend interval is 10 seconds\n"
      "Hold time advertised is 40 seconds\n",
      Take(lldp_status_head(true, 10)));
  // With advertising off, the interval and hold time are left out even though an interval is
  // passed.
  EXPECT_EQ("LLDP Daemon Status:\nAdvertise disabled\n", Take(lldp_status_head(false, 10)));
  EXPECT_EQ("Interface eth0 has 1 neighbor entries\nInterface eth1 has 0 neighbor entries\n",
            Take(lldp_status_counts(ifaces_, table_)));
}

TEST(SaveName, OnlyFilesDirectlyInTheRunFolder) {
  // A bare file name is accepted, and so is a full path if nothing but a file name follows the run
  // folder. A further slash, "." or "..", or an empty name is refused with a null result, and the
  // folder prefix does not make ".." or an empty name acceptable.
  struct {
    const char *path;
    const char *name;
  } cases[] = {
      {"n.bin", "n.bin"},
      {"/var/run/dravon/orv-lldp/n.bin", "n.bin"},
      {"/var/run/dravon/orv-lldp/sub/n.bin", nullptr},
      {"/etc/passwd", nullptr},
      {"../n.bin", nullptr},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"/var/run/dravon/orv-lldp/", nullptr},
      {"/var/run/dravon/orv-lldp/..", nullptr},
  };
  for (const auto &c : cases) {
    // The result is not freed here, unlike the texts that go through Take().
    const char *got = lldp_save_name(c.path);
    if (c.name) {
      EXPECT_STREQ(c.name, got) << c.path;
    } else {
      EXPECT_EQ(nullptr, got) << c.path;
    }
  }
}

}  // namespace
