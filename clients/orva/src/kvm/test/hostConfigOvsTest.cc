// The KVM host-configuration task against the real ovsdb-server and
// ovs-vswitchd, veth NICs and the network files, inside the sandbox
// (testbed/orvaHost); the LLDP daemon is the unixctl stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "HostCommands.h"
#include "HostConfigJournal.h"
#include "HostConfigTaskKvm.h"
#include "OrvManager.h"
#include "UbuntuNetworkConfigParser.h"
#include "killPointHost.h"
#include "kvmTestSupport.h"
#include "logCapture.h"
#include "orvaLogLines.h"
#include "ovsHostSupport.h"
#include "scriptedRunner.h"
#include "unixctlStandIn.h"

namespace {

using com::dravon::orv::switching::UplinkMsg;
using orvatest::LinesWith;
using orvatest::ScriptedRunner;

using orvatest::Read;
using orvatest::Sh;

std::string Text(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) {
    out += l + "\n";
  }
  return out;
}


// eth1 with the management address and the gateway, eth2 without address.
const std::vector<std::string> &StaticEth1() {
  static const std::vector<std::string> lines = {"auto lo",
                                                 "iface lo inet loopback",
                                                 "auto eth1",
                                                 "iface eth1 inet static",
                                                 "    address 10.0.0.5",
                                                 "    netmask 255.255.255.0",
                                                 "    gateway 10.0.0.1",
                                                 "auto eth2",
                                                 "iface eth2 inet manual"};
  return lines;
}

class OvsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-host", path_);
    ASSERT_FALSE(dir_.empty());
    // Long enough for a real ifup on a loaded machine: the hang below waits
    // it out.
    orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":10}}");
    Util::InitVersionInfo();
    ASSERT_TRUE(Util::IsUbuntu());
    std::ofstream("/etc/dhcp/dhclient.conf") << "# seed\n";
    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet manual", "    mtu 1500",
                     "auto eth2", "iface eth2 inet manual", "auto eth3", "iface eth3 inet manual"});
  }
  void TearDown() override {
    lldp_.reset();
    orvatest::StopHost(ORVA_HOST_SCRIPT, dir_, path_);
  }
  // The ifup and ifdown stand-ins of testbed/orvaHost, for what the real
  // ones cannot do here: a DHCP stanza (no server answers in the sandbox).
  void UseIfupShim() { setenv("PATH", (dir_ + "/ifshim:" + dir_ + "/bin:" + path_).c_str(), 1); }
  void WriteInterfaces(const std::vector<std::string> &lines) {
    std::ofstream("/etc/network/interfaces") << Text(lines);
  }
  void StartLldp() { lldp_ = orvatest::StartLldpStandIn(dir_); }
  std::vector<std::string> LldpRequests() { return orvtest::UnixctlStandIn::Requests(dir_ + "/lldp.log"); }
  static HostSwitchMsg *Switch(HostConfigMsg &msg, const std::string &name, int mtu = 0, int vlan = 0) {
    HostSwitchMsg *hs = msg.add_host_switches();
    hs->set_switch_id("id-" + name);
    hs->set_switch_name(name);
    hs->set_mtu(mtu);
    hs->set_transport_vlan(vlan);
    hs->set_subnet_mask("255.255.255.0");
    return hs;
  }
  static void Nic(HostSwitchMsg *hs, const std::string &device, const std::string &uplink) {
    auto *nic = hs->add_pnics();
    nic->set_device_name(device);
    nic->set_uplink_name(uplink);
  }
  static void Failover(HostSwitchMsg *hs, const std::string &active) {
    auto *p = hs->mutable_host_switch_profiles()->mutable_uplink_profile();
    p->set_teaming_policy(UplinkProfileMsg::FAILOVER);
    p->add_active()->set_name(active);
    p->mutable_active(0)->set_type(UplinkMsg::PHYSICAL_NIC);
  }
  HostConfigMsg Apply(const HostConfigMsg &msg) { return orvatest::ApplyRequest(msg); }

  zubtest::LogCapture capture_;
  std::string dir_, path_;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
};

TEST_F(OvsHost, CommandsOnTheRealHost) {
  Sh("ovs-vsctl add-br orv-switch.0 && ovs-vsctl add-bond orv-switch.0 orv-uplink.0 eth1 eth2");
  std::string value, error;
  EXPECT_FALSE(GetObjectProperty("port", "nosuch", "interfaces", value, error));
  EXPECT_EQ("property [interfaces] is not found in the ovs port [nosuch]", error);
  ASSERT_TRUE(GetObjectProperty("port", "orv-uplink.0", "interfaces", value, error)) << error;
  std::string uuids = Sh("ovs-vsctl get interface eth1 _uuid") + Sh("ovs-vsctl get interface eth2 _uuid");
  std::vector<std::string> pieces;
  Util::Split(value, ',', pieces);
  ASSERT_EQ(2u, pieces.size()) << value;
  for (const auto &p : pieces) {
    EXPECT_NE(std::string::npos, uuids.find(Util::Trim(p, " "))) << p;
  }

  // A hang is the stand-in's: the real ifup, stopped by timeout while a
  // hook of its stanza hangs, was seen here to leave the hook running.
  UseIfupShim();
  std::ofstream(dir_ + "/ifup-hang").close();
  int64_t start = Util::GetTime();
  EXPECT_FALSE(IntfStartStop("vtep0", true, error));
  double seconds = (Util::GetTime() - start) / 1e6;
  // The limit ended the hanging command: it reports the time-out.
  EXPECT_EQ("\" ifup vtep0\" command timeout in10 sec", error);
  EXPECT_GT(seconds, 9.9);
  EXPECT_TRUE(LinesWith("ZUB44032").empty());
  EXPECT_EQ("vtep0\n", Read(dir_ + "/dhclient.log"));

  std::string mac;
  EXPECT_FALSE(GetMac("nosuch0", mac, error));
  EXPECT_EQ(0u, error.find("ExecuteCmd(ifconfig nosuch0 | grep -o -E")) << error;
  EXPECT_FALSE(LinesWith("ZUB44040").empty());
  ASSERT_TRUE(GetMac("eth3", mac, error));
  EXPECT_EQ("52:54:00:00:00:03", mac);

  std::string reply;
  EXPECT_FALSE(UpdateCommand("echo hi", error));
  EXPECT_EQ("ExecuteCmd(echo hi) failed with reply:[hi\n]", error);
  // What a command says on standard error is part of its failure.
  EXPECT_FALSE(UpdateCommand("ovs-vsctl del-br nosuch", error));
  EXPECT_NE(std::string::npos, error.find(" stderr:[ovs-vsctl: no bridge named nosuch]")) << error;
}

