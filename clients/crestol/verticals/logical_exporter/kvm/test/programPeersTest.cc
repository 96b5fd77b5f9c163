// logical-exporter as a program beside peers that stall or flood, judged
// from outside: by each reply's time from its own request, and by the
// process's peak resident memory.
//
// - An orv-agent control socket that takes requests and never answers:
//   eight port-status pulls, a MAC-table pull, a route pull and a firewall
//   poll, 0.1 s apart, are each answered within one budget of their own
//   arrival, however many wait before them.
// - An orv-agent control socket, or the OVSDB socket, that answers with an
//   endless JSON string: the requests fail, and the exporter's memory does
//   not follow what the peer sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crestol.pb.h"
#include "crestol_l3_msg.pb.h"
#include "crestol_logical_switch_msg.pb.h"
#include "le_deadline.h"
#include "le_rpc.h"
#include "logical_port.pb.h"
#include "programSupport.h"
#include "unixStreamServer.h"

namespace {

using namespace crestoltest;
using Clock = std::chrono::steady_clock;
namespace agg = ::com::dravon::orv::management::agg::messaging;
namespace l2pb = ::com::dravon::orv::management::crestol::l2;
namespace l3pb = ::com::dravon::orv::management::crestol::l3;
using ErrorMsg = ::com::dravon::orv::management::crestol::ErrorMsg;

const char *const kL2App = "Crestol-L2-Switching";
const char *const kL3App = "Crestol-Routing";
const char *const kDfwApp = "DFWRuleStats";
const std::string kAgg = "com.dravon.orv.management.agg.messaging.";
const std::string kL2 = "com.dravon.orv.management.crestol.l2.";
const std::string kL3 = "com.dravon.orv.management.crestol.l3.";
const std::string kDir = "/var/tmp/lexp-peers";
const char *const kAgentSocket = "/var/run/dravon/orv-agent/orva-ctl";
const char *const kPort = "12345678-9abc-def0-0123-456789abcdef";

// A healthy reply path takes milliseconds; the slack only keeps a loaded
// machine from failing a request answered in its budget. A request held
// behind another one of a stalled peer comes a whole budget later.
const long long kSlackMs = 3000;
const int kWaitMs = 30000;

void Sh(const std::string &cmd) { ASSERT_EQ(0, std::system(cmd.c_str())) << cmd; }

// A peer that takes each connection's request and then answers nothing.
void Silent(Testbed::UnixStreamServer &server, int fd) {
  char buf[512];
  while (server.WaitReadable(fd) && read(fd, buf, sizeof buf) > 0) {
  }
}

// A peer that answers each request with the start of a reply whose result
// is a JSON string that never ends, as fast as the reader takes it.
class Flood {
 public:
  explicit Flood(const std::string &path)
      : server_(path, [this](Testbed::UnixStreamServer &server, int fd) { Serve(server, fd); }) {}
  // A reader that neither reads nor hangs up must not hold the server.
  ~Flood() { stopping_ = true; }
  uint64_t Sent() const { return sent_; }

 private:
  void Serve(Testbed::UnixStreamServer &server, int fd) {
    char buf[512];
    if (!server.WaitReadable(fd) || read(fd, buf, sizeof buf) <= 0) {
      return;
    }
    const std::string head = "{\"id\":0,\"error\":null,\"result\":\"";
    std::vector<uint8_t> chunk(64 * 1024, 'A');
    std::copy(head.begin(), head.end(), chunk.begin());
    timeval slice{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    while (!stopping_) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        continue;
      }
      if (n <= 0) {
        return;  // the reader hung up
      }
      sent_ += uint64_t(n);
      std::fill(chunk.begin(), chunk.begin() + head.size(), 'A');
    }
  }

  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stopping_{false};
  Testbed::UnixStreamServer server_;
};

