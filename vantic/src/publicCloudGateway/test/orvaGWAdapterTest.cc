// The gateway adapter end to end in one process: remote-agent stand-ins on
// its TCP port, the orv-agent stand-in on its host-agent link, and a
// recorder in place of the data-plane adapter's packet handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "framework/logger.h"
#include "gwAgentView.h"
#include "gwHeapInUse.h"
#include "gwServerFixture.h"
#include "lcp_dp.pb.h"
#include "linkTestSupport.h"
#include "orvAgentStandIn.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"
#include "publicCloudGateway/controller/gwController.h"
#include "remoteAgentStandIn.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using linktest::LogCapture;
using orvtest::OrvAgentStandIn;
using orvtest::RemoteAgentStandIn;

LcpDpMsg Parse(const std::string &text) {
  LcpDpMsg msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

std::string Hex(const std::string &bytes) { return OrvAgentStandIn::Hex(bytes); }

// What reached connection 0.
class PacketRecorder {
 public:
  void Add(const LcpDpMsg &msg) {
    std::lock_guard<std::mutex> guard(mu_);
    msgs_.push_back(msg);
    cv_.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return msgs_.size() >= n; });
  }
  std::vector<LcpDpMsg> Msgs() {
    std::lock_guard<std::mutex> guard(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LcpDpMsg> msgs_;
};

// Lives until the program ends: the link's threads may still call into the
// adapter after a test.
struct Rig {
  GWController controller;
  StateCacheConfigTable table;
  PacketRecorder packets;
  std::shared_ptr<OrvaGWAdapter> adapter;
};

class OrvaGWAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    Logger::logLevel = LVL_VERBOSE;
    path_ = linktest::TempDir() + "/orva_link";
    orv_.reset(new OrvAgentStandIn(path_));
    rig_ = new Rig();
    GwAdapterSettings settings = settings_;
    settings.linkPath = path_;
    settings.peerAccount = geteuid();
    settings.port = 0;
    Rig *rig = rig_;
    rig_->adapter = std::make_shared<OrvaGWAdapter>([rig](const LcpDpMsg &msg) { rig->packets.Add(msg); }, settings,
                                                    &rig_->controller, &rig_->table);
    rig_->adapter->Start();
    ASSERT_TRUE(orv_->WaitConns(1));
    ASSERT_TRUE(WaitConnected(1));
  }
  void TearDown() override {
    rig_->adapter->Stop();
    static std::vector<Rig *> kept;
    kept.push_back(rig_);
  }

  // Waits until 'done', asked on the gateway thread, holds (at most 30 s).
  bool WaitOnGateway(const std::function<bool()> &done) { return gwtest::WaitOnGatewayThread(*rig_->adapter, done); }
  bool WaitConnected(uint64_t id, bool up = true) {
    return WaitOnGateway([&] { return (rig_->controller.connections().count(id) > 0) == up; });
  }
  // Waits until the VNI 'vni' is declared by exactly 'sources'.
  bool WaitDeclared(int vni, const std::set<uint64_t> &sources) {
    return WaitOnGateway([&] {
      const auto &items = rig_->controller.Desc(CONFIG_TYPE_L2_VNI)->configurations();
      auto found = items.find(std::to_string(vni));
      std::set<uint64_t> now;
      if (found != items.end()) {
        for (const auto &item : found->second) {
          now.insert(item.first);
        }
      }
      return now == sources;
    });
  }
  std::unique_ptr<RemoteAgentStandIn> Agent(uint64_t expectedId) {
    std::unique_ptr<RemoteAgentStandIn> agent(new RemoteAgentStandIn(rig_->adapter->Port()));
    agent->Connect();
    EXPECT_TRUE(agent->WaitCount(1)) << "greeting";
    EXPECT_TRUE(WaitConnected(expectedId));
    return agent;
  }
  static LcpDpMsg Decode(const std::string &payload) {
    LcpDpMsg msg;
    EXPECT_TRUE(msg.ParseFromString(payload));
    return msg;
  }
  // Runs the whole road of a message from 'source' on the gateway thread.
  void Handle(uint64_t source, const std::string &text) {
    LcpDpMsg msg = Parse(text);
    rig_->adapter->RunOnGatewayThread([&] { rig_->adapter->HandleMsg_(msg, source); });
  }

  GwAdapterSettings settings_;
  std::string path_;
  std::unique_ptr<OrvAgentStandIn> orv_;
  Rig *rig_ = nullptr;
};

const char kVni[] =
    "l2_update { mapping_update { vn_instance { vni: 5001 } items { op: ADD vtep { vtep_label { label: 1 } } } } }";
const char kMac[] =
    "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 5001 } items { op: ADD vm_mac { vm_mac { mac: 170 "
    "} } } } }";

