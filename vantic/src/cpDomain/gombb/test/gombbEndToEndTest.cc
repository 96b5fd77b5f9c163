// The router bridge in the running daemon, inside the sandbox: the master
// controller stand-in (which also owns every slice), the orv-agent stand-in
// and vantic with the session, configuration and router bridge apps. A
// router that orv-agent reports opens its session at the owning controller;
// the controller's configuration is held back until its FullSync End and
// then reaches orv-agent in one L3 update.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "roadApps.h"

namespace {

namespace l3 = com::dravon::orv::l3;
using com::dravon::orv::lcp::CcpSessionStateMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using Testbed::AgentL3Updates;
using Testbed::AgentRouterStates;
using Testbed::kGombbAppType;
using Testbed::RouterSessionParam;
using Testbed::VanticRoad;

const uint16_t kSessionCtrl = 4;
const uint8_t kOpen = 1;
const uint8_t kOpenAck = 2;
const uint8_t kFullSyncEnd = 4;
const uint32_t kRouter = 5;
const uint32_t kLoopback2 = 0x7F000002;

std::string Apps() { return "<app><name>gombb</name><enabled>true</enabled><config/></app>"; }

// Brings the road up and has the master take every slice.
void UpAndOwningAllSlices(VanticRoad &road) {
  std::string failed = road.Up();
  ASSERT_EQ(failed, "") << road.Vantic().Stdout() << road.Vantic().Stderr();
  ASSERT_TRUE(road.SendUpdate(Testbed::kSessionAppType, road.MasterSessionId(), Testbed::ShardingToMaster(road)));
  ASSERT_GE(road.Vantic().WaitForLog("Sharding Segment Update message: server 127.0.0.2 startSliceId 0 numSlices 1024"),
            0);
}

// The Opens for 'gombId' among the router bridge's session control frames.
std::vector<Testbed::Frame> Opens(VanticRoad &road, uint32_t gombId) {
  std::vector<Testbed::Frame> out;
  for (Testbed::Frame &f : road.FramesOf(kGombbAppType, kSessionCtrl)) {
    l3::L3SessionParamMsg p;
    if (f.bytes.size() >= 16 && f.bytes[15] == kOpen && p.ParseFromString(Testbed::FrameBody(f)) &&
        p.log_router_msg().logical_router_id() == gombId) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

TEST(GombbEndToEnd, AReportedRouterOpensItsSessionAndGetsItsConfigurationAfterFullSync) {
  VanticRoad road(Apps(), Testbed::SliceLengthTlv());
  ASSERT_NO_FATAL_FAILURE(UpAndOwningAllSlices(road));

  // orv-agent reports router 5; its Open goes to the controller that owns it.
  int from = road.Orva().Count();
  road.Orva().Send(Testbed::kDpGeneral, Testbed::RouterJoinReport(kRouter));
  ASSERT_TRUE(road.WaitFrames(kGombbAppType, kSessionCtrl, 1));
  std::vector<Testbed::Frame> ctrl = road.FramesOf(kGombbAppType, kSessionCtrl);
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
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentRouterStates(road, from, kRouter).empty(); }, 20000));
  EXPECT_EQ(AgentRouterStates(road, from, kRouter)[0].session_state(), CcpSessionStateMsg::SESSION_LINKDOWN);

  // Open ACK, two updates; a FullSync End on another session id is not the
  // router's and pushes nothing.
  from = road.Orva().Count();
  l3::L3ConfigMsg mtu = Testbed::RouterTunable(kRouter, "mtu", 1500);
  l3::L3ConfigMsg ttl = Testbed::RouterTunable(kRouter, "ttl", 64);
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kOpenAck, RouterSessionParam(kRouter)));
  ASSERT_TRUE(road.SendUpdate(kGombbAppType, session, Testbed::RouterUpdate(mtu)));
  ASSERT_TRUE(road.SendUpdate(kGombbAppType, session, Testbed::RouterUpdate(ttl)));
  size_t stale = road.Vantic().LogCount();
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session + 1, kFullSyncEnd, RouterSessionParam(kRouter)));
  ASSERT_GE(road.Vantic().WaitForLog("Gombb: mismatching session for gomb 5", stale), 0);
  EXPECT_TRUE(AgentL3Updates(road, from).empty());

  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kFullSyncEnd, RouterSessionParam(kRouter)));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentL3Updates(road, from).empty(); }, 20000));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> l3s = AgentL3Updates(road, from);
  ASSERT_EQ(l3s.size(), 1u);
  const l3::L3UpdateMsg &sync = l3s[0].l3_update();
  ASSERT_EQ(sync.cfg_msg_size(), 3);
  l3::L3ConfigMsg idOnly;
  idOnly.set_router_id(kRouter);
  EXPECT_EQ(sync.cfg_msg(0).SerializeAsString(), idOnly.SerializeAsString());
  EXPECT_EQ(sync.cfg_msg(1).SerializeAsString(), mtu.SerializeAsString());
  EXPECT_EQ(sync.cfg_msg(2).SerializeAsString(), ttl.SerializeAsString());
  // Row (3, 5) is now up, with the controller's address.
  std::vector<CcpSessionStateMsg> states = AgentRouterStates(road, from, kRouter);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().session_state(), CcpSessionStateMsg::SESSION_LINKUP);
  EXPECT_EQ(states.back().controller_ip().ip().ipv4(), kLoopback2);
}

