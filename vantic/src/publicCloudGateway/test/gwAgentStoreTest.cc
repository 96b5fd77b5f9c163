// What the gateway stores for its peers and the counts its bounds hold:
// scripts of received items from a few connections of three agents, each
// step with what the store must decide and count afterwards.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <functional>
#include <list>
#include <string>

#include "framework/logger.h"
#include "gwHeapInUse.h"
#include "lcp_dp.pb.h"
#include "linkTestSupport.h"
#include "publicCloudGateway/adapters/gwAgentStore.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwFootprint.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using linktest::LogCapture;

std::string Macs(int vni, std::initializer_list<int> macs, const char *op = "ADD") {
  std::string text = "l2_update { mapping_update { type: VM_MAC vn_instance { vni: " + std::to_string(vni) + " }";
  for (int mac : macs) {
    text += std::string(" items { op: ") + op + " vm_mac { vm_mac { mac: " + std::to_string(mac) + " } } }";
  }
  return text + " } }";
}

// Firewall rules 'ids', each with a tag of 'tag' bytes.
std::string Rules(std::initializer_list<int> ids, size_t tag = 0) {
  std::string text = "dfw_update {";
  for (int id : ids) {
    text += " added { rule { id: " + std::to_string(id) + " tag: \"" + std::string(tag, 't') + "\" } }";
  }
  return text + " }";
}
std::string Rule(int id, size_t tag = 0) { return Rules({id}, tag); }

std::string Vif(const std::string &id, const char *op = "UPDATE_OP") {
  return "local_config_update { entity_id: \"" + id + "\" operation: " + op + " }";
}

struct Step {
  uint64_t source;
  std::string update;  // an LcpDpMsg in text
  bool admitted;
  const char *agent;   // whose counts are checked
  size_t entries;      // of that agent afterwards
  size_t inAll;        // what the gateway-wide bound counts afterwards
  const char *refusal; // a part of the refusal line
};

class GwAgentStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    Logger::logLevel = LVL_ERROR;
    bounds_.maxL2EntriesPerVni = 3;
    bounds_.maxEntriesPerAgent = 5;
    bounds_.maxBytesPerAgent = 500;
    bounds_.maxEntriesInAll = 4;
    bounds_.exemptEntries = 2;
    bounds_.exemptBytes = 1000;
  }
  // Hands every item of 'text' from 'source' to the store; true when all
  // were admitted. The refusals' texts are kept in 'refusals_'.
  bool Apply(GwAgentStore &store, uint64_t source, const std::string &text) {
    auto msg = std::make_shared<LcpDpMsg>();
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, msg.get())) << text;
    kept_.push_back(msg);
    std::list<ConfigurationInfo> infos;
    bool end = false;
    GetConfigurationInfo_(*msg, infos, end);
    bool all = true;
    for (ConfigurationInfo &info : infos) {
      GwRefusal refusal;
      bool admitted = store.Apply(source, info, &refusal);
      if (!admitted) {
        refusals_.push_back(refusal.Text());
      }
      all = admitted && all;
    }
    return all;
  }
  void Run(GwAgentStore &store, const std::vector<Step> &steps) {
    for (const Step &step : steps) {
      refusals_.clear();
      EXPECT_EQ(Apply(store, step.source, step.update), step.admitted) << step.update;
      EXPECT_EQ(store.EntriesOfAgent(step.agent), step.entries) << step.update;
      EXPECT_EQ(store.EntriesInAll(), step.inAll) << step.update;
      const std::vector<std::string> &lines = refusals_;
      if (step.refusal == nullptr) {
        EXPECT_TRUE(lines.empty()) << step.update;
      } else {
        ASSERT_EQ(lines.size(), 1u) << step.update;
        EXPECT_NE(lines[0].find(step.refusal), std::string::npos) << lines[0];
      }
    }
  }

  GwStoreBounds bounds_;
  std::vector<std::shared_ptr<LcpDpMsg>> kept_;
  std::vector<std::string> refusals_;
};

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kC[] = "10.0.0.3";

