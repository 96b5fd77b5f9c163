// The firewall collector and the real Open vSwitch in the sandbox: finding
// the managed bridge through OVSDB when the default socket is absent, and
// one dump of table 45 from the real switch after packets went through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dfwSystemAggregator.h"
#include "dfwTestSupport.h"
#include "ofSwitchStandIn.h"

namespace {

const std::string kRunDir = "/var/run/openvswitch";

int Sh(const std::string &cmd) { return std::system(("OVS_RUNDIR=" + kRunDir + " " + cmd).c_str()); }

using dfwtest::Table;

uint16_t Checksum(const std::vector<uint8_t> &bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += (bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// An Ethernet frame from 10.0.0.1 to 10.0.0.2 with no payload: a TCP SYN
// (protocol 6) or a UDP datagram (17), every checksum valid, as connection
// tracking requires. In hexadecimal, for ovs-ofctl packet-out.
std::string Frame(uint8_t protocol) {
  std::vector<uint8_t> l4;
  if (protocol == 6) {
    l4 = {0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0x00, 0, 0, 0, 0};
  } else {
    l4 = {0x04, 0xd2, 0x00, 0x35, 0, 8, 0, 0};
  }
  std::vector<uint8_t> ip = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  Put16(ip, 2, static_cast<uint16_t>(ip.size() + l4.size()));
  Put16(ip, 10, Checksum(ip));
  if (protocol == 6) {
    std::vector<uint8_t> pseudo(ip.begin() + 12, ip.end());
    pseudo.insert(pseudo.end(), {0, protocol, 0, static_cast<uint8_t>(l4.size())});
    pseudo.insert(pseudo.end(), l4.begin(), l4.end());
    Put16(l4, 16, Checksum(pseudo));
  }
  std::vector<uint8_t> frame = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), l4.begin(), l4.end());
  std::string hex;
  for (uint8_t b : frame) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

class DfwOvsTest : public dfwtest::DfwTest {
 protected:
  void TearDown() override { Sh(std::string(ORV_OVS_SH) + " stop " + kRunDir + " >/dev/null 2>&1"); }
};

// First: once discovery has found a bridge, the program keeps its socket.
TEST_F(DfwOvsTest, DiscoveryTakesOnlyAPlainBridgeName) {
  ASSERT_EQ(Sh(std::string(ORV_OVS_SH) + " start " + kRunDir + " >/dev/null 2>&1"), 0);
  Testbed::OfEntry e;
  e.reg7 = 7;
  e.packets = 3;
  Testbed::OfReply reply;
  reply.entries = {e};

  // A name that would lead the socket path into another folder is refused.
  ASSERT_EQ(Sh("ovs-vsctl --no-wait add-br ../x -- br-set-external-id ../x bridge-id orv-managed"), 0);
  EXPECT_FALSE(DFWSystemAggregator::Instance()->CollectFlows());
  EXPECT_EQ(log.Count("Failed to discover OVS bridge interface."), 1);
  ASSERT_EQ(Sh("ovs-vsctl --no-wait del-br ../x"), 0);

  ASSERT_EQ(Sh("ovs-vsctl --no-wait add-br br-fw -- br-set-external-id br-fw bridge-id orv-managed"), 0);
  Testbed::OfSwitchStandIn sw(kRunDir + "/br-fw.mgmt");
  sw.SetReplies({reply});
  log.Clear();
  ASSERT_TRUE(DFWSystemAggregator::Instance()->CollectFlows());
  EXPECT_EQ(log.Count("Opening socket /var/run/openvswitch/orv-managed.mgmt failed.\n"), 1);
  EXPECT_EQ(Table()[7].packetCount, 3u);

  // Later collections go to the found bridge first, without asking OVSDB.
  log.Clear();
  ASSERT_TRUE(DFWSystemAggregator::Instance()->CollectFlows());
  EXPECT_EQ(log.Count("orv-managed.mgmt"), 0);
  EXPECT_EQ(sw.Connections(), 2);
}

TEST_F(DfwOvsTest, RealSwitchTable45) {
  ASSERT_EQ(Sh(std::string(ORV_OVS_SH) + " start " + kRunDir + " --vswitchd >/dev/null 2>&1"), 0);
  ASSERT_EQ(Sh("ovs-vsctl add-br br-fw -- set bridge br-fw datapath_type=netdev "
               "-- br-set-external-id br-fw bridge-id orv-managed"),
            0);
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=45,reg7=1234,ct_state=+new+trk,actions=drop'"), 0);
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=45,reg7=99,actions=drop'"), 0);
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=45,priority=1,actions=drop'"), 0);  // no rule id
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=0,reg7=5,actions=drop'"), 0);       // another table
  // TCP goes through connection tracking to rule 1234, whose entry sees new
  // connections; UDP goes to rule 99 without it.
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=0,tcp,actions=load:1234->NXM_NX_REG7[],ct(table=45)'"), 0);
  ASSERT_EQ(Sh("ovs-ofctl add-flow br-fw 'table=0,udp,actions=load:99->NXM_NX_REG7[],resubmit(,45)'"), 0);
  const std::string syn = Frame(6), udp = Frame(17);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Sh("ovs-ofctl packet-out br-fw 'in_port=LOCAL packet=" + syn + " actions=table'"), 0);
  }
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(Sh("ovs-ofctl packet-out br-fw 'in_port=LOCAL packet=" + udp + " actions=table'"), 0);
  }
  // The switch credits its flows as it handles the packets: wait for it.
  DFWSystemAggregator::StatsMap t;
  for (int waited = 0; waited < 30000; waited += 100) {
    ASSERT_TRUE(DFWSystemAggregator::Instance()->CollectFlows());
    t = Table();
    if (t[1234].packetCount >= 3 && t[99].packetCount >= 2) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log.Clear();
  ASSERT_TRUE(DFWSystemAggregator::Instance()->CollectFlows());
  t = Table();
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count(1234), 1u);
  EXPECT_EQ(t.count(99), 1u);
  EXPECT_EQ(t[1234].packetCount, 3u);
  EXPECT_EQ(t[1234].byteCount, 3u * syn.size() / 2);
  EXPECT_EQ(t[1234].sessionCount, 3u);
  EXPECT_EQ(t[99].packetCount, 2u);
  EXPECT_EQ(t[99].byteCount, 2u * udp.size() / 2);
  EXPECT_EQ(t[99].sessionCount, 0u);
  EXPECT_EQ(log.Count("Received 2 entries from OVS stats table."), 1);
  EXPECT_EQ(log.Count("Malformed"), 0);
  EXPECT_EQ(log.Count("Truncated"), 0);
}

}  // namespace
