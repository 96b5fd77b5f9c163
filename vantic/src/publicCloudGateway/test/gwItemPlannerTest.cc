// Each kind's planner says what the store's copy comes to before anything
// is merged: a table of stored copies and updates, each checked against the
// merge itself (the merged copy's encoded size, and whether the adapter's
// rule withdraws it).
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <memory>
#include <string>

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwItemPlanner.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using google::protobuf::Message;
using google::protobuf::TextFormat;

struct Case {
  const char *name;
  ConfigurationType type;
  std::string stored;    // text of the stored copy; empty: none
  std::string incoming;  // text of the update
  bool empties;
};

const char kRoute[] = "router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } ";

std::unique_ptr<Message> Parse(ConfigurationType type, const std::string &text) {
  std::unique_ptr<Message> msg(NewConfigurationMessage(type));
  EXPECT_TRUE(TextFormat::ParseFromString(text, msg.get())) << text;
  return msg;
}

TEST(GwItemPlanner, PlansWhatTheMergeMakes) {
  Logger::logLevel = LVL_ERROR;
  const std::string route = kRoute;
  const std::string withParts = route +
                                "entity_update { operation: UPDATE_OP } tunable_update { name: \"mtu\" value: 1500 } "
                                "subnet_update { added { prefix_length: 24 } added { prefix_length: 16 } } dhcp_update { }";
  const Case cases[] = {
      {"router, none stored", CONFIG_TYPE_L3_GOMB, "", withParts, false},
      {"router, stored without router id", CONFIG_TYPE_L3_GOMB, "entity_type: STATIC_ROUTE",
       withParts, false},
      {"router, new without entity update", CONFIG_TYPE_L3_GOMB, "", kRoute, true},
      {"one tunable replaced", CONFIG_TYPE_L3_GOMB, withParts,
       (route + "tunable_update { name: \"a-longer-name\" value: 9000 }"), false},
      {"a tunable where none was", CONFIG_TYPE_L3_GOMB,
       (route + "entity_update { operation: UPDATE_OP }"),
       (route + "tunable_update { name: \"mtu\" }"), false},
      {"subnets emptied", CONFIG_TYPE_L3_GOMB, withParts, (route + "subnet_update { }"), false},
      {"entity update replaced", CONFIG_TYPE_L3_GOMB, withParts,
       (route + "entity_update { operation: UPDATE_OP static_route { } }"), false},
      {"entity deleted", CONFIG_TYPE_L3_GOMB, withParts,
       (route + "entity_update { operation: DELETE_OP } tunable_update { }"), true},
      {"entity update of another entity", CONFIG_TYPE_L3_GOMB, withParts,
       "router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 4 } entity_update { operation: DELETE_OP } "
       "dhcp_update { }",
       false},
      {"join deleted, no uuid", CONFIG_TYPE_L3_GOMB_JOIN, "router_id: 7 entity_update { operation: UPDATE_OP }",
       "router_id: 7 entity_update { operation: DELETE_OP }", false},
      {"MACs merged", CONFIG_TYPE_L2_VM_MAC,
       "type: VM_MAC vn_instance { vni: 5 } items { op: ADD vm_mac { vm_mac { mac: 1 } } } items { op: ADD vm_mac { "
       "vm_mac { mac: 2 } } }",
       "type: VM_MAC vn_instance { vni: 5 } items { op: DEL vm_mac { vm_mac { mac: 1 } } } items { op: ADD vm_mac { "
       "vm_mac { mac: 300000 } } }",
       false},
      {"MACs emptied", CONFIG_TYPE_L2_VM_MAC,
       "type: VM_MAC vn_instance { vni: 5 } items { op: ADD vm_mac { vm_mac { mac: 1 } } }",
       "type: VM_MAC vn_instance { vni: 5 } items { op: DEL vm_mac { vm_mac { mac: 1 } } }", true},
      {"firewall rule replaced", CONFIG_TYPE_DFW_RULE, "rule { id: 4 tag: \"a\" }", "rule { id: 4 tag: \"longer\" }",
       false},
  };
  for (const Case &c : cases) {
    std::unique_ptr<GwItemPlanner> planner = NewItemPlanner(c.type);
    std::unique_ptr<Message> incoming = Parse(c.type, c.incoming);
    std::shared_ptr<Message> copy;
    std::unique_ptr<GwL2Entries> entries;
    GwStoredItem stored;
    if (!c.stored.empty()) {
      copy = Parse(c.type, c.stored);
      stored.copy = copy.get();
      stored.entries = 1;
      stored.bytes = copy->ByteSizeLong();
    }
    if (!c.stored.empty() && c.type <= CONFIG_TYPE_L2_DLT) {
      // An L2 item is stored as its entries, made by merging it in.
      std::unique_ptr<Message> first = Parse(c.type, c.stored);
      GwItemPlan made = planner->Plan(*first, GwStoredItem());
      planner->Apply(*first, copy, entries);
      stored = GwStoredItem();
      stored.l2 = entries.get();
      stored.entries = made.entries;
      stored.bytes = made.bytes;
    }
    GwItemPlan plan = planner->Plan(*incoming, stored);
    EXPECT_EQ(plan.empties, c.empties) << c.name;
    planner->Apply(*incoming, copy, entries);
    if (c.type <= CONFIG_TYPE_L2_DLT) {
      ASSERT_TRUE(entries) << c.name;
      L2MappingUpdateMsg l2;
      entries->Materialize(l2);
      EXPECT_EQ(plan.bytes, L2ItemBytes(l2)) << c.name;
      EXPECT_EQ(plan.entries, static_cast<size_t>(l2.items_size())) << c.name;
      continue;
    }
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(plan.bytes, copy->ByteSizeLong()) << c.name << ": " << copy->ShortDebugString();
    EXPECT_EQ(plan.entries, 1u) << c.name;
    if (c.type == CONFIG_TYPE_L3_GOMB) {
      auto &l3 = static_cast<L3ConfigMsg &>(*copy);
      EXPECT_EQ(plan.empties, !l3.has_entity_update() && l3.has_entity_uuid()) << c.name;
    }
  }
}

