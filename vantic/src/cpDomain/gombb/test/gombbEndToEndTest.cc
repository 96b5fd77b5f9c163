// The router bridge in the running daemon, inside the sandbox: the master
// controller stand-in (which also owns every slice), the orv-agent stand-in
// and vantic with the session, configuration and router bridge apps. A
// router that orv-agent reports opens its session at the owning controller;
// the controller's configuration is held back until its FullSync End and
// then reaches orv-agent in one L3 update.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l3.pb.h"
#include "lcp_dp.pb.h"
#include "vanticRoad.h"

namespace {

namespace l3 = com::dravon::orv::l3;
using com::dravon::orv::lcp::CcpSessionStateMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using orvtest::OrvAgentStandIn;
using Testbed::VanticRoad;

const uint16_t kSessionAppType = 257;
const uint16_t kGombbType = 1025;
const uint16_t kSessionCtrl = 4;
const uint8_t kOpen = 1;
const uint8_t kOpenAck = 2;
const uint8_t kFullSyncEnd = 4;
const uint32_t kRouter = 5;
const uint32_t kLoopback2 = 0x7F000002;

std::string Apps() { return "<app><name>gombb</name><enabled>true</enabled><config/></app>"; }

// The HELLO's slice length: 2^22, so 1024 slices.
Testbed::Bytes SliceLengthTlv() { return Testbed::Tlv(5, Testbed::U32(0x400000)); }

std::string ShardingToMaster(uint16_t port) {
  com::dravon::orv::config::CcpLcpOrvConfigMsg m;
  m.set_type(com::dravon::orv::config::CcpLcpOrvConfigMsg::SHARDING_ASSIGNMENT);
  com::dravon::orv::config::ShardingAssignmentMsg *a = m.mutable_sharding_assignment()->add_assignments();
  a->mutable_controller()->mutable_ip()->set_ipv4(kLoopback2);
  a->mutable_controller()->set_port(port);
  com::dravon::orv::config::ShardingSliceSegmentMsg *s = a->add_segments();
  s->set_start_slice_id(0);
  s->set_num_slices(1024);
  return m.SerializeAsString();
}

std::string SessionParam(uint32_t gombId) {
  l3::L3SessionParamMsg p;
  p.mutable_log_router_msg()->set_logical_router_id(gombId);
  return p.SerializeAsString();
}

l3::L3ConfigMsg Tunable(uint32_t gombId, const std::string &name, uint32_t value) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(gombId);
  cfg.mutable_tunable_update()->set_name(name);
  cfg.mutable_tunable_update()->set_value(value);
  return cfg;
}

std::string Update(const l3::L3ConfigMsg &cfg) {
  l3::L3UpdateMsg u;
  *u.add_cfg_msg() = cfg;
  return u.SerializeAsString();
}

// orv-agent's frames from 'from' on that carry an L3 update, and those that
// carry a state of router session 'gombId'.
std::vector<LcpDpMsg> WithL3(VanticRoad &road, int from) {
  std::vector<LcpDpMsg> out;
  for (const OrvAgentStandIn::Frame &f : road.AgentFrames(from)) {
    LcpDpMsg m;
    EXPECT_TRUE(m.ParseFromString(f.payload)) << OrvAgentStandIn::Hex(f.payload);
    if (m.has_l3_update()) {
      EXPECT_EQ(f.kind, 1);
      out.push_back(m);
    }
  }
  return out;
}
std::vector<CcpSessionStateMsg> RouterStates(VanticRoad &road, int from, uint32_t gombId) {
  std::vector<CcpSessionStateMsg> out;
  for (const OrvAgentStandIn::Frame &f : road.AgentFrames(from)) {
    LcpDpMsg m;
    m.ParseFromString(f.payload);
    for (const CcpSessionStateMsg &s : m.session_state()) {
      if (s.session_type() == CcpSessionStateMsg::L3_SESSION && s.gomb_id() == gombId) out.push_back(s);
    }
  }
  return out;
}

