// The orva program killed (SIGKILL) at each command of a NIC move and of
// its way back, on a sandboxed KVM host (testbed/orvaHost) with the real
// Open vSwitch daemons and ifupdown: started again and sent the same
// request twice, it leaves the host as an uninterrupted run does, holding
// its management address and default route, reachable from the NIC's peer
// namespace, and no reply says 0 unless the address is where it says.
// Stopped by SIGTERM at a command (which the shutdown cuts off), orva over
// the bus puts back what it can before it ends and leaves the address and
// the default route on an up interface; the next start puts back the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Util.h"
#include "agentSupport.h"
#include "host_config.pb.h"
#include "killPointHost.h"
#include "kvmTestSupport.h"
#include "orvaProcess.h"
#include "syslogCollector.h"
#include "unixctlStandIn.h"
#include "zubAgentStandIn.h"

namespace {

using com::dravon::orv::switching::HostConfigMsg;
using Testbed::SyslogCollector;

using orvatest::Read;
using orvatest::Sh;

std::string Sorted(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto &l : lines) {
    out += l + "\n";
  }
  return out;
}

const char *const kStaticEth1 =
    "auto lo\niface lo inet loopback\nauto eth1\niface eth1 inet static\n    address 10.0.0.5\n"
    "    netmask 255.255.255.0\n    gateway 10.0.0.1\nauto eth2\niface eth2 inet manual\n";

const int kRunBoundSeconds = 900;
// The SIGTERM tables' points of route changes per kind, and half as many
// of other changes: each runs orva four times over the bus (two ways to
// stop it, each followed by a start).
const size_t kTermPoints = 6;

class KillPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-kill", path_);
    ASSERT_FALSE(dir_.empty());
    kp_ = dir_ + "/kp";
    lldp_ = orvatest::StartKillPointHost(dir_, kp_,
                                         {"ovs-vsctl", "ovs-appctl", "ip", "ifconfig", "route", "ifup", "ifdown",
                                          "cat", "sysctl", "ls", "dhclient-stop"});
    ASSERT_TRUE(lldp_);
    syslog_.reset(new SyslogCollector(0));
    syslog_->WriteRsyslogConf();
  }
  void TearDown() override {
    agent_.reset();
    lldp_.reset();
    orvatest::StopHost(ORVA_HOST_SCRIPT, dir_, path_);
  }

  // A host whose eth1 carries 10.0.0.5 with the default route, a second
  // address in another subnet with a route in table 100 and a rule to it;
  // eth2 carries nothing. Both as ifupdown brought them up.
  void PlainHost() {
    Sh("for b in $(ovs-vsctl list-br); do ovs-vsctl del-br $b; done; rm -f /etc/dravon/orva/state/*; "
       "for n in eth1 eth2 eth3; do ip addr flush dev $n; done; ip route flush table main; ip route flush table 100 2>/dev/null; "
       "ip rule del from 10.0.3.5 lookup 100 2>/dev/null; rm -f /run/network/ifstate*");
    std::ofstream("/etc/network/interfaces") << kStaticEth1;
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies",
                                          {{"@ lldpd/start", "started"}, {"@ lldpd/stop", "stopped"}});
    Sh("ifup eth1 eth2 && ip addr add 10.0.3.5/24 dev eth1 && ip route add 192.168.7.0/24 via 10.0.3.9 dev eth1 "
       "table 100 && ip rule add from 10.0.3.5 lookup 100");
  }
  // The simulator's request, with 'nics' on its host switch. ifup gets
  // 30 s: a whole test run beside these tables slows every command here
  // many times over, and with 10 s a move once took another path.
  void WriteConfig(const std::string &nics) {
    std::ofstream(dir_ + "/orva.json")
        << "{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":30},\"simulator\":{\"runAsSimulator\":true,"
           "\"pnic\":["
        << nics << "],\"network\":{\"num\":0,\"name\":[],\"vlan\":[]},\"vtep\":{\"num\":0,\"ip\":[]}}}";
  }
  // Runs the simulator's request, with 'nics' on its host switch; kills orva
  // at its 'killAt'-th command when that is not 0. Returns the reply line.
  std::string Request(const std::string &nics, int killAt = -1) {
    WriteConfig(nics);
    unlink((kp_ + "/count").c_str());
    if (killAt >= 0) {
      std::ofstream(kp_ + "/kill-at") << killAt;
    }
    size_t from = syslog_->Count();
    // A run's own commands are bounded by orva; this bound is only for a
    // run that never ends, and is far above what a loaded machine takes.
    int rc = Util::ExecuteCmd("PATH=" + kp_ + ":$PATH " + ORVA_PATH + " -config=" + dir_ + "/orva.json > " + dir_ +
                                  "/orva.out 2>&1 & echo $! > " + kp_ + "/orva.pid; wait $!",
                              kRunBoundSeconds);
    unlink((kp_ + "/kill-at").c_str());
    if (killAt > 0) {
      EXPECT_NE(0, rc) << "not killed at " << killAt << "\n" << LogSince(from);
      return "";
    }
    EXPECT_EQ(0, rc) << Read(dir_ + "/orva.out") << LogSince(from);
    int at = syslog_->WaitFor("ApplyHostConfig reply", from, 60000);
    return at < 0 ? "" : SyslogCollector::Message(syslog_->Record(static_cast<size_t>(at)));
  }
  // What orva logged from record 'from' on, each line with the seconds
  // since the first of them: where a run spent its time.
  std::string LogSince(size_t from) {
    std::vector<std::string> records = syslog_->Records();
    std::vector<std::chrono::steady_clock::time_point> at = syslog_->Arrivals();
    std::string out;
    for (size_t i = from; i < records.size() && i < at.size(); i++) {
      char when[32];
      snprintf(when, sizeof when, "%8.3f ", std::chrono::duration<double>(at[i] - at[from]).count());
      out += when + SyslogCollector::Message(records[i]) + "\n";
    }
    return out;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(Read(kp_ + "/calls"));
    for (std::string l; std::getline(in, l);) {
      calls.push_back(l);
    }
    unlink((kp_ + "/calls").c_str());
    return calls;
  }
  // What the host shows of itself, in a form two runs can compare.
  std::string HostState() {
    return "addr:\n" + Sorted(Sh("ip -4 -o addr show | grep -v ' lo ' | cut -d' ' -f2-")) + "addr6:\n" +
           Sorted(Sh("ip -6 -o addr show scope global | cut -d' ' -f2-")) + "routes:\n" +
           Sorted(Sh("ip -4 route show table all | grep -v ' dev lo '")) + "rules:\n" + Sh("ip rule") + "ovs:\n" +
           Sorted(Sh("ovs-vsctl show | grep -v ovs_version")) +
           Sh("for b in $(ovs-vsctl list-br); do echo $b: $(ovs-vsctl list-ports $b); done; "
              "ovs-vsctl --if-exists get port orv-uplink.0 bond_mode lacp other_config 2>/dev/null") +
           "files:\n" + Read("/etc/network/interfaces") + "ifstate:\n" + Sorted(Read("/run/network/ifstate")) +
           "record:\n" + Sh("ls /etc/dravon/orva/state 2>/dev/null");
  }
  bool Holds(const std::string &intf, const std::string &address) {
    return Sh("ip -4 -o addr show dev " + intf).find(" " + address + "/") != std::string::npos;
  }
  // A TCP connection from the peer to a closed port of 10.0.0.5: refused
  // means the address answered.
  bool Reachable() {
    return Sh("ip netns exec orvapeer timeout 3 bash -c 'echo > /dev/tcp/10.0.0.5/9' 2>&1").find("Connection refused") !=
           std::string::npos;
  }

  // True for a logged call ("N name args") that changes the host. A kill
  // before a query leaves the host and the record as a kill before the
  // next change does, so only the first call and the changes are killed at.
  static bool Changes(const std::string &call) {
    std::istringstream in(call);
    std::string n, name, a, b;
    in >> n >> name >> a >> b;
    if (name == "ovs-vsctl" && a.compare(0, 10, "--timeout=") == 0) {
      a = b;  // a put-back's time-out
      in >> b;
    }
    if (name == "ovs-vsctl") {
      return a != "list-br" && a != "list-ports" && a != "find" && a != "get" && a != "port-to-br" &&
             a != "show" && !(a == "--if-exists" && b == "get");
    }
    if (name == "ip") {
      return call.find(" show ") == std::string::npos;
    }
    if (name == "ifconfig") {
      return !b.empty();
    }
    if (name == "route") {
      return a != "-n";
    }
    return name == "ifup" || name == "ifdown" || name == "dhclient-stop" || name == "sysctl" ||
           (name == "ovs-appctl" && call.find("set-active") != std::string::npos);
  }

  // The first call killed at: the first of the run, or with 'failsAt' the
  // first of the put-back after the call that holds it.
  static size_t FirstPoint(const std::vector<std::string> &calls, const std::string &failsAt) {
    if (failsAt.empty()) {
      return 1;
    }
    auto at = std::find_if(calls.begin(), calls.end(),
                           [&](const std::string &c) { return c.find(failsAt) != std::string::npos; });
    EXPECT_NE(calls.end(), at) << "no call holds " << failsAt;
    size_t from = static_cast<size_t>(at - calls.begin()) + 2;
    if (at == calls.end() || from >= calls.size()) {
      ADD_FAILURE() << "no put-back after " << failsAt;
      return calls.size() + 1;
    }
    return from;
  }

  // One table: for the first command and every change the uninterrupted
  // 'request' runs from the host 'prepare' makes, a run killed there, then
  // the same request twice.
  //
  // With 'failsAt' the request fails at the call that holds it (the LLDP
  // daemon refuses), and the kill points are the put-back's changes that
  // follow it: the move before it is the Move table's. Every reply must
  // then say so; one request follows each kill, as a second would only
  // fail and put back again as the uninterrupted run did.
  //
  // With 'dropRecord' the crash record is removed after the kill, as an
  // operator gets past one that cannot be read: the request that follows
  // may refuse, but says 0 only with the host holding what it asks.
  void Table(const std::function<void()> &prepare, const std::string &request, const std::string &mgmtAt,
             const std::string &failsAt = "", bool dropRecord = false) {
    const bool fails = !failsAt.empty();
    prepare();
    std::string reply = Request(request, 0);
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(fails, reply.find("error_code: 0") == std::string::npos) << reply;
    std::string want = HostState();
    ASSERT_TRUE(Holds(mgmtAt, "10.0.0.5")) << want;
    ASSERT_TRUE(Reachable());
    ASSERT_GT(calls.size(), 10u);
    const size_t from = FirstPoint(calls, failsAt);
    ASSERT_LE(from, calls.size());
    size_t point = 0;
    for (size_t n = from; n <= calls.size(); n++) {
      if (n > from && !Changes(calls[n - 1])) {
        continue;
      }
      if (!orvatest::InShard(point++)) {
        continue;
      }
      SCOPED_TRACE("killed at " + calls[n - 1]);
      size_t mark = syslog_->Count();
      prepare();
      Request(request, static_cast<int>(n));
      // Make before break: between any two commands the address is on an
      // interface that is up.
      EXPECT_NE("", Sh("ip -4 -o addr show up | grep ' 10.0.0.5/'")) << Sh("ip -4 -o addr show");
      if (dropRecord) {
        Sh("rm -f /etc/dravon/orva/state/*");
        reply = Request(request);
        if (reply.find("error_code: 0") != std::string::npos) {
          EXPECT_TRUE(Holds(mgmtAt, "10.0.0.5")) << reply << Sh("ip -4 -o addr show");
          EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev " + mgmtAt)) << reply;
        }
        Calls();
        continue;
      }
      for (int again = 0; again < (fails ? 1 : 2); again++) {
        reply = Request(request);
        // An honest reply: 0 only with the address where it says.
        if (fails) {
          EXPECT_EQ(std::string::npos, reply.find("error_code: 0")) << reply;
        } else if (reply.find("error_code: 0") != std::string::npos) {
          EXPECT_TRUE(Holds(mgmtAt, "10.0.0.5")) << reply;
        } else {
          ADD_FAILURE() << reply;
        }
      }
      EXPECT_EQ(want, HostState()) << LogSince(mark);
      EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev " + mgmtAt));
      EXPECT_TRUE(Reachable());
      Calls();
    }
  }

  // orva as a daemon of the bus (the stand-in agent), its commands through
  // the stand-ins, registered; its pid where the stand-ins find it.
  std::unique_ptr<orvatest::Orva> StartOrva(int &conn) {
    if (!agent_) {
      agent_.reset(new orvtest::ZubAgentStandIn());
    }
    std::ofstream(dir_ + "/orva-bus.json") << "{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":30}}";
    std::unique_ptr<orvatest::Orva> orva(
        new orvatest::Orva({"-config=" + dir_ + "/orva-bus.json"}, kp_ + ":" + getenv("PATH")));
    std::ofstream(kp_ + "/orva.pid") << orva->Pid();
    conn = orvatest::NewConn(*agent_, conn_, 120000);
    conn_ = conn;
    return orva;
  }
  // Sends 'msg' on 'conn'; its reply (error_code -1 when none came within
  // 'ms').
  HostConfigMsg Ask(int conn, const HostConfigMsg &msg, int ms) {
    const char *type = "com.dravon.orv.switching.HostConfigMsg";
    std::string bytes = msg.SerializeAsString();
    int from = agent_->FrameCount(conn);
    agent_->Push(conn,
                 orvatest::Doc(8, type, std::vector<uint8_t>(bytes.begin(), bytes.end()), "c-" + std::to_string(from)));
    HostConfigMsg reply;
    reply.set_error_code(-1);
    std::vector<int> frames = orvatest::WaitFramesOf(*agent_, conn, type, 1, ms, from);
    if (!frames.empty()) {
      std::string payload = agent_->Get(conn, frames[0], "amqp_payload");
      size_t colon = payload.find(':');
      std::string raw;
      for (size_t i = colon + 1; colon != std::string::npos && i + 1 < payload.size(); i += 2) {
        raw += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
      }
      EXPECT_TRUE(reply.ParseFromString(raw));
    }
    return reply;
  }
  static void End(std::unique_ptr<orvatest::Orva> &orva) {
    kill(orva->Pid(), SIGTERM);
    EXPECT_EQ(0, orva->Wait(kRunBoundSeconds * 1000)) << "orva did not end after SIGTERM";
    orva.reset();
  }
  // The management address is on an up interface, and the default route
  // runs over one that holds it; with 'traffic', over one that carries
  // traffic as well: a management port whose NIC is an uplink of its
  // bridge, or a NIC that is no bridge port.
  std::string Carried(bool traffic) {
    std::string dev = Util::Trim(Sh("ip route show default | awk 'NR == 1 {print $5}'"), "\n");
    std::string why;
    if (dev.empty() || Sh("ip -4 -o addr show up dev " + dev + " | grep ' 10.0.0.5/'").empty()) {
      why = "the default route does not run over an up interface holding 10.0.0.5";
    } else if (traffic && dev.compare(0, 9, "orv-mgmt.") == 0) {
      std::string bridge = Sh("ovs-vsctl port-to-br " + dev + " 2>/dev/null");
      if (bridge.empty() || Sh("ovs-vsctl iface-to-br " + dev.substr(9) + " 2>/dev/null") != bridge) {
        why = "the default route runs over [" + dev + "], whose NIC is no uplink of its bridge";
      }
    } else if (traffic && !Sh("ovs-vsctl iface-to-br " + dev + " 2>/dev/null").empty()) {
      why = "the default route runs over [" + dev + "], a bridge port";
    }
    return why.empty() ? ""
                       : why + ":\n" + Sh("ip -4 -o addr show") + Sh("ip route show table all | grep -v ' dev lo '") +
                             Sh("ovs-vsctl show");
  }

  // The SIGTERM table: for sampled changes of the uninterrupted 'request'
  // from the host 'prepare' makes, orva stopped by SIGTERM at that command
  // (the command cut off), then started again and sent the request once.
  // The points are changes of routes, links, addresses and ports (see
  // below). With 'failsAt' the request fails there
  // and the points are those of its put-back.
  void TermTable(const std::function<void()> &prepare, const HostConfigMsg &request, const std::string &mgmtAt,
                 const std::string &failsAt = "") {
    const bool fails = !failsAt.empty();
    const int bound = kRunBoundSeconds * 1000;
    prepare();
    int conn = -1;
    std::unique_ptr<orvatest::Orva> orva = StartOrva(conn);
    ASSERT_GE(conn, 0);
    unlink((kp_ + "/count").c_str());
    unlink((kp_ + "/calls").c_str());
    std::ofstream(kp_ + "/kill-at") << 0;
    HostConfigMsg reply = Ask(conn, request, bound);
    unlink((kp_ + "/kill-at").c_str());
    ASSERT_EQ(fails, reply.error_code() != 0) << reply.operation_result();
    std::vector<std::string> calls = Calls();
    std::string want = WithoutIfState(HostState());
    End(orva);
    ASSERT_TRUE(Holds(mgmtAt, "10.0.0.5")) << want;
    const size_t from = FirstPoint(calls, failsAt);
    ASSERT_LE(from, calls.size());
    // The changes of routes and of ifupdown's hold on an interface come
    // first (where a stop can leave the host without a default route),
    // then the other changes of links, addresses and ports, spread.
    std::vector<size_t> routes, others;
    for (size_t n = from; n <= calls.size(); n++) {
      std::istringstream in(calls[n - 1]);
      std::string count, name, rest;
      in >> count >> name;
      std::getline(in, rest);
      if (!Changes(calls[n - 1])) {
        continue;
      }
      if (name == "ifup" || name == "ifdown" || name == "route" ||
          (name == "ip" && rest.find(" route ") != std::string::npos)) {
        routes.push_back(n);
      } else if (name == "ifconfig" || name == "ip" ||
                 (name == "ovs-vsctl" &&
                  (rest.find("del-port") != std::string::npos || rest.find("add-port") != std::string::npos ||
                   rest.find("add-bond") != std::string::npos))) {
        others.push_back(n);
      }
    }
    ASSERT_FALSE(routes.empty());
    std::vector<size_t> sampled;
    for (const auto &kind : {std::make_pair(&routes, kTermPoints), std::make_pair(&others, kTermPoints / 2)}) {
      const std::vector<size_t> &points = *kind.first;
      size_t k = std::min(points.size(), kind.second);
      for (size_t i = 0; i < k; i++) {
        sampled.push_back(points[i * points.size() / k]);
      }
    }
    // Each point twice: the command there cut off, then every command
    // from there on (nothing of the put-back runs: what ran before must
    // leave the host reachable).
    for (size_t k = 0; k < sampled.size(); k++) {
      if (!orvatest::InShard(k)) {
        continue;
      }
      const size_t n = sampled[k];
      for (const char *mode : {"term-at", "term-from"}) {
        SCOPED_TRACE(std::string(mode) + " " + calls[n - 1]);
        size_t mark = syslog_->Count();
        prepare();
        orva = StartOrva(conn);
        ASSERT_GE(conn, 0);
        unlink((kp_ + "/count").c_str());
        std::ofstream(kp_ + "/" + mode) << n;
        HostConfigMsg cut = Ask(conn, request, bound);
        EXPECT_EQ(0, orva->Wait(bound)) << "orva did not end after SIGTERM";
        orva.reset();
        unlink((kp_ + "/" + mode).c_str());
        // A cut command may be one whose failure the request only logs (the
        // way back's restart of a NIC without address): the reply may say 0,
        // but the host is reachable whatever it says. With every command
        // cut nothing mends what the step under way left.
        EXPECT_EQ("", Carried(std::string(mode) == "term-at")) << cut.operation_result() << "\n" << LogSince(mark);
        orva = StartOrva(conn);
        ASSERT_GE(conn, 0);
        reply = Ask(conn, request, bound);
        EXPECT_EQ(fails, reply.error_code() != 0) << reply.operation_result();
        EXPECT_EQ(want, WithoutIfState(HostState())) << LogSince(mark);
        EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev " + mgmtAt));
        End(orva);
        Calls();
      }
    }
  }
  // ifupdown's state without its note of the interfaces: a cut "ifdown"
  // that the way back only logs leaves a note the uninterrupted run has not.
  static std::string WithoutIfState(const std::string &state) {
    size_t at = state.find("ifstate:\n"), end = state.find("record:\n");
    return at == std::string::npos || end == std::string::npos ? state : state.substr(0, at) + state.substr(end);
  }
  // eth1 and eth2 as a failover bond with eth1 active, as the simulator
  // asks.
  static HostConfigMsg BondRequest() {
    HostConfigMsg msg = orvatest::Eth1MoveRequest();
    auto *hs = msg.mutable_host_switches(0);
    auto *nic = hs->add_pnics();
    nic->set_device_name("eth2");
    nic->set_uplink_name("U2");
    auto *profile = hs->mutable_host_switch_profiles()->mutable_uplink_profile();
    profile->set_teaming_policy(com::dravon::orv::switching::UplinkProfileMsg::FAILOVER);
    auto *active = profile->add_active();
    active->set_name("U1");
    active->set_type(com::dravon::orv::switching::UplinkMsg::PHYSICAL_NIC);
    return msg;
  }

  std::string dir_, path_, kp_;
  std::unique_ptr<orvtest::ZubAgentStandIn> agent_;
  int conn_ = -1;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
  std::unique_ptr<SyslogCollector> syslog_;
};