TEST_F(OrvaGWAdapterTest, GreetsEachRemoteAgentButNotTheHostAgentLink) {
  auto agent = Agent(2);
  RemoteAgentStandIn::Frame greeting = agent->Get(0);
  EXPECT_EQ(Hex(greeting.header + greeting.payload), "00000000000c080142004a00");
  usleep(100000);
  EXPECT_EQ(orv_->Count(), 0) << "the host-agent link gets no greeting";
  EXPECT_TRUE(rig_->packets.Msgs().empty());
}

TEST_F(OrvaGWAdapterTest, FirstFrameFromAnyConnectionEndsTheInitialSyncOnce) {
  auto agent = Agent(2);
  agent->Send(Parse("atomic_update_end: true").SerializeAsString());
  agent->Send(Parse("atomic_update_end: true").SerializeAsString());
  ASSERT_TRUE(rig_->packets.Wait(1));
  usleep(100000);
  std::vector<LcpDpMsg> msgs = rig_->packets.Msgs();
  ASSERT_EQ(msgs.size(), 1u) << "an end marker without items sends nothing";
  EXPECT_EQ(msgs[0].ShortDebugString(), "atomic_update_end: true");
}

TEST_F(OrvaGWAdapterTest, MacOfOneAgentReachesConnectionZeroAndTheOtherAgentButNotItself) {
  auto a = Agent(2);
  auto b = Agent(3);
  a->Send(Parse(std::string(kVni) + " atomic_update_end: true").SerializeAsString());
  b->Send(Parse(std::string(kVni) + " atomic_update_end: true").SerializeAsString());
  a->Send(Parse(std::string(kMac) + " atomic_update_end: true").SerializeAsString());
  ASSERT_TRUE(b->WaitCount(2));
  RemoteAgentStandIn::Frame toB = b->Get(1);
  EXPECT_EQ(Hex(toB.header.substr(0, 2)), "0000");
  LcpDpMsg got = Decode(toB.payload);
  EXPECT_TRUE(got.atomic_update_end());
  ASSERT_EQ(got.l2_update().mapping_update_size(), 1);
  EXPECT_EQ(got.l2_update().mapping_update(0).items(0).vm_mac().vm_mac().mac(), 170u);
  // notice, VNI of A, the MAC (the VNI of B is known and complete: suppressed)
  ASSERT_TRUE(rig_->packets.Wait(3));
  EXPECT_EQ(rig_->packets.Msgs()[2].l2_update().mapping_update(0).type(),
            com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
  usleep(100000);
  EXPECT_EQ(a->Count(), 1) << "nothing echoed to A";

  // A leaves: what it reported is withdrawn from 0 and B.
  a->Close();
  ASSERT_TRUE(b->WaitCount(3));
  LcpDpMsg withdrawn = Decode(b->Get(2).payload);
  ASSERT_EQ(withdrawn.l2_update().mapping_update_size(), 1);
  EXPECT_EQ(withdrawn.l2_update().mapping_update(0).items(0).op(), com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
  ASSERT_TRUE(rig_->packets.Wait(4));
  EXPECT_EQ(rig_->packets.Msgs()[3].l2_update().mapping_update(0).items(0).op(),
            com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
  EXPECT_EQ(rig_->adapter->StoredCount(2), 0u);
}

TEST_F(OrvaGWAdapterTest, TransportNodeGetsEachAgentsOwnVtepLabel) {
  auto agent = Agent(2);
  struct Case {
    const char *devName;
    const char *sent;
  } cases[] = {{"uplink", "orv-vtep0.0"}, {"transport", "transport"}};
  int frames = 1;
  for (const Case &c : cases) {
    LcpDpMsg tn = Parse(std::string("remote_config_update { entity_id { right: 1 } entity_type: TRANSPORT_NODE "
                                    "operation: UPDATE_OP property { property_type: TN_TRANSPORT_SWITCHES "
                                    "tn_transport_switches { } tn_transport_switches { vtep_labels { dev_name: \"") +
                        c.devName + "\" label: 99 } vtep_labels { label: 98 } } } }");
    const auto &config = tn.remote_config_update(0);
    rig_->adapter->RunOnGatewayThread([&] {
      rig_->adapter->SendConfiguration(CONFIG_TYPE_CONFIG_APP_TN, config, {1, 2}, false);
      rig_->adapter->FlushPendingMsgs(0);
    });
    ASSERT_TRUE(orv_->WaitCount(frames));
    OrvAgentStandIn::Frame toLink = orv_->Get(frames - 1);
    EXPECT_EQ(toLink.flags, 0);
    EXPECT_EQ(toLink.kind, 1);
    LcpDpMsg unchanged = Decode(toLink.payload);
    EXPECT_EQ(unchanged.remote_config_update(0).ShortDebugString(), config.ShortDebugString());
    ASSERT_TRUE(agent->WaitCount(++frames));
    LcpDpMsg labelled = Decode(agent->Get(frames - 1).payload);
    const auto &labels = labelled.remote_config_update(0).property(0).tn_transport_switches(1).vtep_labels();
    EXPECT_EQ(labels[0].label(), 2u);
    EXPECT_EQ(labels[0].dev_name(), c.sent);
    EXPECT_EQ(labels[1].label(), 98u) << "only the first label changes";
  }
}

TEST_F(OrvaGWAdapterTest, AnEndMarkerFlushesOnlyItsOwnSourcesUpdate) {
  auto a = Agent(2);
  auto b = Agent(3);
  // Connection 0 starts an update for both agents and has not ended it.
  Handle(0,
         "remote_config_update { entity_id { right: 1 } entity_type: TRANSPORT_NODE operation: UPDATE_OP "
         "property { property_type: TN_BFD } }");
  // Agent A ends an update of its own.
  a->Send(Parse(std::string(kVni) + " atomic_update_end: true").SerializeAsString());
  ASSERT_TRUE(rig_->packets.Wait(2));
  usleep(100000);
  EXPECT_EQ(b->Count(), 1) << "0's unfinished update stays pending";
  Handle(0, "atomic_update_end: true");
  ASSERT_TRUE(b->WaitCount(2));
  EXPECT_EQ(Decode(b->Get(1).payload).remote_config_update_size(), 1);
}

TEST_F(OrvaGWAdapterTest, UnparseablePayloadClosesTheConnection) {
  auto agent = Agent(2);
  size_t mark = LogCapture::Mark();
  agent->Send(std::string("\x0a\xff\xff", 3));
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: message of 9 bytes from connection 2 does not parse, dropped"}));
  EXPECT_TRUE(WaitConnected(2, false));
}

TEST_F(OrvaGWAdapterTest, RestatedVifIsNotSentToConnectionZeroAgain) {
  auto agent = Agent(2);
  const std::string vif = "local_config_update { entity_id: \"vif-1\" operation: UPDATE_OP } atomic_update_end: true";
  agent->Send(Parse(vif).SerializeAsString());
  ASSERT_TRUE(rig_->packets.Wait(2));
  size_t mark = LogCapture::Mark();
  agent->Send(Parse(vif).SerializeAsString());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GWController suppress config type=config_app_vif, id=vif-1, from=2"}));
  usleep(100000);
  EXPECT_EQ(rig_->packets.Msgs().size(), 2u);
}

TEST_F(OrvaGWAdapterTest, SendForAnUnknownItemLogsAndSendsNothing) {
  size_t mark = LogCapture::Mark();
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->GWAdapterSend(CONFIG_TYPE_DFW_RULE, "77", 0, {2}, false);
    rig_->adapter->FlushPendingMsgs(0);
  });
  EXPECT_EQ(LogCapture::Lines(mark, "GWAdapterSend: cant find type = 11, id = 77").size(), 1u);
}

// A frame is applied in slices: another agent that connects while the
// first items are stored is greeted before the last is; and the first
// agent's next frame, sent at once, is applied after the whole of it.
TEST_F(OrvaGWAdapterTest, AnotherAgentIsServedWhileAFrameIsApplied) {
  auto first = Agent(2);
  RemoteAgentStandIn second(rig_->adapter->Port());
  std::vector<size_t> open;  // connections open as each item of agent 2 is stored
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->SetStoreHook([&](uint64_t source, bool) {
      if (source != 2) {
        return;
      }
      if (open.empty()) {
        // Done once the gateway's socket has it in its backlog.
        second.Connect();
      }
      open.push_back(rig_->adapter->Server().OpenConnections());
    });
  });
  LcpDpMsg rules;
  for (uint32_t id = 1; id <= 3000; ++id) {
    auto *rule = rules.mutable_dfw_update()->add_added()->mutable_rule();
    rule->set_id(id);
    rule->set_tag("a");
  }
  rules.set_atomic_update_end(true);
  first->Send(rules.SerializeAsString());
  first->Send(Parse("dfw_update { added { rule { id: 1 tag: \"b\" } } } atomic_update_end: true").SerializeAsString());
  size_t seen = 0;
  for (int i = 0; i < 3000 && seen < 3001; ++i) {
    rig_->adapter->RunOnGatewayThread([&] { seen = open.size(); });
    usleep(seen < 3001 ? 10000 : 0);
  }
  std::vector<size_t> got;
  std::string tag;
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->SetStoreHook(nullptr);
    got = open;
    auto stored = rig_->adapter->Store().Find(2, CONFIG_TYPE_DFW_RULE, "1");
    tag = stored ? static_cast<com::dravon::orv::firewall::LcpFirewallMsg &>(*stored).rule().tag() : "";
  });
  ASSERT_EQ(got.size(), 3001u);
  EXPECT_EQ(got[2999], 2u) << "the second agent was not served before the frame's last item";
  EXPECT_TRUE(second.WaitCount(1)) << "greeting";
  EXPECT_EQ(tag, "b") << "the next frame was applied before the first was done";
}

