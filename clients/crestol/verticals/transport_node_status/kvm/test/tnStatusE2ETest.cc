// tn-status-reporter as a program in the sandbox: a real ovsdb-server on a
// temporary database, rows written as a switch would, and the three pulls
// answered through the bus-agent stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <string>

#include "crestol.pb.h"
#include "programSupport.h"
#include "syslogCollector.h"
#include "transport_node_status.pb.h"

namespace {

using namespace crestoltest;
namespace agg = ::com::dravon::orv::management::agg::messaging;
namespace tnpb = ::com::dravon::orv::management::crestol::transport_node_status;

const char *const kApp = "TransportNodeStatusVertical";
const char *const kDataReq = "com.dravon.orv.management.agg.messaging.ClientDataRequestMsg";
const std::string kPb = "com.dravon.orv.management.crestol.transport_node_status.";
const std::string kDir = "/run/dravon/ovs";

void Sh(const std::string &cmd) { ASSERT_EQ(0, std::system(cmd.c_str())) << cmd; }

std::string Ovs(const std::string &args) { return std::string(OVS_SH) + " " + args; }

class TnReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh("mkdir -p " + kDir + " && " + Ovs("start " + kDir) + " >/dev/null");
    Sh("ip tuntap add t0 mode tap && ip addr add 192.168.1.5/24 dev t0 && ip link set t0 up");
  }
  void TearDown() override {
    std::system(Ovs("stop " + kDir).c_str());
    std::system("ip link del t0");
  }

  void Vsctl(const std::string &args) { Sh("ovs-vsctl --no-wait --db=unix:" + kDir + "/db.sock " + args); }
  void SetIface(const std::string &name, const std::string &json) {
    Sh(Ovs("set-iface " + kDir + " " + name + " '" + json + "'") + " >/dev/null");
  }

  // One status pull of 'type'; false when no reply came.
  bool Pull(const std::string &type, google::protobuf::Message *m, int timeoutMs = 30000) {
    ++frame_;
    agg::ClientDataRequestMsg req;
    req.add_data_request()->set_target_type(kPb + type);
    PushRequest(agent_, conn_, kApp, kDataReq, req.SerializeAsString(), "t" + std::to_string(frame_), "r");
    if (!agent_.WaitFrames(conn_, frame_ + 1, timeoutMs)) {
      --frame_;
      return false;
    }
    EXPECT_NE(std::string::npos, agent_.Get(conn_, frame_, "amqp_headers").find(kPb + type));
    return m->ParseFromString(PayloadOf(agent_, conn_, frame_));
  }

  orvtest::ZubAgentStandIn agent_;
  int conn_ = -1;
  int frame_ = 0;
};

