// The neighbour table: learning, refreshing, expiry on an injected clock,
// limits, and interfaces that go away.
#include <gtest/gtest.h>

#include <vector>

#include "lldpTableFixture.h"

using namespace lldptest;

namespace {

class Table : public TableFixture {
 protected:
  static std::vector<lldp_entry> Entries(const lldp_table *t, int ifindex) {
    std::vector<lldp_entry> out;
    lldp_table_visit(
        t, ifindex, [](const lldp_entry *e, void *aux) { static_cast<std::vector<lldp_entry> *>(aux)->push_back(*e); },
        &out);
    return out;
  }
};

TEST_F(Table, RefreshReplacesValuesAndClearsWhatTheFrameLacks) {
  const time_t t0 = 1000;
  EXPECT_EQ(LLDP_UPDATE_NEW,
            Feed(5,
                 Frame({Mandatory("p1"), Tlv(4, Text("a\nb")), Tlv(5, Text("sw1")), Tlv(7, {0, 0x14, 0, 4}),
                        Tlv(8, {5, 1, 10, 0, 0, 1, 2, 0, 0, 0, 3, 0}), End()}),
                 t0));
  auto e = Entries(table_, 5);
  ASSERT_EQ(1u, e.size());
  EXPECT_STREQ("p1", e[0].ifname);
  EXPECT_STREQ("a b", e[0].port_desc);
  EXPECT_STREQ("sw1", e[0].system_name);
  EXPECT_EQ(t0 + 120, e[0].expiration);
  EXPECT_EQ(5, e[0].mgmt_addr.addr_length);

  EXPECT_EQ(LLDP_UPDATE_REFRESHED, Feed(5, Frame({Mandatory("p1", kPeerMac, 60), End()}), t0 + 30));
  e = Entries(table_, 5);
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ(nullptr, e[0].system_name);
  EXPECT_EQ(nullptr, e[0].port_desc);
  EXPECT_EQ(0, e[0].capabilities);
  EXPECT_EQ(0, e[0].mgmt_addr.addr_length);
  EXPECT_EQ(t0 + 90, e[0].expiration);
}

// A stored text follows the neighbour's frames whatever each one changes:
// longer, shorter (in the buffer it had), a newline where a blank was and
// back, cut at a NUL, absent and back again, the same or another text.
TEST_F(Table, RefreshedTextsAreWhatTheLastFrameSaid) {
  const struct {
    const char *sent;  // null: no System Description TLV
    Bytes value;
    const char *stored;
  } steps[] = {
      {"first", Text("x86_64 Linux 6.1"), "x86_64 Linux 6.1"},
      {"same", Text("x86_64 Linux 6.1"), "x86_64 Linux 6.1"},
      {"longer", Text("x86_64 Linux 6.1.0-18-amd64 #1 SMP Debian"), "x86_64 Linux 6.1.0-18-amd64 #1 SMP Debian"},
      {"shorter", Text("arm64"), "arm64"},
      {"newline where a blank was", Text("arm64\nLinux"), "arm64 Linux"},
      {"blank where the newline was", Text("arm64 Linux"), "arm64 Linux"},
      {"a newline that changes the text", Text("arm64\nLinuy"), "arm64 Linuy"},
      {"cut at a NUL", Text(std::string("ab\0cd", 5)), "ab"},
      {"without a NUL", Text("abcdefgh", false), "abcdefgh"},
      {nullptr, {}, nullptr},
      {"back", Text("back again"), "back again"},
      {nullptr, {}, nullptr},
      {"the same text back", Text("back again"), "back again"},
      {"a newline", Text("back\nagain"), "back again"},
      {nullptr, {}, nullptr},
      {"the newline back", Text("back\nagain"), "back again"},
      {nullptr, {}, nullptr},
      {"its blanked form back", Text("back again"), "back again"},
      {nullptr, {}, nullptr},
      {"a longer text back", Text("back again after a silence"), "back again after a silence"},
      {nullptr, {}, nullptr},
      {"a shorter one", Text("bac"), "bac"},
  };
  time_t now = 1000;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.sent ? s.sent : "absent");
    Bytes frame = s.sent ? Frame({Mandatory("p1"), Tlv(6, s.value), End()}) : Frame({Mandatory("p1"), End()});
    Feed(5, frame, ++now);
    auto e = Entries(table_, 5);
    ASSERT_EQ(1u, e.size());
    if (s.stored) {
      EXPECT_STREQ(s.stored, e[0].system_desc);
    } else {
      EXPECT_EQ(nullptr, e[0].system_desc);
    }
  }
}