TEST_F(OvsHost, TwoHostSwitchesConvergeAndClear) {
  StartLldp();
  Sh("ovs-vsctl add-br br-other");
  HostConfigMsg msg;
  msg.set_config_version("v1");
  HostSwitchMsg *a = Switch(msg, "hs-a", 1600, 10);
  Nic(a, "eth1", "U1");
  a->add_vteps()->set_ip("10.1.1.5");
  a->set_vtep_on_static_ip(true);
  a->add_transportzone_id("tz-1");
  a->mutable_host_switch_profiles()->mutable_lldp_profile()->set_send_enabled(true);
  HostSwitchMsg *b = Switch(msg, "hs-b", 1600, 10);
  Nic(b, "eth2", "U1");
  Nic(b, "eth3", "U2");
  Failover(b, "U1");
  HostConfigMsg reply = Apply(msg);

  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(0, reply.error_code());
  EXPECT_EQ("v1", reply.config_version());
  EXPECT_EQ("br-other\norv-managed\norv-switch.0\norv-switch.1\n", Sh("ovs-vsctl list-br"));
  EXPECT_EQ("orv-managed\n", Sh("ovs-vsctl get bridge orv-managed external_ids:bridge-id"));
  EXPECT_EQ("secure\n", Sh("ovs-vsctl get bridge orv-managed fail_mode"));
  EXPECT_EQ("eth1\n", Sh("ovs-vsctl get interface eth1 name"));
  EXPECT_EQ("orv-switch.0\n", Sh("ovs-vsctl port-to-br orv-uplink.0"));
  EXPECT_EQ("active-backup\n", Sh("ovs-vsctl get port orv-uplink.1 bond_mode"));
  EXPECT_EQ(1u, LinesWith("bond/set-active-slave orv-uplink.1 eth2 2>&1").size());
  EXPECT_EQ("10\n", Sh("ovs-vsctl get port orv-vtep0.0 tag"));
  EXPECT_EQ("internal\n", Sh("ovs-vsctl get interface orv-vtep0.0 type"));
  EXPECT_NE(std::string::npos, Sh("ip addr show orv-vtep0.0").find("mtu 1600"));
  EXPECT_NE(std::string::npos,
            Read("/etc/network/interfaces")
                .find(Text({"auto orv-vtep0.0", "iface orv-vtep0.0 inet static", "    address 10.1.1.5",
                            "    netmask 255.255.255.0", "    mtu 1600", "up ifconfig orv-vtep0.0 up"})));
  EXPECT_NE(std::string::npos, Sh("ip addr show orv-vtep0.0").find("10.1.1.5/24"));
  EXPECT_EQ(std::vector<std::string>{"lldpd/start"}, LldpRequests());

  ASSERT_EQ(2, reply.host_switches_size());
  const HostSwitchMsg &r0 = reply.host_switches(0);
  const HostSwitchMsg &r1 = reply.host_switches(1);
  EXPECT_EQ("orv-switch.0", r0.switch_id());
  EXPECT_EQ("hs-a", r0.switch_name());
  EXPECT_EQ("orv-switch.1", r1.switch_id());
  EXPECT_EQ("hs-b", r1.switch_name());
  EXPECT_EQ(1600, r0.mtu());
  EXPECT_EQ(1600, r1.mtu());
  EXPECT_EQ(10, r1.transport_vlan());
  ASSERT_EQ(1, r0.pnics_size());
  EXPECT_EQ("eth1", r0.pnics(0).device_name());
  ASSERT_EQ(2, r1.pnics_size());
  EXPECT_EQ("eth3", r1.pnics(1).device_name());
  EXPECT_EQ(UplinkProfileMsg::FAILOVER, r1.host_switch_profiles().uplink_profile().teaming_policy());
  EXPECT_FALSE(r0.host_switch_profiles().uplink_profile().has_teaming_policy());
  ASSERT_EQ(1, r0.vteps_size());
  EXPECT_EQ("orv-vtep0.0", r0.vteps(0).device());
  EXPECT_EQ("10.1.1.5", r0.vteps(0).ip());
  EXPECT_EQ(1, r0.transportzone_id_size());

  // Load balancing is refused; the rest stays as it is.
  msg.mutable_host_switches(1)->mutable_host_switch_profiles()->mutable_uplink_profile()->set_teaming_policy(
      UplinkProfileMsg::LOADBALANCE_PORT_ID);
  reply = Apply(msg);
  EXPECT_EQ("load-balance teaming policy is not supported;", reply.operation_result());
  EXPECT_EQ(8700, reply.error_code());

  // A shorter list removes the other switch with its uplink; an empty one
  // clears every host switch and keeps the other bridges.
  HostConfigMsg one;
  *one.add_host_switches() = msg.host_switches(0);
  reply = Apply(one);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ("br-other\norv-managed\norv-switch.0\n", Sh("ovs-vsctl list-br"));
  EXPECT_EQ(1, reply.host_switches_size());
  reply = Apply(HostConfigMsg());
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(0, reply.host_switches_size());
  EXPECT_EQ("br-other\norv-managed\n", Sh("ovs-vsctl list-br"));
  EXPECT_EQ(std::string::npos, Read("/etc/network/interfaces").find("orv-vtep"));
  // Every request with host switches sends the first one's setting again.
  EXPECT_EQ((std::vector<std::string>{"lldpd/start", "lldpd/start", "lldpd/start"}), LldpRequests());
}

TEST_F(OvsHost, ManagementAddressMovesToTheBridgeAndBack) {
  StartLldp();
  WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                   "    netmask 255.255.255.0", "    gateway 10.0.0.1", "    mtu 1500",
                   "    dns-nameservers 10.0.0.2"});
  Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
  ScriptedRunner runner(true);
  HostConfigMsg msg;
  Nic(Switch(msg, "hs-a"), "eth1", "U1");
  HostConfigMsg reply = Apply(msg);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(Text({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet manual", "    mtu 1500",
                  "    dns-nameservers 10.0.0.2", "auto orv-mgmt.eth1", "iface orv-mgmt.eth1 inet static",
                  "    address 10.0.0.5", "    netmask 255.255.255.0", "    gateway 10.0.0.1", "#mtu 1500",
                  "    dns-nameservers 10.0.0.2"}),
            Read("/etc/network/interfaces"));
  EXPECT_EQ("internal\n", Sh("ovs-vsctl get interface orv-mgmt.eth1 type"));
  EXPECT_EQ("\"52:54:00:00:00:01\"\n", Sh("ovs-vsctl get interface orv-mgmt.eth1 mac"));
  int down = runner.IndexOf("ifconfig eth1 0");
  int uplink = runner.IndexOf("ovs-vsctl add-port orv-switch.0 eth1 -- set port eth1 name=orv-uplink.0");
  int mgmt = runner.IndexOf("ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1");
  // Make before break: the port holds the address before the NIC lets go.
  int up = runner.IndexOf("ifup orv-mgmt.eth1");
  EXPECT_TRUE(mgmt >= 0 && mgmt < up && up < down && down < uplink) << mgmt << up << down << uplink;
  // The real ifup of the port added the stanza's gateway: orva adds no
  // second default route.
  EXPECT_EQ(-1, runner.IndexOf("route add default gw 10.0.0.1"));
  EXPECT_NE(std::string::npos, Sh("ip addr show orv-mgmt.eth1").find("10.0.0.5/24"));
  EXPECT_NE(std::string::npos, Sh("ip route show default").find("dev orv-mgmt.eth1"));

  HostConfigMsg without;
  Switch(without, "hs-a");
  reply = Apply(without);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(Text({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                  "    netmask 255.255.255.0", "    gateway 10.0.0.1", "    mtu 1500", "    dns-nameservers 10.0.0.2"}),
            Read("/etc/network/interfaces"));
  EXPECT_EQ("", Sh("ovs-vsctl list-ports orv-switch.0"));
  // And on the way back the NIC holds it before the port goes.
  int restart = runner.IndexOf("ifdown eth1; ifup eth1");
  int portGone = runner.IndexOf("ovs-vsctl del-port orv-switch.0 orv-mgmt.eth1");
  EXPECT_TRUE(restart >= 0 && restart < portGone) << restart << portGone;
  EXPECT_NE(std::string::npos, Sh("ip route show default").find("dev eth1"));
  EXPECT_NE(std::string::npos, Sh("ip addr show eth1").find("10.0.0.5/24"));
}

// A host whose own default route has the metric a standby once had, and
// a route of the next one: the standby default route takes a metric no
// route of the host uses, ifup of the port adds the stanza's route, and
// no standby is left after the move or the way back.
TEST_F(OvsHost, StandbyDefaultRouteTakesAMetricTheHostLeavesFree) {
  StartLldp();
  WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                   "    netmask 255.255.255.0", "    gateway 10.0.0.1", "    metric 4242"});
  Sh("ifup eth1 && ip route add 192.168.9.0/24 via 10.0.0.9 dev eth1 metric 4243");
  ASSERT_NE(std::string::npos, Sh("ip route show default").find("dev eth1 metric 4242")) << Sh("ip route");
  ScriptedRunner runner(true);
  HostConfigMsg msg;
  Nic(Switch(msg, "hs-a"), "eth1", "U1");
  const std::string standby = " proto 242 metric 4244 dev ";
  for (const char *unit : {"move", "way back"}) {
    SCOPED_TRACE(unit);
    const std::string dev = std::string(unit) == "move" ? "orv-mgmt.eth1" : "eth1";
    size_t from = runner.lines.size();
    HostConfigMsg reply = Apply(msg);
    EXPECT_EQ("", reply.operation_result());
    std::vector<std::string> ran(runner.lines.begin() + static_cast<long>(from), runner.lines.end());
    EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [&](const std::string &l) {
      return l.find("ip route replace default via 10.0.0.1") == 0 && l.find(standby) != std::string::npos;
    })) << Text(ran);
    EXPECT_EQ("default via 10.0.0.1 dev " + dev + " metric 4242 onlink \n", Sh("ip route show default"));
    EXPECT_EQ("", Sh("ip route show table all proto 242"));
    msg.mutable_host_switches(0)->clear_pnics();
  }
}

