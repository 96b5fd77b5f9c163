/*
 * Splits LcpDpMsg messages into typed configuration items, builds such messages from single items,
 * and merges partial L2 and L3 updates into stored copies. On the way in,
 * GetConfigurationInfoSlice walks the sections of a message and has GetConfigurationType classify
 * most entries; its records point into the message, which must outlive them unchanged. On the way
 * out, GetConfiguration_ finds or builds an item, EncodeConfiguration_ places it in an LcpDpMsg,
 * and EncodeGwFrame puts a header before the serialized result. Between calls the functions here
 * keep nothing but their log rate limiters: the progress of a split lives in the caller's cursor.
 */
#include "publicCloudGateway/adapters/gwCodec.h"

#include <cstdint>
#include <memory>

#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "msgPrint.h"
#include "publicCloudGateway/adapters/gwAgentStore.h"
#include "publicCloudGateway/adapters/gwItemPlanner.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::UuidMsg;
using com::dravon::orv::config::EntityPropertyMsg;
using com::dravon::orv::config::EntityType;
using com::dravon::orv::config::OrvConfigDeltaMsg;
using com::dravon::orv::config::OrvStateDeltaMsg;
using com::dravon::orv::firewall::LcpFirewallMsg;
using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using com::dravon::orv::l3::L3EntityUpdateMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using com::dravon::orv::pathwisp::PathwispMsg;
using google::protobuf::Message;
using ORVChannel::LogArg;

namespace {

// A checked downcast without RTTI: a generated class has one descriptor object, so comparing the
// pointers is an exact type test. Null means another type, which lets callers chain these as if
// conditions.
template <typename T>
const T *As(const Message &msg) {
  return msg.GetDescriptor() == T::descriptor() ? static_cast<const T *>(&msg) : nullptr;
}

// Both range tests rely on the enumeration keeping each family contiguous between the named ends.
// A new type placed outside its range would be handled as a different family.
bool IsL2Type(ConfigurationType type) { return type >= CONFIG_TYPE_L2_VNI && type <= CONFIG_TYPE_L2_DLT; }
bool IsConfigAppType(ConfigurationType type) {
  return type >= CONFIG_TYPE_CONFIG_APP_VIF && type <= CONFIG_TYPE_CONFIG_APP_DLT;
}

// The withdrawal of a configuration-app item, which the state cache no
// longer describes once it is gone.
std::shared_ptr<Message> ConfigAppWithdrawal(ConfigurationType type, const std::string &id) {
  // A VIF's id goes into the message as plain text, while the other types below carry theirs as a
  // UUID parsed from the text.
  if (type == CONFIG_TYPE_CONFIG_APP_VIF) {
    auto msg = std::make_shared<OrvStateDeltaMsg>();
    msg->set_operation(OrvStateDeltaMsg::DELETE_OP);
    msg->set_entity_id(id);
    return msg;
  }
  auto msg = std::make_shared<OrvConfigDeltaMsg>();
  msg->set_operation(OrvConfigDeltaMsg::DELETE_OP);
  UuidMsgFromString(id, *msg->mutable_entity_id());
  switch (type) {
    case CONFIG_TYPE_CONFIG_APP_LS:
      msg->set_entity_type(com::dravon::orv::config::LOG_SWITCH);
      break;
    case CONFIG_TYPE_CONFIG_APP_LSP:
      msg->set_entity_type(com::dravon::orv::config::LOG_SWITCH_PORT);
      break;
    case CONFIG_TYPE_CONFIG_APP_TN:
      msg->set_entity_type(com::dravon::orv::config::TRANSPORT_NODE);
      break;
    // The entity type stays unset for the remaining types, such as CONFIG_TYPE_CONFIG_APP_DLT,
    // which stands for several entity types and so cannot be mapped back to one.
    default:
      break;
  }
  return msg;
}

// Rebuilds one UPDATE_OP delta from the cache entries of an entity, each giving at most one
// property: three entries with property values become one message with three properties. The
// result is null without a table, when the query fails or finds nothing, or when the entries
// disagree about the entity type.
std::shared_ptr<Message> FromStateCache(const std::string &id, const StateCacheConfigTable *table) {
  if (table == nullptr) {
    return nullptr;
  }
  UuidMsg uuid;
  UuidMsgFromString(id, uuid);
  std::list<ConfigCacheEntry> entries;
  if (!table->QueryRemoteEntity(uuid, entries) || entries.empty()) {
    return nullptr;
  }
  auto msg = std::make_shared<OrvConfigDeltaMsg>();
  msg->set_operation(OrvConfigDeltaMsg::UPDATE_OP);
  *msg->mutable_entity_id() = uuid;
  int32_t entityType = entries.front().entityType;
  for (const ConfigCacheEntry &entry : entries) {
    // One mismatch drops the whole result, since a single delta has room for one entity type.
    if (entry.entityType != entityType) {
      return nullptr;
    }
    // An entry without a value adds no property, but its type was still checked above. If no entry
    // has a value, the delta goes out with the id and type alone.
    if (!entry.value) {
      continue;
    }
    const EntityPropertyMsg *property = As<EntityPropertyMsg>(*entry.value);
    if (property != nullptr) {
      *msg->add_property() = *property;
    }
  }
  // A generated enum setter accepts known values only, so an unknown number from the cache leaves
  // the field unset.
  if (com::dravon::orv::config::EntityType_IsValid(entityType)) {
    msg->set_entity_type(static_cast<EntityType>(entityType));
  }
  return msg;
}

}  // namespace