// A field of /proc/PID/status in KiB.
uint64_t StatusKiB(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

// The exporter on the bus-agent stand-in, its requests and when each was
// answered.
class Exporter {
 public:
  // 'env': OVS_RUNDIR for the firewall collector's bridge discovery, or
  // none, so that it looks for the host's database, which is not there.
  explicit Exporter(const std::vector<std::string> &env) : program_({LEXP_PROGRAM, kDir}, env) {
    for (const char *app : {kL2App, kL3App, kDfwApp}) {
      conn_[app] = agent_.ConnOf(app, kWaitMs);
      next_[conn_[app]] = agent_.FrameCount(conn_[app]);
    }
  }

  void Push(const char *app, const std::string &type, const google::protobuf::Message &req,
            const std::string &corr) {
    PushRequest(agent_, conn_[app], app, type, req.SerializeAsString(), corr, "r");
    sent_[corr] = Sent{Clock::now(), conn_[app]};
  }

  // Waits until every request was answered; false when one was not within
  // a generous time.
  bool AwaitAll() {
    auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (answered_.size() < sent_.size()) {
      if (Clock::now() >= until) {
        return false;
      }
      for (auto &c : next_) {
        if (!agent_.WaitFrames(c.first, c.second + 1, 20)) {
          continue;
        }
        std::string headers = agent_.Get(c.first, c.second, "amqp_headers");
        for (const auto &s : sent_) {
          if (s.second.conn == c.first &&
              headers.find("\"amqp_correlationId\" : \"" + s.first + "\"") != std::string::npos) {
            answered_[s.first] = Answer{
                c.second,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.second.at).count()};
          }
        }
        ++c.second;
      }
    }
    return true;
  }

  long long Ms(const std::string &corr) { return answered_.at(corr).ms; }
  std::string Payload(const std::string &corr) {
    return PayloadOf(agent_, sent_.at(corr).conn, answered_.at(corr).frame);
  }
  const std::map<std::string, long long> Times() const {
    std::map<std::string, long long> t;
    for (const auto &a : answered_) {
      t[a.first] = a.second.ms;
    }
    return t;
  }
  pid_t Pid() const { return program_.Pid(); }

 private:
  struct Sent {
    Clock::time_point at;
    int conn;
  };
  struct Answer {
    int frame;
    long long ms;
  };
  orvtest::ZubAgentStandIn agent_;
  Program program_;
  std::map<std::string, int> conn_;
  std::map<int, int> next_;  // connection -> the next frame to read
  std::map<std::string, Sent> sent_;
  std::map<std::string, Answer> answered_;
};

agg::ClientDataRequestMsg Pull(const std::string &type, const std::string &id) {
  agg::ClientDataRequestMsg m;
  auto *d = m.add_data_request();
  d->set_target_type(type);
  d->add_target_id(id);
  return m;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override { Sh("rm -rf " + kDir + " && mkdir -p " + kDir + " /var/run/dravon/orv-agent"); }
};

TEST_F(Peers, SilentAgentHoldsNoRequestPastItsBudget) {
  Testbed::UnixStreamServer agent(kAgentSocket, Silent);
  Exporter exporter({"OVS_RUNDIR=" + kDir});
  const auto gap = std::chrono::milliseconds(100);
  for (int i = 1; i <= 8; i++) {
    exporter.Push(kL2App, kAgg + "ClientDataRequestMsg", Pull(kL2 + "HostLogicalPortStatusMsg", kPort),
                  "status" + std::to_string(i));
    std::this_thread::sleep_for(gap);
  }
  exporter.Push(kL2App, kAgg + "ClientDataRequestMsg", Pull(kL2 + "MacTableMsg", "ls1"), "mac");
  std::this_thread::sleep_for(gap);
  exporter.Push(kL3App, kAgg + "ClientDataRequestMsg", Pull(kL3 + "RouteTableMsg", "R1"), "route");
  std::this_thread::sleep_for(gap);
  agg::PullSummationStatsRequestMsg poll;
  poll.set_seq_num(1);
  poll.set_last_ack(0);
  exporter.Push(kDfwApp, kAgg + "PullSummationStatsRequestMsg", poll, "firewall");

  ASSERT_TRUE(exporter.AwaitAll()) << "a request was never answered";
  for (const auto &t : exporter.Times()) {
    printf("%s %lld ms\n", t.first.c_str(), t.second);
    EXPECT_LE(t.second, (long long)LE_SWITCH_BUDGET_MS + kSlackMs) << t.first << " waited behind another";
  }
  // Each answers as a failed query does.
  for (int i = 1; i <= 8; i++) {
    l2pb::HostLogicalPortStatusMsg status;
    ASSERT_TRUE(status.ParseFromString(exporter.Payload("status" + std::to_string(i))));
    ASSERT_EQ(1, status.port_status_size());
    EXPECT_EQ(l2pb::LogicalPortState::NOTFOUND, status.port_status(0).state());
  }
  l2pb::MacTableMsg mac;
  ASSERT_TRUE(mac.ParseFromString(exporter.Payload("mac")));
  EXPECT_EQ("ls1", mac.lswitch_id());
  EXPECT_EQ(ErrorMsg::NOT_FOUND, mac.error().code());
  l3pb::RouteTableMsg route;
  ASSERT_TRUE(route.ParseFromString(exporter.Payload("route")));
  EXPECT_EQ("R1", route.lrouter_id());
  EXPECT_EQ(ErrorMsg::NOT_FOUND, route.error().code());
  agg::SummationStatsResponseMsg firewall;
  EXPECT_TRUE(firewall.ParseFromString(exporter.Payload("firewall")));
}

