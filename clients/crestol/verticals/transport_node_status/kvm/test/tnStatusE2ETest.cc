// tn-status-reporter as a program in the sandbox: a real ovsdb-server on a
// temporary database, rows written as a switch would, and the three pulls
// answered through the bus-agent stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crestol.pb.h"
#include "ovsdbJsonRpc.h"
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

// One transaction of 'ops'; fails the test on any error in the reply.
void Transact(const std::string &ops) {
  tntest::DbConnection db(kDir + "/db.sock");
  ASSERT_TRUE(db.Ok()) << std::strerror(errno);
  std::string reply = db.Transact(ops);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(std::string::npos, reply.find(R"("error":")")) << reply.substr(0, 500);
}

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

  // The reporter on the test's database, registered (conn_ >= 0) unless it failed to.
  std::unique_ptr<Program> StartReporter() {
    auto tn = std::make_unique<Program>(std::vector<std::string>{TN_PROGRAM, "unix:" + kDir + "/db.sock"});
    conn_ = agent_.ConnOf(kApp, 10000);
    return tn;
  }

  // The reporter on a database holding the one vxlan tunnel 'name', which
  // its first pull lists; conn_ < 0 when it did not.
  std::unique_ptr<Program> StartWithTunnel(const std::string &name) {
    Vsctl("add-port br0 " + name + " -- set Interface " + name + " type=vxlan options:remote_ip=10.0.0.1");
    auto tn = StartReporter();
    tnpb::TunnelsMsg tunnels;
    if (conn_ < 0 || !PullAnswered("TunnelsMsg", &tunnels, 3) || tunnels.tunnels_size() != 1) {
      ADD_FAILURE() << "the first pull did not list " << name << ": " << tunnels.ShortDebugString();
      conn_ = -1;
    }
    return tn;
  }

  // One status pull of 'type'; false when no reply came. The reply is the
  // frame that carries this pull's correlation id: on a loaded machine an
  // earlier pull the test gave up on may still be answered, late, first.
  bool Pull(const std::string &type, google::protobuf::Message *m, int timeoutMs = 30000) {
    const std::string corr = "t" + std::to_string(++pulls_);
    agg::ClientDataRequestMsg req;
    req.add_data_request()->set_target_type(kPb + type);
    PushRequest(agent_, conn_, kApp, kDataReq, req.SerializeAsString(), corr, "r");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !agent_.WaitFrames(conn_, frame_ + 2, static_cast<int>(left.count()))) {
        return false;
      }
      ++frame_;
      std::string headers = agent_.Get(conn_, frame_, "amqp_headers");
      if (headers.find("\"amqp_correlationId\" : \"" + corr + "\"") != std::string::npos) {
        EXPECT_NE(std::string::npos, headers.find(kPb + type));
        return m->ParseFromString(PayloadOf(agent_, conn_, frame_));
      }
    }
  }

  // A pull of 'type' asked again, up to 'attempts' times, while it is
  // refused: a replica still taking a large update, or a loop the machine
  // starved of its second, is refused as busy rather than answered stale.
  bool PullAnswered(const std::string &type, google::protobuf::Message *m, int attempts) {
    for (int i = 0; i < attempts; i++) {
      m->Clear();
      if (Pull(type, m, 5000)) {
        return true;
      }
    }
    return false;
  }

  orvtest::ZubAgentStandIn agent_;
  int conn_ = -1;
  int frame_ = 0;  // the last frame read
  int pulls_ = 0;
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

  auto tn = StartReporter();
  ASSERT_GE(conn_, 0);

  tnpb::PnicBondsMsg nics;
  ASSERT_TRUE(PullAnswered("PnicBondsMsg", &nics, 3));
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
  ASSERT_TRUE(PullAnswered("TunnelsSummaryMsg", &summary, 3));
  const auto &ss = summary.status_summary();
  EXPECT_EQ(1u, ss.status_summary().num_up());
  EXPECT_EQ(1u, ss.status_summary().num_down());  // vx2; the geneve tunnel is not counted
  EXPECT_EQ(1u, ss.bfd_status_count().num_bfd_up());
  EXPECT_EQ(0u, ss.bfd_status_count().num_bfd_down());
  EXPECT_EQ(1u, ss.bfd_diagnostic_count().num_control_detection_time_expired());
  ASSERT_EQ(1, summary.vtep_ips_size());  // two tunnels, one egress interface
  EXPECT_EQ(3232235781u, summary.vtep_ips(0).ipv4());

  tnpb::TunnelsMsg tunnels;
  ASSERT_TRUE(PullAnswered("TunnelsMsg", &tunnels, 3));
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

  tn->Signal(SIGTERM);
  int status = tn->Wait(15000);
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
  auto tn = StartReporter();
  ASSERT_GE(conn_, 0);
  tnpb::TunnelsMsg tunnels;
  ASSERT_TRUE(PullAnswered("TunnelsMsg", &tunnels, 3));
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