TEST_F(GwAgentStoreTest, EveryKindCountsAgainstItsAgentAndTheGateway) {
  GwAgentStore store(bounds_);
  store.Bind(2, kA);
  store.Bind(3, kA);
  store.Bind(4, kB);
  store.Bind(5, kC);
  Run(store, {
      {2, Macs(1, {1, 2, 3}), true, kA, 3, 1, nullptr},
      // The bound per VNI holds over the agent's connections.
      {3, Macs(1, {4}), false, kA, 3, 1, "L2 update of type 3 for VNI 1 from connection 3 refused: 4 entries, past "
                                         "the bound of 3 per VNI"},
      {3, Rule(7), true, kA, 4, 2, nullptr},
      // A VIF state is kept by vantic's state cache: it counts all the same.
      {4, Vif("vif-1"), true, kB, 1, 2, nullptr},
      {4, Macs(1, {1, 2}), true, kB, 3, 3, nullptr},
      {3, Rule(8), true, kA, 5, 4, nullptr},
      {4, Rule(9), false, kB, 3, 4, "update of type 11 for id 9 from connection 4 refused: 5 entries of remote "
                                    "agents, past the gateway's bound of 4"},
      // A newcomer's first entries do not count for the gateway's bound.
      {5, Macs(2, {1, 2}), true, kC, 2, 4, nullptr},
      {5, Vif("vif-2"), false, kC, 2, 4, "refused: 5 entries of remote agents"},
      {2, Rule(11), false, kA, 5, 4, "refused: 6 entries in all, past the bound of 5 per agent"},
      // What shrinks never refuses; the same item again replaces itself.
      {3, Rule(8), true, kA, 5, 4, nullptr},
      {2, Macs(1, {1}, "DEL"), true, kA, 4, 3, nullptr},
      {4, Vif("vif-1", "DELETE_OP"), true, kB, 2, 2, nullptr},
      // vantic's own side is not bounded nor counted.
      {0, Macs(1, {1, 2, 3, 4, 5, 6, 7}), true, kA, 4, 2, nullptr},
      {1, Rules({1, 2, 3}), true, kA, 4, 2, nullptr},
      // Bytes: a rule with a 600-byte tag is past the agent's 500.
      {5, Rule(12, 600), false, kC, 2, 2, "bytes in all, past the bound of 500 per agent"},
  });
  EXPECT_EQ(store.CountL2Entries(0), 7u);
  EXPECT_EQ(store.ItemsOf(1), 3u);

  // A connection that goes frees what it stored, and its agent's counts.
  store.DropSource(3);
  EXPECT_EQ(store.EntriesOfAgent(kA), 2u);
  EXPECT_EQ(store.EntriesInAll(), 0u);
  store.DropSource(2);
  store.DropSource(4);
  store.DropSource(5);
  EXPECT_EQ(store.EntriesOfAgent(kA), 0u);
  EXPECT_EQ(store.BytesOfAgent(kA), 0u);
  EXPECT_EQ(store.EntriesInAll(), 0u);
  EXPECT_EQ(store.BytesInAll(), 0u);
  EXPECT_EQ(store.AgentOf(2), "connection 2");
}

