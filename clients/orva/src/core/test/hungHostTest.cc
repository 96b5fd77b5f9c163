// The orva program on a sandboxed KVM host (testbed/orvaHost: real
// ovsdb-server, ovs-vswitchd and ifupdown, veth NICs) whose commands hang:
// a stopped ovsdb-server, or the shim's hang at one ovs-vsctl word. A hung
// request is answered with a failure and leaves the management address
// where it was, SIGTERM ends orva in time, "clear" fails in time, and two
// agents never change the host at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Util.h"
#include "agentSupport.h"
#include "host_config.pb.h"
#include "orvaProcess.h"
#include "syslogCollector.h"
#include "unixctlStandIn.h"

using com::dravon::orv::switching::HostConfigMsg;
using orvatest::Doc;
using orvatest::Orva;
using orvatest::WaitFramesOf;
using orvtest::ZubAgentStandIn;
using Testbed::SyslogCollector;

namespace {

const char *const kHostConfig = "com.dravon.orv.switching.HostConfigMsg";
const char *const kMgmtAddress = "10.0.0.5/24";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Sh(const std::string &cmd) {
  std::string out;
  Util::ExecuteCmd(cmd, out);
  return out;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> MoveRequest() {
  std::string s = orvatest::Eth1MoveRequest().SerializeAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

class HungHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    syslog = new SyslogCollector(0);
    syslog->WriteRsyslogConf();
  }
  static void TearDownTestSuite() { delete syslog; }

  void SetUp() override {
    char tmpl[] = "/tmp/orva-hung.XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    std::string bin = Util::Trim(Sh(std::string(ORVA_HOST_SCRIPT) + " start " + dir_ + " 2>/dev/null"), "\n");
    ASSERT_EQ(dir_ + "/bin", bin);
    path_ = bin + ":" + getenv("PATH");
    std::ofstream("/etc/network/interfaces") << "auto lo\niface lo inet loopback\nauto eth1\niface eth1 inet static\n"
                                                "    address 10.0.0.5\n    netmask 255.255.255.0\n"
                                                "    gateway 10.0.0.1\n";
    Sh("ip addr add 10.0.0.5/24 dev eth1 && ip route add default via 10.0.0.1 dev eth1");
    mkdir("/var/run/dravon", 0755);
    mkdir("/var/run/dravon/orv-lldp", 0755);
    orvtest::UnixctlStandIn::WriteReplies(dir_ + "/lldp.replies",
                                          {{"@ lldpd/start", "LLDP Daemon: Start sending LLDP frames"},
                                           {"@ lldpd/stop", "LLDP Daemon: Stopped sending LLDP frames"}});
    lldp_.reset(new orvtest::UnixctlStandIn("/var/run/dravon/orv-lldp/orv-lldpd.ctl", dir_ + "/lldp.replies"));
    from_ = syslog->Count();
  }
  void TearDown() override {
    Resume();
    lldp_.reset();
    Sh(std::string(ORVA_HOST_SCRIPT) + " stop " + dir_);
    std::system(("rm -rf " + dir_).c_str());
  }

  // orva as root with the given ifup time-out (commands get 30 s more),
  // with 'path' first in its PATH when given.
  std::unique_ptr<Orva> Start(int ifupTimeout, const std::string &path = "") {
    std::string config = dir_ + "/orva.json";
    std::ofstream(config) << "{\"orva\":{\"runAsRoot\":true,\"IfupTimeoutInSec\":" << ifupTimeout << "}}";
    return std::unique_ptr<Orva>(new Orva({"-config=" + config}, path.empty() ? path_ : path + ":" + path_));
  }
  int NewConn(int old) { return orvatest::NewConn(agent_, old); }
  // Sends the move (or 'msg') on 'conn'; the frame count before it, for
  // Reply.
  int Push(int conn, const std::string &corr, const std::vector<uint8_t> &msg = MoveRequest()) {
    int before = agent_.FrameCount(conn);
    agent_.Push(conn, Doc(8, kHostConfig, msg, corr));
    return before;
  }
  // The reply sent on 'conn' after frame 'from'; false when none came.
  bool Reply(int conn, int from, int ms, HostConfigMsg &reply) {
    std::vector<int> frames = WaitFramesOf(agent_, conn, kHostConfig, 1, ms, from);
    if (frames.empty()) {
      return false;
    }
    std::string payload = agent_.Get(conn, frames[0], "amqp_payload");
    size_t colon = payload.find(':');
    std::string bytes;
    for (size_t i = colon + 1; colon != std::string::npos && i + 1 < payload.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
    }
    return reply.ParseFromString(bytes);
  }
  // Waits until an ovs-vsctl line holding 'word' was logged (the shim logs
  // before it hangs).
  bool Reached(const std::string &word, int ms = 30000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (std::string log; (log = ReadFile(dir_ + "/vsctl.log")).empty() || log.find(word) == std::string::npos;) {
      if (Clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void Hang(const std::string &word) { std::ofstream(dir_ + "/vsctl-hang-" + word); }
  void Unhang(const std::string &word) { unlink((dir_ + "/vsctl-hang-" + word).c_str()); }
  std::string OvsdbPid() { return Util::Trim(ReadFile("/var/run/openvswitch/ovsdb-server.pid"), "\n"); }
  void Stop() {
    Sh("kill -STOP " + OvsdbPid());
    stopped_ = true;
  }
  void Resume() {
    if (stopped_) {
      Sh("kill -CONT " + OvsdbPid());
      stopped_ = false;
    }
  }
  // Where the management address and the default route are: "" when the
  // host lost either.
  std::string AddressDevice() {
    std::string dev =
        Util::Trim(Sh("ip -4 -o addr show to " + std::string(kMgmtAddress) + " | awk '{print $2}'"), "\n");
    std::string route = Sh("ip route show default");
    return !dev.empty() && route.find("dev " + dev) != std::string::npos ? dev : "";
  }

  static SyslogCollector *syslog;
  ZubAgentStandIn agent_;
  std::unique_ptr<orvtest::UnixctlStandIn> lldp_;
  std::string dir_, path_;
  size_t from_ = 0;
  bool stopped_ = false;
};
SyslogCollector *HungHost::syslog = nullptr;

// The management-port add hangs until the command's time-out: the request
// fails, the host keeps its address and route, and the next request works.
TEST_F(HungHost, CommandPastItsTimeoutFailsTheRequest) {
  // The real ifup of the second request gets the same time-out: enough for
  // it on a loaded host, short beside the hung one's 30 s more.
  std::unique_ptr<Orva> orva = Start(10);
  int conn = NewConn(-1);
  ASSERT_GE(conn, 0);
  Hang("orv-mgmt.eth1");
  auto t0 = Clock::now();
  int from = Push(conn, "c-1");
  ASSERT_TRUE(Reached("orv-mgmt.eth1"));
  HostConfigMsg reply;
  // The put-back's own queries of the management port hang as well, each
  // to its time-out: a port that cannot be looked up is never taken for
  // gone.
  ASSERT_TRUE(Reply(conn, from, 240000, reply));
  EXPECT_GT(SecondsSince(t0), 38.0) << "the command had 40 s";
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("timed out after 40 s")) << reply.operation_result();
  EXPECT_EQ("eth1", AddressDevice());
  Unhang("orv-mgmt.eth1");
  from = Push(conn, "c-2");
  ASSERT_TRUE(Reply(conn, from, 60000, reply));
  EXPECT_EQ(0, reply.error_code()) << reply.operation_result();
  EXPECT_EQ("orv-mgmt.eth1", AddressDevice());
  kill(orva->Pid(), SIGTERM);
  EXPECT_EQ(0, orva->Wait());
}

// SIGTERM while a command hangs ends orva within 30 s: at the first command
// (the database stopped) nothing was changed; at the management-port add
// the put-back's own commands may hang too, and what the shutdown cut off
// is put back by the next start, before it serves a request.
TEST_F(HungHost, SigtermEndsOrvaWhileACommandHangs) {
  struct Case {
    const char *what;
    bool stopDatabase;
    const char *word;
  } cases[] = {
      {"first command, database stopped", true, "add-br"},
      {"management-port add", false, "orv-mgmt.eth1"},
  };
  int old = -1;
  for (const Case &c : cases) {
    from_ = syslog->Count();
    std::unique_ptr<Orva> orva = Start(60);
    int conn = NewConn(old);
    old = conn;
    ASSERT_GE(conn, 0) << c.what;
    Sh("rm -f " + dir_ + "/vsctl.log");
    if (c.stopDatabase) {
      Stop();
    } else {
      Hang(c.word);
    }
    int from = Push(conn, "c-1");
    ASSERT_TRUE(Reached(c.stopDatabase ? "" : c.word)) << c.what;
    // Let the command hang a while first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto t0 = Clock::now();
    kill(orva->Pid(), SIGTERM);
    EXPECT_EQ(0, orva->Wait(40000)) << c.what;
    double took = SecondsSince(t0);
    EXPECT_LT(took, 30.0) << c.what;
    std::printf("%s: orva ended %.1f s after SIGTERM\n", c.what, took);
    HostConfigMsg reply;
    if (Reply(conn, from, 100, reply)) {
      EXPECT_EQ(8700, reply.error_code()) << c.what << ": " << reply.operation_result();
    }
    Resume();
    Unhang(c.word);
    std::unique_ptr<Orva> next = Start(60);
    old = NewConn(old);
    ASSERT_GE(old, 0) << c.what;
    EXPECT_EQ("eth1", AddressDevice()) << c.what;
    EXPECT_FALSE(std::ifstream("/etc/dravon/orva/state/host-change.record").good()) << c.what;
    kill(next->Pid(), SIGTERM);
    EXPECT_EQ(0, next->Wait(40000)) << c.what;
  }
}

// SIGTERM while a way back is held at its "ifdown eth1" (the commands run
// through testbed/orvaHost/killpoint, which holds each of them from there
// on until the test lets it go): whether the held step finishes or the
// shutdown ends it (or every command from it on), the management address
// is on an interface that is up before every command that follows, and
// once orva has ended the default route runs over an up interface that
// holds it; the next start and the same request give the host back its way
// back.
TEST_F(HungHost, SigtermDuringASlowWayBack) {
  const std::string kp = dir_ + "/kp";
  mkdir(kp.c_str(), 0755);
  for (const char *name : {"ovs-vsctl", "ovs-appctl", "ip", "ifconfig", "route", "ifup", "ifdown", "cat", "sysctl", "ls"}) {
    ASSERT_EQ(0, symlink(ORVA_KILLPOINT, (kp + "/" + name).c_str()));
  }
  HostConfigMsg back = orvatest::Eth1MoveRequest();
  back.mutable_host_switches(0)->clear_pnics();
  std::string text = back.SerializeAsString();
  const std::vector<uint8_t> wayBack(text.begin(), text.end());
  auto ask = [&](int conn, const std::string &corr, const std::vector<uint8_t> &msg) {
    HostConfigMsg reply;
    int from = Push(conn, corr, msg);
    // Bounds for a run that never ends only: a whole test run beside this
    // one slows every command many times over.
    EXPECT_TRUE(Reply(conn, from, 600000, reply)) << corr;
    return reply.error_code() == 0 ? std::string() : corr + ": " + reply.operation_result();
  };
  int old = -1;
  int holdFrom = 0;
  // The held step and every command after it: the shutdown ends the held
  // one and those after it run; the held one finishes; the shutdown ends
  // every one of them, as on a host whose commands all hang (nothing of
  // the put-back runs, so what the way back did before its held step must
  // leave the host reachable).
  enum Release { kHeldCut, kAll, kNone };
  for (Release release : {kHeldCut, kAll, kNone}) {
    SCOPED_TRACE(release == kAll    ? "the held step finishes"
                 : release == kNone ? "the shutdown ends every command from the held one on"
                                    : "the shutdown ends the held step");
    std::unique_ptr<Orva> orva = Start(30, kp);
    int conn = NewConn(old);
    old = conn;
    ASSERT_GE(conn, 0);
    ASSERT_EQ("", ask(conn, "move", MoveRequest()));
    if (holdFrom == 0) {
      // Where the way back runs its ifdown of eth1: an uninterrupted one
      // counted, then the move again.
      Sh("rm -f " + kp + "/count " + kp + "/calls; echo 0 > " + kp + "/kill-at");
      ASSERT_EQ("", ask(conn, "back", wayBack));
      unlink((kp + "/kill-at").c_str());
      holdFrom = std::atoi(Sh("grep -m1 ' ifdown eth1' " + kp + "/calls").c_str());
      ASSERT_GT(holdFrom, 0) << ReadFile(kp + "/calls");
      ASSERT_EQ("", ask(conn, "move again", MoveRequest()));
    }
    Sh("rm -f " + kp + "/count " + kp + "/held " + kp + "/go-*; echo " + std::to_string(holdFrom) + " > " + kp +
       "/hold-from");
    int from = Push(conn, "held back", wayBack);
    int seen = 0;
    int rc = -1;
    bool signalled = false;
    for (auto end = Clock::now() + std::chrono::seconds(600); Clock::now() < end && (rc = orva->Wait(0)) == -1;) {
      std::string held = ReadFile(kp + "/held");
      int n = std::atoi(held.c_str());
      if (n <= seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      seen = n;
      held = held.substr(0, held.find('\n'));
      if (!signalled) {
        EXPECT_EQ(holdFrom, n) << held;
        kill(orva->Pid(), SIGTERM);
        signalled = true;
        if (release != kAll) {
          continue;
        }
      } else if (release == kNone) {
        continue;
      } else {
        EXPECT_NE("", Sh("ip -4 -o addr show up | grep ' 10.0.0.5/'"))
            << "before " << held << ":\n" << Sh("ip -4 -o addr show");
      }
      std::ofstream(kp + "/go-" + std::to_string(n));
    }
    unlink((kp + "/hold-from").c_str());
    EXPECT_TRUE(signalled) << "no command was held";
    EXPECT_EQ(0, rc) << "orva ended after SIGTERM";
    EXPECT_NE("", Sh("ip -4 -o addr show up | grep ' 10.0.0.5/'")) << Sh("ip -4 -o addr show");
    // And the default route with it: the host stays reachable from beyond
    // its gateway.
    std::string routeDev = Util::Trim(Sh("ip route show default | awk 'NR == 1 {print $5}'"), "\n");
    EXPECT_NE("", routeDev.empty() ? "" : Sh("ip -4 -o addr show up dev " + routeDev + " | grep ' 10.0.0.5/'"))
        << Sh("ip -4 -o addr show; ip route show default");
    HostConfigMsg reply;
    if (Reply(conn, from, 100, reply) && reply.error_code() == 0) {
      EXPECT_EQ("eth1", AddressDevice()) << "a reply of 0 with the address elsewhere";
    }
    std::unique_ptr<Orva> next = Start(30);
    old = NewConn(old);
    ASSERT_GE(old, 0);
    EXPECT_EQ("", ask(old, "back after the restart", wayBack));
    EXPECT_EQ("eth1", AddressDevice());
    EXPECT_FALSE(std::ifstream("/etc/dravon/orva/state/host-change.record").good());
    kill(next->Pid(), SIGTERM);
    EXPECT_EQ(0, next->Wait(40000));
    Sh("rm -f " + kp + "/calls");
  }
}

// "clear" against a stopped database fails within the same bound.
TEST_F(HungHost, ClearAgainstAStoppedDatabaseFailsInTime) {
  Sh("ovs-vsctl add-br orv-switch.0");
  Stop();
  std::string config = dir_ + "/orva.json";
  std::ofstream(config) << "{\"orva\":{\"runAsRoot\":true}}";
  auto t0 = Clock::now();
  Orva clear({"-config=" + config, "clear"}, path_);
  int rc = clear.Wait(40000);
  EXPECT_LT(SecondsSince(t0), 30.0);
  EXPECT_NE(0, rc);
  EXPECT_NE(-1, rc) << "it ended";
  EXPECT_GE(syslog->WaitFor("cut off: orva is shutting down", from_, 1000), 0);
  Resume();
  EXPECT_EQ("orv-switch.0\n", Sh("ovs-vsctl list-br"));
}

// Two agents on one host: while the first one's move hangs, the second one
// waits for the host, then fails without a command; once the first one
// finished, the second one's request goes through.
TEST_F(HungHost, TwoAgentsNeverChangeTheHostAtOnce) {
  std::unique_ptr<Orva> first = Start(40);
  int one = NewConn(-1);
  ASSERT_GE(one, 0);
  Hang("orv-mgmt.eth1");
  int fromOne = Push(one, "c-1");
  ASSERT_TRUE(Reached("orv-mgmt.eth1"));
  std::unique_ptr<Orva> second = Start(40);
  int two = NewConn(one);
  ASSERT_GE(two, 0);
  size_t logged = ReadFile(dir_ + "/vsctl.log").size();
  auto t0 = Clock::now();
  int fromTwo = Push(two, "c-2");
  HostConfigMsg reply;
  ASSERT_TRUE(Reply(two, fromTwo, 60000, reply));
  EXPECT_GT(SecondsSince(t0), 25.0) << "it waited";
  EXPECT_EQ(8700, reply.error_code());
  EXPECT_NE(std::string::npos, reply.operation_result().find("another host configuration is running on this host"))
      << reply.operation_result();
  EXPECT_EQ(logged, ReadFile(dir_ + "/vsctl.log").size()) << "the second agent ran no ovs-vsctl";
  Unhang("orv-mgmt.eth1");
  ASSERT_TRUE(Reply(one, fromOne, 60000, reply));
  EXPECT_EQ(0, reply.error_code()) << reply.operation_result();
  fromTwo = Push(two, "c-3");
  ASSERT_TRUE(Reply(two, fromTwo, 60000, reply));
  EXPECT_EQ(0, reply.error_code()) << reply.operation_result();
  EXPECT_EQ("orv-mgmt.eth1", AddressDevice());
  for (Orva *o : {first.get(), second.get()}) {
    kill(o->Pid(), SIGTERM);
    EXPECT_EQ(0, o->Wait());
  }
}

}  // namespace