// A large frame is parsed in slices too: another agent that connects as the
// parse begins is greeted before the parse ends, and the frame's item is
// applied all the same.
TEST_F(OrvaGWAdapterTest, AnotherAgentIsGreetedWhileAFramesParseIsUnderWay) {
  auto first = Agent(2);
  RemoteAgentStandIn second(rig_->adapter->Port());
  typedef OrvaGWAdapter::Stage Stage;
  std::vector<std::pair<Stage, size_t>> slices;  // each slice of agent 2's, with the connections then open
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->SetSliceHook([&](uint64_t source, Stage stage) {
      if (source != 2) {
        return;
      }
      if (slices.empty()) {
        second.Connect();
      }
      slices.push_back({stage, rig_->adapter->Server().OpenConnections()});
    });
  });
  // About 1.2 MB of VNI updates without items, which carry nothing (each
  // with 24 bytes of a field the gateway does not know: no more of them
  // than an agent could need), and one rule.
  LcpDpMsg big;
  for (int i = 0; i < 40000; ++i) {
    auto *update = big.mutable_l2_update()->add_mapping_update();
    update->mutable_vn_instance()->set_vni(7000 + i % 1000);
    update->GetReflection()->MutableUnknownFields(update)->AddLengthDelimited(99, std::string(24, 'u'));
  }
  big.mutable_dfw_update()->add_added()->mutable_rule()->set_id(9);
  big.set_atomic_update_end(true);
  first->Send(big.SerializeAsString());
  ASSERT_TRUE(WaitOnGateway([&] { return rig_->adapter->Store().Find(2, CONFIG_TYPE_DFW_RULE, "9") != nullptr; }));
  std::vector<std::pair<Stage, size_t>> got;
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->SetSliceHook(nullptr);
    got = slices;
  });
  size_t parses = 0;
  size_t lastParse = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first == Stage::kParse) {
      ++parses;
      lastParse = i;
    }
  }
  ASSERT_GT(parses, 10u) << "the parse was not sliced";
  EXPECT_EQ(got[lastParse].second, 2u) << "the second agent was not served before the parse's last slice";
  EXPECT_EQ(got.back().first, Stage::kApply);
  EXPECT_TRUE(second.WaitCount(1)) << "greeting";
}