// A runner that runs the shell line 'stop' when a line containing
// 'trigger' runs and fails that line, as a host that refuses it. With
// 'resume', the put-back's first database query after that (one with a
// time-out) sees the host's addresses and default routes in 'beforeQuery'
// as it starts, and 'resume' runs once it has ended.
class StopsAt : public ScriptedRunner {
 public:
  StopsAt(const std::string &trigger, const std::string &stop, const std::string &resume = "")
      : ScriptedRunner(true), trigger_(trigger), stop_(stop), resume_(resume) {}
  using ScriptedRunner::Run;
  int Run(const std::string &cmd, std::string &output, std::string *errors) override {
    if (!stopped && cmd.find(trigger_) != std::string::npos) {
      stopped = true;
      Sh(stop_);
      lines.push_back(cmd);
      output = "refused by the test";
      return 1;
    }
    if (!stopped || resume_.empty() || queried || cmd.find("ovs-vsctl --timeout=") == std::string::npos) {
      return ScriptedRunner::Run(cmd, output, errors);
    }
    queried = true;
    beforeQuery = Sh("ip -4 -o addr show | awk '{print $2, $4}'; ip route show default");
    queryStatus = ScriptedRunner::Run(cmd, output, errors);
    Sh(resume_);
    return queryStatus;
  }
  bool stopped = false;
  bool queried = false;
  int queryStatus = 0;
  std::string beforeQuery;

 private:
  std::string trigger_, stop_, resume_;
};

const char *const kStopDatabase =
    "kill $(cat /var/run/openvswitch/ovsdb-server.pid); "
    "while [ -e /var/run/openvswitch/db.sock ]; do sleep 0.05; done";
const char *const kHangDatabase = "kill -STOP $(cat /var/run/openvswitch/ovsdb-server.pid)";
const char *const kResumeDatabase = "kill -CONT $(cat /var/run/openvswitch/ovsdb-server.pid)";
const char *const kKillSwitch =
    "pid=$(cat /var/run/openvswitch/ovs-vswitchd.pid); kill -KILL $pid; "
    "while [ -e /proc/$pid ]; do sleep 0.05; done";
const char *const kHangSwitch = "kill -STOP $(cat /var/run/openvswitch/ovs-vswitchd.pid)";

// The database or the switch stops during a request, and its put-back
// cannot ask the database where the ports are, or the switch hangs on
// every change: it fails and keeps the record, with the address and the
// default route on the interface that carries traffic, asked of neither
// (the management port while the NIC is the bridge's uplink, else the NIC),
// and no copy of them on the other; with Open vSwitch back the next
// request puts the host back first and moves the NIC again. A hung
// database holds up no step that carries the address.
TEST_F(OvsHost, PutBackWithTheDatabaseStopped) {
  struct Case {
    const char *what;
    const char *trigger;  // the line that stops Open vSwitch and fails
    const char *stop;
    const char *carrier;  // where the address is after the put-back
    const char *resume = nullptr;
  } cases[] = {
      {"database stopped after the move, at a later step", "ifconfig eth1 mtu 9000", kStopDatabase, "orv-mgmt.eth1"},
      {"database stopped mid-move, at the uplink's creation", "add-port orv-switch.0 eth1 ", kStopDatabase, "eth1"},
      {"switch killed after the move, at a later step", "ifconfig eth1 mtu 9000", kKillSwitch, "eth1"},
      {"switch hung after the move, at a later step", "ifconfig eth1 mtu 9000", kHangSwitch, "eth1"},
      // Resumed once the put-back's first query has timed out: the
      // request's own put-back at its end completes then.
      {"database hung mid-move, at the uplink's creation", "add-port orv-switch.0 eth1 ", kHangDatabase, "eth1",
       kResumeDatabase},
  };
  StartLldp();
  const std::string record = "/etc/dravon/orva/state/host-change.record";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sh("ovs-vsctl --if-exists del-br orv-switch.0; ip link del orv-mgmt.eth1 2>/dev/null; ip addr flush dev eth1; "
       "rm -f /run/network/ifstate* /etc/dravon/orva/state/*; "
       "ip route flush table main");
    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                     "    netmask 255.255.255.0", "    gateway 10.0.0.1", "auto eth2", "iface eth2 inet manual"});
    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1 && ovs-vsctl add-br "
       "orv-switch.0");
    HostConfigMsg msg;
    Nic(Switch(msg, "hs-a", 9000), "eth1", "U1");
    {
      StopsAt runner(c.trigger, c.stop, c.resume ? c.resume : "");
      HostConfigMsg reply = Apply(msg);
      ASSERT_TRUE(runner.stopped);
      EXPECT_EQ(8700, reply.error_code());
      if (c.resume) {
        // The first steps carried the address before the put-back asked
        // the hung database anything, and that query ended by its time-out.
        ASSERT_TRUE(runner.queried);
        EXPECT_NE(0, runner.queryStatus);
        EXPECT_NE(std::string::npos, runner.beforeQuery.find("eth1 10.0.0.5/24")) << runner.beforeQuery;
        EXPECT_NE(std::string::npos, runner.beforeQuery.find("default via 10.0.0.1 dev eth1")) << runner.beforeQuery;
        EXPECT_EQ(std::string::npos, runner.beforeQuery.find("orv-mgmt.eth1 10.0.0.5")) << runner.beforeQuery;
        EXPECT_NE(0, access(record.c_str(), F_OK));
      } else {
        EXPECT_EQ(0, access(record.c_str(), F_OK));
      }
      std::string carrier = c.carrier, other = carrier == "eth1" ? "orv-mgmt.eth1" : "eth1";
      std::string addresses = Sh("ip -4 -o addr show"), routes = Sh("ip route show table all | grep -v ' dev lo '");
      EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev " + carrier).find(" 10.0.0.5/24")) << addresses;
      EXPECT_NE(std::string::npos, Sh("ip link show " + carrier).find(",UP"));
      // One default route, over the carrier, and nothing over the other:
      // its subnet route, listed first, would take the traffic.
      EXPECT_EQ(carrier + "\n", Sh("ip route show default | awk '{print $5}'")) << reply.operation_result() << routes;
      EXPECT_EQ("", Sh("ip -4 -o addr show dev " + other + " 2>/dev/null")) << addresses;
      EXPECT_EQ("", Sh("ip -4 route show table all dev " + other + " 2>/dev/null | grep -v '^local\\|^broadcast'"))
          << routes;
    }
    if (std::string(c.stop) == kStopDatabase) {
      Sh("ovsdb-server " + dir_ +
         "/conf.db --remote=punix:/var/run/openvswitch/db.sock --pidfile --detach --no-chdir "
         "--log-file=" +
         dir_ + "/ovsdb-server.log -vconsole:off");
    } else if (std::string(c.stop) == kHangSwitch) {
      Sh("kill -CONT $(cat /var/run/openvswitch/ovs-vswitchd.pid)");
    } else if (std::string(c.stop) == kHangDatabase) {
      Sh(kResumeDatabase);
    } else {
      Sh("ovs-vswitchd --disable-system --pidfile --detach --no-chdir --log-file=" + dir_ +
         "/ovs-vswitchd.log -vconsole:off");
    }
    msg.mutable_host_switches(0)->set_mtu(0);
    HostConfigMsg reply = Apply(msg);
    EXPECT_EQ("", reply.operation_result());
    EXPECT_NE(0, access(record.c_str(), F_OK));
    EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev orv-mgmt.eth1").find(" 10.0.0.5/24"));
    EXPECT_NE(std::string::npos, Sh("ip route show default").find("dev orv-mgmt.eth1"));
    EXPECT_EQ("orv-mgmt.eth1 orv-uplink.0\n", Sh("echo $(ovs-vsctl list-ports orv-switch.0)"));
  }
}