// A router's configuration with a BGP neighbour password, reported by
// orv-agent and sent by the controller during and after the full sync:
// the router bridge's verbose lines show the messages, never the password,
// while orv-agent receives it unchanged.
TEST(GombbEndToEnd, ABgpPasswordReachesOrvAgentButNoLogLine) {
  const std::string kPassword = "bgp-pw-7c1e94";
  auto neighbour = [&](l3::L3ConfigMsg *cfg) {
    cfg->set_router_id(kRouter);
    l3::L3EntityUpdateMsg *e = cfg->mutable_entity_update();
    e->set_operation(l3::L3EntityUpdateMsg::UPDATE_OP);
    e->mutable_bgp_neighbor()->set_remote_as(65001);
    e->mutable_bgp_neighbor()->mutable_password()->set_string(kPassword);
  };
  VanticRoad road(Apps(), Testbed::SliceLengthTlv());
  ASSERT_NO_FATAL_FAILURE(UpAndOwningAllSlices(road));
  LcpDpMsg report;
  neighbour(report.mutable_l3_update()->add_cfg_msg());
  road.Orva().Send(Testbed::kDpGeneral, report.SerializeAsString());
  ASSERT_TRUE(Testbed::WaitUntil([&] { return Opens(road, kRouter).size() == 1; }, 20000));
  const uint32_t session = Testbed::FrameSessionId(Opens(road, kRouter)[0]);

  int from = road.Orva().Count();
  l3::L3UpdateMsg update;
  neighbour(update.add_cfg_msg());
  std::string param = RouterSessionParam(kRouter);
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kOpenAck, param));
  ASSERT_TRUE(road.SendUpdate(kGombbAppType, session, update.SerializeAsString()));
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kFullSyncEnd, param));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentL3Updates(road, from).empty(); }, 20000));
  from = road.Orva().Count();
  ASSERT_TRUE(road.SendUpdate(kGombbAppType, session, update.SerializeAsString()));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentL3Updates(road, from).empty(); }, 20000));
  std::vector<LcpDpMsg> l3s = AgentL3Updates(road, from);
  EXPECT_EQ(l3s[0].l3_update().cfg_msg(0).entity_update().bgp_neighbor().password().string(), kPassword);

  for (const char *line : {"Gombb: receive L3Update  msg from msgDispatcher, msg is ",
                           "Gombb: queue the L3UpdateMsg before full sync is done, gombId is 5, msg is ",
                           "Gombb: send the L3UpdateMsg full sync, gombId is 5, msg is "}) {
    int i = road.Vantic().WaitForLog(line);
    ASSERT_GE(i, 0) << line;
    EXPECT_THAT(road.Vantic().Log(i), testing::HasSubstr("\"********\"")) << line;
  }
  EXPECT_EQ(road.Vantic().CountLogs(kPassword), 0u);
}

