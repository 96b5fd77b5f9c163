// logical-exporter as a program against a controlled bridge whose OpenFlow
// socket is served by a hung switch (silent, answering only the hello, or
// dripping a byte every 2 s): the on-demand counter request is answered
// with the target type's error once its budget is spent, and the port-status and MAC-table
// pulls sent after it, whose data comes from orv-agent alone, are answered
// while it still waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "crestol.pb.h"
#include "le_deadline.h"
#include "logical_port.pb.h"
#include "ofSwitchStandIn.h"
#include "programSupport.h"
#include "crestol_logical_switch_msg.pb.h"
#include "unixctlStandIn.h"

namespace {

using namespace crestoltest;
using Clock = std::chrono::steady_clock;
using Testbed::OfMode;
namespace agg = ::com::dravon::orv::management::agg::messaging;
namespace l2pb = ::com::dravon::orv::management::crestol::l2;

const char *const kApp = "Crestol-L2-Switching";
const std::string kAgg = "com.dravon.orv.management.agg.messaging.";
const std::string kL2 = "com.dravon.orv.management.crestol.l2.";
const std::string kDir = "/var/tmp/lexp-hung";
const char *const kAgentSocket = "/var/run/dravon/orv-agent/orva-ctl";
const char *const kReplies = "/var/tmp/lexp-hung-agent";
const char *const kPort = "12345678-9abc-def0-0123-456789abcdef";

// Generous for a loaded machine: only a held pull comes near it.
const int kWaitMs = 30000;

void Sh(const std::string &cmd) { ASSERT_EQ(0, std::system(cmd.c_str())) << cmd; }

struct Case {
  const char *name;
  OfMode mode;
};

class HungSwitch : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    Sh("mkdir -p " + kDir + " /var/run/dravon/orv-agent && " ORV_OVS_SH " start " + kDir + " >/dev/null");
    Sh("ovs-vsctl --no-wait --db=unix:" + kDir + "/db.sock add-br br-int -- set-controller br-int tcp:127.0.0.1:1");
    orvtest::UnixctlStandIn::WriteReplies(
        kReplies, {{"@ lport/status", std::string("Port Status\n") + kPort + " up\n"},
                   {"@ lport/list", std::string("Port Switch Control\n") + kPort + " ls1 Up\n"},
                   {"@ lswitch/mac-table ls1", "HDR\n1 02:00:00:00:00:01 192.168.10.5 02:00:00:00:00:0a\n"}});
    orvAgent_ = std::make_unique<orvtest::UnixctlStandIn>(kAgentSocket, kReplies);
  }
  void TearDown() override { std::system(ORV_OVS_SH " stop /var/tmp/lexp-hung >/dev/null 2>&1"); }

  void Push(const std::string &type, const google::protobuf::Message &req, const std::string &corr) {
    PushRequest(agent_, conn_, kApp, type, req.SerializeAsString(), corr, "r");
    sent_[corr] = Clock::now();
  }

  // Reads frames until 'corr' was answered or 'timeoutMs' passed; returns
  // its frame, or -1.
  int AwaitReply(const std::string &corr, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!frameOf_.count(corr)) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || !agent_.WaitFrames(conn_, next_ + 1, left)) {
        return -1;
      }
      std::string headers = agent_.Get(conn_, next_, "amqp_headers");
      for (const auto &s : sent_) {
        if (headers.find("\"amqp_correlationId\" : \"" + s.first + "\"") != std::string::npos) {
          frameOf_[s.first] = next_;
          ms_[s.first] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.second).count();
        }
      }
      ++next_;
    }
    return frameOf_[corr];
  }

  orvtest::ZubAgentStandIn agent_;
  std::unique_ptr<orvtest::UnixctlStandIn> orvAgent_;
  int conn_ = -1;
  int next_ = 0;  // the next frame to read
  std::map<std::string, Clock::time_point> sent_;
  std::map<std::string, int> frameOf_;
  std::map<std::string, long long> ms_;
};