// Open vSwitch gone at every change of a move and of a way back (the
// changes from the lines of one uninterrupted run): the change refused,
// the database or the switch stopped, killed or hung (SIGSTOP) just before
// it. The reply says it failed and the record stays; 10.0.0.5 is on one up
// interface, which holds the only default route, the other holds nothing,
// and the peer reaches the address; with Open vSwitch back the request
// sent again completes. Each change is cut three ways, the database's at
// one change and the switch's at the next, so that each daemon meets each
// way at every other change.
TEST_F(OvsHost, PutBackWithOpenVswitchGoneAtEveryChange) {
  struct Daemon {
    const char *name;
    std::string pid, start;
  } daemons[] = {
      {"database", "$(cat /var/run/openvswitch/ovsdb-server.pid)",
       "ovsdb-server " + dir_ +
           "/conf.db --remote=punix:/var/run/openvswitch/db.sock --pidfile --detach --no-chdir --log-file=" + dir_ +
           "/ovsdb-server.log -vconsole:off"},
      {"switch", "$(cat /var/run/openvswitch/ovs-vswitchd.pid)",
       "ovs-vswitchd --disable-system --pidfile --detach --no-chdir --log-file=" + dir_ +
           "/ovs-vswitchd.log -vconsole:off"},
  };
  enum Way { kStopped, kKilled, kHung };
  const char *const ways[] = {"stopped", "killed", "hung"};
  StartLldp();
  Sh("ip netns exec orvapeer ip addr replace 10.0.0.1/24 dev peer1");
  const std::string record = "/etc/dravon/orva/state/host-change.record";
  auto fresh = [&] {
    Sh("ovs-vsctl --if-exists del-br orv-switch.0; ip link del orv-mgmt.eth1 2>/dev/null; ip addr flush dev eth1; "
       "rm -f /run/network/ifstate* /etc/dravon/orva/state/*; ip route flush table main");
    WriteInterfaces(StaticEth1());
    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1 && "
       "ovs-vsctl add-br orv-switch.0");
  };
  auto reached = [] {
    return Sh("ip netns exec orvapeer timeout 3 bash -c 'echo > /dev/tcp/10.0.0.5/9' 2>&1").find("Connection refused") !=
           std::string::npos;
  };
  HostConfigMsg move, back;
  Nic(Switch(move, "hs-a"), "eth1", "U1");
  Switch(back, "hs-a");
  struct Row {
    bool wayBack;
    std::string line;
  };
  std::vector<Row> rows;
  // The lines of a run from the host each row starts from: the
  // integration bridge is there from the first run on.
  fresh();
  ASSERT_EQ(0, Apply(move).error_code());
  fresh();
  for (bool wayBack : {false, true}) {
    ScriptedRunner runner(true);
    ASSERT_EQ(0, Apply(wayBack ? back : move).error_code());
    for (size_t i = 0; i < runner.lines.size(); i++) {
      // A change the runner can refuse: the first line that holds it.
      if (orvatest::ChangesHost(runner.lines[i]) && runner.IndexOf(runner.lines[i]) == static_cast<int>(i)) {
        rows.push_back({wayBack, runner.lines[i]});
      }
    }
  }
  ASSERT_GT(rows.size(), 10u);
  size_t index = 0;
  for (size_t step = 0; step < rows.size(); step++) {
    for (Way way : {kStopped, kKilled, kHung}) {
      if (!orvatest::InShard(index++)) {
        continue;
      }
      const Row &row = rows[step];
      const Daemon &d = daemons[(step + way) % 2];
      SCOPED_TRACE(std::string(row.wayBack ? "way back" : "move") + ", the " + d.name + " " + ways[way] + " at [" +
                   row.line + "]");
      fresh();
      const HostConfigMsg &request = row.wayBack ? back : move;
      if (row.wayBack) {
        ASSERT_EQ(0, Apply(move).error_code());
      }
      {
        const std::string gone =
            way == kHung ? "kill -STOP " + d.pid
                         : "pid=" + d.pid + "; kill " + (way == kKilled ? "-KILL " : "") +
                               "$pid; while [ -e /proc/$pid ]; do sleep 0.05; done";
        // A hung database holds up the request's own queries after the
        // put-back (no time-out of their own) until the command deadline:
        // it is resumed once the put-back's first query timed out, and the
        // host is judged as the first steps left it then, too.
        const bool resume = way == kHung && d.name == std::string("database");
        StopsAt runner(row.line, gone, resume ? "kill -CONT " + d.pid : "");
        HostConfigMsg reply = Apply(request);
        ASSERT_TRUE(runner.stopped);
        if (resume) {
          ASSERT_TRUE(runner.queried);
          std::istringstream in(runner.beforeQuery);
          std::string holder, defaults;
          for (std::string l; std::getline(in, l);) {
            std::vector<std::string> w = Words(l);
            auto dev = std::find(w.begin(), w.end(), "dev");
            if (w.size() == 2 && w[1].compare(0, 9, "10.0.0.5/") == 0) {
              holder += w[0] + "\n";
            } else if (!w.empty() && w[0] == "default" && dev != w.end() && dev + 1 != w.end()) {
              defaults += *(dev + 1) + "\n";
            }
          }
          EXPECT_TRUE(holder == "eth1\n" || holder == "orv-mgmt.eth1\n") << runner.beforeQuery;
          EXPECT_EQ(holder, defaults) << runner.beforeQuery;
        }
        EXPECT_EQ(8700, reply.error_code()) << reply.operation_result();
        // A put-back that completed (the switch was not needed, or the
        // request's own put-back at its end got past it) drops the record;
        // one kept is said.
        if (access(record.c_str(), F_OK) == 0) {
          EXPECT_NE(std::string::npos, reply.operation_result().find("putting the host back failed"))
              << reply.operation_result();
        }
      }
      std::string addresses = Sh("ip -4 -o addr show"), routes = Sh("ip -4 route show table all | grep -v ' dev lo '");
      std::string carrier = Util::Trim(Sh("ip -4 -o addr show up | awk '/ 10.0.0.5\\// {print $2}'"), "\n");
      std::string other = carrier == "eth1" ? "orv-mgmt.eth1" : "eth1";
      EXPECT_TRUE(carrier == "eth1" || carrier == "orv-mgmt.eth1") << addresses;
      EXPECT_EQ(carrier + "\n", Sh("ip route show default | awk '{print $5}'")) << routes;
      EXPECT_EQ("", Sh("ip -4 -o addr show dev " + other + " 2>/dev/null")) << addresses;
      EXPECT_EQ("", Sh("ip -4 route show table all dev " + other + " 2>/dev/null | grep -v '^local\\|^broadcast'"))
          << routes;
      // The sandbox's datapath is the switch's own (netdev): it forwards
      // nothing once the database is killed, which no put-back can mend.
      if (carrier == "eth1" || !(d.name == std::string("database") && way == kKilled)) {
        EXPECT_TRUE(reached()) << addresses << routes;
      }
      Sh(way == kHung ? "kill -CONT " + d.pid : d.start);
      HostConfigMsg reply = Apply(request);
      EXPECT_EQ(0, reply.error_code()) << reply.operation_result();
      EXPECT_NE(0, access(record.c_str(), F_OK));
      const std::string at = row.wayBack ? "eth1" : "orv-mgmt.eth1";
      EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev " + at).find(" 10.0.0.5/24"));
      EXPECT_EQ(at + "\n", Sh("ip route show default | awk '{print $5}'"));
      EXPECT_TRUE(reached());
    }
  }
}

// A runner that runs 'action' once, just before the first line holding
// 'trigger', which then runs as usual.
class RunsBefore : public ScriptedRunner {
 public:
  RunsBefore(const std::string &trigger, std::function<void()> action)
      : ScriptedRunner(true), trigger_(trigger), action_(std::move(action)) {}
  using ScriptedRunner::Run;
  int Run(const std::string &cmd, std::string &output, std::string *errors) override {
    if (!ran && cmd.find(trigger_) != std::string::npos) {
      ran = true;
      action_();
    }
    return ScriptedRunner::Run(cmd, output, errors);
  }
  bool ran = false;

 private:
  std::string trigger_;
  std::function<void()> action_;
};