TEST_F(GwAgentStoreTest, BytesAreTheEncodedSizesOfWhatIsHeld) {
  bounds_.exemptBytes = 40;
  bounds_.maxBytesInAll = 100;
  GwAgentStore store(bounds_);
  store.Bind(2, kA);
  store.Bind(3, kB);
  LcpDpMsg rule;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Rule(1, 30), &rule));
  const size_t ruleBytes = rule.dfw_update().added(0).ByteSizeLong();
  ASSERT_TRUE(Apply(store, 2, Rule(1, 30)));
  ASSERT_TRUE(Apply(store, 2, Rule(2, 30)));
  EXPECT_EQ(store.BytesOfAgent(kA), 2 * ruleBytes);
  EXPECT_EQ(store.BytesInAll(), 2 * ruleBytes - 40);
  // The same rule with a longer tag takes the place of the shorter one.
  ASSERT_TRUE(Apply(store, 2, Rule(2, 60)));
  EXPECT_EQ(store.BytesOfAgent(kA), ruleBytes + ruleBytes + 30);
  refusals_.clear();
  // The first fits beside what agent A holds beyond its exempt part, the
  // second does not.
  EXPECT_FALSE(Apply(store, 3, Rules({3, 4}, 60)));
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_NE(refusals_[0].find("bytes of remote agents, past the gateway's bound of 100"), std::string::npos);
  EXPECT_EQ(store.BytesOfAgent(kB), ruleBytes + 30);
  // A newcomer's first bytes do not count for the gateway's bound; L2 items
  // count their own encoded size, merged.
  ASSERT_TRUE(Apply(store, 4, Macs(9, {1, 2})));
  ASSERT_TRUE(Apply(store, 4, Macs(9, {2}, "DEL")));
  auto stored = store.Find(4, CONFIG_TYPE_L2_VM_MAC, "9");
  ASSERT_TRUE(stored);
  EXPECT_EQ(store.BytesOfAgent("connection 4"),
            L2ItemBytes(static_cast<com::dravon::orv::l2::L2MappingUpdateMsg &>(*stored)));
  EXPECT_GT(store.BytesOfAgent("connection 4"), 0u);
}

