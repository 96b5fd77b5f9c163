// orva stopped by SIGTERM while a way back's command is held, on a
// sandboxed KVM host (testbed/orvaHost) with the real Open vSwitch daemons
// and ifupdown: the held command outlasts what the stop gives it, and the
// commands after it are slow as on a loaded host. When orva has ended, the
// management address and the default route are on an interface that
// carries traffic, the other holds no copy of them, and the NIC's peer
// reaches the address; the next start puts back the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Util.h"
#include "agentSupport.h"
#include "host_config.pb.h"
#include "killPointHost.h"
#include "kvmTestSupport.h"
#include "orvaProcess.h"
#include "unixctlStandIn.h"
#include "zubAgentStandIn.h"

namespace {

using com::dravon::orv::switching::HostConfigMsg;
using orvatest::Read;
using orvatest::Sh;

const int kBoundMs = 600000;
const char *const kType = "com.dravon.orv.switching.HostConfigMsg";

class OrvaStop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orvatest::StartHost(ORVA_HOST_SCRIPT, "orva-stop", path_);
    ASSERT_FALSE(dir_.empty());
    kp_ = dir_ + "/kp";
    lldp_ = orvatest::StartKillPointHost(dir_, kp_,
                                         {"ovs-vsctl", "ovs-appctl", "ip", "ifconfig", "route", "ifup", "ifdown",
                                          "cat", "sysctl", "dhclient-stop"});
    ASSERT_TRUE(lldp_);
    agent_.reset(new orvtest::ZubAgentStandIn());
    std::ofstream(dir_ + "/orva.json") << "{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":30}}";
  }
  void TearDown() override {
    orva_.reset();
    agent_.reset();
    lldp_.reset();
    setenv("PATH", path_.c_str(), 1);
    Sh(std::string(ORVA_HOST_SCRIPT) + " stop " + dir_);
    std::system(("rm -rf " + dir_).c_str());
  }

  // eth1 holds 10.0.0.5 and the default route, as ifupdown brought it up.
  void PlainHost() {
    Sh("for b in $(ovs-vsctl list-br); do ovs-vsctl del-br $b; done; rm -f /etc/dravon/orva/state/* " + kp_ +
       "/slow " + kp_ + "/hold-call* " + kp_ + "/held; ip addr flush dev eth1; ip route flush table main; "
       "rm -f /run/network/ifstate*");
    std::ofstream("/etc/network/interfaces")
        << "auto lo\niface lo inet loopback\nauto eth1\niface eth1 inet static\n    address 10.0.0.5\n"
           "    netmask 255.255.255.0\n    gateway 10.0.0.1\nauto eth2\niface eth2 inet manual\n";
    Sh("ifup eth1 eth2");
  }
  void StartOrva() {
    orva_.reset(new orvatest::Orva({"-config=" + dir_ + "/orva.json"}, kp_ + ":" + getenv("PATH")));
    std::ofstream(kp_ + "/orva.pid") << orva_->Pid();
    conn_ = orvatest::NewConn(*agent_, conn_, 120000);
    ASSERT_GE(conn_, 0);
  }
  void Send(const HostConfigMsg &msg) {
    std::string bytes = msg.SerializeAsString();
    sent_ = agent_->FrameCount(conn_);
    agent_->Push(conn_, orvatest::Doc(8, kType, std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                      "c-" + std::to_string(sent_)));
  }
  // Whether the reply to the last request came, within 'ms'.
  bool Replied(int ms) { return !orvatest::WaitFramesOf(*agent_, conn_, kType, 1, ms, sent_).empty(); }
  // A held call, once one is held.
  bool WaitHeld() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (access((kp_ + "/held").c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > end || orva_->Wait(0) >= 0) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Why the host is less than reachable for 10.0.0.5, or empty.
  std::string Unreachable() {
    std::string dev = Util::Trim(Sh("ip route show default | awk 'NR == 1 {print $5}'"), "\n");
    std::string why;
    std::string other = dev == "eth1" ? "orv-mgmt.eth1" : "eth1";
    if (dev.empty() || Sh("ip -4 -o addr show up dev " + dev + " | grep ' 10.0.0.5/'").empty()) {
      why = "the default route does not run over an up interface holding 10.0.0.5";
    } else if (dev == "eth1" ? !Sh("ovs-vsctl iface-to-br eth1 2>/dev/null").empty()
                             : Sh("ovs-vsctl iface-to-br eth1 2>/dev/null") != Sh("ovs-vsctl port-to-br " + dev)) {
      why = "the default route runs over [" + dev + "], which carries no traffic";
    } else if (!Sh("ip -4 -o addr show dev " + other + " 2>/dev/null | grep ' 10.0.0.5/'").empty()) {
      why = "[" + other + "] keeps a copy of 10.0.0.5";
    } else if (Sh("ip netns exec orvapeer timeout 3 bash -c 'echo > /dev/tcp/10.0.0.5/9' 2>&1")
                   .find("Connection refused") == std::string::npos) {
      why = "the peer does not reach 10.0.0.5";
    }
    return why.empty() ? ""
                       : why + ":\n" + Sh("ip -4 -o addr show") + Sh("ip -4 route show table all | grep -v ' dev lo '") +
                             Sh("ovs-vsctl show");
  }

  std::string dir_, path_, kp_;
  std::unique_ptr<orvtest::ZubAgentStandIn> agent_;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
  std::unique_ptr<orvatest::Orva> orva_;
  int conn_ = -1;
  int sent_ = 0;
};

// A moved host's way back, a command of it held, SIGTERM: the held one
// outlasts the 10 s the stop gives it; with 'slow' every later command
// takes that long (the first steps of the put-back, six commands, fit the
// next 10 s with room for a loaded machine's own slowness). The host must be reachable when orva has ended, and
// the next start puts it back as it was before the way back.
TEST_F(OrvaStop, StopDuringASlowWayBackLeavesTheHostReachable) {
  struct Row {
    const char *held;
    const char *slow;
  } rows[] = {
      {"ifdown eth1", "1"},
      {"ifup eth1", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.held) + ", later commands slow by [" + row.slow + "] s");
    PlainHost();
    StartOrva();
    HostConfigMsg move = orvatest::Eth1MoveRequest();
    Send(move);
    ASSERT_TRUE(Replied(kBoundMs));
    ASSERT_NE(std::string::npos, Sh("ip -4 -o addr show dev orv-mgmt.eth1").find(" 10.0.0.5/"));
    std::ofstream(kp_ + "/hold-call") << row.held << "\n";
    HostConfigMsg back = move;
    back.mutable_host_switches(0)->clear_pnics();
    Send(back);
    ASSERT_TRUE(WaitHeld()) << Read(kp_ + "/calls");
    if (*row.slow) {
      std::ofstream(kp_ + "/slow") << row.slow << "\n";
    }
    kill(orva_->Pid(), SIGTERM);
    EXPECT_EQ(0, orva_->Wait(kBoundMs)) << "orva did not end after SIGTERM";
    Sh("rm -f " + kp_ + "/slow " + kp_ + "/hold-call*");
    EXPECT_EQ("", Unreachable());
    // The next start puts back the rest: the host as the move left it.
    StartOrva();
    Send(move);
    ASSERT_TRUE(Replied(kBoundMs));
    EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev orv-mgmt.eth1"));
    EXPECT_EQ("", Unreachable());
    kill(orva_->Pid(), SIGTERM);
    EXPECT_EQ(0, orva_->Wait(kBoundMs));
    orva_.reset();
  }
}

}  // namespace