// '*id' is written for firewall, trace and L3 messages only. For L2 and configuration-app
// messages, and wherever the result is CONFIG_TYPE_INVALID, it keeps what it held, so
// GetConfigurationInfoSlice works those ids out itself.
ConfigurationType GetConfigurationType(const Message &msg, std::string *id) {
  if (As<OrvStateDeltaMsg>(msg) != nullptr) {
    return CONFIG_TYPE_CONFIG_APP_VIF;
  }
  if (const L2MappingUpdateMsg *l2 = As<L2MappingUpdateMsg>(msg)) {
    // The absence of a type is what marks a VNI update, so this must be tested before type(),
    // which would return a default value.
    if (!l2->has_type()) {
      return CONFIG_TYPE_L2_VNI;
    }
    switch (l2->type()) {
      case L2MappingUpdateMsg::VTEP:
        return CONFIG_TYPE_L2_VTEP;
      case L2MappingUpdateMsg::VM_MAC:
        return CONFIG_TYPE_L2_VM_MAC;
      case L2MappingUpdateMsg::VM_IP:
        return CONFIG_TYPE_L2_VM_IP;
      default:
        return CONFIG_TYPE_INVALID;
    }
  }
  if (const OrvConfigDeltaMsg *config = As<OrvConfigDeltaMsg>(msg)) {
    switch (config->entity_type()) {
      case com::dravon::orv::config::LOG_SWITCH:
        return CONFIG_TYPE_CONFIG_APP_LS;
      case com::dravon::orv::config::LOG_SWITCH_PORT:
        return CONFIG_TYPE_CONFIG_APP_LSP;
      case com::dravon::orv::config::TRANSPORT_NODE:
        return CONFIG_TYPE_CONFIG_APP_TN;
      // Other entity types share one configuration type instead of being invalid, so their deltas
      // are still recorded as items.
      default:
        return CONFIG_TYPE_CONFIG_APP_DLT;
    }
  }
  if (const LcpFirewallMsg *fw = As<LcpFirewallMsg>(msg)) {
    // The first part found decides the type, and its id is turned to text: a rule with id 12 gives
    // "12", a container or section its UUID, a span the number of its filter.
    if (fw->has_rule()) {
      if (id != nullptr) *id = std::to_string(fw->rule().id());
      return CONFIG_TYPE_DFW_RULE;
    }
    if (fw->has_container()) {
      if (id != nullptr) *id = UuidMsgToString(fw->container().id());
      return CONFIG_TYPE_DFW_CONTAINER;
    }
    if (fw->has_config_span()) {
      if (id != nullptr) *id = std::to_string(static_cast<int>(fw->config_span().filter()));
      return CONFIG_TYPE_DFW_SPAN;
    }
    if (fw->has_section()) {
      if (id != nullptr) *id = UuidMsgToString(fw->section().id());
      return CONFIG_TYPE_DFW_SECTION;
    }
    return CONFIG_TYPE_INVALID;
  }
  if (const PathwispMsg *trace = As<PathwispMsg>(msg)) {
    if (trace->has_packet_out()) {
      // A trace has no id of its own, so both directions report kInvalidId.
      if (id != nullptr) *id = kInvalidId;
      return CONFIG_TYPE_PATHWISP_OUT;
    }
    if (trace->has_packet_in()) {
      if (id != nullptr) *id = kInvalidId;
      return CONFIG_TYPE_PATHWISP_IN;
    }
    return CONFIG_TYPE_INVALID;
  }
  if (const L3ConfigMsg *l3 = As<L3ConfigMsg>(msg)) {
    // A join is recognised by what it lacks: no entity type, but an entity update. It is keyed by
    // router, so router_id 7 gives "7". Everything else is CONFIG_TYPE_L3_GOMB, keyed by entity
    // UUID, or kInvalidId if that is missing.
    if (!l3->has_entity_type() && l3->has_entity_update()) {
      if (id != nullptr) *id = std::to_string(l3->router_id());
      return CONFIG_TYPE_L3_GOMB_JOIN;
    }
    if (id != nullptr) *id = l3->has_entity_uuid() ? UuidMsgToString(l3->entity_uuid()) : kInvalidId;
    return CONFIG_TYPE_L3_GOMB;
  }
  VANTIC_LOG(LVL_ERROR, "unsupported type %1", LogArg::FromString(msg.GetDescriptor()->full_name()));
  return CONFIG_TYPE_INVALID;
}

