// Counter collection from the real switch: which bridges count, which flows
// and notes count, and how counts of the same key add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <endian.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logicalExporterUtil.h"
#include "openvswitch/uuid.h"
#include "ovsdb_dump.h"

namespace {

// Runs the collectors against a real Open vSwitch, started by shell scripts, and checks bridge
// selection, flow sums, identifier byte order and interface counters. The FlowStatsTest cases
// share one switch in this folder, started once for the suite, and one of them adds flows to it.
// The interface case runs a database of its own in another folder, and the last case names a
// folder for which no database is started here.
const std::string kDir = "/var/tmp/lexp-flows";

int Shell(const std::string &cmd) { return std::system(cmd.c_str()); }

class FlowStatsTest : public ::testing::Test {
 protected:
  // The folder is emptied first so that no database of an earlier run is picked up, and the switch
  // has to be running before the second script sets up its bridges.
  static void SetUpTestSuite() {
    Shell("rm -rf " + kDir + " && mkdir -p " + kDir);
    ASSERT_EQ(Shell(std::string(ORV_OVS_SH) + " start " + kDir + " --vswitchd >/dev/null"), 0);
    ASSERT_EQ(Shell(std::string(OVS_BRIDGES_SH) + " " + kDir), 0);
  }
  static void TearDownTestSuite() { Shell(std::string(ORV_OVS_SH) + " stop " + kDir); }
};

TEST_F(FlowStatsTest, ControlledBridgesOnly) {
  LogicalExporterUtil util(kDir);
  auto sockets = util.GetListOfManagedBridgeSockets();
  // Sorted so that the comparison does not depend on the order in which the bridges are listed.
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ(sockets, (std::vector<std::string>{"unix:" + kDir + "/br-int.mgmt", "unix:" + kDir + "/br-y.mgmt"}));
}

TEST_F(FlowStatsTest, NotedFlowsAddUpAcrossControlledBridges) {
  ASSERT_EQ(Shell(std::string(OVS_BRIDGES_SH) + " " + kDir + " flows"), 0);
  LogicalExporterUtil util(kDir);
  StatMap stats;
  ASSERT_TRUE(util.GetStats(stats));

  // Three IP packets per bridge hit the priority-10 flow; the flow of
  // type 1 is there with no packets; the catch-all flow (type 2), the
  // reversed header and br-x (no controller) add nothing.
  ASSERT_EQ(stats.size(), 2u);
  const CounterMap &a = stats.at("12345678-9abc-def0-0123-456789abcdef");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at(0).num_packets, 6u);
  EXPECT_EQ(a.at(0).num_bytes, 6u * 60);
  // A flow without packets still has to create its entry: at() would throw if type 1 were missing.
  EXPECT_EQ(a.at(1).num_packets, 0u);
  const CounterMap &b = stats.at("aabbccdd-0011-2233-4455-667788990011");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.at(12).num_packets, 6u);
}

