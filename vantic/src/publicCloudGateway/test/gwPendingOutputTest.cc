// What waits for a destination is the net change: a receiver that applies
// it ends where it would have applying every update in turn, and what waits
// stays the size of the keys it touches. A flushed message is cut into
// frames under the limit without losing or reordering an item.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "gwAgentView.h"
#include "gwHeapInUse.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwPendingOutput.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::lcp::LcpDpMsg;

// A VM MAC update of 'vni': "+5" adds MAC 5, "-5" deletes it.
L2MappingUpdateMsg Update(uint32_t vni, const std::vector<int> &changes) {
  L2MappingUpdateMsg update;
  update.set_type(L2MappingUpdateMsg::VM_MAC);
  update.mutable_vn_instance()->set_vni(vni);
  for (int change : changes) {
    auto *item = update.add_items();
    item->set_op(change > 0 ? com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD
                            : com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
    item->mutable_vm_mac()->mutable_vm_mac()->set_mac(static_cast<uint64_t>(change > 0 ? change : -change));
  }
  return update;
}

// MACs 1 to 'count', added (sign 1) or deleted (-1).
std::vector<int> Changes(int count, int sign) {
  std::vector<int> changes;
  for (int mac = 1; mac <= count; ++mac) {
    changes.push_back(sign * mac);
  }
  return changes;
}

LcpDpMsg Wrap(const L2MappingUpdateMsg &update) {
  LcpDpMsg msg;
  *msg.mutable_l2_update()->add_mapping_update() = update;
  return msg;
}

TEST(GwPendingOutput, TheNetChangeLeavesAReceiverWhereEveryUpdateWould) {
  struct Case {
    const char *what;
    std::vector<int> held;  // what the receiver holds before
    std::vector<std::pair<uint32_t, std::vector<int>>> updates;
  } cases[] = {
      {"an add then a delete", {}, {{1, {+5}}, {1, {-5}}}},
      {"a delete then an add", {5}, {{1, {-5}}, {1, {+5}}}},
      {"a delete of what the receiver held", {5, 6}, {{1, {+7}}, {1, {-5}}, {1, {+7, -6}}}},
      {"two VNIs apart", {}, {{1, {+5}}, {2, {+5}}, {1, {-5}}}},
  };
  for (const Case &c : cases) {
    GwAgentView sequential;
    GwAgentView netted;
    if (!c.held.empty()) {
      sequential.Apply(Wrap(Update(1, c.held)));
      netted.Apply(Wrap(Update(1, c.held)));
    }
    GwPendingOutput out;
    for (const auto &u : c.updates) {
      L2MappingUpdateMsg update = Update(u.first, u.second);
      sequential.Apply(Wrap(update));
      out.Add(update, false);
    }
    LcpDpMsg taken;
    size_t bytes = out.Bytes();
    out.Take(taken);
    EXPECT_GE(bytes, taken.ByteSizeLong()) << c.what << ": the count is never below what is sent";
    netted.Apply(taken);
    for (uint32_t vni : {1u, 2u}) {
      for (uint64_t mac : {5u, 6u, 7u}) {
        EXPECT_EQ(netted.Knows(vni, mac), sequential.Knows(vni, mac)) << c.what << ": VNI " << vni << " MAC " << mac;
      }
    }
    EXPECT_EQ(out.Bytes(), 0u);
  }
}

// A VNI's own update (no type): its join, or its leave.
L2MappingUpdateMsg VniUpdate(uint32_t vni, bool join) {
  L2MappingUpdateMsg update;
  update.mutable_vn_instance()->set_vni(vni);
  update.add_items()->set_op(join ? com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD
                                  : com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
  return update;
}

// What vantic's own L2 table holds locally: "v" for a joined VNI, "v:m" for
// a MAC.
std::set<std::string> Held(const StateCacheL2Table &table) {
  std::set<std::string> held;
  std::list<L2CacheEntry> entries;
  table.GetLocalL2Entries(entries);
  for (const L2CacheEntry &e : entries) {
    if (e.propertyType == 0) {
      held.insert(std::to_string(e.vni));
    }
  }
  for (uint32_t vni = 1; vni <= 3; ++vni) {
    std::list<com::dravon::orv::l2::L2UpdateMappingItemMsg> items;
    table.QueryLocalL2PropertyMsg(vni, L2MappingUpdateMsg::VM_MAC, items);
    for (const auto &item : items) {
      held.insert(std::to_string(vni) + ":" + std::to_string(item.vm_mac().vm_mac().mac()));
    }
  }
  return held;
}

// vantic's own side reads what waits for it as a local L2 update, in one
// piece: it ends where the updates in turn would leave a reader, without
// an item it refuses, whatever order a source or its withdrawal gave them
// (a VNI's leave takes every row of the VNI).
TEST(GwPendingOutput, VanticsOwnCacheAcceptsWhatWaitsInItsOrder) {
  Logger::logLevel = LVL_ERROR;
  struct Step {
    uint32_t vni;
    int join;  // 1 join, -1 leave, 0 MACs
    std::vector<int> macs;
  };
  const struct Case {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"a withdrawal: the leave first, then its MACs' deletions, MACs of another VNI",
       {{1, -1, {}}, {1, 0, Changes(50, -1)}, {2, 1, {}}, {2, 0, Changes(10, 1)}}},
      {"MACs deleted, then the VNI left", {{1, 0, Changes(50, -1)}, {1, -1, {}}}},
      {"left and joined again with a new MAC", {{1, 0, {+60}}, {1, -1, {}}, {1, 1, {}}, {1, 0, {+61}}}},
      {"after a leave a MAC added and deleted", {{1, -1, {}}, {1, 0, {+70}}, {1, 0, {-70, -3}}}},
      {"a join before its MACs", {{3, 1, {}}, {3, 0, {+1, +2}}}},
      {"MACs added, the VNI left, the MACs deleted", {{1, 0, {+80, -4}}, {1, -1, {}}, {1, 0, {-80, -4, -5}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The reader holds VNI 1 with MACs 1 to 50.
    StateCacheL2Table table;
    com::dravon::orv::l2::L2UpdateMsg start;
    *start.add_mapping_update() = VniUpdate(1, true);
    *start.add_mapping_update() = Update(1, Changes(50, 1));
    table.AtomicUpdateLocalL2CacheByOrvL2(start, false);
    std::set<std::string> model = Held(table);
    GwPendingOutput out;
    for (const Step &step : c.steps) {
      const std::string vni = std::to_string(step.vni);
      if (step.join != 0) {
        out.Add(VniUpdate(step.vni, step.join > 0), step.join < 0);
        if (step.join > 0) {
          model.insert(vni);
        } else {
          for (auto it = model.begin(); it != model.end();) {
            it = *it == vni || it->compare(0, vni.size() + 1, vni + ":") == 0 ? model.erase(it) : std::next(it);
          }
        }
        continue;
      }
      out.Add(Update(step.vni, step.macs), false);
      for (int mac : step.macs) {
        std::string key = vni + ":" + std::to_string(mac > 0 ? mac : -mac);
        if (mac > 0) {
          model.insert(key);
        } else {
          model.erase(key);
        }
      }
    }
    LcpDpMsg taken;
    out.Take(taken);
    testing::internal::CaptureStdout();
    table.AtomicUpdateLocalL2CacheByOrvL2(taken.l2_update(), false);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("level=\"error\""), std::string::npos) << log;
    EXPECT_EQ(Held(table), model) << taken.ShortDebugString();
  }
}

TEST(GwPendingOutput, RoundsOverTheSameMacsWaitInTheSizeOfOneRound) {
  const std::vector<int> adds = Changes(1000, 1);
  const std::vector<int> dels = Changes(1000, -1);
  GwPendingOutput out;
  out.Add(Update(1, adds), false);
  const size_t oneRound = out.Bytes();
  for (int round = 0; round < 10; ++round) {
    out.Add(Update(1, dels), true);
    out.Add(Update(1, adds), false);
  }
  EXPECT_LE(out.Bytes(), oneRound + 16);
  // Other configurations are appended as they come.
  LcpDpMsg rule;
  rule.mutable_dfw_update()->add_added()->mutable_rule()->set_id(4);
  out.Add(rule.dfw_update().added(0), false);
  out.Add(rule.dfw_update().added(0), true);
  LcpDpMsg taken;
  out.Take(taken);
  EXPECT_EQ(taken.l2_update().mapping_update_size(), 1);
  EXPECT_EQ(taken.l2_update().mapping_update(0).items_size(), 1000);
  EXPECT_EQ(taken.dfw_update().added_size(), 1);
  EXPECT_EQ(taken.dfw_update().deleted_size(), 1);
}

// What waits is counted at least at the heap it takes, and near it, for
// netted items, replaced ones, appended configurations and a whole message;
// what is taken leaves nothing counted.
TEST(GwPendingOutput, TheHeapCountedHoldsWhatWaits) {
  const std::vector<int> adds = Changes(4096, 1);
  const std::vector<int> dels = Changes(4096, -1);
  LcpDpMsg rules;
  for (int id = 1; id <= 1000; ++id) {
    auto *rule = rules.mutable_dfw_update()->add_added()->mutable_rule();
    rule->set_id(static_cast<uint64_t>(id));
    rule->set_tag(std::string(40, 't'));
  }
  const L2MappingUpdateMsg added = Update(1, adds);
  const L2MappingUpdateMsg deleted = Update(1, dels);
  const LcpDpMsg whole = Wrap(Update(2, adds));
  // VTEPs 1 to 512 of VNI 4, their device names 'name' bytes long.
  auto vteps = [](size_t name) {
    L2MappingUpdateMsg update;
    update.set_type(L2MappingUpdateMsg::VTEP);
    update.mutable_vn_instance()->set_vni(4);
    for (uint32_t label = 1; label <= 512; ++label) {
      auto *vtep = update.add_items()->mutable_vtep();
      vtep->mutable_vtep_label()->set_label(label);
      vtep->mutable_vtep_label()->set_dev_name(std::string(name, 'd'));
    }
    return update;
  };
  const L2MappingUpdateMsg largeVteps = vteps(4096);
  const L2MappingUpdateMsg smallVteps = vteps(0);
  LcpDpMsg largeWhole = Wrap(largeVteps);
  struct Case {
    const char *name;
    std::function<void(GwPendingOutput &)> fill;
  } cases[] = {
      {"netted MACs of two VNIs",
       [&](GwPendingOutput &out) {
         out.Add(added, false);
         out.Add(Update(3, adds), false);
       }},
      {"netted MACs replaced round after round",
       [&](GwPendingOutput &out) {
         for (int round = 0; round < 3; ++round) {
           out.Add(added, false);
           out.Add(deleted, true);
         }
       }},
      {"appended configurations",
       [&](GwPendingOutput &out) {
         for (const auto &rule : rules.dfw_update().added()) {
           out.Add(rule, false);
         }
       }},
      {"a whole message", [&](GwPendingOutput &out) { out.Add(whole, false); }},
      // What a replaced item or message held goes with it.
      {"large VTEP items replaced by small ones",
       [&](GwPendingOutput &out) {
         out.Add(largeVteps, false);
         out.Add(smallVteps, false);
       }},
      {"a large whole message replaced by a small one",
       [&](GwPendingOutput &out) {
         out.Add(largeWhole, false);
         out.Add(whole, false);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first round builds what protobuf and the containers make once.
    for (int round = 0; round < 2; ++round) {
      const size_t before = HeapInUse();
      std::unique_ptr<GwPendingOutput> out(new GwPendingOutput());
      c.fill(*out);
      const size_t taken = HeapInUse() - before;
      if (round == 1) {
        EXPECT_GE(out->Heap(), taken);
        EXPECT_LE(out->Heap(), 3 * taken);
      }
      LcpDpMsg sent;
      out->Take(sent);
      EXPECT_EQ(out->Heap(), 0u);
    }
  }
}

// The items of 'msg' in the order a receiver reads them, as text.
std::vector<std::string> Items(const std::vector<LcpDpMsg> &frames) {
  std::vector<std::string> items;
  for (const LcpDpMsg &m : frames) {
    for (const auto &u : m.l2_update().mapping_update()) {
      for (const auto &i : u.items()) {
        items.push_back("l2 " + std::to_string(u.vn_instance().vni()) + " " + i.ShortDebugString());
      }
    }
  }
  for (const LcpDpMsg &m : frames) {
    for (const auto &r : m.dfw_update().deleted()) {
      items.push_back("deleted " + r.ShortDebugString());
    }
  }
  for (const LcpDpMsg &m : frames) {
    for (const auto &r : m.dfw_update().added()) {
      items.push_back("added " + r.ShortDebugString());
    }
    for (const auto &l : m.l3_update().cfg_msg()) {
      items.push_back("l3 " + l.ShortDebugString());
    }
    for (const auto &s : m.local_config_update()) {
      items.push_back("local " + s.ShortDebugString());
    }
    for (const auto &r : m.remote_config_update()) {
      items.push_back("remote " + r.ShortDebugString());
    }
  }
  return items;
}

TEST(GwPendingOutput, AFlushedMessageIsCutIntoFramesUnderTheLimit) {
  std::vector<int> many;
  for (int mac = 1; mac <= 300; ++mac) {
    many.push_back(mac);
  }
  LcpDpMsg big = Wrap(Update(1, many));
  *big.mutable_l2_update()->add_mapping_update() = Update(2, {+1, +2});
  for (int id = 1; id <= 40; ++id) {
    big.mutable_dfw_update()->add_added()->mutable_rule()->set_id(static_cast<uint32_t>(id));
    big.mutable_dfw_update()->add_deleted()->mutable_rule()->set_id(static_cast<uint32_t>(100 + id));
  }
  big.mutable_l3_update()->add_cfg_msg()->set_router_id(7);
  big.add_local_config_update()->set_entity_id("vif-1");
  big.mutable_qen_update();
  LcpDpMsg oversized = big;
  oversized.mutable_dfw_update()->mutable_added(0)->mutable_rule()->set_tag(std::string(600, 't'));
  struct Case {
    const char *what;
    LcpDpMsg msg;
    size_t limit;
    size_t frames;  // at least
    size_t dropped;
  } cases[] = {
      {"a message that fits stays whole", big, big.ByteSizeLong(), 1, 0},
      {"a long L2 update goes in runs of its items", big, 400, 5, 0},
      {"an item above the limit alone is dropped", oversized, 400, 5, 1},
  };
  for (Case &c : cases) {
    std::vector<LcpDpMsg> expected(1, c.msg);
    std::vector<std::string> items = Items(expected);
    if (c.dropped > 0) {
      items.erase(std::find(items.begin(), items.end(), "added " + c.msg.dfw_update().added(0).ShortDebugString()));
    }
    std::vector<LcpDpMsg> frames;
    EXPECT_EQ(SplitForFrames(c.msg, c.limit, frames), c.dropped) << c.what;
    EXPECT_GE(frames.size(), c.frames) << c.what;
    for (const LcpDpMsg &f : frames) {
      EXPECT_LE(f.ByteSizeLong(), c.limit) << c.what;
    }
    EXPECT_EQ(Items(frames), items) << c.what;
    EXPECT_TRUE(frames[0].has_qen_update()) << c.what << ": what is set besides goes with the first";
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