// What each kind an agent fills takes of the heap, as stored: counted at
// least at what the heap grew by, and near it; an L2 item's copy made to be
// sent is not kept beside its entries; all of it goes with its source.
TEST_F(GwAgentStoreTest, TheHeapCountedIsWhatTheItemsTake) {
  Logger::logLevel = LVL_ERROR;
  using com::dravon::orv::l2::L2MappingUpdateMsg;
  using com::dravon::orv::l2::L2UpdateMappingItemMsg;
  // 'vnis' updates of 4,096 items of 'type', each item set by 'fill'.
  auto l2 = [](L2MappingUpdateMsg::Type type, int vnis,
               const std::function<void(L2UpdateMappingItemMsg &, uint32_t)> &fill) {
    LcpDpMsg msg;
    for (int vni = 0; vni < vnis; ++vni) {
      L2MappingUpdateMsg *update = msg.mutable_l2_update()->add_mapping_update();
      update->set_type(type);
      update->mutable_vn_instance()->set_vni(static_cast<uint32_t>(7000 + vni));
      for (uint32_t i = 0; i < 4096; ++i) {
        L2UpdateMappingItemMsg *item = update->add_items();
        item->set_op(L2UpdateMappingItemMsg::ADD);
        fill(*item, static_cast<uint32_t>(vni) * 4096 + i);
      }
    }
    return msg;
  };
  LcpDpMsg rules;
  {
    std::string text = "dfw_update {";
    for (int id = 1; id <= 2048; ++id) {
      text += " added { rule { id: " + std::to_string(id) + " tag: \"" + std::string(64, 't') + "\" } }";
    }
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text + " }", &rules));
  }
  struct Case {
    const char *name;
    LcpDpMsg msg;
  } cases[] = {
      {"32,768 MACs, as many as an agent may store",
       l2(L2MappingUpdateMsg::VM_MAC, 8,
          [](L2UpdateMappingItemMsg &item, uint32_t n) {
            item.mutable_vm_mac()->mutable_vm_mac()->set_mac(n);
            item.mutable_vm_mac()->mutable_vtep_ip()->set_ipv4(0x0a000001);
          })},
      {"IPs with IPv6 (keys that hold their bytes apart)",
       l2(L2MappingUpdateMsg::VM_IP, 2,
          [](L2UpdateMappingItemMsg &item, uint32_t n) {
            item.mutable_vm_ip()->mutable_vm_ip()->set_ipv4(n);
            item.mutable_vm_ip()->mutable_vm_ip()->set_ipv6(std::string(12, '\xfe') + std::string(
                reinterpret_cast<const char *>(&n), 4));
            item.mutable_vm_ip()->mutable_vm_mac()->set_mac(n);
          })},
      {"VTEPs with long device names",
       l2(L2MappingUpdateMsg::VTEP, 1,
          [](L2UpdateMappingItemMsg &item, uint32_t n) {
            item.mutable_vtep()->mutable_vtep_ip()->set_ipv4(n);
            item.mutable_vtep()->mutable_vtep_label()->set_label(n);
            item.mutable_vtep()->mutable_vtep_label()->set_dev_name("a-device-name-of-some-length");
          })},
      {"firewall rules", rules},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Room for the first item beside an agent's 32,768 entries.
    GwStoreBounds bounds;
    bounds.maxEntriesPerAgent = 32769;
    GwAgentStore store(bounds);
    store.Bind(2, kA);
    std::list<ConfigurationInfo> infos;
    bool end = false;
    GetConfigurationInfo_(c.msg, infos, end);
    // What protobuf builds once per message type, on its first reflection;
    // and the agent's own records, made with its first item.
    GwMessageFootprint(c.msg);
    ASSERT_TRUE(Apply(store, 2, Rule(99999)));
    const size_t first = store.HeapOfAgent(kA);
    const size_t before = HeapInUse();
    for (ConfigurationInfo &info : infos) {
      ASSERT_TRUE(store.Apply(2, info));
    }
    const size_t grown = HeapInUse() - before;
    const size_t counted = store.HeapOfAgent(kA) - first;
    EXPECT_GE(counted, grown) << "counted below what the items take";
    EXPECT_LE(counted, 2 * grown) << "counted far above what the items take";
    EXPECT_EQ(store.HeapInAll(), first + counted - store.Bounds().exemptHeap);
    // Each item made to be sent, and let go as a sent one is.
    for (const ConfigurationInfo &info : infos) {
      EXPECT_TRUE(store.Find(2, info.type, info.id)) << info.id;
    }
    EXPECT_LE(HeapInUse(), before + grown + (64u << 10)) << "a sent item's copy is kept";
    EXPECT_EQ(store.HeapOfAgent(kA), first + counted);
    store.DropSource(2);
    EXPECT_EQ(store.HeapOfAgent(kA), 0u);
    EXPECT_EQ(store.HeapInAll(), 0u);
    EXPECT_LE(HeapInUse(), before + (64u << 10)) << "kept after its source went";
  }
}