// A database whose watched column is rewritten back to back (a switch
// flapping BFD, about 500 commits a second) is still answered, pull after
// pull, and never reported as unreachable.
TEST_F(TnReporter, PullsAreAnsweredWhileTheDatabaseKeepsChanging) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  Vsctl("add-port br0 vx1 -- set Interface vx1 type=vxlan options:remote_ip=10.0.0.1");
  Vsctl("add-port br0 eth1");
  auto tn = StartReporter();
  ASSERT_GE(conn_, 0);

  tntest::FlappingWriter w(kDir + "/db.sock", "vx1", std::chrono::milliseconds(2));
  std::atomic<int> &commits = w.commits;
  // The stream is flowing before the first pull.
  for (int i = 0; i < 1000 && commits < 100 && !w.stop; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  size_t from = syslog.Count();
  int before = commits;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE("pull " + std::to_string(i));
    tnpb::TunnelsMsg tunnels;
    ASSERT_TRUE(PullAnswered("TunnelsMsg", &tunnels, 3));
    ASSERT_EQ(1, tunnels.tunnels_size());
    EXPECT_EQ("vx1", tunnels.tunnels(0).tunnel_name());
    tnpb::PnicBondsMsg nics;
    ASSERT_TRUE(PullAnswered("PnicBondsMsg", &nics, 3));
    bool eth1 = false;
    for (const auto &p : nics.pnic_bonds()) {
      eth1 = eth1 || p.name() == "eth1";
    }
    EXPECT_TRUE(eth1) << nics.ShortDebugString();
    tnpb::TunnelsSummaryMsg summary;
    ASSERT_TRUE(PullAnswered("TunnelsSummaryMsg", &summary, 3));
    EXPECT_EQ(1u, summary.status_summary().status_summary().num_up() +
                      summary.status_summary().status_summary().num_down());
  }
  int during = commits - before;
  w.Stop();
  ASSERT_EQ("", w.error);
  EXPECT_GT(during, 0);  // the pulls ran while the database kept changing
  std::printf("%d commits during the pulls\n", during);
  for (size_t i = from; i < syslog.Count(); i++) {
    EXPECT_EQ(std::string::npos, syslog.Record(i).find("ZUB14602")) << syslog.Record(i);
  }
}

