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
    GwStoredItem stored;
    if (!c.stored.empty()) {
      copy = Parse(c.type, c.stored);
      stored.copy = copy.get();
      stored.entries = 1;
      stored.bytes = c.type <= CONFIG_TYPE_L2_DLT ? L2ItemBytes(static_cast<L2MappingUpdateMsg &>(*copy))
                                                  : copy->ByteSizeLong();
    }
    GwItemPlan plan = planner->Plan(*incoming, stored);
    EXPECT_EQ(plan.empties, c.empties) << c.name;
    planner->Apply(*incoming, copy);
    ASSERT_TRUE(copy) << c.name;
    if (c.type <= CONFIG_TYPE_L2_DLT) {
      auto &l2 = static_cast<L2MappingUpdateMsg &>(*copy);
      EXPECT_EQ(plan.bytes, L2ItemBytes(l2)) << c.name;
      EXPECT_EQ(plan.entries, static_cast<size_t>(l2.items_size())) << c.name;
      continue;
    }
    EXPECT_EQ(plan.bytes, copy->ByteSizeLong()) << c.name << ": " << copy->ShortDebugString();
    EXPECT_EQ(plan.entries, 1u) << c.name;
    if (c.type == CONFIG_TYPE_L3_GOMB) {
      auto &l3 = static_cast<L3ConfigMsg &>(*copy);
      EXPECT_EQ(plan.empties, !l3.has_entity_update() && l3.has_entity_uuid()) << c.name;
    }
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
