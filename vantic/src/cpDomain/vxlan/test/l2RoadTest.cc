// The L2 road through the vantic program, in the sandbox, with the
// controller and orv-agent stand-ins (apps session, config, vxlan): the
// agent's local full sync joins VNI 5000 on switch 7, the host sends the
// master its whole local L2 state once the master session is up, and the
// master's full sync of the VNI reaches the agent as one more frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ctrlStandin.h"
#include "l2TestText.h"
#include "lcp_dp.pb.h"
#include "orvAgentStandIn.h"
#include "vanticRunner.h"

namespace {

namespace pb = com::dravon::orv::l2;
using l2text::Entry;
using l2text::Macs;
using l2text::Msg;
using Testbed::VanticRunner;
using testing::HasSubstr;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kControllerInfo[] = "/etc/dravon/orv/controller-info.xml";
const char kLinkPath[] = "/var/run/dravon/orv-agent/orva_link";
const int kStepMs = 20000;

std::string App(const char *name) {
  return std::string("<app><name>") + name + "</name><enabled>true</enabled><config/></app>";
}

size_t Count(const std::vector<Testbed::Frame> &frames, uint16_t type, uint16_t protocol) {
  size_t n = 0;
  for (const Testbed::Frame &f : frames) n += f.MsgType() == type && f.ProtocolId() == protocol;
  return n;
}

// The session id of the master session: that of the host's Open.
uint32_t MasterSessionId(const std::vector<Testbed::Frame> &frames) {
  for (const Testbed::Frame &f : frames) {
    if (f.MsgType() == 257 && f.ProtocolId() == 4) {
      return static_cast<uint32_t>(f.bytes[5]) << 24 | f.bytes[6] << 16 | f.bytes[7] << 8 | f.bytes[8];
    }
  }
  return 0xFFFFFFFF;
}

TEST(L2Road, LocalJoinGoesToTheMasterAndTheMastersUpdateReachesTheAgent) {
  Testbed::ControllerStandin::Options options;
  options.address = "127.0.0.2";
  options.onAccept = Testbed::HelloFrame(1, Testbed::Bytes());
  options.answerSessionOpen = true;
  Testbed::ControllerStandin master(options);
  VanticRunner::WriteFile(kControllerInfo,
                          "<config><connectionList><connection id=\"0\"><server>127.0.0.2</server>"
                          "<port>" +
                              std::to_string(master.Port()) +
                              "</port><sslEnabled>false</sslEnabled></connection>"
                              "</connectionList></config>");
  VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(5, App("session") + App("config") + App("vxlan")));
  std::filesystem::create_directories(std::filesystem::path(kLinkPath).parent_path());
  orvtest::OrvAgentStandIn agent(kLinkPath);
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_TRUE(agent.WaitConns(1, kStepMs)) << run.Stderr();

  // The agent's first frame: its local state, VNI 5000 joined on switch 7.
  com::dravon::orv::lcp::LcpDpMsg local;
  *local.mutable_l2_update() = Msg(Entry(5000, 7));
  agent.Send(1, local.SerializeAsString());
  ASSERT_GE(run.WaitForLog("L2App: vni entry received, vni 5000, op join", 0, kStepMs), 0);

  // Once the master is READY the host sends it its whole local L2 state.
  ASSERT_TRUE(master.WaitFor([](const std::vector<Testbed::Frame> &f) { return Count(f, 64, 7) >= 1; },
                             std::chrono::milliseconds(kStepMs)))
      << run.Stderr();
  pb::L2UpdateMsg sent;
  for (const Testbed::Frame &f : master.Frames()) {
    if (f.MsgType() == 64 && f.ProtocolId() == 7) {
      EXPECT_EQ(f.bytes[15], 0);
      ASSERT_TRUE(sent.ParseFromArray(f.bytes.data() + 16, static_cast<int>(f.bytes.size() - 16)));
      break;
    }
  }
  EXPECT_EQ(sent.ShortDebugString(), Msg(Entry(5000, 7)).ShortDebugString());

  // The data plane's full sync, once the configuration's full sync ended.
  ASSERT_TRUE(agent.WaitCount(1, kStepMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = agent.Count();

  // The master's UPDATE: the VNI entry first, then a VM_MAC mapping.
  std::string body = Msg(Entry(5000, 3) + Macs(5000, 3, 0x1234)).SerializeAsString();
  Testbed::FrameFields f;
  f.msgType = 64;
  f.protocolId = 7;
  f.sessionId = MasterSessionId(master.Frames());
  f.payload = {0};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  ASSERT_TRUE(master.Send(Testbed::BuildFrame(f)));
  // Exactly one more frame carries L2 rows: the VM_MAC mapping, filed under
  // the host's switch. Waited for, then a moment for a second one.
  auto l2Frames = [&agent, before] {
    std::vector<orvtest::OrvAgentStandIn::Frame> out;
    for (int i = before; i < agent.Count(); ++i) {
      orvtest::OrvAgentStandIn::Frame got = agent.Get(i);
      com::dravon::orv::lcp::LcpDpMsg msg;
      EXPECT_TRUE(msg.ParseFromString(got.payload));
      if (msg.l2_update().mapping_update_size() > 0) out.push_back(got);
    }
    return out;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
  while (l2Frames().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<orvtest::OrvAgentStandIn::Frame> l2 = l2Frames();
  ASSERT_EQ(l2.size(), 1u) << run.Stderr();
  EXPECT_EQ(l2[0].flags, 0);
  EXPECT_EQ(l2[0].kind, 1);
  com::dravon::orv::lcp::LcpDpMsg msg;
  ASSERT_TRUE(msg.ParseFromString(l2[0].payload));
  // The VNI's remote marker is new as well, so its VNI entry comes along.
  std::vector<std::string> entries;
  for (const pb::L2MappingUpdateMsg &m : msg.l2_update().mapping_update()) entries.push_back(m.ShortDebugString());
  EXPECT_THAT(entries, testing::Contains(Msg(Macs(5000, 7, 0x1234)).mapping_update(0).ShortDebugString()))
      << msg.ShortDebugString();
  for (const pb::L2MappingUpdateMsg &m : msg.l2_update().mapping_update()) {
    EXPECT_EQ(m.vn_instance().vni(), 5000u);
    EXPECT_EQ(m.vn_instance().transport_switch_id(), 7u);
  }
  EXPECT_GE(run.WaitForLog("L2App: L2 full sync update message is :", 0, 0), 0);
}

}  // namespace