// Works as a resumable state machine: cursor.section runs from 0 to 7, and cursor.index is the
// next entry within the section. Running out of budget returns false with the cursor on the first
// entry not yet visited, so the next call must pass the same unchanged message and cursor. Records
// are appended, so 'infos' may already hold earlier ones.
bool GetConfigurationInfoSlice(const LcpDpMsg &msg, GwSplitCursor &cursor, size_t budget,
                               std::list<ConfigurationInfo> &infos, bool &atomicEnd) {
  atomicEnd = msg.atomic_update_end();
  // Items no row of the classification fits are left out (and logged): the
  // rest of the message still counts.
  auto add = [&infos, &cursor](const Message &item, ConfigurationType type, std::string id, bool isDelete,
                               bool isComplete) {
    if (type == CONFIG_TYPE_INVALID) {
      // Static, so the pacing spans all calls and not just the entries of one message.
      static LogRateLimiter pace;
      uint64_t heldBack = 0;
      if (pace.Allow(&heldBack)) {
        VANTIC_LOG(LVL_ERROR, "%1: item of %2 fits no configuration type, skipped (%3 more since the last such line)",
                   LogArg::FromCStr("GetConfigurationInfo_"), LogArg::FromString(item.GetDescriptor()->full_name()),
                   LogArg::FromULongLong(heldBack));
      }
      return;
    }
    // The record holds the address of the entry, not a copy.
    infos.push_back(ConfigurationInfo{&item, type, std::move(id), isDelete, isComplete});
    ++cursor.found;
  };
  // The sections in their order, each from where the cursor stands.
  size_t visited = 0;
  // At least one entry a step.
  auto more = [&visited, budget] { return visited++ < budget || visited == 1; };
  // In these loops the index is tested before more(), so reaching the end of a list uses up no
  // budget. With a budget of 2, more() says yes twice and then no; with 0 it says yes once, which
  // keeps a caller's loop from standing still.
  if (cursor.section == 0) {
    const auto &updates = msg.l2_update().mapping_update();
    for (; cursor.index < updates.size() && more(); ++cursor.index) {
      const L2MappingUpdateMsg &update = updates.Get(cursor.index);
      bool untyped = !update.has_type();
      // This must come before items(0) is read below, which needs at least one item.
      if (untyped && update.items_size() == 0) {
        static LogRateLimiter pace;
        uint64_t heldBack = 0;
        if (pace.Allow(&heldBack)) {
          VANTIC_LOG(LVL_ERROR, "%1: VNI update of %2 without items, skipped (%3 more since the last such line)",
                     LogArg::FromCStr("GetConfigurationInfo_"), LogArg::FromUInt(update.vn_instance().vni()),
                     LogArg::FromULongLong(heldBack));
        }
        continue;
      }
      // The first item's operation speaks for the whole VNI update: DEL there makes the record a
      // deletion whatever the later items say. Typed updates are recorded as incomplete and not as
      // deletions, leaving the operations to their items.
      bool isDelete = untyped && update.items(0).op() == L2UpdateMappingItemMsg::DEL;
      add(update, GetConfigurationType(update), std::to_string(update.vn_instance().vni()), isDelete, untyped);
    }
    if (cursor.index < updates.size()) {
      return false;
    }
    cursor.section = 1;
    cursor.index = 0;
  }
  // Section 1 is the deleted list and section 2 the added one, so a rule present in both gives its
  // deletion first and its addition after. The loop step resets the index for the next list and
  // leaves the cursor at section 3, index 0.
  for (; cursor.section <= 2; ++cursor.section, cursor.index = 0) {
    const auto &items = cursor.section == 1 ? msg.dfw_update().deleted() : msg.dfw_update().added();
    for (; cursor.index < items.size() && more(); ++cursor.index) {
      const LcpFirewallMsg &fw = items.Get(cursor.index);
      std::string id;
      ConfigurationType type = GetConfigurationType(fw, &id);
      add(fw, type, id, cursor.section == 1, true);
    }
    if (cursor.index < items.size()) {
      return false;
    }
  }
  if (cursor.section == 3) {
    const auto &configs = msg.l3_update().cfg_msg();
    for (; cursor.index < configs.size() && more(); ++cursor.index) {
      const L3ConfigMsg &l3 = configs.Get(cursor.index);
      std::string id;
      ConfigurationType type = GetConfigurationType(l3, &id);
      // An L3 configuration without an entity UUID has no key to be stored under. It gives no
      // record and does not count as found.
      if (id == kInvalidId) {
        continue;
      }
      bool join = type == CONFIG_TYPE_L3_GOMB_JOIN;
      // A missing or unknown operation reads as the enumeration's first
      // value, DELETE_OP: only one the sender named removes what is stored.
      add(l3, type, id,
          join && l3.entity_update().has_operation() && l3.entity_update().operation() == L3EntityUpdateMsg::DELETE_OP,
          join);
    }
    if (cursor.index < configs.size()) {
      return false;
    }
    cursor.section = 4;
    cursor.index = 0;
  }
  // A message carries at most one trace, so no index is needed. Unlike an L3 entry it is recorded
  // even though its id is kInvalidId. The section moves on at once, so a later step cannot record
  // it twice.
  if (cursor.section == 4) {
    if (msg.has_pathwisp_update()) {
      std::string id;
      ConfigurationType type = GetConfigurationType(msg.pathwisp_update(), &id);
      add(msg.pathwisp_update(), type, id, false, true);
    }
    cursor.section = 5;
  }
  if (cursor.section == 5) {
    const auto &states = msg.local_config_update();
    for (; cursor.index < states.size() && more(); ++cursor.index) {
      const OrvStateDeltaMsg &state = states.Get(cursor.index);
      add(state, CONFIG_TYPE_CONFIG_APP_VIF, state.entity_id(),
          state.has_operation() && state.operation() == OrvStateDeltaMsg::DELETE_OP, true);
    }
    if (cursor.index < states.size()) {
      return false;
    }
    cursor.section = 6;
    cursor.index = 0;
  }
  if (cursor.section == 6) {
    const auto &configs = msg.remote_config_update();
    for (; cursor.index < configs.size() && more(); ++cursor.index) {
      const OrvConfigDeltaMsg &config = configs.Get(cursor.index);
      // A delta with properties is a partial change. A DELETE_OP carrying one property is
      // therefore recorded as neither complete nor a deletion, while a DELETE_OP without
      // properties removes the entity.
      bool complete = config.property_size() == 0;
      add(config, GetConfigurationType(config), UuidMsgToString(config.entity_id()),
          complete && config.has_operation() && config.operation() == OrvConfigDeltaMsg::DELETE_OP, complete);
    }
    if (cursor.index < configs.size()) {
      return false;
    }
    // Section 7 means finished: another call with this cursor returns true, adds nothing and does
    // not reach the log line again.
    cursor.section = 7;
    cursor.index = 0;
    // Every line here is one a peer's frame can cause: one a second.
    static LogRateLimiter pace;
    uint64_t heldBack = 0;
    // 'found' has been summed over all the steps, so a last step without records does not trigger
    // the line. Testing it first also leaves the limiter alone for messages that gave something.
    if (cursor.found == 0 && pace.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR, "%1: no configuration was retrieved from given protobuf (%2 more since the last such line)",
                 LogArg::FromCStr("GetConfigurationInfo_"), LogArg::FromULongLong(heldBack));
    }
  }
  return true;
}

