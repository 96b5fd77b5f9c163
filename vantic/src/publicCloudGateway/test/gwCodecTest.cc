// The gateway's configuration codec: classification, item lists, encoding,
// stored copies and the merges of partial updates.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <random>

#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwAgentStore.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwItemPlanner.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::UuidMsg;
using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using com::dravon::orv::lcp::LcpDpMsg;

// The tests in this file write their messages as protobuf text, run them through the codec and
// compare the result as text again. Parse turns such text into a message of the type asked for,
// Text prints a message back, and MacItem builds the item pieces that the merge tables are put
// together from. A text that does not parse is a test failure that prints the text, but the test
// goes on with whatever was parsed. Two tests check more than fixed tables: a random one compares
// the merge with a plain item by item model, and another follows a configuration through the agent
// store and the state cache.
template <typename T>
T Parse(const std::string &text) {
  T msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// One-line text serves as the comparison of whole messages: it shows field presence and the order
// of repeated items, so two messages with the same items in another order do not compare equal.
std::string Text(const google::protobuf::Message &msg) {
  std::string out = msg.ShortDebugString();
  return out;
}

// The trailing space lets calls be joined with + into one text. The number is printed in decimal:
// MacItem("ADD", 0xB) gives an item with op ADD and mac 11. The op goes in unquoted, as an enum
// name.
std::string MacItem(const char *op, int mac) {
  return std::string("items { op: ") + op + " vm_mac { vm_mac { mac: " + std::to_string(mac) + " } } } ";
}

// A number without a configuration type, here 19, gives an empty name rather than a failure.
TEST(GwTypes, NamesAndUuids) {
  EXPECT_EQ(ConfigurationTypeName(5), "l2_dlt");
  EXPECT_EQ(ConfigurationTypeName(15), "pathwisp_out");
  EXPECT_EQ(ConfigurationTypeName(16), "pathwisp_in");
  EXPECT_EQ(ConfigurationTypeName(19), "");
  EXPECT_EQ(ConfigurationTypeName(18), "l3_gomb");

  UuidMsg id;
  EXPECT_TRUE(UuidMsgFromString("00112233-4455-6677-8899-aabbccddeeff", id));
  // The first sixteen hex digits of the text become the left half, the last sixteen the right
  // half, most significant digit first.
  EXPECT_EQ(id.left(), 0x0011223344556677ull);
  EXPECT_EQ(id.right(), 0x8899aabbccddeeffull);
  EXPECT_FALSE(UuidMsgFromString("not-a-uuid", id));
  // The failed call above got the id filled earlier, and both halves are still present afterwards.
  // Their values are not checked here.
  EXPECT_TRUE(id.has_left() && id.has_right());
}

// The order of the records is part of what each row checks. In the row with rules 12 and 11, the
// added rule stands first in the text, yet the deleted one is expected first.
TEST(GwCodec, ItemsOfAMessage) {
  // A UUID id is printed from both halves, so left 3 and right 4 give
  // 00000000-0000-0003-0000-000000000004. An untyped mapping update takes its is_delete from its
  // first item: DEL then ADD counts as a delete of VNI 5001.
  struct Case {
    const char *name;
    std::string msg;
    std::vector<std::string> records;  // "type id is_delete is_complete"
  } cases[] = {
      {"untyped update whose first item is DEL",
       "l2_update { mapping_update { vn_instance { vni: 5001 } items { op: DEL } items { op: ADD } } }",
       {"l2_vni 5001 1 1"}},
      {"typed update",
       "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 7 } " + MacItem("ADD", 1) + "} }",
       {"l2_vm_mac 7 0 0"}},
      {"deleted rule first",
       "dfw_update { added { rule { id: 12 } } deleted { rule { id: 11 } } }",
       {"dfw_rule 11 1 1", "dfw_rule 12 0 1"}},
      {"firewall order rule, container, span, section",
       "dfw_update { added { section { id { left: 1 right: 2 } } config_span { filter: DISTRIBUTED_FIREWALL } } "
       "added { container { id { left: 3 right: 4 } } } }",
       {"dfw_span 1 0 1", "dfw_container 00000000-0000-0003-0000-000000000004 0 1"}},
      {"l3 join, l3 entity, l3 entity without uuid skipped",
       "l3_update { cfg_msg { router_id: 9 entity_update { operation: DELETE_OP } } "
       "cfg_msg { router_id: 9 entity_type: STATIC_ROUTE entity_uuid { left: 0 right: 5 } } "
       "cfg_msg { router_id: 9 entity_type: STATIC_ROUTE } }",
       {"l3_gomb_join 9 1 1", "l3_gomb 00000000-0000-0000-0000-000000000005 0 0"}},
      {"trace, vif, config",
       "pathwisp_update { packet_out { } } local_config_update { entity_id: \"vif-1\" operation: DELETE_OP } "
       "remote_config_update { entity_id { left: 0 right: 1 } entity_type: LOG_SWITCH operation: DELETE_OP } "
       "remote_config_update { entity_id { left: 0 right: 2 } entity_type: TRANSPORT_NODE property { } }",
       {"pathwisp_out INVALID 0 1", "config_app_vif vif-1 1 1",
        "config_app_ls 00000000-0000-0000-0000-000000000001 1 1",
        "config_app_tn 00000000-0000-0000-0000-000000000002 0 0"}},
      {"no operation, or one the schema does not know, is no delete",
       "l3_update { cfg_msg { router_id: 9 entity_update { } } } local_config_update { entity_id: \"vif-2\" } "
       "remote_config_update { entity_id { left: 0 right: 3 } entity_type: LOG_SWITCH }",
       {"l3_gomb_join 9 0 1", "config_app_vif vif-2 0 1", "config_app_ls 00000000-0000-0000-0000-000000000003 0 1"}},
      {"unclassifiable items are left out",
       "l2_update { mapping_update { type: VTEP_CHANGE vn_instance { vni: 1 } items { } } "
       "mapping_update { vn_instance { vni: 2 } } } dfw_update { added { } } pathwisp_update { }",
       {}},
  };
  for (const Case &c : cases) {
    // The end flag is appended to each row, so that it must be reported even where no item of the
    // message can be classified.
    LcpDpMsg msg = Parse<LcpDpMsg>(c.msg + " atomic_update_end: true");
    std::list<ConfigurationInfo> infos;
    bool end = false;
    GetConfigurationInfo_(msg, infos, end);
    EXPECT_TRUE(end) << c.name;
    std::vector<std::string> got;
    // Flattening each item to one string lets a failed comparison show the whole list at once, in
    // the format given at the records field.
    for (const ConfigurationInfo &info : infos) {
      got.push_back(ConfigurationTypeName(info.type) + " " + info.id + " " + (info.is_delete ? "1" : "0") + " " +
                    (info.is_complete ? "1" : "0"));
    }
    EXPECT_EQ(got, c.records) << c.name;
  }
}

// The merge changes the stored copy in place. What the incoming update keeps comes first in the
// result and the untouched stored items follow: ADD A, DEL B into (B, C) gives (A, C), and the DEL
// itself leaves no item behind.
TEST(GwCodec, MergeL2Mapping) {
  struct Case {
    const char *name;
    std::string stored;
    std::string incoming;
    std::string result;
  } cases[] = {
      {"ADD A, DEL B into (B, C)", MacItem("ADD", 0xB) + MacItem("ADD", 0xC), MacItem("ADD", 0xA) + MacItem("DEL", 0xB),
       MacItem("ADD", 0xA) + MacItem("ADD", 0xC)},
      {"a DEL of what is not stored changes nothing", MacItem("ADD", 0xB) + MacItem("ADD", 0xC),
       MacItem("ADD", 0xA) + MacItem("DEL", 0xB) + MacItem("DEL", 0xD), MacItem("ADD", 0xA) + MacItem("ADD", 0xC)},
      {"DEL of every item empties", MacItem("ADD", 0xB), MacItem("DEL", 0xB), ""},
      // The items of one update apply in their order: the last change of a
      // key holds.
      {"ADD m, DEL m of a new m", MacItem("ADD", 0xC), MacItem("ADD", 0xA) + MacItem("DEL", 0xA), MacItem("ADD", 0xC)},
      {"ADD m, DEL m of a stored m", MacItem("ADD", 0xA) + MacItem("ADD", 0xC),
       MacItem("ADD", 0xA) + MacItem("DEL", 0xA), MacItem("ADD", 0xC)},
      {"DEL m, ADD m of a stored m", MacItem("ADD", 0xA), MacItem("DEL", 0xA) + MacItem("ADD", 0xA),
       MacItem("ADD", 0xA)},
      {"DEL m, ADD m, DEL m", MacItem("ADD", 0xA) + MacItem("ADD", 0xC),
       MacItem("DEL", 0xA) + MacItem("ADD", 0xA) + MacItem("DEL", 0xA), MacItem("ADD", 0xC)},
      {"ADD m twice keeps one", "", MacItem("ADD", 0xA) + MacItem("ADD", 0xA), MacItem("ADD", 0xA)},
      {"only DELs of what is not stored", "", MacItem("DEL", 0xA) + MacItem("DEL", 0xB), ""},
  };
  for (const Case &c : cases) {
    // Both sides get the same type and VNI, so the outcome of a row depends on the items alone.
    L2MappingUpdateMsg stored = Parse<L2MappingUpdateMsg>("type: VM_MAC vn_instance { vni: 1 } " + c.stored);
    L2MappingUpdateMsg incoming = Parse<L2MappingUpdateMsg>("type: VM_MAC vn_instance { vni: 1 } " + c.incoming);
    MergeL2Mapping(&incoming, false, stored);
    // The expected text is parsed and printed again, so that both sides have the same formatting
    // and a row can be written freely.
    EXPECT_EQ(Text(stored), Text(Parse<L2MappingUpdateMsg>("type: VM_MAC vn_instance { vni: 1 } " + c.result)))
        << c.name;
  }

  // VTEP items are matched by their label. Both messages use label 4 with different addresses, so
  // the second has to take the first one's place instead of standing beside it.
  L2MappingUpdateMsg vtep = Parse<L2MappingUpdateMsg>(
      "type: VTEP vn_instance { vni: 1 } items { op: ADD vtep { vtep_ip { ipv4: 1 } vtep_label { label: 4 } } }");
  L2MappingUpdateMsg moved = Parse<L2MappingUpdateMsg>(
      "type: VTEP vn_instance { vni: 1 } items { op: ADD vtep { vtep_ip { ipv4: 2 } vtep_label { label: 4 } } }");
  MergeL2Mapping(&moved, false, vtep);
  EXPECT_EQ(Text(vtep), Text(moved)) << "same label, other address: replaced";

  // This copy has neither VNI nor type before the merge, which is the state of a configuration
  // seen for the first time.
  L2MappingUpdateMsg fresh;
  MergeL2Mapping(&moved, false, fresh);
  EXPECT_EQ(Text(fresh), Text(moved)) << "an empty stored copy takes the VNI and the type";
  // With the delete flag set the merge needs no incoming message: it turns the stored item into a
  // DEL, which is the form a withdrawal is sent in.
  MergeL2Mapping(nullptr, true, fresh);
  EXPECT_EQ(fresh.items(0).op(), com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
}

// The merge rule item by item, as written: each incoming item against the
// stored items in order, the first with the same key matching.
bool SameKey(const L2MappingUpdateMsg &incoming, const com::dravon::orv::l2::L2UpdateMappingItemMsg &a,
             const com::dravon::orv::l2::L2UpdateMappingItemMsg &b) {
  // An update without a type is the VNI's own. Its items have no key to tell them apart, so each
  // pair matches.
  if (!incoming.has_type()) {
    return true;
  }
  switch (incoming.type()) {
    case L2MappingUpdateMsg::VTEP:
      return a.vtep().vtep_label().label() == b.vtep().vtep_label().label();
    case L2MappingUpdateMsg::VM_MAC:
      return a.vm_mac().vm_mac().mac() == b.vm_mac().vm_mac().mac();
    default: {
      const auto &x = a.vm_ip().vm_ip();
      const auto &y = b.vm_ip().vm_ip();
      // If both items have an IPv4 address, that alone decides and a differing IPv6 address does
      // not matter. Otherwise both need an equal IPv6 address. An item with neither address
      // therefore matches nothing, not even an equal item.
      if (x.has_ipv4() && y.has_ipv4()) {
        return x.ipv4() == y.ipv4();
      }
      return x.has_ipv6() && y.has_ipv6() && x.ipv6() == y.ipv6();
    }
  }
}

// The items of one update apply in their order: each takes the place of
// its key's holder (the latest of the update's own items kept so far, else
// the first stored one; for a VNI's own update the first stored item), a
// DEL is never kept. The result is the kept items in order, then the stored
// ones left.
L2MappingUpdateMsg MergedItemByItem(const L2MappingUpdateMsg &incoming, const L2MappingUpdateMsg &stored) {
  // The copy brings along the stored type and VNI; its items are cleared below and built anew. A
  // stored VNI is kept, while the type is overwritten whenever the update has one.
  L2MappingUpdateMsg result = stored;
  if (!result.has_vn_instance()) {
    *result.mutable_vn_instance() = incoming.vn_instance();
  }
  if (incoming.has_type()) {
    result.set_type(incoming.type());
  }
  result.clear_items();
  // A stored item can be replaced once. With A stored twice, DEL A, DEL A takes first one and then
  // the other, so neither is left.
  std::vector<bool> taken(static_cast<size_t>(stored.items_size()), false);
  std::vector<int> kept;  // indexes of incoming items
  for (int j = 0; j < incoming.items_size(); ++j) {
    const auto &item = incoming.items(j);
    bool found = false;
    // For an untyped update this search is skipped: every kept item would match, and each ADD
    // would push out the one before it.
    if (incoming.has_type()) {
      // The index is tested before it is lowered, so the body runs from the last kept item down to
      // 0. The direction matters for IP items: one with both addresses can match a kept IPv4-only
      // item and a kept IPv6-only item, and the later of the two is replaced.
      for (size_t k = kept.size(); k-- > 0 && !found;) {
        if (SameKey(incoming, item, incoming.items(kept[k]))) {
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
          found = true;
        }
      }
    }
    // The stored items are looked at only when none of the update's own items matched. With A
    // stored twice, ADD A, DEL A removes one stored A through the ADD, and the DEL then cancels
    // that ADD, so one A remains.
    for (int i = 0; i < stored.items_size() && !found; ++i) {
      // An untyped update can replace just the first stored item. Untyped ADDs p and q into (x, y)
      // give (p, q, y): p takes the place of x, and q finds it taken.
      if (!incoming.has_type() && i > 0) {
        break;
      }
      if (!taken[static_cast<size_t>(i)] && SameKey(incoming, item, stored.items(i))) {
        taken[static_cast<size_t>(i)] = true;
        found = true;
      }
      if (!incoming.has_type()) {
        found = true;
      }
    }
    // A DEL has done its work by removing the holder of its key, so it is dropped here whether or
    // not it found one.
    if (item.op() != com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL) {
      kept.push_back(j);
    }
  }
  for (int j : kept) {
    *result.add_items() = incoming.items(j);
  }
  // The stored items that nothing replaced keep their own relative order. The comparison by text
  // depends on this as much as on the items themselves.
  for (int i = 0; i < stored.items_size(); ++i) {
    if (!taken[static_cast<size_t>(i)]) {
      *result.add_items() = stored.items(i);
    }
  }
  return result;
}

// Random updates over few keys, so that keys repeat within an update and
// within the stored copy, and IP items mix IPv4, IPv6, both and neither.
TEST(GwCodec, HashedMergeAgreesWithTheRuleItemByItem) {
  // The fixed seed gives the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(57);
  // A type of 0 leaves the field unset, which makes the message a VNI's own update. The VNI is set
  // even if no items are asked for.
  auto fill = [&random](L2MappingUpdateMsg &msg, int type, int items) {
    if (type > 0) {
      msg.set_type(static_cast<L2MappingUpdateMsg::Type>(type));
    }
    msg.mutable_vn_instance()->set_vni(9);
    for (int i = 0; i < items; ++i) {
      auto *item = msg.add_items();
      item->set_op(random() % 3 == 0 ? com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL
                                     : com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
      // Six keys for up to nineteen incoming and eleven stored items make repeated keys common.
      uint32_t key = random() % 6;
      if (type == L2MappingUpdateMsg::VTEP) {
        item->mutable_vtep()->mutable_vtep_label()->set_label(key);
        // The address is random while the label repeats, so the text shows which of two items with
        // the same label survived.
        item->mutable_vtep()->mutable_vtep_ip()->set_ipv4(static_cast<uint32_t>(random()));
      } else if (type == L2MappingUpdateMsg::VM_MAC) {
        item->mutable_vm_mac()->mutable_vm_mac()->set_mac(key);
      } else if (type == L2MappingUpdateMsg::VM_IP) {
        auto *ip = item->mutable_vm_ip()->mutable_vm_ip();
        // The two low bits choose the addresses: 0 gives neither, 1 IPv4, 2 IPv6 and 3 both. Three
        // values of each keep matches frequent.
        unsigned shape = random() % 4;
        if (shape & 1) {
          ip->set_ipv4(key % 3);
        }
        if (shape & 2) {
          ip->set_ipv6(std::string(4, static_cast<char>('a' + random() % 3)));
        }
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    int type = static_cast<int>(random() % 4);  // 0: no type
    L2MappingUpdateMsg stored;
    // In about a quarter of the rounds the stored copy stays wholly empty, without VNI or type, so
    // that the merge has to take both from the update.
    if (random() % 4 != 0) {
      fill(stored, type, static_cast<int>(random() % 12));
    }
    L2MappingUpdateMsg incoming;
    fill(incoming, type, static_cast<int>(random() % 20));
    L2MappingUpdateMsg expected = MergedItemByItem(incoming, stored);
    // The plan is worked out from the stored items before the merge runs, and has to foretell the
    // size of the result.
    GwL2Entries entries;
    entries.Load(stored);
    GwL2Entries::Plan plan;
    entries.MakePlan(incoming, plan);
    // The merge works on a copy, because the stored message is still needed for the failure text
    // and for the byte count.
    L2MappingUpdateMsg merged = stored;
    MergeL2Mapping(&incoming, false, merged);
    ASSERT_EQ(Text(merged), Text(expected)) << Text(stored) << " <- " << Text(incoming);
    ASSERT_EQ(plan.entries, static_cast<size_t>(expected.items_size()));
    // The plan's byte counts must lead from the old size to the new one: 40 bytes stored, 25 added
    // and 12 removed would have to match a merged copy of 53.
    ASSERT_EQ(L2ItemBytes(stored) + plan.addedBytes - plan.removedBytes, L2ItemBytes(expected));
  }
}

// One copy goes through three merges: the first fills it, one for another entity must not touch
// it, and one for the same entity changes it.
TEST(GwCodec, MergeL3Configuration) {
  L3ConfigMsg stored;
  L3ConfigMsg first = Parse<L3ConfigMsg>(
      "router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } entity_update { operation: UPDATE_OP }");
  MergeL3Configuration(first, stored);
  EXPECT_EQ(Text(stored), Text(first));
  L3ConfigMsg other = Parse<L3ConfigMsg>(
      "router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 4 } entity_update { operation: DELETE_OP }");
  MergeL3Configuration(other, stored);
  EXPECT_TRUE(stored.has_entity_update()) << "another entity leaves the copy alone";
  // This message deletes the entity update and brings a subnet update at once. The delete drops
  // just the entity part, and the subnet part is still merged in.
  L3ConfigMsg gone = Parse<L3ConfigMsg>(
      "router_id: 7 entity_type: STATIC_ROUTE entity_uuid { right: 3 } entity_update { operation: DELETE_OP } "
      "subnet_update { }");
  MergeL3Configuration(gone, stored);
  EXPECT_FALSE(stored.has_entity_update());
  EXPECT_TRUE(stored.has_subnet_update());
}

// The same output message is passed to each call, so the expectations build on one another and
// their order matters.
TEST(GwCodec, EncodeConfiguration) {
  LcpDpMsg out;
  L2MappingUpdateMsg empty = Parse<L2MappingUpdateMsg>("type: VM_MAC");
  // A mapping update without items has nothing to send: the call returns false and the output
  // stays at zero bytes.
  EXPECT_FALSE(EncodeConfiguration_(empty, out, false));
  EXPECT_EQ(out.ByteSizeLong(), 0u);
  auto container = Parse<com::dravon::orv::firewall::LcpFirewallMsg>("container { }");
  // The last argument chooses the list: false puts the container under added, true under deleted.
  // The second call adds to the output without clearing the first one's entry.
  EXPECT_TRUE(EncodeConfiguration_(container, out, false));
  EXPECT_TRUE(EncodeConfiguration_(container, out, true));
  EXPECT_EQ(out.dfw_update().added_size(), 1);
  EXPECT_EQ(out.dfw_update().deleted_size(), 1);
  // A message type that is no configuration is refused.
  EXPECT_FALSE(EncodeConfiguration_(UuidMsg(), out, false));
  LcpDpMsg whole = Parse<LcpDpMsg>("qen_update { }");
  // A whole LcpDpMsg replaces the output: the container entries from the calls above are gone
  // afterwards.
  EXPECT_TRUE(EncodeConfiguration_(whole, out, false));
  EXPECT_EQ(Text(out), Text(whole));
}

// Connection 5 owns the stored copy throughout. Lookups for other connections, withdrawals and
// misses must all leave that copy and the counts as they are.
TEST(GwCodec, StoredConfigurations) {
  GwAgentStore cache;
  L2MappingUpdateMsg update = Parse<L2MappingUpdateMsg>("type: VM_MAC vn_instance { vni: 1 } " + MacItem("ADD", 1));
  ConfigurationInfo info{&update, CONFIG_TYPE_L2_VM_MAC, "1", false, false};
  ASSERT_TRUE(cache.Apply(5, info));
  auto mac = cache.Find(5, CONFIG_TYPE_L2_VM_MAC, "1");
  ASSERT_TRUE(mac);
  // The plain lookup is expected to hand out the stored object itself, not an equal copy.
  EXPECT_EQ(GetConfiguration_(cache, CONFIG_TYPE_L2_VM_MAC, "1", 5, false, nullptr), mac);
  EXPECT_FALSE(GetConfiguration_(cache, CONFIG_TYPE_L2_VM_MAC, "1", 6, false, nullptr));
  // Asking for the removal form gives a message whose item is a DEL. It has to be a separate
  // object, since the checks below still find an ADD in the store.
  auto removal = GetConfiguration_(cache, CONFIG_TYPE_L2_VM_MAC, "1", 5, true, nullptr);
  ASSERT_TRUE(removal);
  EXPECT_EQ(static_cast<L2MappingUpdateMsg &>(*removal).items(0).op(),
            com::dravon::orv::l2::L2UpdateMappingItemMsg::DEL);
  auto kept = cache.Find(5, CONFIG_TYPE_L2_VM_MAC, "1");
  ASSERT_TRUE(kept) << "a withdrawal toward some destinations keeps the copy for the others";
  EXPECT_EQ(static_cast<L2MappingUpdateMsg &>(*kept).items(0).op(), com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  EXPECT_EQ(cache.EntriesOfAgent("connection 5"), 1u) << "and its count with it";
  EXPECT_FALSE(GetConfiguration_(cache, CONFIG_TYPE_DFW_RULE, "3", 5, false, nullptr));
  EXPECT_EQ(cache.ItemsOf(5), 1u) << "a miss stores nothing";

  // Configuration-app items come from the state cache, for connection 0.
  StateCacheConfigTable table;
  std::list<com::dravon::orv::config::OrvConfigDeltaMsg> deltas = {Parse<com::dravon::orv::config::OrvConfigDeltaMsg>(
      "operation: UPDATE_OP entity_id { left: 1 right: 2 } entity_type: LOG_SWITCH_PORT "
      "property { property_type: LSP_ADMIN_STATE_UP lsp_admin_state_up: true }")};
  // The table is filled with one port whose id halves are 1 and 2, which is the text id looked up
  // below.
  table.AtomicUpdateRemoteConfigCache(deltas, false);
  const std::string lsp = "00000000-0000-0001-0000-000000000002";
  // The delta is built from the table's properties. An unknown id gives nothing, and so does the
  // same id asked for connection 5, though the table holds it.
  auto built = GetConfiguration_(cache, CONFIG_TYPE_CONFIG_APP_LSP, lsp, 0, false, &table);
  ASSERT_TRUE(built);
  auto &delta = static_cast<com::dravon::orv::config::OrvConfigDeltaMsg &>(*built);
  EXPECT_EQ(delta.operation(), com::dravon::orv::config::OrvConfigDeltaMsg::UPDATE_OP);
  EXPECT_EQ(delta.entity_type(), com::dravon::orv::config::LOG_SWITCH_PORT);
  ASSERT_EQ(delta.property_size(), 1);
  EXPECT_TRUE(delta.property(0).lsp_admin_state_up());
  EXPECT_FALSE(GetConfiguration_(cache, CONFIG_TYPE_CONFIG_APP_LSP, "00000000-0000-0001-0000-000000000009", 0,
                                 false, &table));
  EXPECT_FALSE(GetConfiguration_(cache, CONFIG_TYPE_CONFIG_APP_LSP, lsp, 5, false, &table));
  // A withdrawal needs no stored state: this VIF is in neither the store nor the table, and the
  // delete is made from the type and the id alone.
  auto withdrawal = GetConfiguration_(cache, CONFIG_TYPE_CONFIG_APP_VIF, "vif-1", 5, true, &table);
  ASSERT_TRUE(withdrawal);
  EXPECT_EQ(Text(*withdrawal), "operation: DELETE_OP entity_id: \"vif-1\"");
}

TEST(GwCodec, MessageTextNeverShowsEncryptionUpdates) {
  LcpDpMsg msg = Parse<LcpDpMsg>("atomic_update_end: true qen_update { }");
  std::string text = GwMessageText(msg);
  // The update appears as a placeholder. The next check looks for the way protobuf text would open
  // the field, which would mean that its content was printed.
  EXPECT_NE(text.find("qen_update: <encryption update, "), std::string::npos);
  EXPECT_EQ(text.find("qen_update {"), std::string::npos);
}

// The verbose lines of whole messages print only their start.
TEST(GwCodec, MessageTextIsBounded) {
  // Both rounds are needed because the encryption update is left out of the text in its own way,
  // and the bound has to hold with it as well.
  for (bool withQen : {false, true}) {
    SCOPED_TRACE(withQen);
    LcpDpMsg msg;
    // The entity ids alone come to 16,000,000 characters, far above the bound of 8192 checked
    // below.
    for (int i = 0; i < 4000; ++i) {
      msg.add_local_config_update()->set_entity_id(std::string(4000, 'e'));
    }
    if (withQen) {
      msg.mutable_qen_update();
    }
    std::string text = GwMessageText(msg);
    EXPECT_LT(text.size(), 8192u);
    EXPECT_NE(text.find(" bytes encoded)"), std::string::npos);
    EXPECT_EQ(text.find("qen_update {"), std::string::npos);
  }
}

TEST(GwCodec, FrameHeaders) {
  // Six characters plus a tag and a length byte for the string, and the same two for the enclosing
  // message, make the 10 bytes.
  LcpDpMsg msg = Parse<LcpDpMsg>("local_config_update { entity_id: \"abcdef\" }");  // 10 bytes
  ASSERT_EQ(msg.ByteSizeLong(), 10u);
  // The length field counts the header too: 6 + 10 = 16, or 0x10, high byte first. The first
  // argument fills the two bytes before it. The explicit size of 6 is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(EncodeGwFrame(0, msg).substr(0, 6), std::string("\0\0\0\0\0\x10", 6));
  EXPECT_EQ(EncodeGwFrame(1, msg).substr(0, 6), std::string("\0\x01\0\0\0\x10", 6));
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
