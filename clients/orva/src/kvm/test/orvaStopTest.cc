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

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    orvatest::StopHost(ORVA_HOST_SCRIPT, dir_, path_);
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
  // The reply to the last request (error code -1 when none came).
  HostConfigMsg Reply() {
    HostConfigMsg reply;
    reply.set_error_code(-1);
    std::vector<int> frames = orvatest::WaitFramesOf(*agent_, conn_, kType, 1, kBoundMs, sent_);
    if (!frames.empty()) {
      std::string payload = agent_->Get(conn_, frames[0], "amqp_payload"), raw;
      size_t colon = payload.find(':');
      for (size_t i = colon + 1; colon != std::string::npos && i + 1 < payload.size(); i += 2) {
        raw += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
      }
      EXPECT_TRUE(reply.ParseFromString(raw));
    }
    return reply;
  }
  void Stop() {
    kill(orva_->Pid(), SIGTERM);
    EXPECT_EQ(0, orva_->Wait(kBoundMs)) << "orva did not end after SIGTERM";
    orva_.reset();
  }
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

  // The next start puts back what a stop left: 'request' then completes,
  // the default route via 10.0.0.1 over 'dev', the host reachable.
  void NextStartCompletes(const HostConfigMsg &request, const std::string &dev) {
    StartOrva();
    Send(request);
    HostConfigMsg reply = Reply();
    EXPECT_EQ(0, reply.error_code()) << reply.operation_result();
    EXPECT_NE(std::string::npos, Sh("ip route show default").find("via 10.0.0.1 dev " + dev));
    EXPECT_EQ("", Unreachable());
    Stop();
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
// takes that long (a pass of the put-back's first steps is about three
// commands however many steps it plans, so that a pass and the look at
// the host after it fit the next 10 s). The host must be reachable when orva has ended, and the next
// start puts it back as it was before the way back.
TEST_F(OrvaStop, StopDuringASlowWayBackLeavesTheHostReachable) {
  struct Row {
    const char *held;
    const char *slow;
  } rows[] = {
      {"ifdown eth1", "1.5"},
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

// SIGTERM at every change of a move and of a way back, taken from the
// stand-in's log of an uninterrupted run: the command under way held (past
// the 10 s the stop gives it where a command can outlast it), every later
// command taking 1.5 s, as on a loaded host. When orva has ended the host
// is reachable, and the next start puts it back before the request, sent
// again, completes.
TEST_F(OrvaStop, StopAtEveryChangeLeavesTheHostReachable) {
  HostConfigMsg move = orvatest::Eth1MoveRequest(), back = move;
  back.mutable_host_switches(0)->clear_pnics();
  struct Row {
    bool wayBack;
    std::string call;  // "name args", as the stand-in holds it
  };
  std::vector<Row> rows;
  PlainHost();
  StartOrva();
  std::ofstream(kp_ + "/kill-at") << 0;  // the stand-in logs every call
  for (bool wayBack : {false, true}) {
    Sh("rm -f " + kp_ + "/calls");
    Send(wayBack ? back : move);
    ASSERT_EQ(0, Reply().error_code());
    std::istringstream in(Read(kp_ + "/calls"));
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);) {
      std::string call = line.substr(line.find(' ') + 1);
      // The stand-in holds a call's first run only.
      if (orvatest::ChangesHost(call) && std::find(seen.begin(), seen.end(), call) == seen.end()) {
        seen.push_back(call);
        rows.push_back({wayBack, call});
      }
    }
  }
  Stop();
  ASSERT_GT(rows.size(), 10u);
  for (size_t i = 0; i < rows.size(); i++) {
    if (!orvatest::InShard(i)) {
      continue;
    }
    const Row &row = rows[i];
    const bool hold = orvatest::MayOutlastAStop(row.call);
    SCOPED_TRACE(std::string(row.wayBack ? "way back" : "move") + ", stopped at [" + row.call + "]" +
                 (hold ? ", held" : ""));
    PlainHost();
    StartOrva();
    if (row.wayBack) {
      Send(move);
      ASSERT_EQ(0, Reply().error_code());
    }
    std::ofstream(kp_ + "/hold-call") << row.call << "\n";
    Send(row.wayBack ? back : move);
    ASSERT_TRUE(WaitHeld()) << Read(kp_ + "/calls");
    std::ofstream(kp_ + "/slow") << "1.5\n";
    kill(orva_->Pid(), SIGTERM);
    if (!hold) {
      std::string held = Read(kp_ + "/held");
      std::ofstream(kp_ + "/go-" + held.substr(0, held.find(' ')));
    }
    EXPECT_EQ(0, orva_->Wait(kBoundMs)) << "orva did not end after SIGTERM";
    orva_.reset();
    Sh("rm -f " + kp_ + "/slow " + kp_ + "/hold-call* " + kp_ + "/go-*");
    EXPECT_EQ("", Unreachable());
    NextStartCompletes(row.wayBack ? back : move, row.wayBack ? "eth1" : "orv-mgmt.eth1");
  }
}

// "orva clear" of a moved host, the daemon stopped, with every command
// slow (1.5 s, as on a loaded host) from the first one on or from the
// uplink's deletion on: whatever the clear's time leaves undone, the
// address and the default route are on an interface that carries traffic
// when it has ended, and the next start puts back the rest.
TEST_F(OrvaStop, SlowClearLeavesTheHostReachable) {
  HostConfigMsg move = orvatest::Eth1MoveRequest(), back = move;
  back.mutable_host_switches(0)->clear_pnics();
  for (const char *from : {"", "ovs-vsctl del-port orv-switch.0 orv-uplink.0"}) {
    SCOPED_TRACE(std::string("slow from [") + (*from ? from : "the first command") + "] on");
    PlainHost();
    StartOrva();
    Send(move);
    ASSERT_EQ(0, Reply().error_code());
    Stop();
    if (*from) {
      std::ofstream(kp_ + "/hold-call") << from << "\n";
    } else {
      std::ofstream(kp_ + "/slow") << "1.5\n";
    }
    orva_.reset(new orvatest::Orva({"-config=" + dir_ + "/orva.json", "clear"}, kp_ + ":" + getenv("PATH")));
    std::ofstream(kp_ + "/orva.pid") << orva_->Pid();
    if (*from) {
      ASSERT_TRUE(WaitHeld()) << Read(kp_ + "/calls");
      std::ofstream(kp_ + "/slow") << "1.5\n";
      std::string held = Read(kp_ + "/held");
      std::ofstream(kp_ + "/go-" + held.substr(0, held.find(' ')));
    }
    int rc = orva_->Wait(kBoundMs);
    orva_.reset();
    EXPECT_NE(-1, rc) << "the clear did not end";
    Sh("rm -f " + kp_ + "/slow " + kp_ + "/hold-call* " + kp_ + "/go-* " + kp_ + "/held");
    EXPECT_EQ("", Unreachable());
    NextStartCompletes(back, "eth1");
  }
}

// A way back killed right after its uplink's deletion; the next start's
// put-back slow (0.5 s a command: the record's judge and the first steps
// then fit the stop's 20 s of commands on a loaded host too) and stopped
// by SIGTERM once it has begun:
// orva ends within the stop's bound, the address and the default route on
// an interface that carries traffic, the record kept; the start after it
// puts back the rest.
TEST_F(OrvaStop, StopDuringTheStartUpPutBack) {
  HostConfigMsg move = orvatest::Eth1MoveRequest(), back = move;
  back.mutable_host_switches(0)->clear_pnics();
  PlainHost();
  StartOrva();
  Send(move);
  ASSERT_EQ(0, Reply().error_code());
  std::ofstream(kp_ + "/hold-call") << "ovs-vsctl del-port orv-switch.0 orv-uplink.0\n";
  Send(back);
  ASSERT_TRUE(WaitHeld()) << Read(kp_ + "/calls");
  kill(orva_->Pid(), SIGKILL);
  orva_->Wait(kBoundMs);
  orva_.reset();
  // The held deletion runs once let go, after orva has died.
  std::string held = Read(kp_ + "/held");
  std::ofstream(kp_ + "/go-" + held.substr(0, held.find(' ')));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (Sh("ovs-vsctl list-ports orv-switch.0").find("orv-uplink.0") != std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Sh("rm -f " + kp_ + "/hold-call* " + kp_ + "/go-* " + kp_ + "/held " + kp_ + "/calls");
  ASSERT_EQ(0, access("/etc/dravon/orva/state/host-change.record", F_OK));
  std::ofstream(kp_ + "/slow") << "0.5\n";
  orva_.reset(new orvatest::Orva({"-config=" + dir_ + "/orva.json"}, kp_ + ":" + getenv("PATH")));
  std::ofstream(kp_ + "/orva.pid") << orva_->Pid();
  // Stopped once the put-back's first command has run.
  while (Read(kp_ + "/calls").find('\n') == std::string::npos && orva_->Wait(0) < 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto t0 = std::chrono::steady_clock::now();
  kill(orva_->Pid(), SIGTERM);
  EXPECT_EQ(0, orva_->Wait(kBoundMs)) << "orva did not end after SIGTERM";
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  orva_.reset();
  Sh("rm -f " + kp_ + "/slow");
  // The stop's promise: commands end by 20 s, orva by 30 s.
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(0, access("/etc/dravon/orva/state/host-change.record", F_OK)) << "the record is kept";
  EXPECT_EQ("", Unreachable());
  NextStartCompletes(back, "eth1");
}

}  // namespace