// Uses a fresh cursor and a practically unlimited budget, so it shares the one walk with the
// stepwise form.
void GetConfigurationInfo_(const LcpDpMsg &msg, std::list<ConfigurationInfo> &infos, bool &atomicEnd) {
  GwSplitCursor cursor;
  while (!GetConfigurationInfoSlice(msg, cursor, SIZE_MAX, infos, atomicEnd)) {
  }
}

// 'remove' matters for firewall messages alone, where it picks the deleted or the added list. The
// other kinds must already carry their deletion in the message, as GetConfiguration_ prepares it
// for L2 and configuration-app items. A trace replaces the one already in 'out'; the repeated
// kinds accumulate.
bool EncodeConfiguration_(const Message &config, LcpDpMsg &out, bool remove) {
  if (const L2MappingUpdateMsg *l2 = As<L2MappingUpdateMsg>(config)) {
    if (l2->items_size() == 0) {
      return false;
    }
    *out.mutable_l2_update()->add_mapping_update() = *l2;
  } else if (const OrvStateDeltaMsg *state = As<OrvStateDeltaMsg>(config)) {
    *out.add_local_config_update() = *state;
  } else if (const OrvConfigDeltaMsg *delta = As<OrvConfigDeltaMsg>(config)) {
    *out.add_remote_config_update() = *delta;
  } else if (const LcpFirewallMsg *fw = As<LcpFirewallMsg>(config)) {
    *(remove ? out.mutable_dfw_update()->add_deleted() : out.mutable_dfw_update()->add_added()) = *fw;
  } else if (const PathwispMsg *trace = As<PathwispMsg>(config)) {
    *out.mutable_pathwisp_update() = *trace;
  } else if (const LcpDpMsg *whole = As<LcpDpMsg>(config)) {
    // Replaces all that 'out' has gathered so far, so a whole message should not follow single
    // items.
    out = *whole;
  } else if (const L3ConfigMsg *l3 = As<L3ConfigMsg>(config)) {
    *out.mutable_l3_update()->add_cfg_msg() = *l3;
  } else {
    VANTIC_LOG(LVL_ERROR, "%1: unable to handle %2 type yet", LogArg::FromCStr("EncodeConfiguration_"),
               LogArg::FromString(config.GetDescriptor()->full_name()));
    return false;
  }
  return true;
}

