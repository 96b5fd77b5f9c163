// The publish/subscribe app in the running daemon, inside the sandbox: the
// master controller stand-in, the orv-agent stand-in and vantic with the
// session, configuration and publish/subscribe apps. Once the master session
// is ready the publisher starts its session at the controller; the master's
// publications for the firewall and edge-service modules reach orv-agent as
// one frame of their kind at each barrier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "edge_services_lcp.pb.h"
#include "firewall_lcp.pb.h"
#include "roadApps.h"

namespace {

namespace pigeon = com::dravon::orv::proto::pigeon;
using com::dravon::orv::lcp::LcpDpMsg;
using Testbed::AgentMsgs;
using Testbed::kDpFirewall;
using Testbed::kDpServices;
using Testbed::kPigeonAppType;
using Testbed::VanticRoad;

const uint16_t kUpdate = 7;

std::string Apps() { return "<app><name>pigeon</name><enabled>true</enabled><config/></app>"; }

TEST(PigeonEndToEnd, SessionStartAtTheMasterAndPublicationsReachOrvAgentAtEachBarrier) {
  VanticRoad road(Apps(), Testbed::Bytes());
  std::string failed = road.Up();
  ASSERT_EQ(failed, "") << road.Vantic().Stdout() << road.Vantic().Stderr();
  const uint32_t session = road.MasterSessionId();

  // The publisher's session start, on the master session.
  ASSERT_TRUE(road.WaitFrames(kPigeonAppType, kUpdate, 4));
  std::vector<Testbed::Frame> start = road.FramesOf(kPigeonAppType, kUpdate);
  ASSERT_EQ(start.size(), 4u);
  std::vector<pigeon::PigeonMsg> msgs(4);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Testbed::FrameSessionId(start[i]), session);
    EXPECT_EQ(start[i].Length(), start[i].bytes.size());
    EXPECT_EQ(Testbed::Bytes(start[i].bytes.begin(), start[i].bytes.begin() + 5),
              (Testbed::Bytes{0x01, 0xBA, 0xDB, 0xEE, 0x00}));
    EXPECT_EQ(start[i].bytes[15], 0);
    ASSERT_TRUE(msgs[i].ParseFromString(Testbed::FrameBody(start[i]))) << i;
    EXPECT_EQ(msgs[i].sequence_num(), i);
  }
  EXPECT_EQ(msgs[0].reset().reason(), "New session is established");
  for (size_t i : {1u, 3u}) {
    ASSERT_TRUE(msgs[i].has_update()) << i;
    EXPECT_EQ(msgs[i].update().pub_id(), 1u);
    EXPECT_EQ(msgs[i].update().receiver_module_id(), 101u);
    EXPECT_EQ(msgs[i].update().added_items_size() + msgs[i].update().removed_items_size(), 0);
  }
  ASSERT_TRUE(msgs[2].has_barrier());
  EXPECT_FALSE(msgs[2].barrier().version().has_desired_state_version());
  EXPECT_EQ(msgs[2].barrier().version().runtime_state_version(), 12u);

  // The master publishes one firewall rule; the barrier delivers it.
  com::dravon::orv::firewall::LcpFirewallMsg rule;
  rule.mutable_rule()->set_id(1001);
  rule.mutable_rule()->set_priority(10);
  rule.mutable_rule()->set_tag("web");
  Testbed::MasterPublisher master(road, session);
  int from = road.Orva().Count();
  ASSERT_TRUE(master.Reset());
  ASSERT_TRUE(master.Publish(7, 1, rule.SerializeAsString()));
  ASSERT_TRUE(master.Barrier(1));
  // Every registered module hears of a barrier within a session: the
  // edge-service module's empty update comes with the firewall's.
  ASSERT_TRUE(Testbed::WaitAgentKinds(road, from, {kDpFirewall, kDpServices}));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> dfw = AgentMsgs(road, from, kDpFirewall);
  ASSERT_EQ(dfw.size(), 1u);
  ASSERT_EQ(dfw[0].dfw_update().added_size(), 1);
  EXPECT_EQ(dfw[0].dfw_update().added(0).SerializeAsString(), rule.SerializeAsString());
  EXPECT_EQ(dfw[0].dfw_update().deleted_size(), 0);
  std::vector<LcpDpMsg> svcEmpty = AgentMsgs(road, from, kDpServices);
  ASSERT_EQ(svcEmpty.size(), 1u);
  EXPECT_EQ(svcEmpty[0].service_update().added_size() + svcEmpty[0].service_update().deleted_size(), 0);
  EXPECT_GE(road.Vantic().WaitForLog("DfwMain successfully updated config", 0, 20000), 0);

  // Then one edge service, for module 3.
  com::dravon::orv::service::LcpEdgeServicesMsg service;
  service.mutable_dhcp()->mutable_id()->set_left(5);
  service.mutable_dhcp()->mutable_id()->set_right(6);
  from = road.Orva().Count();
  ASSERT_TRUE(master.Publish(8, 3, service.SerializeAsString()));
  ASSERT_TRUE(master.Barrier(2));
  ASSERT_TRUE(Testbed::WaitAgentKinds(road, from, {kDpFirewall, kDpServices}));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> svc = AgentMsgs(road, from, kDpServices);
  ASSERT_EQ(svc.size(), 1u);
  ASSERT_EQ(svc[0].service_update().added_size(), 1);
  EXPECT_EQ(svc[0].service_update().added(0).SerializeAsString(), service.SerializeAsString());
  // The firewall's rule stays as it was: its update this time is empty.
  std::vector<LcpDpMsg> dfwEmpty = AgentMsgs(road, from, kDpFirewall);
  ASSERT_EQ(dfwEmpty.size(), 1u);
  EXPECT_EQ(dfwEmpty[0].dfw_update().added_size() + dfwEmpty[0].dfw_update().deleted_size(), 0);
}

