// The orva program killed (SIGKILL) at each command of a NIC move and of
// its way back, on a sandboxed KVM host (testbed/orvaHost) with the real
// Open vSwitch daemons and ifupdown: started again and sent the same
// request twice, it leaves the host as an uninterrupted run does, holding
// its management address and default route, reachable from the NIC's peer
// namespace, and no reply says 0 unless the address is where it says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Util.h"
#include "kvmTestSupport.h"
#include "syslogCollector.h"
#include "unixctlStandIn.h"

namespace {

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

class KillPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-kill", path_);
    ASSERT_FALSE(dir_.empty());
    kp_ = dir_ + "/kp";
    mkdir(kp_.c_str(), 0755);
    for (const char *name : {"ovs-vsctl", "ovs-appctl", "ip", "ifconfig", "route", "ifup", "ifdown", "cat", "sysctl",
                             "ls", "dhclient-stop"}) {
      ASSERT_EQ(0, symlink(ORVA_KILLPOINT, (kp_ + "/" + name).c_str()));
    }
    std::ofstream("/etc/dravon/orva/dhclient-stop") << "#!/bin/sh\nexec " << kp_ << "/dhclient-stop \"$@\"\n";
    // The NIC's peer holds the gateway's address.
    Sh("ip netns exec orvapeer ip addr add 10.0.0.1/24 dev peer1");
    mkdir("/var/run/dravon/orv-lldp", 0755);
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies",
                                          {{"@ lldpd/start", "started"}, {"@ lldpd/stop", "stopped"}});
    lldp_.reset(new orvtest::UnixctlStandIn("/var/run/dravon/orv-lldp/orv-lldpd.ctl", dir_ + "/lldp.replies",
                                            dir_ + "/lldp.log"));
    syslog_.reset(new SyslogCollector(0));
    syslog_->WriteRsyslogConf();
  }
  void TearDown() override {
    lldp_.reset();
    setenv("PATH", path_.c_str(), 1);
    Sh(std::string(ORVA_HOST_SCRIPT) + " stop " + dir_);
    std::system(("rm -rf " + dir_).c_str());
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
    // ORVA_KILL_RANGE "A-B" (or "A-") runs the A-th to the B-th kill point
    // only, so that a table can run as entries side by side.
    size_t first = 1, last = calls.size();
    const char *range = getenv("ORVA_KILL_RANGE");
    if (range && *range) {
      char *end = nullptr;
      first = std::strtoul(range, &end, 10);
      if (end && *end == '-' && end[1]) {
        last = std::strtoul(end + 1, nullptr, 10);
      }
    }
    size_t from = 1;
    if (fails) {
      auto at = std::find_if(calls.begin(), calls.end(),
                             [&](const std::string &c) { return c.find(failsAt) != std::string::npos; });
      ASSERT_NE(calls.end(), at) << "no call holds " << failsAt;
      from = static_cast<size_t>(at - calls.begin()) + 2;
      ASSERT_LT(from, calls.size()) << "no put-back after " << failsAt;
    }
    size_t point = 0;
    for (size_t n = from; n <= calls.size(); n++) {
      if (n > from && !Changes(calls[n - 1])) {
        continue;
      }
      point++;
      if (point < first || point > last) {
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

  std::string dir_, path_, kp_;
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

TEST_F(KillPoints, WayBack) {
  Table(
      [this] {
        PlainHost();
        ASSERT_NE(std::string::npos, Request("\"eth1\",\"eth2\"").find("error_code: 0"));
      },
      "", "eth1");
}

}  // namespace