// Cached types come from the store; configuration-app types are built on each call. For cached
// types other than L2, 'remove' changes nothing here: a firewall item comes back as stored and
// EncodeConfiguration_ then files it under the deletions.
std::shared_ptr<Message> GetConfiguration_(GwAgentStore &store, ConfigurationType type, const std::string &id,
                                           uint64_t source, bool remove, const StateCacheConfigTable *table) {
  std::shared_ptr<Message> result;
  if (GwAgentStore::IsCached(type)) {
    if (IsL2Type(type) && remove) {
      // A withdrawal toward some destinations: the stored copy stays for
      // every other and every later one, so the deletions are a copy.
      std::shared_ptr<Message> stored = store.Find(source, type, id);
      if (stored) {
        auto deletions = std::make_shared<L2MappingUpdateMsg>(static_cast<const L2MappingUpdateMsg &>(*stored));
        // With 'asDelete' the merge needs no incoming message, hence the null pointer.
        MergeL2Mapping(nullptr, true, *deletions);
        result = std::move(deletions);
      }
    } else {
      result = store.Find(source, type, id);
    }
  } else if (IsConfigAppType(type)) {
    // A withdrawal needs only the type and id, so it works for any source and without a table. An
    // update is built for source 0 alone; another source gets an empty result.
    if (remove) {
      result = ConfigAppWithdrawal(type, id);
    } else if (source == 0) {
      result = FromStateCache(id, table);
    }
  } else {
    VANTIC_LOG(LVL_ERROR, "%1, don't know how to handle config type %2", LogArg::FromCStr("GetConfiguration_"),
               LogArg::FromInt(type));
  }
  VANTIC_LOG(LVL_VERBOSE, "%1, retrieved from cache type=%2, id=%3, from=%4, message is: %5",
             LogArg::FromCStr("GetConfiguration_"), LogArg::FromInt(type), LogArg::FromString(id),
             LogArg::FromULongLong(source), LogArg::FromString(result ? GwMessageText(*result) : std::string("None")));
  return result;
}