// A stored copy restated smaller gives back what the larger one held: the
// heap in use follows what the store counts, for every key restated so.
TEST_F(GwAgentStoreTest, ACopyRestatedSmallerGivesItsHeapBack) {
  using com::dravon::orv::l3::L3ConfigMsg;
  // Router 'id' joined, with 'subnets' subnets.
  auto router = [](uint32_t id, int subnets) {
    LcpDpMsg msg;
    L3ConfigMsg *cfg = msg.mutable_l3_update()->add_cfg_msg();
    cfg->set_router_id(id);
    cfg->mutable_entity_update()->set_operation(com::dravon::orv::l3::L3EntityUpdateMsg::UPDATE_OP);
    for (int i = 0; i < subnets; ++i) {
      auto *subnet = cfg->mutable_subnet_update()->add_added();
      subnet->add_ipv4(static_cast<uint32_t>(i));
      subnet->set_prefix_length(32);
    }
    return msg;
  };
  // Firewall rule 'id' with a tag of 'tag' bytes.
  auto rule = [](uint64_t id, size_t tag) {
    LcpDpMsg msg;
    auto *added = msg.mutable_dfw_update()->add_added()->mutable_rule();
    added->set_id(id);
    added->set_tag(std::string(tag, 't'));
    return msg;
  };
  struct Case {
    const char *name;
    std::function<LcpDpMsg(uint32_t key, bool large)> make;
  } cases[] = {
      {"routers of 20,000 subnets restated with one",
       [&](uint32_t key, bool large) { return router(key, large ? 20000 : 1); }},
      {"firewall rules of 256 kB tags restated with none",
       [&](uint32_t key, bool large) { return rule(key, large ? 256u << 10 : 0); }},
  };
  const uint32_t kKeys = 8;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GwStoreBounds bounds;
    GwAgentStore store(bounds);
    store.Bind(2, kA);
    auto apply = [&](const LcpDpMsg &msg) {
      std::list<ConfigurationInfo> infos;
      bool end = false;
      GetConfigurationInfo_(msg, infos, end);
      for (ConfigurationInfo &info : infos) {
        ASSERT_TRUE(store.Apply(2, info));
      }
    };
    // What protobuf and the store build once, with the first item.
    apply(c.make(kKeys + 1, false));
    const size_t first = store.HeapOfAgent(kA);
    const size_t before = HeapInUse();
    for (uint32_t key = 1; key <= kKeys; ++key) {
      apply(c.make(key, true));
    }
    ASSERT_GT(HeapInUse() - before, kKeys * (256u << 10) / 2);
    for (uint32_t key = 1; key <= kKeys; ++key) {
      apply(c.make(key, false));
    }
    const size_t counted = store.HeapOfAgent(kA) - first;
    EXPECT_LE(HeapInUse(), before + counted + (64u << 10)) << "the larger copies are kept";
  }
}

// The store has no clock and writes no line: each refusal goes back to the
// caller, which paces its lines.
TEST_F(GwAgentStoreTest, RefusalsGoBackToTheCallerAndWriteNoLine) {
  GwAgentStore store(bounds_);
  size_t mark = LogCapture::Mark();
  ASSERT_TRUE(Apply(store, 2, Macs(1, {1, 2, 3})));
  refusals_.clear();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(Apply(store, 2, Macs(1, {10 + i})));
  }
  EXPECT_EQ(refusals_.size(), 5u);
  EXPECT_TRUE(LogCapture::Lines(mark, "refused").empty());
}

// A router configuration is merged into a copy first: refused, the stored
// one stays as it was.
TEST_F(GwAgentStoreTest, RouterConfigurationsAreMergedAndBounded) {
  bounds_.maxBytesPerAgent = 60;
  GwAgentStore store(bounds_);
  const std::string join = "l3_update { cfg_msg { router_id: 7 entity_update { operation: UPDATE_OP } } }";
  ASSERT_TRUE(Apply(store, 2, join));
  EXPECT_EQ(store.EntriesOfAgent("connection 2"), 1u);
  const std::string route =
      "l3_update { cfg_msg { router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } entity_update { "
      "operation: UPDATE_OP } dhcp_update { } } }";
  ASSERT_TRUE(Apply(store, 2, route));
  EXPECT_EQ(store.EntriesOfAgent("connection 2"), 2u);
  const std::string big = "l3_update { cfg_msg { router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } "
                          "tunable_update { name: \"" + std::string(60, 'n') + "\" } } }";
  std::string before = store.Find(2, CONFIG_TYPE_L3_GOMB, "00000000-0000-0000-0000-000000000003")->ShortDebugString();
  EXPECT_FALSE(Apply(store, 2, big));
  EXPECT_EQ(store.Find(2, CONFIG_TYPE_L3_GOMB, "00000000-0000-0000-0000-000000000003")->ShortDebugString(), before);
  // A DELETE_OP empties the copy, which goes with its count.
  ASSERT_TRUE(Apply(store, 2,
                    "l3_update { cfg_msg { router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } "
                    "entity_update { operation: DELETE_OP } } }"));
  EXPECT_FALSE(store.Find(2, CONFIG_TYPE_L3_GOMB, "00000000-0000-0000-0000-000000000003"));
  EXPECT_EQ(store.EntriesOfAgent("connection 2"), 1u);
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