TEST_F(KillPoints, Move) { Table([this] { PlainHost(); }, "\"eth1\",\"eth2\"", "orv-mgmt.eth1"); }

TEST_F(KillPoints, PutBack) {
  Table(
      [this] {
        // On a bridge that was there: the record names the moves, not the
        // bridges a request adds.
        PlainHost();
        Sh("ovs-vsctl add-br orv-switch.0");
        orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies", {{"! lldpd/stop", "not now"}});
      },
      "\"eth1\",\"eth2\"", "eth1", "lldpd/stop");
}

TEST_F(KillPoints, RecordRemoved) { Table([this] { PlainHost(); }, "\"eth1\",\"eth2\"", "orv-mgmt.eth1", "", true); }

// A way back killed, its record then removed: the next way backs may
// refuse, but say 0 only with the address and the default route on eth1
// (a port left holding it on a bridge without uplink is no way back).
TEST_F(KillPoints, WayBackRecordRemoved) {
  Table(
      [this] {
        PlainHost();
        ASSERT_NE(std::string::npos, Request("\"eth1\",\"eth2\"").find("error_code: 0"));
      },
      "", "eth1", "", true);
}

TEST_F(KillPoints, WayBack) {
  Table(
      [this] {
        PlainHost();
        ASSERT_NE(std::string::npos, Request("\"eth1\",\"eth2\"").find("error_code: 0"));
      },
      "", "eth1");
}