// The caller owns the returned object. The firewall test relies on the rule-to-span types being
// contiguous, and a type outside the cached families trips the assertion.
Message *NewConfigurationMessage(ConfigurationType type) {
  if (IsL2Type(type)) {
    return new L2MappingUpdateMsg();
  }
  if (type >= CONFIG_TYPE_DFW_RULE && type <= CONFIG_TYPE_DFW_SPAN) {
    return new LcpFirewallMsg();
  }
  VANTIC_ASSERT(type == CONFIG_TYPE_L3_GOMB_JOIN || type == CONFIG_TYPE_L3_GOMB);
  return new L3ConfigMsg();
}

// Has two modes. With 'asDelete' the stored items are all switched to DEL in place, so three
// stored items stay three items, and 'incoming' may be null. Otherwise 'incoming' is required and
// its items are merged into the stored ones.
void MergeL2Mapping(const L2MappingUpdateMsg *incoming, bool asDelete, L2MappingUpdateMsg &stored) {
  if (asDelete) {
    for (L2UpdateMappingItemMsg &item : *stored.mutable_items()) {
      item.set_op(L2UpdateMappingItemMsg::DEL);
    }
    return;
  }
  VANTIC_ASSERT(incoming != nullptr);
  if (incoming->has_type() && !stored.has_type()) {
    // Its items are then matched by the update's key.
    stored.set_type(incoming->type());
  }
  // The store's own entries, made for this one merge.
  GwL2Entries entries;
  // The order matters: the plan is made against the entries as loaded, Apply must get the same
  // 'incoming' the plan was made for, and Materialize then writes the result to 'stored'.
  entries.Load(stored);
  GwL2Entries::Plan plan;
  entries.MakePlan(*incoming, plan);
  entries.Apply(*incoming, plan);
  entries.Materialize(stored);
}

// Counts the items' contents without the tag and length around each, so items of 10 and 12 bytes
// give 22 although they take more on the wire.
size_t L2ItemBytes(const L2MappingUpdateMsg &msg) {
  size_t bytes = 0;
  for (const L2UpdateMappingItemMsg &item : msg.items()) {
    bytes += item.ByteSizeLong();
  }
  return bytes;
}

// UUIDs are compared by their serialized bytes. An unset type reads as its default and an unset
// UUID as empty, so two messages lacking both count as the same entity.
bool SameL3Entity(const L3ConfigMsg &incoming, const L3ConfigMsg &stored) {
  return incoming.entity_type() == stored.entity_type() &&
         incoming.entity_uuid().SerializeAsString() == stored.entity_uuid().SerializeAsString();
}

