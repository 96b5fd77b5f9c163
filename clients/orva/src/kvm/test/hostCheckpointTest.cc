// What a change of the host starts from, on the sandboxed host
// (testbed/orvaHost: the real Open vSwitch daemons, ifupdown, veth NICs):
// a record of an interrupted change that a later request outdated is kept
// aside, not put back over the later state; a moved host changed by hand
// so that it carries no traffic gets no reply of 0; a request whose NIC is
// gone is refused before it changes anything; a Red Hat gateway named
// only in /etc/sysconfig/network counts. One host serves each test, and
// each test runs in a process of its own (the distribution is detected
// once).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostConfigJournal.h"
#include "HostConfigTaskKvm.h"
#include "NicMove.h"
#include "kvmTestSupport.h"
#include "logCapture.h"
#include "orvaLogLines.h"
#include "ovsHostSupport.h"

namespace {

using orvatest::LinesWith;
using orvatest::Read;
using orvatest::Sh;

const char *const kStatic =
    "auto lo\niface lo inet loopback\nauto eth1\niface eth1 inet static\n    address 10.0.0.5\n"
    "    netmask 255.255.255.0\n    gateway 10.0.0.1\n";

class CheckpointHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-checkpoint", path_);
    ASSERT_FALSE(dir_.empty());
    std::ofstream("/etc/dhcp/dhclient.conf") << "# seed\n";
    lldp_ = orvatest::StartLldpStandIn(dir_);
  }
  void TearDown() override {
    lldp_.reset();
    orvatest::StopHost(ORVA_HOST_SCRIPT, dir_, path_);
  }
  // The host's distribution, detected once for the process.
  void Distribution(const char *name) {
    std::ofstream(dir_ + "/distribution") << name << "\n";
    orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":10}}");
    Util::InitVersionInfo();
  }
  // A request of host switch "hs-a" with 'nics'.
  static HostConfigMsg Request(const std::vector<std::string> &nics) {
    HostConfigMsg msg;
    HostSwitchMsg *hs = msg.add_host_switches();
    hs->set_switch_id("id-hs-a");
    hs->set_switch_name("hs-a");
    hs->set_subnet_mask("255.255.255.0");
    for (const auto &n : nics) {
      auto *nic = hs->add_pnics();
      nic->set_device_name(n);
      nic->set_uplink_name("U-" + n);
    }
    return msg;
  }
  // The parts of the host a move changes.
  static std::string State() {
    return Sh("ovs-vsctl list-ports orv-switch.0; ip -4 -o addr show | awk '{print $2, $4}'; ip route show default") +
           Read("/etc/network/interfaces");
  }

  zubtest::LogCapture capture_;
  std::string dir_, path_;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
};