// What a reply of 0 needs beyond the steps that ran, and what a put-back
// must leave alone: a management port that orva did not make, a stale
// record of another NIC's move, a record that cannot be removed, a record
// that gives a port another NIC's MAC.
TEST_F(OvsHost, RepliesAndPutBacksOnlyForWhatTheHostHolds) {
  StartLldp();
  const std::string record = "/etc/dravon/orva/state/host-change.record";
  const std::vector<std::string> &files = StaticEth1();
  auto fresh = [&] {
    Sh("for b in $(ovs-vsctl list-br); do ovs-vsctl del-br $b; done; ip link del orv-mgmt.eth1 2>/dev/null; "
       "ip addr flush dev eth1; ip route flush table main; rm -f /run/network/ifstate* /etc/dravon/orva/state/*");
    WriteInterfaces(files);
    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
  };
  HostConfigMsg eth1;
  Nic(Switch(eth1, "hs-a"), "eth1", "U1");

  // A foreign management port on the bridge before the request: refused
  // before any change, and left where it is.
  fresh();
  Sh("ovs-vsctl add-br orv-switch.0 && ovs-vsctl add-port orv-switch.0 orv-mgmt.eth1 -- set interface orv-mgmt.eth1 "
     "type=internal");
  HostConfigMsg reply = Apply(eth1);
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("no change of orva made it")) << reply.operation_result();
  EXPECT_EQ("orv-switch.0\n", Sh("ovs-vsctl port-to-br orv-mgmt.eth1"));
  EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev eth1").find(" 10.0.0.5/24"));
  EXPECT_EQ(Text(files), Read("/etc/network/interfaces"));

  // A stale record of eth2's older move in place of the record of the
  // host as it is: dropped without writing its old files back or touching
  // eth1's move.
  fresh();
  HostConfigMsg eth2;
  Nic(Switch(eth2, "hs-a"), "eth2", "U1");
  {
    RunsBefore runner("add-port orv-switch.0 eth2 ", [&] { Sh("cp " + record + " " + dir_ + "/stale.record"); });
    ASSERT_EQ("", Apply(eth2).operation_result());
    ASSERT_TRUE(runner.ran);
  }
  HostConfigMsg none;
  Switch(none, "hs-a");
  ASSERT_EQ("", Apply(none).operation_result());
  ASSERT_EQ("", Apply(eth1).operation_result());
  const std::string moved = Read("/etc/network/interfaces");
  Sh("cp " + dir_ + "/stale.record " + record);
  reply = Apply(eth1);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(moved, Read("/etc/network/interfaces"));
  EXPECT_EQ("orv-mgmt.eth1 orv-uplink.0\n", Sh("echo $(ovs-vsctl list-ports orv-switch.0)"));
  EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev orv-mgmt.eth1").find(" 10.0.0.5/24"));
  EXPECT_NE(0, access(record.c_str(), F_OK));

  // The default route deleted by hand after the move: the same request
  // does not say 0.
  Sh("ip route del default");
  reply = Apply(eth1);
  EXPECT_NE(std::string::npos, reply.operation_result().find("no default route")) << reply.operation_result();
  Sh("ip route add default via 10.0.0.1 dev orv-mgmt.eth1");

  // A finished move whose record cannot be removed (its folder turned
  // read-only): no reply of 0.
  fresh();
  HostConfigMsg mtu = eth1;
  mtu.mutable_host_switches(0)->set_mtu(1600);
  {
    RunsBefore runner("ifconfig eth1 mtu 1600", [] {
      Sh("mount --bind /etc/dravon/orva/state /etc/dravon/orva/state && "
         "mount -o remount,ro,bind /etc/dravon/orva/state");
    });
    reply = Apply(mtu);
    ASSERT_TRUE(runner.ran);
  }
  Sh("umount /etc/dravon/orva/state");
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("the crash record still holds"))
      << reply.operation_result();

  // A way back's record whose management port MAC is eth2's: the put-back
  // makes no second interface with it, and says so.
  fresh();
  HostUnit stale;
  stale.kind = HostUnit::kBack;
  stale.bridge = "orv-switch.0";
  stale.uplink = "orv-uplink.0";
  stale.nameSpace = "0";
  stale.nics = {"eth1"};
  const std::string mac = Util::Trim(Read("/sys/class/net/eth2/address"), "\n");
  stale.mgmtPorts["orv-mgmt.eth1"] = mac;
  std::string error;
  ASSERT_TRUE(HostConfigJournal::Save({stale}, error)) << error;
  reply = Apply(eth1);
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("which is not pnic [eth1]'s")) << reply.operation_result();
  EXPECT_EQ("1\n", Sh("ip -o link | grep -c " + mac));
  EXPECT_EQ(0, access(record.c_str(), F_OK));

  // A request that fails after its move, with an address given by hand to
  // eth2 (which held none) before the put-back: the host carries the
  // request's NICs again, but is not the one before the move, so the
  // put-back is no success and its record stays.
  fresh();
  HostConfigMsg bond = eth1;
  Nic(bond.mutable_host_switches(0), "eth2", "U2");
  bond.mutable_host_switches(0)->set_mtu(9000);
  {
    StopsAt runner("ifconfig eth1 mtu 9000", "ip addr add 10.0.9.7/24 dev eth2");
    reply = Apply(bond);
    ASSERT_TRUE(runner.stopped);
  }
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("putting back the moved pnics failed: "))
      << reply.operation_result();
  EXPECT_NE(std::string::npos,
            reply.operation_result().find("the host is not as before the change: [eth2] holds the addresses "
                                          "[10.0.9.7/24], not []"))
      << reply.operation_result();
  EXPECT_EQ(0, access(record.c_str(), F_OK));
}

TEST_F(OvsHost, TunnelEndpointsAndDhcpClientEntries) {
  StartLldp();
  UseIfupShim();
  HostConfigMsg msg;
  HostSwitchMsg *a = Switch(msg, "hs-a", 1600, 10);
  a->add_vteps()->set_ip("10.1.1.5");
  a->set_vtep_on_static_ip(true);
  HostSwitchMsg *b = Switch(msg, "hs-b", 0, 20);
  b->add_vteps();
  b->add_vteps();
  for (int round = 0; round < 2; round++) {
    HostConfigMsg reply = Apply(msg);
    EXPECT_EQ("", reply.operation_result());
    ASSERT_EQ(2, reply.host_switches_size());
    EXPECT_EQ("orv-vtep0.0", reply.host_switches(0).vteps(0).device());
    EXPECT_EQ("10.1.1.5", reply.host_switches(0).vteps(0).ip());
    // Two endpoints without a name get two ports.
    ASSERT_EQ(2, reply.host_switches(1).vteps_size());
    EXPECT_EQ("orv-vtep0.1", reply.host_switches(1).vteps(0).device());
    EXPECT_EQ("orv-vtep1.1", reply.host_switches(1).vteps(1).device());
  }
  EXPECT_EQ("20\n", Sh("ovs-vsctl get port orv-vtep1.1 tag"));
  EXPECT_EQ(Text({"# seed", "interface \"orv-vtep0.1\" { request subnet-mask, broadcast-address; }",
                  "interface \"orv-vtep1.1\" { request subnet-mask, broadcast-address; }"}),
            Read("/etc/dhcp/dhclient.conf"));
  // No MTU in the request: the stanza carries none.
  EXPECT_EQ(std::string::npos, Read("/etc/network/interfaces").find("mtu 0"));

  msg.mutable_host_switches(1)->mutable_vteps()->RemoveLast();
  HostConfigMsg reply = Apply(msg);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ(Text({"# seed", "interface \"orv-vtep0.1\" { request subnet-mask, broadcast-address; }"}),
            Read("/etc/dhcp/dhclient.conf"));
  EXPECT_EQ("orv-vtep0.1\n", Sh("ovs-vsctl list-ports orv-switch.1"));
}

TEST_F(OvsHost, Lldp) {
  HostConfigMsg msg;
  Switch(msg, "hs-a")->mutable_host_switch_profiles()->mutable_lldp_profile()->set_send_enabled(true);
  HostConfigMsg reply = Apply(msg);
  EXPECT_EQ(
      "failed to configure LLDP: ExecuteCmd(ls /var/run/dravon/orv-lldp | grep orv-lldpd.ctl) failed with reply:[];",
      reply.operation_result());
  EXPECT_EQ(8700, reply.error_code());
  StartLldp();
  reply = Apply(msg);
  EXPECT_EQ("", reply.operation_result());
  HostConfigMsg second;
  Switch(second, "hs-a");
  Switch(second, "hs-b")->mutable_host_switch_profiles()->mutable_lldp_profile()->set_send_enabled(true);
  reply = Apply(second);
  EXPECT_EQ((std::vector<std::string>{"lldpd/start", "lldpd/stop"}), LldpRequests());
}

