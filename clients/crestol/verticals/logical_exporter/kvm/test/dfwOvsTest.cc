// The firewall collector and the real Open vSwitch in the sandbox: finding
// the managed bridge through OVSDB when the default socket is absent, and
// one dump of table 45 from the real switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dfwSystemAggregator.h"
#include "dfwTestSupport.h"
#include "ofSwitchStandIn.h"

namespace {

const std::string kRunDir = "/var/run/openvswitch";

int Sh(const std::string &cmd) { return std::system(("OVS_RUNDIR=" + kRunDir + " " + cmd).c_str()); }

using dfwtest::Table;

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
  log.Clear();
  ASSERT_TRUE(DFWSystemAggregator::Instance()->CollectFlows());
  auto t = Table();
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count(1234), 1u);
  EXPECT_EQ(t.count(99), 1u);
  EXPECT_EQ(log.Count("Received 2 entries from OVS stats table."), 1);
  EXPECT_EQ(log.Count("Malformed"), 0);
  EXPECT_EQ(log.Count("Truncated"), 0);
}

}  // namespace