// An update of 'count' VM MACs from 'first' on, each with 'op', for 'vni'.
std::string Macs(int vni, int first, int count, const char *op = "ADD") {
  std::string text = "l2_update { mapping_update { type: VM_MAC vn_instance { vni: " + std::to_string(vni) + " }";
  for (int i = first; i < first + count; ++i) {
    text += std::string(" items { op: ") + op + " vm_mac { vm_mac { mac: " + std::to_string(i) + " } } }";
  }
  return text + " } } atomic_update_end: true";
}

// A VNI declared (or withdrawn) by 'agent', as one update.
std::string Declaration(int vni, const char *op = "ADD") {
  return "l2_update { mapping_update { vn_instance { vni: " + std::to_string(vni) + " } items { op: " + op +
         " vtep { vtep_label { label: 1 } } } } } atomic_update_end: true";
}

// One agent's withdrawal of a VNI takes the MACs away from it alone: the
// source's copy stays for every other and every later reader.
TEST_F(OrvaGWAdapterTest, AWithdrawnDeclarationKeepsTheSourcesMacsForOthers) {
  auto a = Agent(2);
  auto b = Agent(3);
  auto c = Agent(4);
  b->Send(Parse(Declaration(6001)).SerializeAsString());
  c->Send(Parse(Declaration(6001)).SerializeAsString());
  ASSERT_TRUE(WaitDeclared(6001, {3, 4}));
  a->Send(Parse(Macs(6001, 1, 100)).SerializeAsString());
  ASSERT_TRUE(b->WaitCount(2) && c->WaitCount(2));
  b->Send(Parse(Declaration(6001, "DEL")).SerializeAsString());
  ASSERT_TRUE(b->WaitCount(3));
  GwAgentView viewB;
  ASSERT_TRUE(viewB.Update(*b));
  EXPECT_EQ(viewB.Macs(6001), 0u) << "B withdrew the VNI";

  auto d = Agent(5);
  d->Send(Parse(Declaration(6001)).SerializeAsString());
  ASSERT_TRUE(d->WaitCount(2));
  b->Send(Parse(Declaration(6001)).SerializeAsString());
  ASSERT_TRUE(WaitDeclared(6001, {3, 4, 5}));
  a->Send(Parse(Macs(6001, 101, 1)).SerializeAsString());
  GwAgentView viewC;
  GwAgentView viewD;
  ASSERT_TRUE(c->WaitCount(3) && d->WaitCount(3) && b->WaitCount(5));
  ASSERT_TRUE(viewB.Update(*b) && viewC.Update(*c) && viewD.Update(*d));
  EXPECT_EQ(viewC.Macs(6001), 101u);
  EXPECT_EQ(viewD.Macs(6001), 101u) << "a later reader gets what A stored";
  EXPECT_EQ(viewB.Macs(6001), 101u) << "B declaring again gets it back";
}