// A server that holds the connection but answers nothing is "busy", not
// unreachable, and its pulls are refused without a stale answer; once it
// answers again, so do the pulls.
TEST_F(TnReporter, AServerThatStopsAnsweringIsBusyNotUnreachable) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  auto tn = StartWithTunnel("vx1");
  ASSERT_GE(conn_, 0);
  tnpb::TunnelsMsg tunnels;
  Sh("kill -STOP $(cat " + kDir + "/ovsdb-server.pid)");
  size_t from = syslog.Count();
  bool answered = Pull("TunnelsMsg", &tunnels, 4000);
  int at = syslog.WaitFor("is busy", from, 20000);
  Sh("kill -CONT $(cat " + kDir + "/ovsdb-server.pid)");
  EXPECT_FALSE(answered) << tunnels.ShortDebugString();
  ASSERT_GE(at, 0);
  EXPECT_EQ("ZUB14603", Testbed::SyslogCollector::Param(syslog.Record(at), "errorCode"));
  for (size_t i = from; i < syslog.Count(); i++) {
    EXPECT_EQ(std::string::npos, syslog.Record(i).find("unreachable")) << syslog.Record(i);
  }

  answered = false;
  for (int i = 0; i < 10 && !answered; i++) {
    tunnels.Clear();
    answered = Pull("TunnelsMsg", &tunnels, 4000);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(1, tunnels.tunnels_size());
}

// A large commit is answered only once the replica has taken all of it
// (a pull while it is still being read is refused as busy, never answered
// in part), also when no pull came while it arrived; a server that goes
// away right after deleting it all is not answered from the rows it left
// behind.
TEST_F(TnReporter, ALargeCommitIsAnsweredWhole) {
  const int kMany = 10000;
  auto tn = StartWithTunnel("old");
  ASSERT_GE(conn_, 0);
  tnpb::TunnelsMsg tunnels;
  Transact(tntest::AddTunnelOps("vx", kMany));
  ASSERT_TRUE(PullAnswered("TunnelsMsg", &tunnels, 10));
  EXPECT_EQ(kMany + 1, tunnels.tunnels_size());

  // Changed while nobody asks: the pull after the wait is current.
  Transact(R"({"op":"update","table":"Interface","where":[["type","==","vxlan"]],)"
           R"("row":{"bfd_status":["map",[["state","up"]]]}})");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  tnpb::TunnelsSummaryMsg summary;
  ASSERT_TRUE(PullAnswered("TunnelsSummaryMsg", &summary, 10));
  EXPECT_EQ(static_cast<unsigned>(kMany + 1), summary.status_summary().status_summary().num_up());
  EXPECT_EQ(0u, summary.status_summary().status_summary().num_down());

  // Every port off the bridge: the tunnels go with them.
  Transact(R"({"op":"update","table":"Bridge","where":[["name","==","br0"]],"row":{"ports":["set",[]]}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Sh(Ovs("stop " + kDir) + " >/dev/null");
  tnpb::TunnelsMsg stale;
  EXPECT_FALSE(Pull("TunnelsMsg", &stale, 8000)) << stale.tunnels_size() << " tunnels";
  tnpb::TunnelsSummaryMsg staleSummary;
  EXPECT_FALSE(Pull("TunnelsSummaryMsg", &staleSummary, 8000)) << staleSummary.ShortDebugString();
}

// A remote the library cannot open is refused at start, with the reason on
// standard error, instead of being retried for ever.
TEST(TnReporterStart, AMalformedRemoteIsRefused) {
  for (const char *remote : {"bogus:xyz", "punix:/run/dravon/ovs/db.sock", "unix:/run/dravon/ovs/db.sock,bogus:xyz"}) {
    SCOPED_TRACE(remote);
    std::string cmd = std::string("timeout 10 ") + TN_PROGRAM + " '" + remote + "' 2>&1 >/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string err;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) {
      err.append(buf, n);
    }
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(255, WEXITSTATUS(status)) << err;
    EXPECT_NE(std::string::npos, err.find("refusing OVSDB remote")) << err;
    const char *bad = std::strrchr(remote, ',') ? std::strrchr(remote, ',') + 1 : remote;
    EXPECT_NE(std::string::npos, err.find(std::string(bad) + " is not")) << err;
  }
}

TEST(TnReporterStart, AnSslRemoteNeedsKeyCertificateAndCa) {
  Program tn({TN_PROGRAM, "ssl:127.0.0.1:6640"});
  int status = tn.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(255, WEXITSTATUS(status));
}

}  // namespace