// Parts present in 'incoming' replace the stored ones whole, and absent parts stay. A stored
// message without a router id counts as new and takes over everything; later merges leave fields
// outside the four parts as they were.
void MergeL3Configuration(const L3ConfigMsg &incoming, L3ConfigMsg &stored) {
  // Each part is built afresh and the old one freed: assigned in place, a
  // part would keep the largest lists it ever held (a router of 300,000
  // subnets restated with one still holds the 300,000).
  if (!stored.has_router_id()) {
    // After the swap 'fresh' holds the old contents and frees them when it goes out of scope.
    L3ConfigMsg fresh(incoming);
    stored.Swap(&fresh);
    return;
  }
  // set_allocated hands the new object to 'stored', which frees the part it had.
  if (incoming.has_dhcp_update()) {
    stored.set_allocated_dhcp_update(new com::dravon::orv::l3::DhcpUpdateMsg(incoming.dhcp_update()));
  }
  if (incoming.has_subnet_update()) {
    stored.set_allocated_subnet_update(new com::dravon::orv::l3::SubnetUpdateMsg(incoming.subnet_update()));
  }
  if (incoming.has_tunable_update()) {
    stored.set_allocated_tunable_update(new com::dravon::orv::l3::LogRouterTunableMsg(incoming.tunable_update()));
  }
  if (incoming.has_entity_update()) {
    // The entity check guards this part alone: DHCP, subnet and tunable parts were already taken
    // above, whichever entity 'incoming' names.
    if (!SameL3Entity(incoming, stored)) {
      return;
    }
    if (incoming.entity_update().operation() == L3EntityUpdateMsg::UPDATE_OP) {
      stored.set_allocated_entity_update(new L3EntityUpdateMsg(incoming.entity_update()));
    } else {
      // Freed, not cleared: a cleared part keeps what it held.
      stored.set_allocated_entity_update(nullptr);
    }
  }
}

std::string GwMessageText(const Message &msg) {
  const LcpDpMsg *dp = As<LcpDpMsg>(msg);
  if (dp == nullptr || !dp->has_qen_update()) {
    return MaskedLogText(msg);
  }
  // Only the part that is shown is copied and printed: these lines run
  // under the channel lock, for messages of up to 16 MiB.
  bool cut = false;
  // The part is a separate message, so clearing the encryption update in it leaves the caller's
  // message intact. The cast relies on the part being of the same class as its source.
  std::unique_ptr<Message> part = MaskedLogPart(*dp, &cut);
  static_cast<LcpDpMsg &>(*part).clear_qen_update();
  std::string text = MaskedLogText(*part);
  if (cut) {
    text += "... (" + std::to_string(dp->ByteSizeLong()) + " bytes encoded)\n";
  }
  // The size comes from the original message, as the part no longer has the field.
  return text + "qen_update: <encryption update, " + std::to_string(dp->qen_update().ByteSizeLong()) + " bytes>\n";
}

// An empty string is the failure result and cannot be mistaken for a frame, since even an empty
// message gives a full header. The length in the header covers the header too: 100 message bytes
// are announced as 100 + kDpMsgHdrLen.
std::string EncodeGwFrame(uint8_t kind, const LcpDpMsg &msg) {
  size_t size = msg.ByteSizeLong();
  // Taking the header off the limit, instead of adding it to the size, keeps the comparison free
  // of overflow.
  if (size > kDpMsgMaxLen - kDpMsgHdrLen) {
    return std::string();
  }
  std::string frame(size + kDpMsgHdrLen, '\0');
  DpMsgHdrSet(&frame[0], kind, static_cast<uint32_t>(size + kDpMsgHdrLen));
  // Uses the sizes that ByteSizeLong cached above, so 'msg' must not change between the two calls.
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t *>(&frame[kDpMsgHdrLen]));
  return frame;
}

}  // namespace PublicCloud
}  // namespace Vantic