// A new master session after the connection dropped: the publisher starts
// over at sequence 0 on it, a frame of the old session is stray, and an
// identical republication in the new session changes nothing downstream.
TEST(PigeonEndToEnd, ANewMasterSessionStartsOverAndAnIdenticalRepublicationChangesNothing) {
  VanticRoad road(Apps(), Testbed::Bytes());
  std::string failed = road.Up();
  ASSERT_EQ(failed, "") << road.Vantic().Stdout() << road.Vantic().Stderr();
  const uint32_t oldSession = road.MasterSessionId();
  // The first session's start must be in before the stand-in drops the
  // connection: what it has not read by then is lost with the connection.
  ASSERT_TRUE(road.WaitFrames(kPigeonAppType, kUpdate, 4));
  com::dravon::orv::firewall::LcpFirewallMsg rule;
  rule.mutable_rule()->set_id(7);
  Testbed::MasterPublisher before(road, oldSession);
  int from = road.Orva().Count();
  ASSERT_TRUE(before.Reset() && before.Publish(7, 1, rule.SerializeAsString()) && before.Barrier(1));
  ASSERT_TRUE(Testbed::WaitAgentKinds(road, from, {kDpFirewall}));

  size_t log = road.Vantic().LogCount();
  road.Master().CloseConnection();
  ASSERT_GE(road.Vantic().WaitForLog("Pigeon: Processing disconnection from controller", log), 0);
  ASSERT_TRUE(road.Master().WaitForAccepts(2, std::chrono::milliseconds(30000)));
  ASSERT_TRUE(road.WaitFrames(kPigeonAppType, kUpdate, 8, 30000));
  const uint32_t session = road.MasterSessionId();
  ASSERT_NE(session, oldSession);
  std::vector<Testbed::Frame> all = road.FramesOf(kPigeonAppType, kUpdate);
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 4; i < 8; ++i) {
    pigeon::PigeonMsg m;
    ASSERT_TRUE(m.ParseFromString(Testbed::FrameBody(all[i])));
    EXPECT_EQ(m.sequence_num(), i - 4);
    EXPECT_EQ(Testbed::FrameSessionId(all[i]), session);
  }

  // Still sent on the old session: dropped.
  log = road.Vantic().LogCount();
  Testbed::MasterPublisher stale(road, oldSession);
  ASSERT_TRUE(stale.Reset());
  // A controller key reads as its address and instance.
  std::string key = road.Master().Address() + ":0";
  EXPECT_GE(road.Vantic().WaitForLog("Pigeon: Dropping stray update msg from controller because session does not "
                                     "match: session set=yes, session connId=" +
                                         key + ", msg connId=" + key + ", current session id=" +
                                         std::to_string(session) + ", msg session id=" + std::to_string(oldSession),
                                     log),
            0);

  // The same rule again in the new session: the firewall module hears an
  // empty difference, once.
  from = road.Orva().Count();
  Testbed::MasterPublisher after(road, session);
  ASSERT_TRUE(after.Reset() && after.Publish(7, 1, rule.SerializeAsString()) && after.Barrier(2));
  ASSERT_TRUE(Testbed::WaitAgentKinds(road, from, {kDpFirewall}));
  ASSERT_TRUE(road.SettleAgent(road.Orva().Count()));
  std::vector<LcpDpMsg> dfw = AgentMsgs(road, from, kDpFirewall);
  ASSERT_EQ(dfw.size(), 1u);
  EXPECT_EQ(dfw[0].dfw_update().added_size() + dfw[0].dfw_update().deleted_size(), 0);
  // The edge-service module had no state in either session.
  EXPECT_TRUE(AgentMsgs(road, from, kDpServices).empty());
}

}  // namespace
