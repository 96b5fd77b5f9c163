// The L2 vertical against each of its peers stalled in turn, with a short
// budget: an orv-agent control socket that accepts and never answers, an
// ovsdb-server stopped with SIGSTOP, and a switch that keeps sending
// messages the reader skips; and the firewall data-path socket's listener
// that stopped accepting. Every request comes back with its error once the
// budget is spent; none waits for the peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dakpSocket.h"
#include "fakeStatsStore.h"
#include "l2Exporter.h"
#include "ofSwitchStandIn.h"
#include "unixStreamServer.h"
#include "unixctlStandIn.h"

namespace {

using namespace Crestol;
namespace l2pb = ::com::dravon::orv::management::crestol::l2;

const std::string kDir = "/var/tmp/lexp-stalled";
const char *const kAgentSocket = "/var/run/dravon/orv-agent/orva-ctl";
const char *const kReplies = "/var/tmp/lexp-stalled-agent";
const char *const kPort = "12345678-9abc-def0-0123-456789abcdef";
const uint64_t kBudgetMs = 300;

int Shell(const std::string &cmd) { return std::system(cmd.c_str()); }

void ContinueAndStopDatabase() {
  Shell("kill -CONT $(cat " + kDir + "/ovsdb-server.pid 2>/dev/null) 2>/dev/null; " ORV_OVS_SH " stop " + kDir +
        " >/dev/null 2>&1");
}

// Runs 'fn' and waits for it to come back. One still waiting after a
// generous 20 s waits for its peer without a deadline: the test ends there,
// as it could not go on.
void Returns(const char *what, const std::function<void()> &fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
    fprintf(stderr, "%s still waits for its peer\n", what);
    ContinueAndStopDatabase();
    _exit(1);
  }
  lock.unlock();
  t.join();
}

class OpenL2 : public L2Exporter {
 public:
  using L2Exporter::L2Exporter;
  using L2Exporter::UpdateLogicalPortStatus;
  using L2Exporter::UpdateMacTable;
  using L2Exporter::UpdateOnDemandStatistics;
};

enum class Stall { kSilentAgent, kStoppedDatabase, kFloodingSwitch };

struct Row {
  const char *name;
  Stall stall;
};

class StalledPeer : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, Shell("rm -rf " + kDir + " && mkdir -p " + kDir + " /var/run/dravon/orv-agent && " ORV_OVS_SH
                       " start " + kDir + " >/dev/null"));
    if (GetParam().stall != Stall::kSilentAgent) {
      // A controlled bridge, so that the counters need its switch.
      ASSERT_EQ(0, Shell("ovs-vsctl --no-wait --db=unix:" + kDir +
                         "/db.sock add-br br-int -- set-controller br-int tcp:127.0.0.1:1"));
    }
    switch (GetParam().stall) {
      case Stall::kSilentAgent:
        silentAgent_ = std::make_unique<Testbed::UnixStreamServer>(
            kAgentSocket, [this](Testbed::UnixStreamServer &server, int fd) {
              char buf[512];
              for (bool first = true; server.WaitReadable(fd); first = false) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                  break;
                }
                if (first && buf[0] == kMarker) {
                  std::lock_guard<std::mutex> lock(mu_);
                  asked_ = server.Connections() - 1;
                  markerTaken_.notify_all();
                }
              }
            });
        break;
      case Stall::kStoppedDatabase:
        ASSERT_EQ(0, Shell("kill -STOP $(cat " + kDir + "/ovsdb-server.pid)"));
        break;
      case Stall::kFloodingSwitch:
        switch_ = std::make_unique<Testbed::OfSwitchStandIn>(kDir + "/br-int.mgmt");
        switch_->SetMode(Testbed::OfMode::kFlood);
        break;
    }
    if (GetParam().stall != Stall::kSilentAgent) {
      orvtest::UnixctlStandIn::WriteReplies(
          kReplies, {{"@ lport/list", std::string("Port Switch Control\n") + kPort + " ls1 Up\n"}});
      agent_ = std::make_unique<orvtest::UnixctlStandIn>(kAgentSocket, kReplies);
    }
  }
  void TearDown() override { ContinueAndStopDatabase(); }

  // The connections the silent agent was asked on so far. It takes them
  // one at a time, in order: when it takes one of the test's own, marked by
  // its first byte, it has taken every one before it.
  int AgentConnections() {
    int own = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", kAgentSocket);
    EXPECT_EQ(0, connect(own, reinterpret_cast<sockaddr *>(&sun), sizeof sun));
    EXPECT_EQ(1, write(own, &kMarker, 1));
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(markerTaken_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_ >= 0; }));
    int asked = asked_;
    lock.unlock();
    close(own);
    return asked;
  }

  static constexpr char kMarker = 'M';  // a JSON-RPC request begins with '{'
  std::mutex mu_;
  std::condition_variable markerTaken_;
  int asked_ = -1;  // guarded by mu_
  OpenL2 l2_{kDir, kBudgetMs};
  std::unique_ptr<Testbed::UnixStreamServer> silentAgent_;
  std::unique_ptr<Testbed::OfSwitchStandIn> switch_;
  std::unique_ptr<orvtest::UnixctlStandIn> agent_;
};