TEST_F(TnReporter, NicsBondsAndTunnelsFromTheDatabase) {
  Vsctl("add-bond br0 bond0 eth1 eth2");
  SetIface("eth1", R"({"link_state":"up"})");
  SetIface("eth2", R"({"link_state":"down"})");
  Vsctl("add-port br0 eth3");
  SetIface("eth3", R"({"link_state":"up"})");
  Vsctl("add-port br0 vm1 -- set Interface vm1 external_ids:attached-mac=00:00:00:00:00:01");
  Vsctl(
      "add-bond br0 bond1 vm2 vm3 -- set Interface vm2 external_ids:attached-mac=00:00:00:00:00:02 "
      "-- set Interface vm3 external_ids:attached-mac=00:00:00:00:00:03");
  Vsctl(
      "add-port br0 vx1 -- set Interface vx1 type=vxlan options:remote_ip=10.0.0.1 "
      "external_ids:vtep-interface=t0 bfd:cpath_down=true");
  SetIface("vx1", R"({"bfd_status":["map",[["state","up"],["remote_state","init"],["forwarding","true"],)"
                  R"(["diagnostic","control detection time expired"],["remote_diagnostic","Path Down"]]]})");
  Vsctl("add-port br0 vx2 -- set Interface vx2 type=vxlan options:remote_ip=flow external_ids:vtep-interface=t0");
  SetIface("vx2", R"({"bfd_status":["map",[["state","UP"]]]})");
  Vsctl("add-port br0 gv1 -- set Interface gv1 type=geneve options:remote_ip=10.0.0.2");

  Program tn({TN_PROGRAM, "unix:" + kDir + "/db.sock"});
  conn_ = agent_.ConnOf(kApp, 10000);
  ASSERT_GE(conn_, 0);

  tnpb::PnicBondsMsg nics;
  ASSERT_TRUE(Pull("PnicBondsMsg", &nics));
  std::map<std::string, const tnpb::PnicBondMsg *> byName;
  for (const auto &p : nics.pnic_bonds()) {
    byName[p.name()] = &p;
  }
  ASSERT_EQ(1u, byName.count("bond0"));
  EXPECT_EQ(tnpb::PnicBondMsg::BOND, byName["bond0"]->type());
  EXPECT_EQ(tnpb::PnicBondMsg::DEGRADED, byName["bond0"]->status());
  ASSERT_EQ(1u, byName.count("eth3"));
  EXPECT_EQ(tnpb::PnicBondMsg::PNIC, byName["eth3"]->type());
  EXPECT_EQ(tnpb::PnicBondMsg::UP, byName["eth3"]->status());
  EXPECT_EQ(0u, byName.count("vm1"));    // a virtual machine's interface
  ASSERT_EQ(1u, byName.count("bond1"));  // no physical member
  EXPECT_EQ(tnpb::PnicBondMsg::DOWN, byName["bond1"]->status());
  EXPECT_EQ(0u, byName.count("br0"));  // internal
  EXPECT_EQ(0u, byName.count("vx1"));  // tunnel
  EXPECT_EQ(0u, byName.count("lo"));
  ASSERT_EQ(1u, byName.count("t0"));  // kernel only: no type
  EXPECT_FALSE(byName["t0"]->has_type());
  EXPECT_EQ(tnpb::PnicBondMsg::UP, byName["t0"]->status());
  EXPECT_EQ(4, nics.pnic_bonds_size());
  EXPECT_EQ(1u, nics.status_summary().num_down());
  EXPECT_EQ(tnpb::StatusSummaryMsg::DEGRADED, nics.status_summary().rolled_up_status());
  EXPECT_EQ(1u, nics.status_summary().num_degraded());
  EXPECT_EQ(2u, nics.status_summary().num_up());

  tnpb::TunnelsSummaryMsg summary;
  ASSERT_TRUE(Pull("TunnelsSummaryMsg", &summary));
  const auto &ss = summary.status_summary();
  EXPECT_EQ(1u, ss.status_summary().num_up());
  EXPECT_EQ(1u, ss.status_summary().num_down());  // vx2; the geneve tunnel is not counted
  EXPECT_EQ(1u, ss.bfd_status_count().num_bfd_up());
  EXPECT_EQ(0u, ss.bfd_status_count().num_bfd_down());
  EXPECT_EQ(1u, ss.bfd_diagnostic_count().num_control_detection_time_expired());
  ASSERT_EQ(1, summary.vtep_ips_size());  // two tunnels, one egress interface
  EXPECT_EQ(3232235781u, summary.vtep_ips(0).ipv4());

  tnpb::TunnelsMsg tunnels;
  ASSERT_TRUE(Pull("TunnelsMsg", &tunnels));
  std::map<std::string, const tnpb::TunnelMsg *> t;
  for (const auto &x : tunnels.tunnels()) {
    t[x.tunnel_name()] = &x;
  }
  ASSERT_EQ(3u, t.size());
  const auto &vx1 = *t["vx1"];
  EXPECT_EQ(tnpb::TunnelMsg::UP, vx1.status());
  EXPECT_EQ(167772161u, vx1.remote_ip().ipv4());
  EXPECT_EQ(3232235781u, vx1.local_ip().ipv4());
  EXPECT_EQ("t0", vx1.egress_interface());
  EXPECT_EQ(tnpb::TunnelMsg::VXLAN, vx1.encap());
  EXPECT_EQ(tnpb::BFDPropertiesMsg::UP, vx1.bfd_properties().state());
  EXPECT_EQ(tnpb::BFDPropertiesMsg::INIT, vx1.bfd_properties().remote_state());
  EXPECT_TRUE(vx1.bfd_properties().forwarding());
  EXPECT_FALSE(vx1.bfd_properties().active());
  EXPECT_EQ(tnpb::BFDPropertiesMsg::CONTROL_DETECTION_TIME_EXPIRED, vx1.bfd_properties().diagnostic());
  EXPECT_EQ(tnpb::BFDPropertiesMsg::PATH_DOWN, vx1.bfd_properties().remote_diagnostic());
  const auto &vx2 = *t["vx2"];
  EXPECT_EQ(tnpb::TunnelMsg::DOWN, vx2.status());
  EXPECT_FALSE(vx2.has_remote_ip());  // "flow" is not an address
  EXPECT_FALSE(vx2.bfd_properties().has_state());
  EXPECT_TRUE(vx2.bfd_properties().active());
  EXPECT_EQ(tnpb::TunnelMsg::GENEVE, t["gv1"]->encap());
  EXPECT_EQ(167772162u, t["gv1"]->remote_ip().ipv4());
  EXPECT_FALSE(t["gv1"]->has_egress_interface());

  tn.Signal(SIGTERM);
  int status = tn.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(TnReporter, AnUnreachableDatabaseIsNotReportedAsEmpty) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  Program tn({TN_PROGRAM, "unix:/run/dravon/nothing/db.sock"});
  conn_ = agent_.ConnOf(kApp, 10000);
  ASSERT_GE(conn_, 0);
  tnpb::PnicBondsMsg nics;
  EXPECT_FALSE(Pull("PnicBondsMsg", &nics, 4000));
  tnpb::TunnelsMsg tunnels;
  EXPECT_FALSE(Pull("TunnelsMsg", &tunnels, 4000));
  int at = syslog.WaitFor("is unreachable or not synchronised, no status reported", 0, 20000);
  ASSERT_GE(at, 0);
  EXPECT_EQ("ZUB14602", Testbed::SyslogCollector::Param(syslog.Record(at), "errorCode"));
  EXPECT_NE(std::string::npos, syslog.Record(at).find("unix:/run/dravon/nothing/db.sock"));
}