TEST_F(Table, NeighboursAreKeyedByMacAndName) {
  Bytes otherMac = kPeerMac;
  otherMac[0] = 0x06;  // same last byte: the same 32-bit key
  Feed(5, Frame({Mandatory("p1"), End()}), 0);
  Feed(5, Frame({Mandatory("p2"), End()}), 0);
  Feed(5, Frame({Mandatory("p1", otherMac), End()}), 0);
  Feed(5, Frame({Tlv(1, Cat({{4}, kPeerMac})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(3, {0, 9}), End()}), 0);
  EXPECT_EQ(LLDP_UPDATE_REFRESHED, Feed(5, Frame({Mandatory("p2"), End()}), 1));
  EXPECT_EQ(4u, lldp_table_count(table_, 5));
  EXPECT_EQ(0u, lldp_table_count(table_, 6));
}

TEST_F(Table, NewNeighboursBeyondTheLimitAreRefused) {
  for (int k = 0; k < LLDP_MAX_NEIGHBORS; k++) {
    ASSERT_EQ(LLDP_UPDATE_NEW, Feed(6, Frame({Mandatory("n" + std::to_string(k)), End()}), 0));
  }
  EXPECT_EQ(LLDP_UPDATE_FULL, Feed(6, Frame({Mandatory("one-more"), End()}), 0));
  EXPECT_EQ(LLDP_UPDATE_REFRESHED, Feed(6, Frame({Mandatory("n7"), End()}), 1));
  EXPECT_EQ(size_t(LLDP_MAX_NEIGHBORS), lldp_table_count(table_, 6));
  // The limit is per interface.
  EXPECT_EQ(LLDP_UPDATE_NEW, Feed(5, Frame({Mandatory("one-more"), End()}), 0));
}

// The cleanup thread runs every 10 s: its passes are driven here on a clock
// of the test's own, starting at a few phases against the last frame.
TEST_F(Table, SilentNeighboursExpireWithinTenSecondsOfTheirTtl) {
  struct {
    uint16_t ttl;
    time_t phase;  // when the first cleanup pass runs after the frame
  } cases[] = {{3, 0}, {3, 9}, {120, 0}, {120, 5}, {120, 9}, {0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE("ttl " + std::to_string(c.ttl) + " phase " + std::to_string(c.phase));
    const time_t last = 5000;
    Feed(5, Frame({Mandatory("p1", kPeerMac, c.ttl), End()}), last);
    time_t gone = -1;
    for (time_t now = last + c.phase; now < last + 1000; now += 10) {
      lldp_table_cleanup(table_, now, ifaces_);
      if (Show("eth0").find("\t\tInterface\n") == std::string::npos) {
        gone = now;
        break;
      }
    }
    EXPECT_GE(gone - last, c.ttl == 0 ? 1 : c.ttl);
    EXPECT_LE(gone - last, c.ttl + 10);
  }
}

TEST_F(Table, CleanupRemovesInterfacesNoLongerSelected) {
  Feed(5, Frame({Mandatory("p1"), End()}), 0);
  Feed(6, Frame({Mandatory("p1"), End()}), 0);
  Feed(9, Frame({Mandatory("p1"), End()}), 0);
  EXPECT_EQ(3u, lldp_table_n_nodes(table_));
  EXPECT_EQ(1u, lldp_table_cleanup(table_, 1, ifaces_));
  EXPECT_EQ(2u, lldp_table_n_nodes(table_));
  EXPECT_EQ(2u, lldp_table_cleanup(table_, 1, nullptr));
  EXPECT_EQ(0u, lldp_table_n_nodes(table_));
}

}  // namespace