TEST_P(HungSwitch, OnDemandCountersFailInTimeAndHoldNoPull) {
  Testbed::OfSwitchStandIn sw(kDir + "/br-int.mgmt");
  sw.SetMode(GetParam().mode, 2000);
  Program exporter({LEXP_PROGRAM, kDir}, {"OVS_RUNDIR=" + kDir});
  conn_ = agent_.ConnOf(kApp, kWaitMs);
  next_ = agent_.FrameCount(conn_);

  agg::OnDemandStatsRequestMsg od;
  auto *t = od.add_target_request();
  t->set_target_type("LogicalPort");
  t->mutable_target_id()->set_sid(kPort);
  Push(kAgg + "OnDemandStatsRequestMsg", od, "od");
  agg::ClientDataRequestMsg ps;
  auto *d = ps.add_data_request();
  d->set_target_type(kL2 + "HostLogicalPortStatusMsg");
  d->add_target_id(kPort);
  Push(kAgg + "ClientDataRequestMsg", ps, "ps");
  agg::ClientDataRequestMsg mt;
  d = mt.add_data_request();
  d->set_target_type(kL2 + "MacTableMsg");
  d->add_target_id("ls1");
  Push(kAgg + "ClientDataRequestMsg", mt, "mt");

  // The pulls come first: the counter request still waits for the switch.
  int psFrame = AwaitReply("ps", kWaitMs);
  int mtFrame = AwaitReply("mt", kWaitMs);
  ASSERT_GE(psFrame, 0) << "the port-status pull was held";
  ASSERT_GE(mtFrame, 0) << "the MAC-table pull was held";
  EXPECT_EQ(0u, frameOf_.count("od")) << "the counter request was answered before the pulls";

  l2pb::HostLogicalPortStatusMsg status;
  ASSERT_TRUE(status.ParseFromString(PayloadOf(agent_, conn_, psFrame)));
  ASSERT_EQ(1, status.port_status_size());
  EXPECT_EQ(l2pb::LogicalPortState::UP, status.port_status(0).state());
  l2pb::MacTableMsg macs;
  ASSERT_TRUE(macs.ParseFromString(PayloadOf(agent_, conn_, mtFrame)));
  ASSERT_EQ(1, macs.mac_entry_size());
  EXPECT_EQ("192.168.10.5", macs.mac_entry(0).vtep_ip());

  // The counter request ends as a failed collection: the target type
  // carries its error (-2000) and no counters; and the exporter has hung
  // up on the switch.
  int odFrame = AwaitReply("od", kWaitMs);
  ASSERT_GE(odFrame, 0) << "the counter request was never answered";
  agg::OnDemandStatsResponseMsg resp;
  ASSERT_TRUE(resp.ParseFromString(PayloadOf(agent_, conn_, odFrame)));
  ASSERT_EQ(1, resp.stats().target_type_stats_size()) << resp.ShortDebugString();
  const auto &type = resp.stats().target_type_stats(0);
  EXPECT_EQ("LogicalPort", type.target_type());
  EXPECT_EQ(0, type.target_stats_size());
  ASSERT_EQ(1, type.error_code_size());
  EXPECT_EQ(-2000, type.error_code(0));
  EXPECT_TRUE(resp.stats().has_stats_collected_timestamp());
  EXPECT_GE(ms_["od"], (long long)LE_SWITCH_BUDGET_MS - 100);  // it did wait for the switch
  EXPECT_TRUE(sw.WaitConnectionsEnded(1, kWaitMs));
  printf("%s: port status %lld ms, MAC table %lld ms, on-demand error %lld ms\n", GetParam().name, ms_["ps"],
         ms_["mt"], ms_["od"]);
}

INSTANTIATE_TEST_SUITE_P(Modes, HungSwitch,
                         ::testing::Values(Case{"silent", OfMode::kSilent}, Case{"hello", OfMode::kHelloOnly},
                                           Case{"drip", OfMode::kDrip}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