// Once synchronised, a database that goes away is not answered from the
// replica it left behind (a tunnel would be shown UP): no pull gets a reply
// until the server is back and read again.
TEST_F(TnReporter, ALostDatabaseIsNeverReportedAsLive) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  Vsctl("add-port br0 vx1 -- set Interface vx1 type=vxlan options:remote_ip=10.0.0.1");
  SetIface("vx1", R"({"bfd_status":["map",[["state","up"]]]})");
  Program tn({TN_PROGRAM, "unix:" + kDir + "/db.sock"});
  conn_ = agent_.ConnOf(kApp, 10000);
  ASSERT_GE(conn_, 0);
  tnpb::TunnelsMsg tunnels;
  ASSERT_TRUE(Pull("TunnelsMsg", &tunnels));
  ASSERT_EQ(1, tunnels.tunnels_size());
  EXPECT_EQ(tnpb::TunnelMsg::UP, tunnels.tunnels(0).status());

  Sh(Ovs("stop " + kDir) + " >/dev/null");
  size_t from = syslog.Count();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "first pull after the stop" : "second pull");
    tunnels.Clear();
    EXPECT_FALSE(Pull("TunnelsMsg", &tunnels, 4000)) << tunnels.DebugString();
    tnpb::PnicBondsMsg nics;
    EXPECT_FALSE(Pull("PnicBondsMsg", &nics, 4000)) << nics.DebugString();
  }
  int at = syslog.WaitFor("is unreachable or not synchronised, no status reported", from, 20000);
  ASSERT_GE(at, 0);
  EXPECT_EQ("ZUB14602", Testbed::SyslogCollector::Param(syslog.Record(at), "errorCode"));

  // The same database back: read again, it is answered again.
  Sh("ovsdb-server " + kDir + "/conf.db --remote=punix:" + kDir + "/db.sock --pidfile=" + kDir +
     "/ovsdb-server.pid --unixctl=" + kDir + "/ovsdb-server.ctl -vconsole:off --detach --no-chdir");
  bool answered = false;
  for (int i = 0; i < 10 && !answered; i++) {
    tunnels.Clear();
    answered = Pull("TunnelsMsg", &tunnels, 4000);
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(1, tunnels.tunnels_size());
  EXPECT_EQ("vx1", tunnels.tunnels(0).tunnel_name());
}

TEST(TnReporterStart, AnSslRemoteNeedsKeyCertificateAndCa) {
  Program tn({TN_PROGRAM, "ssl:127.0.0.1:6640"});
  int status = tn.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(255, WEXITSTATUS(status));
}

}  // namespace