// An update of 'count' one-MAC updates from 'first' on, for 'vni', that
// does not end an atomic update.
std::string OneMacUpdates(int vni, int first, int count, const char *op = "ADD") {
  std::string text = "l2_update {";
  for (int i = first; i < first + count; ++i) {
    text += " mapping_update { type: VM_MAC vn_instance { vni: " + std::to_string(vni) + " } items { op: " + op +
            " vm_mac { vm_mac { mac: " + std::to_string(i) + " } } } }";
  }
  return text + " }";
}

// A source that goes before it ends its update: what it changed reaches
// the readers ahead of the withdrawal of what it reported, so that a
// deletion it made is not lost, and nothing of it waits on.
TEST_F(OrvaGWAdapterTest, ASourceThatGoesFlushesItsUnfinishedUpdateFirst) {
  auto a = Agent(2);
  auto b = Agent(3);
  b->Send(Parse(Declaration(6002)).SerializeAsString());
  ASSERT_TRUE(WaitDeclared(6002, {3}));
  a->Send(Parse(Macs(6002, 1, 100)).SerializeAsString());
  ASSERT_TRUE(b->WaitCount(2));
  a->Send(Parse(OneMacUpdates(6002, 1, 50, "DEL")).SerializeAsString());
  ASSERT_TRUE(WaitOnGateway([&] { return rig_->adapter->StoredCount(2) == 1 && rig_->adapter->CountL2Entries(2) == 50; }));
  EXPECT_GT(rig_->adapter->PendingBytes(2), 0u);
  a->Close();
  ASSERT_TRUE(WaitConnected(2, false));
  GwAgentView view;
  ASSERT_TRUE(b->WaitCount(4) && view.Update(*b));
  EXPECT_EQ(view.Macs(6002), 0u) << "B holds nothing of A";
  EXPECT_EQ(rig_->adapter->PendingBytes(2), 0u);
}

class OrvaGWAdapterPendingTest : public OrvaGWAdapterTest {
 protected:
  OrvaGWAdapterPendingTest() {
    // Bytes alone bound: what 4,096 MACs store fits, not with their copies
    // waiting for two destinations.
    settings_.store.maxBytesPerAgent = 64u << 10;
    settings_.store.exemptBytes = 0;
    settings_.store.maxL2EntriesPerVni = 1u << 20;
    settings_.store.maxEntriesPerAgent = 1u << 20;
    settings_.store.refusalLogPeriod = std::chrono::milliseconds(0);
  }
};

// What an agent's frames leave waiting for its atomic end counts against
// its bounds: past them its further updates are refused, and what was
// taken reaches the readers whole at the end.
TEST_F(OrvaGWAdapterPendingTest, WhatWaitsForAnAtomicEndCountsAgainstTheAgentsBounds) {
  auto b = Agent(2);
  b->Send(Parse(Declaration(6003)).SerializeAsString());
  ASSERT_TRUE(WaitDeclared(6003, {2}));
  const uint64_t a = 10;
  size_t taken = 0;
  size_t refused = 0;
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->BindAgent(a, "10.9.9.9");
    rig_->adapter->SetStoreHook([&](uint64_t, bool stored) { ++(stored ? taken : refused); });
  });
  // Rounds over the same MACs wait in the size of one.
  for (int round = 0; round < 5; ++round) {
    Handle(a, OneMacUpdates(6003, 1, 200));
    Handle(a, OneMacUpdates(6003, 1, 200, "DEL"));
  }
  const size_t oneRound = rig_->adapter->PendingBytes(a);
  Handle(a, OneMacUpdates(6003, 1, 200));
  EXPECT_LE(rig_->adapter->PendingBytes(a), oneRound + oneRound / 2);
  EXPECT_EQ(refused, 0u);

  const size_t bound = rig_->adapter->Store().Bounds().maxBytesPerAgent;
  for (int frame = 0; frame < 16 && refused == 0; ++frame) {
    Handle(a, OneMacUpdates(6003, 1000 + frame * 256, 256));
  }
  EXPECT_GT(refused, 0u) << "the pending copies for 0 and B count besides what is stored";
  Handle(a, OneMacUpdates(6003, 100000, 256));
  // One frame's own waiting copies (256 MACs for two destinations) above.
  EXPECT_LE(rig_->adapter->Store().BytesOfAgent("10.9.9.9") + rig_->adapter->PendingBytes(a), bound + 16384);
  const size_t accepted = taken;
  Handle(a, "atomic_update_end: true");
  GwAgentView view;
  ASSERT_TRUE(b->WaitCount(2) && view.Update(*b));
  rig_->adapter->RunOnGatewayThread([&] { rig_->adapter->SetStoreHook(nullptr); });
  EXPECT_EQ(view.Macs(6003), 200 + accepted - 11 * 200) << "every MAC taken reaches B";
  EXPECT_EQ(rig_->adapter->PendingBytes(a), 0u);
}