// Which peer floods: the control socket (a port-status pull reads it) or
// the database (a counter request asks it for the controlled bridges).
struct FloodCase {
  const char *name;
  bool database;
};

class FloodingPeer : public Peers, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodingPeer, MemoryDoesNotFollowThePeer) {
  const bool database = GetParam().database;
  std::unique_ptr<Testbed::UnixStreamServer> quiet;
  if (database) {
    quiet = std::make_unique<Testbed::UnixStreamServer>(kAgentSocket, Silent);
  }
  Flood flood(database ? kDir + "/db.sock" : kAgentSocket);
  Exporter exporter({});
  const uint64_t before = StatusKiB(exporter.Pid(), "VmHWM");
  if (database) {
    agg::OnDemandStatsRequestMsg od;
    auto *t = od.add_target_request();
    t->set_target_type("LogicalPort");
    t->mutable_target_id()->set_sid(kPort);
    exporter.Push(kL2App, kAgg + "OnDemandStatsRequestMsg", od, "counters");
  } else {
    exporter.Push(kL2App, kAgg + "ClientDataRequestMsg", Pull(kL2 + "HostLogicalPortStatusMsg", kPort), "status");
  }
  ASSERT_TRUE(exporter.AwaitAll()) << "the request was never answered";
  const uint64_t after = StatusKiB(exporter.Pid(), "VmHWM");
  printf("%s: peer sent %llu MiB, peak memory %llu -> %llu MiB\n", GetParam().name,
         (unsigned long long)(flood.Sent() >> 20), (unsigned long long)(before >> 10),
         (unsigned long long)(after >> 10));
  // A few copies of one bounded reply (the parser's buffer and what the
  // allocator keeps of its earlier sizes), not what the peer sent.
  EXPECT_LE(after - before, 16 * (LE_REPLY_MAX_BYTES >> 10)) << "KiB more at peak";
  for (const auto &t : exporter.Times()) {
    EXPECT_LE(t.second, (long long)LE_SWITCH_BUDGET_MS + kSlackMs) << t.first;
  }
  if (database) {
    agg::OnDemandStatsResponseMsg resp;
    ASSERT_TRUE(resp.ParseFromString(exporter.Payload("counters")));
    ASSERT_EQ(1, resp.stats().target_type_stats_size()) << resp.ShortDebugString();
    ASSERT_EQ(1, resp.stats().target_type_stats(0).error_code_size());
    EXPECT_EQ(-2000, resp.stats().target_type_stats(0).error_code(0));
  } else {
    l2pb::HostLogicalPortStatusMsg status;
    ASSERT_TRUE(status.ParseFromString(exporter.Payload("status")));
    ASSERT_EQ(1, status.port_status_size());
    EXPECT_EQ(l2pb::LogicalPortState::NOTFOUND, status.port_status(0).state());
  }
}

INSTANTIATE_TEST_SUITE_P(Peer, FloodingPeer,
                         ::testing::Values(FloodCase{"control_socket", false}, FloodCase{"database", true}),
                         [](const ::testing::TestParamInfo<FloodCase> &i) { return std::string(i.param.name); });

}  // namespace