// Runs of L2 updates over a few keys (duplicates, DEL items that match and
// that do not, IP items with IPv4, IPv6 or both) against MergeL2Mapping on
// a plain copy, which merges each update afresh (its own item-by-item
// check is the codec's test): after every update the entries, changed in
// place with their holes and compactions, make the same copy, item for
// item, and the plan counts its items and bytes.
TEST(GwItemPlanner, L2EntriesMergeAsMergeL2Mapping) {
  const L2MappingUpdateMsg::Type types[] = {L2MappingUpdateMsg::VTEP, L2MappingUpdateMsg::VM_MAC,
                                            L2MappingUpdateMsg::VM_IP};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int run = 0; run < 24; ++run) {
    const bool untyped = run % 4 == 3;
    const L2MappingUpdateMsg::Type type = types[run % 3];
    L2MappingUpdateMsg reference;
    GwL2Entries entries;
    size_t bytes = 0;
    for (int step = 0; step < 60; ++step) {
      L2MappingUpdateMsg incoming;
      if (!untyped) {
        incoming.set_type(type);
      }
      incoming.mutable_vn_instance()->set_vni(5);
      // Mostly small updates, now and then a large one.
      int count = next(10) == 0 ? 40 + static_cast<int>(next(40)) : 1 + static_cast<int>(next(4));
      for (int i = 0; i < count; ++i) {
        auto *item = incoming.add_items();
        // The first of an untyped update is never DEL: that is a deletion,
        // which the store handles apart.
        bool del = next(3) == 0 && !(untyped && i == 0);
        item->set_op(del ? com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL
                         : com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
        uint32_t key = next(untyped ? 4 : 60);
        item->mutable_vtep()->mutable_vtep_label()->set_label(key);
        item->mutable_vm_mac()->mutable_vm_mac()->set_mac(key);
        auto *ip = item->mutable_vm_ip()->mutable_vm_ip();
        uint32_t form = next(3);
        if (form != 1) {
          ip->set_ipv4(key);
        }
        if (form != 0) {
          ip->set_ipv6(std::string(1, static_cast<char>(next(30))));
        }
        if (next(5) == 0) {
          item->mutable_vtep()->set_bfd_enabled(true);  // same key, another item
        }
      }
      GwL2Entries::Plan plan;
      entries.MakePlan(incoming, plan);
      MergeL2Mapping(&incoming, false, reference);
      ASSERT_EQ(plan.entries, static_cast<size_t>(reference.items_size())) << run << "/" << step;
      bytes = bytes + plan.addedBytes - plan.removedBytes;
      ASSERT_EQ(bytes, L2ItemBytes(reference)) << run << "/" << step;
      entries.Apply(incoming, plan);
      L2MappingUpdateMsg made;
      entries.Materialize(made);
      ASSERT_EQ(made.SerializeAsString(), reference.SerializeAsString())
          << run << "/" << step << "\n" << made.ShortDebugString() << "\n" << reference.ShortDebugString();
      if (reference.items_size() == 0) {
        // The store drops an emptied copy; so does this run.
        break;
      }
    }
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