// Prints the 16 bytes in memory order, giving 32 digits, so the result shows the layout itself and
// not the numeric value of the two words.
std::string Hex(const uint64_t words[2]) {
  const auto *b = reinterpret_cast<const uint8_t *>(words);
  std::string out;
  char two[3];
  for (int i = 0; i < 16; i++) {
    snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

TEST(ConvertUuidTest, BytesInTextOrder) {
  // Each part is a number in host order. On a little-endian machine a plain copy would begin
  // 78563412, so the expected text holds only if every part is stored high byte first.
  const uuid u = {{0x12345678u, 0x9abcdef0u, 0x01234567u, 0x89abcdefu}};
  uint64_t words[2];
  convert_uuid(&u, words);
  EXPECT_EQ(Hex(words), "123456789abcdef00123456789abcdef");
}

TEST_F(FlowStatsTest, OvsUuidAndManagersFromTheDatabase) {
  std::string text;
  FILE *p = popen(("ovs-vsctl --db=unix:" + kDir + "/db.sock get Open_vSwitch . _uuid").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  for (char *c = line; *c; c++) {
    // Dropping the quotes, dashes and newline, if any, leaves just the hexadecimal digits, the
    // form that Hex produces.
    if (std::isxdigit(static_cast<unsigned char>(*c))) {
      text += *c;
    }
  }
  uint64_t words[2] = {};
  ASSERT_EQ(dump_ovs_uuid(words, kDir.c_str()), 1);
  EXPECT_EQ(Hex(words), text);
  EXPECT_FALSE(manager_connection_exists(kDir.c_str()));
}

TEST(InterfaceStatsTest, CountersOfCompleteRowsOnly) {
  // The database alone: a running switch would rewrite the counters.
  const std::string dir = "/var/tmp/lexp-ifaces";
  ASSERT_EQ(Shell("mkdir -p " + dir + " && " + ORV_OVS_SH + " start " + dir + " >/dev/null"), 0);
  const char *keys[] = {"collisions",  "rx_bytes",   "rx_crc_err", "rx_dropped", "rx_errors", "rx_frame_err",
                        "rx_over_err", "rx_packets", "tx_bytes",   "tx_dropped", "tx_errors", "tx_packets"};
  // Builds an OVSDB map of the first n keys, where each value is 100 plus the key's index. A
  // counter read into the wrong field therefore shows: tx_errors has index 10 and must come back
  // as 110. With n = 11 only tx_packets is absent.
  auto statistics = [&](int n) {
    std::string m = "[\"map\",[";
    for (int i = 0; i < n; i++) {
      m += std::string(i ? "," : "") + "[\"" + keys[i] + "\"," + std::to_string(100 + i) + "]";
    }
    return m + "]]";
  };
  ASSERT_EQ(Shell(std::string(ORV_OVS_SH) + " add-iface " + dir + " vif-full '{\"statistics\":" + statistics(12) +
                  "}' >/dev/null"),
            0);
  ASSERT_EQ(Shell(std::string(ORV_OVS_SH) + " add-iface " + dir + " vif-short '{\"statistics\":" + statistics(11) +
                  "}' >/dev/null"),
            0);
  bool ok = false;
  auto rows = DumpInterfaceStats(dir, ok);
  // Stopped before the first check on the result, since a failing ASSERT returns at once and would
  // leave the database running.
  Shell(std::string(ORV_OVS_SH) + " stop " + dir);
  ASSERT_TRUE(ok);
  // vif-short (11 counters) and br0's interface (none) drop out.
  ASSERT_EQ(rows.size(), 1u);
  // The row holds its counters in big-endian order, so they are converted before comparing.
  EXPECT_EQ(be64toh(rows[0].collisions), 100u);
  EXPECT_EQ(be64toh(rows[0].rx_bytes), 101u);
  EXPECT_EQ(be64toh(rows[0].tx_errors), 110u);
  EXPECT_EQ(be64toh(rows[0].tx_packets), 111u);
  // The hash is the first 16 bytes of the name's SHA-1.
  FILE *p = popen("printf vif-full | sha1sum", "r");
  ASSERT_NE(p, nullptr);
  char sum[64] = {};
  ASSERT_NE(fgets(sum, sizeof sum, p), nullptr);
  pclose(p);
  // sha1sum prints 40 digits and then the input's name; the first 32 digits are the 16 bytes kept.
  // The name is hashed without a trailing newline, as printf adds none.
  EXPECT_EQ(Hex(rows[0].interface_hash), std::string(sum, 32));
}

TEST(FlowStatsNoDatabaseTest, AnUnreachableDatabaseFailsTheCollection) {
  LogicalExporterUtil util("/var/tmp/lexp-no-ovs");
  StatMap stats;
  EXPECT_FALSE(util.GetStats(stats));
  EXPECT_TRUE(util.GetListOfManagedBridgeSockets().empty());
  uint64_t words[2] = {};
  // Here 0 reports failure, against the 1 returned when the identifier was read.
  EXPECT_EQ(dump_ovs_uuid(words, "/var/tmp/lexp-no-ovs"), 0);
}

}  // namespace