// The controller's connection drops and comes back: the router's row goes
// down, its session opens again, and a new full sync hands orv-agent the
// configuration of the new session.
TEST(GombbEndToEnd, ARouterSessionLostAndReopenedSyncsAgain) {
  VanticRoad road(Apps(), Testbed::SliceLengthTlv());
  ASSERT_NO_FATAL_FAILURE(UpAndOwningAllSlices(road));
  road.Orva().Send(Testbed::kDpGeneral, Testbed::RouterJoinReport(kRouter));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return Opens(road, kRouter).size() == 1; }, 20000));
  uint32_t session = Testbed::FrameSessionId(Opens(road, kRouter)[0]);
  int from = road.Orva().Count();
  std::string param = RouterSessionParam(kRouter);
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kOpenAck, param));
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kFullSyncEnd, param));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentL3Updates(road, from).empty(); }, 20000));

  from = road.Orva().Count();
  road.Master().CloseConnection();
  ASSERT_TRUE(Testbed::WaitUntil(
      [&] {
        std::vector<CcpSessionStateMsg> s = AgentRouterStates(road, from, kRouter);
        return !s.empty() && s.back().session_state() == CcpSessionStateMsg::SESSION_LINKDOWN;
      },
      20000));
  ASSERT_TRUE(road.Master().WaitForAccepts(2, std::chrono::milliseconds(30000)));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return Opens(road, kRouter).size() == 2; }, 30000));
  const Testbed::Frame reopen = Opens(road, kRouter)[1];
  EXPECT_EQ(reopen.connection, 2u);
  session = Testbed::FrameSessionId(reopen);

  from = road.Orva().Count();
  l3::L3ConfigMsg mtu = Testbed::RouterTunable(kRouter, "mtu", 9000);
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kOpenAck, param));
  ASSERT_TRUE(road.SendUpdate(kGombbAppType, session, Testbed::RouterUpdate(mtu)));
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kFullSyncEnd, param));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return !AgentL3Updates(road, from).empty(); }, 20000));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> l3s = AgentL3Updates(road, from);
  ASSERT_EQ(l3s.size(), 1u);
  ASSERT_EQ(l3s[0].l3_update().cfg_msg_size(), 2);
  EXPECT_EQ(l3s[0].l3_update().cfg_msg(1).SerializeAsString(), mtu.SerializeAsString());
  std::vector<CcpSessionStateMsg> states = AgentRouterStates(road, from, kRouter);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().session_state(), CcpSessionStateMsg::SESSION_LINKUP);
}

// The controller says the router is not assigned to it: the router's
// session goes down and the sharding timer attaches it again, which opens
// the session anew.
TEST(GombbEndToEnd, ANotAssignedNotificationDetachesTheRouterUntilTheShardingTimerReattachesIt) {
  VanticRoad road(Apps(), Testbed::SliceLengthTlv());
  ASSERT_NO_FATAL_FAILURE(UpAndOwningAllSlices(road));
  road.Orva().Send(Testbed::kDpGeneral, Testbed::RouterJoinReport(kRouter));
  ASSERT_TRUE(Testbed::WaitUntil([&] { return Opens(road, kRouter).size() == 1; }, 20000));
  uint32_t session = Testbed::FrameSessionId(Opens(road, kRouter)[0]);
  std::string param = RouterSessionParam(kRouter);
  // Counted before the session opens: its state may reach the agent before
  // the second send returns.
  int from = road.Orva().Count();
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kOpenAck, param));
  ASSERT_TRUE(road.SendSessionCtrl(kGombbAppType, session, kFullSyncEnd, param));
  ASSERT_TRUE(Testbed::WaitUntil(
      [&] {
        std::vector<CcpSessionStateMsg> s = AgentRouterStates(road, from, kRouter);
        return !s.empty() && s.back().session_state() == CcpSessionStateMsg::SESSION_LINKUP;
      },
      20000));

  // Error 1, sub-code 1 (not assigned), router 5.
  Testbed::FrameFields f;
  f.msgType = kGombbAppType;
  f.protocolId = 8;
  f.sessionId = session;
  f.payload = Testbed::Cat({Testbed::U16(1), Testbed::U16(1), Testbed::U32(kRouter)});
  from = road.Orva().Count();
  ASSERT_TRUE(road.Master().Send(Testbed::BuildFrame(f)));
  ASSERT_GE(road.Vantic().WaitForLog("Gombb: notification from controller error/sub:1/1"), 0);
  ASSERT_TRUE(Testbed::WaitUntil(
      [&] {
        std::vector<CcpSessionStateMsg> s = AgentRouterStates(road, from, kRouter);
        return !s.empty() && s.back().session_state() == CcpSessionStateMsg::SESSION_LINKDOWN;
      },
      20000));
  // Re-attach class 2 waits one tick of the 5-second timer.
  ASSERT_TRUE(Testbed::WaitUntil([&] { return Opens(road, kRouter).size() == 2; }, 20000));
}

}  // namespace