TEST_F(OvsHost, HostileValuesCreateNoMarker) {
  StartLldp();
  const std::string marker = dir_ + "/M";
  const std::string hostile[] = {"eth9;touch " + marker, "$(touch " + marker + ")", "eth1\ntouch " + marker};
  HostConfigMsg msg;
  for (const auto &h : hostile) {
    HostSwitchMsg *hs = Switch(msg, "hs", 1600, 10);
    Nic(hs, h, "U1");
    hs->add_vteps()->set_device(h);
    hs->add_vteps()->set_ip(h);
    hs->set_subnet_mask(h);
    hs->set_default_gateway(h);
  }
  HostSwitchMsg *good = Switch(msg, "good", 1600, 10);
  Nic(good, "eth3", "U1");
  HostConfigMsg reply = Apply(msg);
  EXPECT_NE(0, access(marker.c_str(), F_OK));
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_EQ("orv-switch.3\n", Sh("ovs-vsctl port-to-br orv-uplink.3"));
  EXPECT_EQ("", Sh("ovs-vsctl list-ports orv-switch.0"));
}

// Whether orva run unprivileged may run 'line': through the tool, but the
// interface commands (with sudo) and the DHCP-client stop script; an ip
// batch's lines are fed to the tool.
bool ThroughTheTool(const std::string &line) {
  bool interface = line.rfind("timeout 10 sudo ifup ", 0) == 0 || line.rfind("sudo ifdown ", 0) == 0 ||
                   line.rfind("/etc/dravon/orva/dhclient-stop ", 0) == 0;
  bool batch = line.rfind("printf '%s\\n' ", 0) == 0 &&
               line.find(" | /opt/dravon/orva/bin/orvaCmd ip ") != std::string::npos;
  return interface || batch || line.rfind("/opt/dravon/orva/bin/orvaCmd ", 0) == 0;
}

// orva as it runs unprivileged: every command line through the tool's
// stand-in.
void UseThePrivilegedTool() {
  ASSERT_EQ(0, Util::ExecuteCmd("mkdir -p /opt/dravon/orva/bin && cp " + std::string(ORVA_CMD_STANDIN) +
                                " /opt/dravon/orva/bin/orvaCmd"));
  orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":false,\"IfupTimeoutInSec\":10}}");
  Util::InitVersionInfo();
  HostConfigTaskKvm::SetUuidCmd();
}

TEST_F(OvsHost, ThroughThePrivilegedTool) {
  StartLldp();
  ASSERT_NO_FATAL_FAILURE(UseThePrivilegedTool());
  ScriptedRunner runner(true);
  HostConfigMsg msg;
  HostSwitchMsg *a = Switch(msg, "hs-a", 1600, 10);
  Nic(a, "eth1", "U1");
  a->add_vteps()->set_ip("10.1.1.5");
  HostConfigMsg reply = Apply(msg);
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ("orv-switch.0\n", Sh("ovs-vsctl port-to-br orv-uplink.0"));
  reply = Apply(HostConfigMsg());
  HostConfigTaskKvm::setUuildCmd.clear();
  EXPECT_EQ("", reply.operation_result());
  EXPECT_EQ("orv-managed\n", Sh("ovs-vsctl list-br"));
  ASSERT_FALSE(runner.lines.empty());
  for (const auto &line : runner.lines) {
    EXPECT_TRUE(ThroughTheTool(line)) << line;
  }
  EXPECT_FALSE(runner.With("sudo ifdown eth1; sudo ifup eth1").empty());
}

// A move through the privileged tool whose later step fails: the
// put-back, its first steps included, runs through the tool in the
// shapes it takes, and gives the host back as it was.
TEST_F(OvsHost, AFailedMoveIsPutBackThroughThePrivilegedTool) {
  StartLldp();
  ASSERT_NO_FATAL_FAILURE(UseThePrivilegedTool());
  Sh("ip addr flush dev eth1; rm -f /run/network/ifstate* /etc/dravon/orva/state/*; ip route flush table main");
  WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet static", "    address 10.0.0.5",
                   "    netmask 255.255.255.0", "    gateway 10.0.0.1", "auto eth2", "iface eth2 inet manual"});
  Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
  const std::string before = Sh("cat /etc/network/interfaces");
  HostConfigMsg msg;
  Nic(Switch(msg, "hs-a", 9000), "eth1", "U1");
  HostConfigMsg reply;
  std::vector<std::string> lines;
  {
    StopsAt runner("ifconfig eth1 mtu 9000", "true");
    reply = Apply(msg);
    HostConfigTaskKvm::setUuildCmd.clear();
    ASSERT_TRUE(runner.stopped) << reply.operation_result();
    lines = runner.lines;
  }
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_EQ(std::string::npos, reply.operation_result().find("putting the host back failed"))
      << reply.operation_result();
  EXPECT_NE(0, access("/etc/dravon/orva/state/host-change.record", F_OK));
  EXPECT_NE(std::string::npos, Sh("ip -4 -o addr show dev eth1").find(" 10.0.0.5/24"));
  EXPECT_EQ("eth1\n", Sh("ip route show default | awk '{print $5}'"));
  EXPECT_EQ("", Sh("ip -4 -o addr show dev orv-mgmt.eth1 2>/dev/null"));
  EXPECT_EQ(before, Sh("cat /etc/network/interfaces"));
  for (const auto &line : lines) {
    EXPECT_TRUE(ThroughTheTool(line)) << line;
  }
}

TEST_F(OvsHost, SimulatorBuildsOneBondedSwitch) {
  StartLldp();
  UseIfupShim();
  OrvManager::Init(true);
  SimOptions sim;
  sim.enable = true;
  sim.pnics = {"eth1", "eth2", "eth3"};
  sim.numVtep = 1;
  sim.vteps = {""};
  OrvManager::GetInstance()->SimulatorInit(sim);
  EXPECT_EQ("orv-managed\norv-switch.0\n", Sh("ovs-vsctl list-br"));
  EXPECT_EQ("orv-switch.0\n", Sh("ovs-vsctl port-to-br orv-uplink.0"));
  std::string members = Sh("ovs-vsctl get port orv-uplink.0 interfaces");
  EXPECT_EQ(2, std::count(members.begin(), members.end(), ',')) << members;
  std::string request = orvatest::WaitLine("applying HostConfigMsg");
  EXPECT_NE(std::string::npos, request.find("active { name: \"uplink1\" }"));
  for (const std::string u : {"uplink2", "uplink3", "uplink4"}) {
    EXPECT_NE(std::string::npos, request.find("standby { name: \"" + u + "\" }")) << u;
  }
  EXPECT_NE(std::string::npos, orvatest::WaitLine("ApplyHostConfig reply").find("error_code: 0"));
  std::string failure;
  EXPECT_EQ(0, OrvManager::GetInstance()->SimulatorCleanup(failure)) << failure;
  EXPECT_EQ("orv-managed\n", Sh("ovs-vsctl list-br"));
}

// What the host shows of itself: addresses, routes, Open vSwitch and the
// network files. A failed request must leave all of it as it was.
std::string HostState() {
  // An interface made again gets a new index, and "ovs-vsctl show" lists
  // ports in no fixed order: indexes are left out, lines sorted, and each
  // bridge's ports listed in order besides.
  return "addr:\n" + Sh("ip -4 -o addr show | grep -v ' lo ' | cut -d' ' -f2-") + "addr6:\n" +
         Sh("ip -6 -o addr show scope global | cut -d' ' -f2-") + "route:\n" +
         Sh("ip -4 route show table all | grep -v ' dev lo ' | sort") + "rules:\n" + Sh("ip rule") + "ovs:\n" +
         Sh("ovs-vsctl show | grep -v ovs_version | sort") +
         Sh("for b in $(ovs-vsctl list-br); do echo $b: $(ovs-vsctl list-ports $b); done") +
         Sh("ovs-vsctl --if-exists get port orv-uplink.0 bond_mode lacp other_config") + "interfaces:\n" +
         Read("/etc/network/interfaces") + "dhclient:\n" + Read("/etc/dhcp/dhclient.conf") + "ifstate:\n" +
         Sh("sort /run/network/ifstate 2>/dev/null");
}

// Requests that once stranded the host or reported a failed step as done,
// each on a host prepared for it: the reply's text and code, and the host
// afterwards (as before, or as the row checks it). The shapes of a host
// (addresses in two subnets, other routing tables, IPv6, a NIC in a Linux
// bridge) and the failures met there run as a second entry.
class OvsHostRows : public OvsHost {
 protected:
  void SetUp() override {
    OvsHost::SetUp();
    // A loaded machine can take more than the fixture's two seconds for
    // an ifup that succeeds.
    orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":20}}");
    Util::InitVersionInfo();
  }
  void Run(bool shapes);
};

TEST_F(OvsHostRows, HostileRequests) { Run(false); }