TEST_P(StalledPeer, CountersFailInTheirBudget) {
  auto factory = std::make_shared<FakeStoreFactory>();
  TargetContextList targets{std::make_shared<TargetContext>(kPort, "LogicalPort", "", "")};
  Returns("the on-demand counters", [&] { l2_.UpdateOnDemandStatistics(targets, factory); });
  EXPECT_EQ(std::vector<std::string>{"LogicalPort|||-2000"}, factory->errors->typeErrors);
  EXPECT_EQ(nullptr, factory->Store("LogicalPort", kPort)) << "no counters from a stalled peer";
  if (switch_) {
    EXPECT_TRUE(switch_->WaitConnectionsEnded(1, 20000)) << "the exporter did not hang up on the switch";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, StalledPeer,
                         ::testing::Values(Row{"silent_agent", Stall::kSilentAgent},
                                           Row{"stopped_database", Stall::kStoppedDatabase},
                                           Row{"flooding_switch", Stall::kFloodingSwitch}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// The pulls of a silent agent come back too: the port as not found, each
// MAC table with its error. A pull spends one budget in all, however many
// queries it makes: once the first has used it up, the others give up
// without asking.
class SilentAgentPulls : public StalledPeer {};

TEST_P(SilentAgentPulls, AnswerWithoutTheAgentInOneBudget) {
  PullTargetList ports{std::make_shared<PullTarget>(kPort)};
  LportStatusMsgList status;
  Returns("the port-status pull", [&] { l2_.UpdateLogicalPortStatus(ports, status); });
  ASSERT_EQ(1u, status.size());
  ASSERT_EQ(1, status[0]->port_status_size());
  EXPECT_EQ(l2pb::LogicalPortState::NOTFOUND, status[0]->port_status(0).state());

  PullTargetList switches;
  for (const char *id : {"ls1", "ls2", "ls3"}) {
    switches.push_back(std::make_shared<PullTarget>(id));
  }
  MacTableMsgList macs;
  Returns("the MAC-table pull", [&] { l2_.UpdateMacTable(switches, macs); });
  ASSERT_EQ(3u, macs.size());
  for (const auto &m : macs) {
    EXPECT_EQ(::com::dravon::orv::management::crestol::ErrorMsg::NOT_FOUND, m->error().code());
    EXPECT_EQ(0, m->mac_entry_size());
  }
  EXPECT_EQ(2, AgentConnections()) << "the agent was asked past a pull's budget";
}

// A data-path socket whose listener stopped accepting, its backlog full:
// the connect gives up at its deadline instead of waiting for room, and
// connects once there is room again.
TEST(DataPathSocket, ConnectGivesUpAtDeadline) {
  ASSERT_EQ(0, Shell("rm -rf " + kDir + " && mkdir -p " + kDir));
  const std::string path = kDir + "/dakp.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&sun), sizeof sun));
  ASSERT_EQ(0, listen(listener, 0));
  std::vector<int> waiting;
  for (bool full = false; !full;) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    full = connect(c, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0 && errno == EAGAIN;
    ASSERT_TRUE(full || waiting.size() < 8) << "the backlog does not fill";
    waiting.push_back(c);
  }

  const le_deadline d = le_deadline_after(le_monotonic_ms(), kBudgetMs);
  int fd = 0;
  Returns("the data-path connect", [&] { fd = make_unix_client_socket_by(SOCK_STREAM, path.c_str(), &d); });
  EXPECT_EQ(-ETIMEDOUT, fd);

  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const le_deadline again = le_deadline_after(le_monotonic_ms(), kBudgetMs);
  fd = make_unix_client_socket_by(SOCK_STREAM, path.c_str(), &again);
  EXPECT_GE(fd, 0) << "refused with room in the backlog: " << fd;
  for (int c : waiting) {
    close(c);
  }
  if (fd >= 0) {
    close(fd);
  }
  close(accepted);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Peers, SilentAgentPulls, ::testing::Values(Row{"silent_agent", Stall::kSilentAgent}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

}  // namespace