TEST(GombbEndToEnd, AReportedRouterOpensItsSessionAndGetsItsConfigurationAfterFullSync) {
  VanticRoad road(Apps(), SliceLengthTlv());
  std::string failed = road.Up();
  ASSERT_EQ(failed, "") << road.Vantic().Stdout() << road.Vantic().Stderr();
  ASSERT_TRUE(road.SendUpdate(kSessionAppType, road.MasterSessionId(), ShardingToMaster(road.Master().Port())));
  ASSERT_GE(road.Vantic().WaitForLog("Sharding Segment Update message: server 127.0.0.2 startSliceId 0 numSlices 1024"),
            0);

  // orv-agent reports router 5; its Open goes to the controller that owns it.
  l3::L3ConfigMsg join;
  join.set_router_id(kRouter);
  join.mutable_entity_update()->set_operation(l3::L3EntityUpdateMsg::UPDATE_OP);
  LcpDpMsg report;
  *report.mutable_l3_update()->add_cfg_msg() = join;
  int from = road.Orva().Count();
  road.Orva().Send(1, report.SerializeAsString());
  ASSERT_TRUE(road.WaitFrames(kGombbType, kSessionCtrl, 1));
  std::vector<Testbed::Frame> ctrl = road.FramesOf(kGombbType, kSessionCtrl);
  ASSERT_EQ(ctrl.size(), 1u);
  const Testbed::Frame &open = ctrl[0];
  ASSERT_GE(open.bytes.size(), 16u);
  EXPECT_EQ(open.bytes[15], kOpen);
  EXPECT_EQ(open.Length(), open.bytes.size());
  l3::L3SessionParamMsg param;
  ASSERT_TRUE(param.ParseFromString(Testbed::FrameBody(open)));
  EXPECT_EQ(param.log_router_msg().logical_router_id(), kRouter);
  const uint32_t session = Testbed::FrameSessionId(open);

  // Row (3, 5) is written with state 0, which orv-agent hears as link down.
  road.Vantic().Signal(SIGTSTP);
  EXPECT_GE(road.Vantic().WaitForLog("SessionType is : 3, index is : 5, sessionState is 0"), 0);
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !RouterStates(road, from, kRouter).empty(); }, 20000));
  EXPECT_EQ(RouterStates(road, from, kRouter)[0].session_state(), CcpSessionStateMsg::SESSION_LINKDOWN);

  // Open ACK, two updates; a FullSync End on another session id is not the
  // router's and pushes nothing.
  from = road.Orva().Count();
  l3::L3ConfigMsg mtu = Tunable(kRouter, "mtu", 1500);
  l3::L3ConfigMsg ttl = Tunable(kRouter, "ttl", 64);
  ASSERT_TRUE(road.SendSessionCtrl(kGombbType, session, kOpenAck, SessionParam(kRouter)));
  ASSERT_TRUE(road.SendUpdate(kGombbType, session, Update(mtu)));
  ASSERT_TRUE(road.SendUpdate(kGombbType, session, Update(ttl)));
  size_t stale = road.Vantic().LogCount();
  ASSERT_TRUE(road.SendSessionCtrl(kGombbType, session + 1, kFullSyncEnd, SessionParam(kRouter)));
  ASSERT_GE(road.Vantic().WaitForLog("Gombb: mismatching session for gomb 5", stale), 0);
  EXPECT_TRUE(WithL3(road, from).empty());

  ASSERT_TRUE(road.SendSessionCtrl(kGombbType, session, kFullSyncEnd, SessionParam(kRouter)));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !WithL3(road, from).empty(); }, 20000));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> l3s = WithL3(road, from);
  ASSERT_EQ(l3s.size(), 1u);
  const l3::L3UpdateMsg &sync = l3s[0].l3_update();
  ASSERT_EQ(sync.cfg_msg_size(), 3);
  l3::L3ConfigMsg idOnly;
  idOnly.set_router_id(kRouter);
  EXPECT_EQ(sync.cfg_msg(0).SerializeAsString(), idOnly.SerializeAsString());
  EXPECT_EQ(sync.cfg_msg(1).SerializeAsString(), mtu.SerializeAsString());
  EXPECT_EQ(sync.cfg_msg(2).SerializeAsString(), ttl.SerializeAsString());
  // Row (3, 5) is now up, with the controller's address.
  std::vector<CcpSessionStateMsg> states = RouterStates(road, from, kRouter);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().session_state(), CcpSessionStateMsg::SESSION_LINKUP);
  EXPECT_EQ(states.back().controller_ip().ip().ipv4(), kLoopback2);
}

}  // namespace