TEST_F(OvsHostRows, HostShapes) { Run(true); }

void OvsHostRows::Run(bool shapes) {
  StartLldp();
  const std::vector<std::string> &staticEth1 = StaticEth1();
  auto eth1WithDefaultRoute = [&] {
    WriteInterfaces(staticEth1);
    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
  };
  auto oneNic = [](const std::string &nic) {
    HostConfigMsg msg;
    Nic(Switch(msg, "hs-a"), nic, "U1");
    return msg;
  };
  struct Row {
    std::string name;
    std::function<void()> prepare;
    HostConfigMsg request;
    std::string text;  // a part of operation_result ("" for none at all)
    int code;
    std::function<void()> after;  // null: the host is as it was before
    // A command (text in its line) that fails as if the host refused it,
    // for the steps a real host here cannot be made to refuse.
    std::string refuse = "";
    // The host starts without the bridges the request makes: a failed
    // request must take them off again.
    bool bare = false;
  };
  auto migrated = [&] {
    eth1WithDefaultRoute();
    ASSERT_EQ("", Apply(oneNic("eth1")).operation_result());
  };
  HostConfigMsg noNic;
  Switch(noNic, "hs-a");
  HostConfigMsg badVtep;
  Switch(badVtep, "hs-a")->add_vteps()->set_device("orv-vtep0.0");
  badVtep.mutable_host_switches(0)->mutable_vteps(0)->set_ip("10.1.1.300");
  std::vector<Row> rows = {
      {"management port cannot be added: the NIC keeps its address and route",
       [&] {
         eth1WithDefaultRoute();
         Sh("ovs-vsctl add-br br-other && ovs-vsctl add-port br-other orv-mgmt.eth1 -- set interface orv-mgmt.eth1 "
            "type=internal");
       },
       oneNic("eth1"),
       "failed to execute post-step for migrating pnic ip to the transport bridge [orv-switch.0]:failed to add port "
       "[orv-mgmt.eth1]",
       8700, nullptr},
      {"management port name over 15 bytes: refused before anything runs",
       [&] {
         Sh("ip link add enp3s0f0 type veth peer name enp3s0f0p && ip link set enp3s0f0 up && ip addr add 10.0.2.5/24 "
            "dev enp3s0f0");
         WriteInterfaces(
             {"auto enp3s0f0", "iface enp3s0f0 inet static", "    address 10.0.2.5", "    netmask 255.255.255.0"});
       },
       oneNic("enp3s0f0"), "refused pnic [enp3s0f0]", 8700, nullptr},
      {"default route elsewhere: the port holds the address and the NIC's other routes",
       [&] {
         WriteInterfaces({"auto eth1", "iface eth1 inet static", "    address 10.0.0.5", "    netmask 255.255.255.0",
                          "auto eth2", "iface eth2 inet manual"});
         Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add 192.168.7.0/24 via 10.0.0.9 dev eth1 && "
            "ip addr add 10.0.1.5/24 dev eth2 && ip route add default via 10.0.1.1 dev eth2");
       },
       oneNic("eth1"), "", 0,
       [&] {
         EXPECT_NE(std::string::npos, Sh("ip -4 addr show orv-mgmt.eth1").find("10.0.0.5/24"));
         EXPECT_NE(std::string::npos, Sh("ip route show 192.168.7.0/24").find("via 10.0.0.9 dev orv-mgmt.eth1"));
         EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.1.1 dev eth2"));
       }},
      {"refused tunnel endpoint: its port stays",
       [&] {
         HostConfigMsg first;
         Switch(first, "hs-a")->add_vteps()->set_ip("10.1.1.5");
         ASSERT_EQ("", Apply(first).operation_result());
       },
       badVtep, "refused vtep ip [10.1.1.300] of host switch [orv-switch.0]", 8700, nullptr},
      {"NIC that does not exist: refused before any change",
       [&] {
         WriteInterfaces({"auto eth9", "iface eth9 inet manual", "    mtu 1500"});
       },
       oneNic("eth9"), "refused the request before any change: pnic [eth9] is not on the host", 8700, nullptr},
      {"LLDP daemon refuses the command",
       [&] {
         orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies", {{"! lldpd/stop", "not now"}});
       },
       HostConfigMsg(), "", 0, nullptr},
      {"real ifup adds the stanza's gateway itself: the route that is there counts as done", eth1WithDefaultRoute,
       oneNic("eth1"), "", 0,
       [&] {
         EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev orv-mgmt.eth1"));
         EXPECT_NE(std::string::npos, Sh("ip -4 addr show orv-mgmt.eth1").find("10.0.0.5/24"));
         HostConfigMsg back;
         Switch(back, "hs-a");
         HostConfigMsg reply = Apply(back);
         EXPECT_EQ("", reply.operation_result());
         EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev eth1"));
         EXPECT_NE(std::string::npos, Sh("ip -4 addr show eth1").find("10.0.0.5/24"));
       }},
  };
  rows.push_back({"way back: the uplink port cannot be deleted, the management port and its address stay", migrated,
                  noNic, "failed to remove uplink [orv-uplink.0] on bridge[orv-switch.0]", 8700, nullptr,
                  "ovs-vsctl del-port orv-switch.0 orv-uplink.0"});
  rows.push_back({"way back: the NIC cannot be restarted, the management port and its address stay", migrated, noNic,
                  "failed to restart pnic [eth1]", 8700, nullptr, "ifdown eth1; ifup eth1"});
  rows.push_back({"uplink there but its management port gone: no success",
                  [&] {
                    migrated();
                    Sh("ovs-vsctl del-port orv-switch.0 orv-mgmt.eth1");
                  },
                  oneNic("eth1"), "management port [orv-mgmt.eth1] of pnic [eth1] is not on bridge [orv-switch.0]",
                  8700, nullptr});
  rows.push_back({"management port on the bridge without its stanza: no success",
                  [&] {
                    migrated();
                    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet manual",
                                     "auto eth2", "iface eth2 inet manual"});
                  },
                  oneNic("eth1"),
                  "management port [orv-mgmt.eth1] of pnic [eth1] is on bridge [orv-switch.0] without its "
                  "configuration",
                  8700, nullptr});
  rows.push_back({"integration bridge cannot be read: no success", [] {}, noNic, "failed to read the integration bridge",
                  8700, nullptr, "ovs-vsctl list br"});
  rows.push_back({"moved to the port's stanza and cut off without a record: refused with what was found",
                  [&] {
                    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet manual",
                                     "auto eth2", "iface eth2 inet manual", "auto orv-mgmt.eth1",
                                     "iface orv-mgmt.eth1 inet static", "    address 10.0.0.5",
                                     "    netmask 255.255.255.0", "    gateway 10.0.0.1"});
                  },
                  oneNic("eth1"),
                  "refused pnic [eth1]: the network files configure its management port [orv-mgmt.eth1] (no such "
                  "port) while it is no member of an uplink, and no record of an interrupted change is left",
                  8700, nullptr});
  rows.push_back({"NIC without a stanza: the refusal names it and why", [] {}, oneNic("eth3"),
                  "failed to get pnic ip config: no stanza of [eth3] in the network files", 8700, nullptr});
  // The LLDP row needs a host switch to reach the daemon.
  Switch(rows[5].request, "hs-a");
  rows[5].text =
      "failed to configure LLDP: ExecuteCmd(ovs-appctl -t /var/run/dravon/orv-lldp/orv-lldpd.ctl "
      "lldpd/stop) failed with return code [2]";
  rows[5].code = 8700;
  // The same failures on a host without the bridge, and later steps that
  // fail after the bridge, its uplink and its endpoint were made.
  for (int i : {0, 1, 4, 5}) {
    Row bare = rows[i];
    bare.name += ", on a host without the bridge";
    bare.bare = true;
    rows.push_back(bare);
  }
  auto lldpRefuses = [&] {
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies", {{"! lldpd/stop", "not now"}});
  };
  HostConfigMsg migrateAndEndpoint = oneNic("eth1");
  migrateAndEndpoint.mutable_host_switches(0)->add_vteps()->set_ip("10.1.1.5");
  migrateAndEndpoint.mutable_host_switches(0)->set_vtep_on_static_ip(true);
  rows.push_back(
      {"NIC moved and endpoint made, then LLDP fails: the bridge goes, the NIC gets its address and route back",
       [&] {
         eth1WithDefaultRoute();
         lldpRefuses();
       },
       migrateAndEndpoint, rows[5].text, 8700,
       // The NIC's way back brings its stanza up again with ifup: the
       // address gains its broadcast, the route "onlink", and the stanza
       // moves to the end of the file. What the request made is gone.
       [&] {
         EXPECT_EQ("orv-managed\n", Sh("ovs-vsctl list-br"));
         EXPECT_NE(std::string::npos, Sh("ip -4 addr show eth1").find("10.0.0.5/24"));
         EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev eth1"));
         EXPECT_EQ("", Sh("ip -4 -o addr show | grep orv-"));
         std::string files = Read("/etc/network/interfaces");
         EXPECT_EQ(std::string::npos, files.find("orv-")) << files;
         EXPECT_NE(std::string::npos, files.find(Text({"iface eth1 inet static", "    address 10.0.0.5"}))) << files;
       },
       "", true});
  HostConfigMsg twoSwitches;
  Nic(Switch(twoSwitches, "hs-a"), "eth2", "U1");
  Switch(twoSwitches, "hs-b");
  rows.push_back({"second bridge cannot be added: the first goes again with its uplink",
                  [&] {
                    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth2", "iface eth2 inet manual"});
                  },
                  twoSwitches, "failed to add bridge [orv-switch.1]", 8700, nullptr, "ovs-vsctl add-br orv-switch.1",
                  true});
  // The rows after these run as a test entry of their own.
  const size_t firstShape = rows.size();
  // What a host carries beyond one address in the main table, and what
  // orva refuses to move.
  auto twoSubnets = [&] {
    eth1WithDefaultRoute();
    Sh("ip addr add 10.0.3.5/24 dev eth1 && ip route add 192.168.7.0/24 via 10.0.3.9 dev eth1 table 100 && "
       "ip rule add from 10.0.3.5 lookup 100");
  };
  rows.push_back({"two subnets, a route in table 100 and a rule: all of it moves, and all of it comes back", twoSubnets,
                  oneNic("eth1"), "", 0, [&] {
                    EXPECT_TRUE(Sh("ip -4 -o addr show dev eth1").empty());
                    std::string port = Sh("ip -4 -o addr show dev orv-mgmt.eth1");
                    EXPECT_NE(std::string::npos, port.find("10.0.0.5/24")) << port;
                    EXPECT_NE(std::string::npos, port.find("10.0.3.5/24")) << port;
                    EXPECT_EQ("192.168.7.0/24 via 10.0.3.9 dev orv-mgmt.eth1 \n", Sh("ip route show table 100"));
                    EXPECT_NE(std::string::npos, Sh("ip rule").find("from 10.0.3.5 lookup 100"));
                    HostConfigMsg back;
                    Switch(back, "hs-a");
                    EXPECT_EQ("", Apply(back).operation_result());
                    std::string nic = Sh("ip -4 -o addr show dev eth1");
                    EXPECT_NE(std::string::npos, nic.find("10.0.3.5/24")) << nic;
                    EXPECT_EQ("192.168.7.0/24 via 10.0.3.9 dev eth1 \n", Sh("ip route show table 100"));
                    EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev eth1"));
                  }});
  rows.push_back({"two subnets and table 100, management port cannot be added: all of it is put back",
                  [&] {
                    twoSubnets();
                    Sh("ovs-vsctl add-br br-other && ovs-vsctl add-port br-other orv-mgmt.eth1 -- set interface "
                       "orv-mgmt.eth1 type=internal");
                  },
                  oneNic("eth1"), "failed to add port [orv-mgmt.eth1]", 8700, nullptr});
  rows.push_back({"IPv6 address on the NIC: refused before any change",
                  [&] {
                    eth1WithDefaultRoute();
                    Sh("ip -6 addr add 2001:db8::5/64 dev eth1 nodad");
                  },
                  oneNic("eth1"), "refused pnic [eth1]: it holds the IPv6 address [2001:db8::5/64]", 8700, nullptr});
  rows.push_back({"NIC in a Linux bridge: refused before any change",
                  [&] {
                    eth1WithDefaultRoute();
                    Sh("ip link add br0 type bridge && ip link set eth2 master br0");
                  },
                  oneNic("eth2"), "refused pnic [eth2]: it is enslaved to [br0]", 8700, nullptr});
  rows.push_back({"manual stanza whose NIC holds a live address: refused before any change",
                  [&] {
                    WriteInterfaces({"auto lo", "iface lo inet loopback", "auto eth1", "iface eth1 inet manual"});
                    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
                  },
                  oneNic("eth1"), "refused pnic [eth1]: it holds the live IPv4 address [10.0.0.5/24]", 8700, nullptr});
  HostConfigMsg jumbo = oneNic("eth1");
  jumbo.mutable_host_switches(0)->set_mtu(9000);
  rows.push_back({"MTU the kernel refuses on a bridge that was there: the move and the file are put back",
                  eth1WithDefaultRoute, jumbo, "ifconfig eth1 mtu 9000;", 8700, nullptr, "ifconfig eth1 mtu 9000"});
  HostConfigMsg bond;
  HostSwitchMsg *bonded = Switch(bond, "hs-a");
  Nic(bonded, "eth1", "U1");
  Nic(bonded, "eth2", "U2");
  Failover(bonded, "U1");
  rows.push_back({"way back of an active-backup bond fails: the bond comes back with its settings",
                  [&] {
                    eth1WithDefaultRoute();
                    ASSERT_EQ("", Apply(bond).operation_result());
                    ASSERT_EQ("active-backup\n", Sh("ovs-vsctl get port orv-uplink.0 bond_mode"));
                  },
                  noNic, "failed to restart pnic [eth1]", 8700, nullptr, "ifdown eth1; ifup eth1"});
  // A warning on standard error with status 0 (an Open vSwitch being
  // upgraded) fails nothing.
  rows.push_back({"warning on standard error with status 0",
                  [&] {
                    eth1WithDefaultRoute();
                    std::ofstream(dir_ + "/vsctl-warning") << "ovs-vsctl: database needs upgrade\n";
                  },
                  oneNic("eth1"), "", 0, [&] {
                    EXPECT_NE(std::string::npos, Sh("ip -4 addr show orv-mgmt.eth1").find("10.0.0.5/24"));
                  }});

  for (size_t i = shapes ? firstShape : 0; i < (shapes ? rows.size() : firstShape); i++) {
    Row &row = rows[i];
    SCOPED_TRACE(row.name);
    // A clean host that already carries the bridges a request makes.
    Sh("for b in $(ovs-vsctl list-br); do ovs-vsctl del-br $b; done; ip link del enp3s0f0 2>/dev/null; "
       "ip link del br0 2>/dev/null; rm -f " + dir_ + "/vsctl-warning; "
       "for n in eth1 eth2 eth3; do ip addr flush dev $n; ip -6 addr flush dev $n scope global; done; "
       "ip route flush table main; ip route flush table 100 2>/dev/null; "
       "ip rule del from 10.0.3.5 lookup 100 2>/dev/null; rm -f /run/network/ifstate*; true");
    WriteInterfaces({"auto lo", "iface lo inet loopback"});
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies",
                                          {{"@ lldpd/start", "LLDP Daemon: Start sending LLDP frames"},
                                           {"@ lldpd/stop", "LLDP Daemon: Stopped sending LLDP frames"}});
    ASSERT_EQ("", Apply(HostConfigMsg()).operation_result());
    if (!row.bare) {
      Sh("ovs-vsctl add-br orv-switch.0");
    }
    row.prepare();
    ScriptedRunner runner(true);
    if (!row.refuse.empty()) {
      runner.On(row.refuse, 1, "", "refused by the test");
    }
    std::string before = HostState();
    for (int attempt = 0; attempt < 2; attempt++) {
      // A failure stays one: the same request again finds the same host.
      HostConfigMsg reply = Apply(row.request);
      if (row.text.empty()) {
        EXPECT_EQ("", reply.operation_result());
      } else {
        EXPECT_NE(std::string::npos, reply.operation_result().find(row.text)) << reply.operation_result();
      }
      EXPECT_EQ(row.code, reply.error_code());
      if (!row.after) {
        EXPECT_EQ(before, HostState());
      }
      if (row.code == 0) {
        break;
      }
    }
    if (row.after) {
      row.after();
    }
    EXPECT_TRUE(runner.With("ifconfig enp3s0f0").empty());
  }
}

}  // namespace