TEST_F(CheckpointHost, StartsFromTheHostAsItIs) {
  Distribution("Ubuntu");
  ASSERT_TRUE(Util::IsUbuntu());
  std::ofstream("/etc/network/interfaces") << kStatic;
  Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
  HostConfigMsg reply = orvatest::ApplyRequest(Request({"eth1"}));
  ASSERT_EQ("", reply.operation_result());
  const std::string moved = State();

  // The record of eth1's move onto another switch, cut short and brought
  // back by hand after eth1 moved onto orv-switch.0: its files and
  // addresses are older than the host's.
  HostUnit old;
  old.kind = HostUnit::kMove;
  old.bridge = "orv-switch.1";
  old.uplink = "orv-uplink.1";
  old.nameSpace = "1";
  old.nics = {"eth1"};
  old.links["eth1"].addresses = {"10.0.0.5/24 brd 10.0.0.255"};
  old.links["eth1"].mtu = 1500;
  old.files.push_back({"/etc/network/interfaces", true, kStatic});
  std::string error;
  ASSERT_TRUE(HostConfigJournal::Save({old}, error)) << error;
  const std::string bytes = Read(HostConfigJournal::RecordPath());
  // While the database does not answer, whether the record fits cannot be
  // judged: it is neither applied nor set aside.
  const std::string ovsdb = "$(cat /var/run/openvswitch/ovsdb-server.pid)";
  Sh("kill -STOP " + ovsdb);
  EXPECT_FALSE(HostConfigJournal::Recover(error));
  Sh("kill -CONT " + ovsdb);
  EXPECT_NE(std::string::npos, error.find("whether it fits the host cannot be judged")) << error;
  EXPECT_EQ(bytes, Read(HostConfigJournal::RecordPath()));
  EXPECT_EQ("", Sh("ls " + HostConfigJournal::Dir() + " | grep aside"));
  EXPECT_EQ(moved, State());
  EXPECT_TRUE(HostConfigJournal::Recover(error)) << error;
  EXPECT_EQ(moved, State());
  EXPECT_NE(0, access(HostConfigJournal::RecordPath().c_str(), F_OK));
  std::string aside = Util::Trim(Sh("ls " + HostConfigJournal::Dir() + "/host-change.record.aside-*"), "\n");
  EXPECT_EQ(bytes, Read(aside));
  std::vector<std::string> warned = LinesWith("no longer matches the host");
  ASSERT_EQ(1u, warned.size());
  for (const char *text : {"host-change.record of", "pnic [eth1] is a member of uplink [orv-uplink.0] of bridge "
                           "[orv-switch.0]", "kept aside as ", "not applied"}) {
    EXPECT_NE(std::string::npos, warned[0].find(text)) << text << " not in " << warned[0];
  }
  reply = orvatest::ApplyRequest(Request({"eth1"}));
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(moved, State());

  // The moved host changed by hand so that it carries no traffic: the
  // same request again is no success until it is mended.
  struct Row {
    const char *what, *breaks, *mends, *reply;
  } rows[] = {
      {"the uplink member down", "ip link set eth1 down", "ip link set eth1 up",
       "pnic [eth1], a member of uplink [orv-uplink.0], carries no traffic: [eth1] is not up"},
      {"the default route via another gateway", "ip route replace default via 10.0.0.254 dev orv-mgmt.eth1 onlink",
       "ip route replace default via 10.0.0.1 dev orv-mgmt.eth1 onlink",
       "the main table holds 1 default route(s) [orv-mgmt.eth1 via 10.0.0.254 metric 0]"},
      {"the default route also at metric 4242",
       "ip route add default via 10.0.0.1 dev orv-mgmt.eth1 metric 4242",
       "ip route del default via 10.0.0.1 dev orv-mgmt.eth1 metric 4242",
       "the main table holds 2 default route(s) [orv-mgmt.eth1 via 10.0.0.1 metric 0, orv-mgmt.eth1 via 10.0.0.1 "
       "metric 4242]"},
      {"orva's standby left", "ip route add default via 10.0.0.1 dev orv-mgmt.eth1 proto 242 metric 4243",
       "ip route del default via 10.0.0.1 dev orv-mgmt.eth1 metric 4243",
       "metric 4243 (orva's standby)]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Sh(row.breaks);
    reply = orvatest::ApplyRequest(Request({"eth1"}));
    EXPECT_EQ(8700, reply.error_code());
    EXPECT_NE(std::string::npos, reply.operation_result().find(row.reply)) << reply.operation_result();
    Sh(row.mends);
    reply = orvatest::ApplyRequest(Request({"eth1"}));
    EXPECT_EQ("", reply.operation_result());
  }

  // A way back over two default routes is refused with the routes found.
  Sh("ip route add default via 10.0.0.254 dev orv-mgmt.eth1 metric 100");
  reply = orvatest::ApplyRequest(Request({}));
  EXPECT_NE(std::string::npos,
            reply.operation_result().find("failed to get default route: the main table holds 2 default routes "
                                          "[orv-mgmt.eth1 via 10.0.0.1 metric 0, orv-mgmt.eth1 via 10.0.0.254 "
                                          "metric 100]"))
      << reply.operation_result();
  Sh("ip route del default via 10.0.0.254 dev orv-mgmt.eth1 metric 100");
  EXPECT_EQ(moved, State());

  // eth1 renamed by hand: its way back is refused before the uplink goes.
  Sh("ip link set eth1 down && ip link set eth1 name eth9");
  reply = orvatest::ApplyRequest(Request({}));
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos,
            reply.operation_result().find("refused the request before any change: pnic [eth1] is not on the host"))
      << reply.operation_result();
  Sh("ip link set eth9 name eth1 && ip link set eth1 up");
  EXPECT_EQ(moved, State());
  // And a move of a NIC that is not there.
  reply = orvatest::ApplyRequest(Request({"eth1", "eth7"}));
  EXPECT_NE(std::string::npos, reply.operation_result().find("pnic [eth7] is not on the host"))
      << reply.operation_result();
  EXPECT_EQ(moved, State());

  // The moved host's one default route changed by hand: the way back is
  // no success while the NIC it moved back lacks the one default route
  // its files name.
  struct Back {
    const char *what, *breaks;
  } backs[] = {
      {"the default route at metric 4242",
       "ip route del default dev orv-mgmt.eth1 && ip route add default via 10.0.0.1 dev orv-mgmt.eth1 metric 4242"},
      {"the default route via another gateway", "ip route replace default via 10.0.0.99 dev orv-mgmt.eth1 onlink"},
  };
  for (const Back &back : backs) {
    SCOPED_TRACE(back.what);
    Sh(back.breaks);
    reply = orvatest::ApplyRequest(Request({}));
    EXPECT_EQ(8700, reply.error_code());
    EXPECT_NE(std::string::npos,
              reply.operation_result().find("not the one default route the network files name (eth1 via 10.0.0.1)"))
        << reply.operation_result();
    Sh("ip route flush exact 0.0.0.0/0 table main; ip route add default via 10.0.0.1 dev eth1");
    reply = orvatest::ApplyRequest(Request({"eth1"}));
    EXPECT_EQ("", reply.operation_result());
    EXPECT_EQ(moved, State());
  }
}

// The Red Hat scripts take the gateway of /etc/sysconfig/network for a
// device whose own file names none: a moved host without that default
// route does not carry traffic.
TEST_F(CheckpointHost, RedHatGatewayOfTheGlobalFile) {
  Distribution("RedHat");
  ASSERT_TRUE(Util::IsRedHat());
  setenv("PATH", (std::string(RHEL_IFUP_DIR) + ":" + dir_ + "/bin:" + path_).c_str(), 1);
  std::ofstream("/etc/sysconfig/network") << "NETWORKING=yes\nGATEWAY=10.0.0.1\n";
  std::ofstream("/etc/sysconfig/network-scripts/ifcfg-eth1")
      << "DEVICE=eth1\nBOOTPROTO=none\nIPADDR=10.0.0.5\nPREFIX=24\nONBOOT=yes\n";
  ASSERT_EQ("", Sh("ifup eth1 2>&1"));
  ASSERT_NE(std::string::npos, Sh("ip route show default").find("default via 10.0.0.1 dev eth1"));
  HostConfigMsg reply = orvatest::ApplyRequest(Request({"eth1"}));
  ASSERT_EQ("", reply.operation_result());
  ASSERT_NE(std::string::npos, Sh("ip route show default").find("default via 10.0.0.1 dev orv-mgmt.eth1"));
  Sh("ip route del default");
  reply = orvatest::ApplyRequest(Request({"eth1"}));
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos,
            reply.operation_result().find("no default route, though the network files name the gateway [10.0.0.1]"))
      << reply.operation_result();
}

}  // namespace