class OrvaGWAdapterBoundTest : public OrvaGWAdapterTest {
 protected:
  OrvaGWAdapterBoundTest() {
    settings_.store.maxL2EntriesPerVni = 3;
    settings_.store.maxEntriesPerAgent = 5;
    settings_.store.maxEntriesInAll = 7;
    settings_.store.exemptEntries = 0;
    settings_.store.exemptBytes = 0;
    settings_.store.refusalLogPeriod = std::chrono::milliseconds(0);
  }
  // Sends 'update' from 'agent' and waits until the gateway has handled it:
  // the agent's stored entries are 'stored' afterwards.
  bool SendAndWait(RemoteAgentStandIn &agent, const std::string &update, const std::string &of, size_t stored) {
    agent.Send(Parse(update).SerializeAsString());
    for (int i = 0; i < 1000; ++i) {
      size_t now = 0;
      rig_->adapter->RunOnGatewayThread([&] { now = rig_->adapter->L2EntriesOfAgent(of); });
      if (now == stored) {
        return true;
      }
      usleep(5000);
    }
    return false;
  }
};

// A remote agent's update is weighed and stored, or refused, while the
// channel's other users go on: the channel lock is not held meanwhile.
TEST_F(OrvaGWAdapterBoundTest, TheStoreDecidesARemoteUpdateWithoutTheChannelLock) {
  auto agent = Agent(2);
  std::vector<std::pair<bool, bool>> seen;  // (stored, the lock free for others)
  rig_->adapter->RunOnGatewayThread([&] {
    rig_->adapter->SetStoreHook(
        [&seen](uint64_t, bool stored) { seen.emplace_back(stored, gwtest::ChannelLockFreeElsewhere()); });
  });
  agent->Send(Parse(Macs(5001, 1, 3)).SerializeAsString());
  agent->Send(Parse(Macs(5001, 10, 4)).SerializeAsString());  // past 3 per VNI
  std::vector<std::pair<bool, bool>> got;
  for (int i = 0; i < 3000 && got.size() < 2; ++i) {
    rig_->adapter->RunOnGatewayThread([&] { got = seen; });
    usleep(got.size() < 2 ? 10000 : 0);
  }
  rig_->adapter->RunOnGatewayThread([&] { rig_->adapter->SetStoreHook(nullptr); });
  std::vector<std::pair<bool, bool>> expected = {{true, true}, {false, true}};
  EXPECT_EQ(got, expected);
}

TEST_F(OrvaGWAdapterBoundTest, ARemoteAgentStoresL2EntriesUpToItsBounds) {
  const uint64_t agent = 7;
  struct Step {
    std::string update;
    size_t stored;        // the agent's L2 entries afterwards
    const char *refusal;  // the log line of a refused update, or nullptr
  } steps[] = {
      {Macs(5001, 1, 3), 3, nullptr},
      {Macs(5001, 1, 3), 3, nullptr},  // the same MACs again replace theirs
      {Macs(5001, 4, 1), 3, "for VNI 5001 from connection 7 refused: 4 entries, past the bound of 3 per VNI"},
      {Macs(5002, 1, 2), 5, nullptr},
      {Macs(5003, 1, 1), 5, "for VNI 5003 from connection 7 refused: 6 entries in all, past the bound of 5 per agent"},
      {Macs(5001, 1, 1, "DEL"), 4, nullptr},
      {Macs(5003, 1, 1), 5, nullptr},
  };
  for (const Step &step : steps) {
    size_t mark = LogCapture::Mark();
    size_t packets = rig_->packets.Msgs().size();
    Handle(agent, step.update);
    EXPECT_EQ(rig_->adapter->CountL2Entries(agent), step.stored) << step.update;
    std::vector<std::string> refused = LogCapture::Lines(mark, "refused");
    if (step.refusal != nullptr) {
      ASSERT_EQ(refused.size(), 1u) << step.update;
      EXPECT_NE(refused[0].find(step.refusal), std::string::npos) << refused[0];
      EXPECT_EQ(rig_->packets.Msgs().size(), packets) << "a refused update goes nowhere";
    } else {
      EXPECT_TRUE(refused.empty()) << step.update;
    }
  }
  // vantic's own side is not bounded.
  Handle(0, Macs(6001, 1, 10));
  EXPECT_EQ(rig_->adapter->CountL2Entries(0), 10u);
  EXPECT_EQ(GwAdapterSettings().store.maxL2EntriesPerVni, 4096u);
  EXPECT_EQ(GwAdapterSettings().store.maxEntriesPerAgent, 32768u);
  EXPECT_EQ(GwAdapterSettings().store.maxEntriesInAll, 262144u);
}