// A move killed once its NIC gave up the address, the NIC missing at the
// next start (late at boot, or renamed): the record stays where it is and
// the request is refused; with the NIC back the next start puts the host
// back, and the request completes as an uninterrupted run does.
TEST_F(KillPoints, RecordWaitsForAMissingNic) {
  const std::string nics = "\"eth1\",\"eth2\"";
  PlainHost();
  ASSERT_NE(std::string::npos, Request(nics, 0).find("error_code: 0"));
  std::vector<std::string> calls = Calls();
  const std::string want = HostState();
  auto at = std::find_if(calls.begin(), calls.end(),
                         [](const std::string &c) { return c.find(" ifconfig eth1 0") != std::string::npos; });
  ASSERT_NE(calls.end(), at);
  PlainHost();
  Request(nics, static_cast<int>(at - calls.begin()) + 1);
  const std::string record = "/etc/dravon/orva/state/host-change.record";
  ASSERT_EQ(0, access(record.c_str(), F_OK));
  Sh("ip link set eth1 down && ip link set eth1 name eth1late");
  std::string reply = Request(nics);
  EXPECT_NE(std::string::npos, reply.find("waits for its NICs: pnic [eth1] is not on the host")) << reply;
  EXPECT_EQ(0, access(record.c_str(), F_OK)) << "the record is kept";
  EXPECT_EQ("", Sh("ls /etc/dravon/orva/state | grep aside")) << "nothing is set aside";
  Sh("ip link set eth1late name eth1");
  EXPECT_NE(std::string::npos, Request(nics).find("error_code: 0"));
  EXPECT_EQ(want, HostState());
  EXPECT_TRUE(Reachable());
  Calls();
}

}  // namespace

namespace {

TEST_F(KillPoints, TermMove) {
  TermTable([this] { PlainHost(); }, BondRequest(), "orv-mgmt.eth1");
}

TEST_F(KillPoints, TermWayBack) {
  HostConfigMsg back = BondRequest();
  back.mutable_host_switches(0)->clear_pnics();
  TermTable(
      [this] {
        PlainHost();
        ASSERT_NE(std::string::npos, Request("\"eth1\",\"eth2\"").find("error_code: 0"));
      },
      back, "eth1");
}

TEST_F(KillPoints, TermPutBack) {
  TermTable(
      [this] {
        PlainHost();
        Sh("ovs-vsctl add-br orv-switch.0");
        orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies", {{"! lldpd/stop", "not now"}});
      },
      BondRequest(), "eth1", "lldpd/stop");
}

}  // namespace