// A DEL of what is not stored changes nothing and takes no room, and what a
// newcomer is sent (the stored copy) holds none: an agent that cleans up
// after a restart keeps its VNI.
TEST_F(OrvaGWAdapterBoundTest, DelsOfWhatIsNotStoredTakeNoRoom) {
  const uint64_t agent = 9;
  const std::string addAndDelete =
      "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 5001 } items { op: ADD vm_mac { vm_mac { mac: 50 } "
      "} } items { op: DEL vm_mac { vm_mac { mac: 50 } } } } } atomic_update_end: true";
  struct Step {
    std::string update;
    size_t stored;
  } steps[] = {
      {Macs(5001, 100, 4096, "DEL"), 0},
      {Macs(5001, 1, 1), 1},
      {Macs(5001, 100, 2, "DEL"), 1},
      {Macs(5001, 2, 2), 3},
      {addAndDelete, 3},
  };
  for (const Step &step : steps) {
    size_t mark = LogCapture::Mark();
    Handle(agent, step.update);
    EXPECT_EQ(rig_->adapter->CountL2Entries(agent), step.stored) << step.update.substr(0, 200);
    EXPECT_TRUE(LogCapture::Lines(mark, "refused").empty()) << step.update.substr(0, 200);
    rig_->adapter->RunOnGatewayThread(
        [&] { EXPECT_EQ(rig_->adapter->L2EntriesOfAgent("connection 9"), step.stored); });
  }
  std::set<std::string> copy;
  rig_->adapter->RunOnGatewayThread([&] {
    std::shared_ptr<google::protobuf::Message> stored =
        rig_->adapter->Store().Find(agent, CONFIG_TYPE_L2_VM_MAC, "5001");
    ASSERT_TRUE(stored);
    for (const auto &item : static_cast<const com::dravon::orv::l2::L2MappingUpdateMsg &>(*stored).items()) {
      copy.insert(item.ShortDebugString());
    }
  });
  std::set<std::string> added;
  const LcpDpMsg three = Parse(Macs(5001, 1, 3));
  for (const auto &item : three.l2_update().mapping_update(0).items()) {
    added.insert(item.ShortDebugString());
  }
  EXPECT_EQ(copy, added) << "the ADD items only";
}

// The bounds hold per remote agent (its address) over all its connections,
// and for all agents together.
TEST_F(OrvaGWAdapterBoundTest, BoundsCountPerAgentOverItsConnectionsAndInAll) {
  std::unique_ptr<RemoteAgentStandIn> a = Agent(2);
  std::unique_ptr<RemoteAgentStandIn> b = Agent(3);
  const std::string local = "127.0.0.1";
  size_t mark = LogCapture::Mark();
  ASSERT_TRUE(SendAndWait(*a, Macs(5001, 1, 3), local, 3));
  b->Send(Parse(Macs(5001, 10, 1)).SerializeAsString());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"from connection 3 refused: 4 entries, past the bound of 3 per VNI"}));
  ASSERT_TRUE(SendAndWait(*b, Macs(5002, 1, 2), local, 5));
  mark = LogCapture::Mark();
  b->Send(Parse(Macs(5003, 1, 1)).SerializeAsString());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"from connection 3 refused: 6 entries in all, past the bound of 5 per agent"}));
  // Another address has bounds of its own, within the gateway's.
  std::unique_ptr<RemoteAgentStandIn> c(new RemoteAgentStandIn(rig_->adapter->Port(), "127.0.0.2"));
  c->Connect();
  ASSERT_TRUE(c->WaitCount(1));
  ASSERT_TRUE(SendAndWait(*c, Macs(5001, 1, 2), "127.0.0.2", 2));
  mark = LogCapture::Mark();
  c->Send(Parse(Macs(5002, 1, 1)).SerializeAsString());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"from connection 4 refused: 8 entries of remote agents, past the gateway's "
                                          "bound of 7"}));
  // A connection that closes gives back what it stored.
  a->Close();
  ASSERT_TRUE(WaitConnected(2, false));
  rig_->adapter->RunOnGatewayThread([&] {
    EXPECT_EQ(rig_->adapter->L2EntriesOfAgent(local), 2u);
    EXPECT_EQ(rig_->adapter->L2EntriesInAll(), 4u);
  });
  ASSERT_TRUE(SendAndWait(*b, Macs(5001, 20, 3), local, 5));
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic

namespace Vantic {
namespace PublicCloud {
namespace {

// Eight agents, each at its own bound (8 VNIs of 4,096 MACs), hold the
// gateway's 262,144; a ninth agent's first reports still pass.
TEST_F(OrvaGWAdapterTest, AgentsAtTheirBoundsLeaveRoomForANewcomer) {
  rig_->adapter->RunOnGatewayThread([&] {
    for (uint64_t agent = 0; agent < 9; ++agent) {
      rig_->adapter->BindAgent(10 + agent, "10.0.1." + std::to_string(agent));
    }
  });
  for (uint64_t agent = 0; agent < 8; ++agent) {
    for (int vni = 0; vni < 8; ++vni) {
      LcpDpMsg msg;
      auto *update = msg.mutable_l2_update()->add_mapping_update();
      update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
      update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(7000 + vni));
      for (int i = 0; i < 4096; ++i) {
        auto *item = update->add_items();
        item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
        item->mutable_vm_mac()->mutable_vm_mac()->set_mac(agent << 32 | static_cast<uint64_t>(vni) << 16 | i);
      }
      rig_->adapter->RunOnGatewayThread([&] { rig_->adapter->HandleMsg_(msg, 10 + agent); });
    }
    ASSERT_EQ(rig_->adapter->CountL2Entries(10 + agent), 32768u);
  }
  size_t mark = LogCapture::Mark();
  Handle(18, Macs(7000, 1, 1000));
  EXPECT_EQ(rig_->adapter->CountL2Entries(18), 1000u);
  EXPECT_TRUE(LogCapture::Lines(mark, "refused").empty());
  rig_->adapter->RunOnGatewayThread([&] {
    EXPECT_EQ(rig_->adapter->L2EntriesInAll(), 8u * (32768 - 1024)) << "beyond each agent's first 1,024";
    EXPECT_EQ(rig_->adapter->L2EntriesOfAgent("10.0.1.8"), 1000u);
  });
}

// What a frame parses into is weighed as it grows, against its agent's and
// the gateway's bounds of heap: a frame of empty router subnets, whose parse
// would take about 50 times its bytes, is stopped at the bound, and the heap
// in use, read at every slice, never goes past it by more than the frames'
// own bytes. A frame of more L2 updates than its agent could need is
// stopped at their count.
class OrvaGWAdapterParseTest : public OrvaGWAdapterTest {
 protected:
  OrvaGWAdapterParseTest() {
    settings_.store.maxHeapPerAgent = 16u << 20;
    settings_.store.maxHeapInAll = 24u << 20;
  }
  // 'count' empty router subnets or L2 mapping updates, encoded (the
  // message is gone before the heap is measured).
  static std::string Empty(size_t count, bool l2) {
    LcpDpMsg msg;
    for (size_t i = 0; i < count; ++i) {
      if (l2) {
        msg.mutable_l2_update()->add_mapping_update();
      } else {
        msg.mutable_l3_update()->add_cfg_msg()->mutable_subnet_update()->add_added();
      }
    }
    return msg.SerializeAsString();
  }
};

TEST_F(OrvaGWAdapterParseTest, AFramesParseStopsAtItsAgentsAndTheGatewaysBoundOfHeap) {
  const std::string subnets = Empty(1u << 19, false);  // 3 MiB
  const std::string updates = Empty(1u << 20, true);   // 2 MiB
  struct Case {
    const char *name;
    std::vector<const char *> from;  // one agent a frame, each its address
    const std::string &frame;
    const char *line;
  } cases[] = {
      {"one agent", {"127.0.0.1"}, subnets, "bytes of heap of frames being parsed, past 16777216, closed"},
      {"more L2 updates than an agent could need", {"127.0.0.1"}, updates,
       "holds more than the 41984 L2 updates and items its agent may need, closed"},
      // Whether their parses meet (past the gateway's bound the larger
      // goes) or follow each other (each at its own), the heap stays under
      // the gateway's bound.
      {"two agents at once", {"127.0.0.1", "127.0.0.2"}, subnets, "bytes of heap of frames being parsed, past"},
  };
  uint64_t next = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RemoteAgentStandIn>> agents;
    for (const char *from : c.from) {
      agents.emplace_back(new RemoteAgentStandIn(rig_->adapter->Port(), from));
      agents.back()->Connect();
      ASSERT_TRUE(agents.back()->WaitCount(1));
      ASSERT_TRUE(WaitConnected(next++));
    }
    const size_t before = HeapInUse();
    size_t peak = before;
    rig_->adapter->RunOnGatewayThread([&] {
      rig_->adapter->SetSliceHook([&peak](uint64_t, OrvaGWAdapter::Stage) {
        size_t now = HeapInUse();
        peak = now > peak ? now : peak;
      });
    });
    size_t mark = LogCapture::Mark();
    for (auto &agent : agents) {
      agent->Send(c.frame);
    }
    for (auto &agent : agents) {
      EXPECT_TRUE(agent->WaitClosed());
    }
    EXPECT_TRUE(LogCapture::WaitLine(mark, {c.line}));
    rig_->adapter->RunOnGatewayThread([&] { rig_->adapter->SetSliceHook(nullptr); });
    // Each frame is held as its buffer, its copy and the payload parsed.
    const size_t frames = 3 * c.frame.size() * c.from.size();
    EXPECT_LE(peak - before, (c.from.size() == 1 ? 16u << 20 : 24u << 20) + frames + (2u << 20));
    EXPECT_EQ(rig_->adapter->Server().ParsingInAll(), 0u);
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
