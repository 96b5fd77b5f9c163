// The configuration table's entity, property and logical-switch queries and
// its local VIF table.
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {

using namespace configcache;
using ORVChannel::LogArg;
namespace cfg = com::dravon::orv::config;
using google::protobuf::Message;

namespace {

const uint32_t kLogSwitch = cfg::LOG_SWITCH;
const uint32_t kLogSwitchPort = cfg::LOG_SWITCH_PORT;

// For remote rows only: the cast is unchecked and relies on the remote side storing nothing but
// EntityPropertyMsg values, while local rows hold EntityStateMsg. Entity rows have no value and
// give null, which callers must test.
const cfg::EntityPropertyMsg *Property(const ConfigCacheEntry &row) {
  return row.value ? static_cast<const cfg::EntityPropertyMsg *>(row.value.get()) : nullptr;
}

// Parses into a temporary and swaps on success, so a failed parse leaves the caller's id as it
// was.
bool ParseUuid(const std::string &bytes, com::dravon::orv::UuidMsg &id) {
  com::dravon::orv::UuidMsg parsed;
  if (!parsed.ParseFromString(bytes)) {
    return false;
  }
  id.Swap(&parsed);
  return true;
}

// The first logical switch whose property 'type' satisfies 'match'.
template <typename Match>
bool FindLogSwitch(const Cache &cache, Match match, com::dravon::orv::UuidMsg &id) {
  // Entity rows of a switch lie in this range too, beside its property rows; they have no message
  // and are passed over by the null test.
  auto range = cache.get<byEntityType>().equal_range(static_cast<int32_t>(kLogSwitch));
  for (auto it = range.first; it != range.second; ++it) {
    const cfg::EntityPropertyMsg *p = Property(*it);
    if (p != nullptr && match(*p)) {
      // The first match decides: if its id does not parse, the result is false and later matches
      // are not tried.
      return ParseUuid(it->entityId, id);
    }
  }
  return false;
}

}  // namespace

namespace configcache {

// The index calls this for the rows of both caches, whenever one is inserted or modified. The
// descriptor is therefore compared before the cast, as a local row may carry the same numbers but
// a different message. A switch row with VNI 5001 gets key 5001; its entity row gets
// kNoLogSwitchVni.
uint64_t LogSwitchVniKey(const ConfigCacheEntry &row) {
  if (row.entityType != static_cast<int32_t>(kLogSwitch) || row.propertyType != cfg::EntityPropertyMsg::LS_VNI ||
      !row.value || row.value->GetDescriptor() != cfg::EntityPropertyMsg::descriptor()) {
    return kNoLogSwitchVni;
  }
  const cfg::EntityPropertyMsg *p = Property(row);
  return p->property_type() == cfg::EntityPropertyMsg::LS_VNI && p->has_ls_vni() ? p->ls_vni().vni() : kNoLogSwitchVni;
}

}  // namespace configcache

void StateCacheConfigTable::CopyAllRemoteEntries(std::vector<ConfigCacheEntry> &entries) const {
  // Counts what the vector already holds, because rows are appended: 10 present and 40 in the
  // cache reserve room for 50.
  entries.reserve(entries.size() + remoteCache_.size());
  for (const ConfigCacheEntry &row : remoteCache_.get<byEntityId>()) {
    entries.push_back(row);
  }
}

void StateCacheConfigTable::CopyAllLocalEntries(std::vector<ConfigCacheEntry> &entries) const {
  entries.reserve(entries.size() + localCache_.size());
  for (const ConfigCacheEntry &row : localCache_.get<byEntityId>()) {
    entries.push_back(row);
  }
}

bool StateCacheConfigTable::CopyRemoteEntriesChunk(RowCopy &copy, size_t max) const {
  // The change count goes along with the index because the lock may be released between two
  // chunks, and an update in that gap raises the count.
  return copy.Next(remoteCache_.get<byEntityId>(), remoteChanges_, max,
                   [](const ConfigCacheEntry &row, ConfigCacheEntry *out) { *out = row; });
}

bool StateCacheConfigTable::CopyLocalEntriesChunk(RowCopy &copy, size_t max) const {
  return copy.Next(localCache_.get<byEntityId>(), localChanges_, max,
                   [](const ConfigCacheEntry &row, ConfigCacheEntry *out) { *out = row; });
}

bool StateCacheConfigTable::QueryRemoteEntity(const UuidMsg &id, std::list<ConfigCacheEntry> &entries) const {
  // The encoded id is the key, made the same way as when the row was stored; matching is by these
  // bytes.
  const std::string key = id.SerializeAsString();
  auto range = remoteCache_.get<byEntityId>().equal_range(key);
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "entity does not exist: %1", LogArg::FromString(StringToHex(key)));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    // Appends copies, so entries the caller already had stay in front. A copy shares its message
    // with the row.
    entries.push_back(*it);
  }
  return true;
}

bool StateCacheConfigTable::QueryRemoteEntityProperties(const UuidMsg &id, std::list<ConfigCacheEntry> &entries) const {
  const std::string key = id.SerializeAsString();
  VANTIC_LOG(LVL_VERBOSE, "Query entity [%1] property from remote StateCache", LogArg::FromString(StringToHex(key)));
  auto range = remoteCache_.get<byEntityId>().equal_range(key);
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "entity does not exist: %1", LogArg::FromString(StringToHex(key)));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    // Unlike QueryRemoteEntity, this leaves the entity type at 0 and fills in the table's
    // generation rather than the row's. The entity row is included, with property type 0 and no
    // value.
    entries.push_back(ConfigCacheEntry{key, 0, it->propertyType, it->value, remoteFullsyncVersion_});
  }
  return true;
}

bool StateCacheConfigTable::QueryRemoteEntityProperty(const UuidMsg &id, uint32_t propertyType,
                                                      const Message *&value) const {
  auto range =
      remoteCache_.get<byEntityIdAndType>().equal_range(boost::make_tuple(id.SerializeAsString(), propertyType));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->value) {
      // A plain pointer into the row, with no reference taken. It may dangle once an update
      // replaces or removes the property, so the caller uses it under the same hold of the channel
      // lock.
      value = it->value.get();
      return true;
    }
  }
  // The range covers the id and the type together. The first text therefore also appears for an
  // entity that exists without this property; the second means a row was found but has no value,
  // as when type 0 meets an entity row.
  VANTIC_LOG(LVL_VERBOSE,
             range.first == range.second ? "property does not exist: %1, %2 with type: %3"
                                         : "entity exists, but property does not exist: %1, %2, %3",
             LogArg::FromULongLong(id.left()), LogArg::FromULongLong(id.right()), LogArg::FromUInt(propertyType));
  return false;
}

bool StateCacheConfigTable::QueryLocalEntityState(const std::string &id, uint32_t stateType,
                                                  const Message *&value) const {
  // Local ids are the data plane's own text, so the string is the key as it stands, with no UUID
  // encoding.
  auto range = localCache_.get<byEntityIdAndType>().equal_range(boost::make_tuple(id, stateType));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->value) {
      value = it->value.get();
      return true;
    }
  }
  VANTIC_LOG(
      LVL_VERBOSE,
      range.first == range.second ? "state does not exist: %1, %2" : "entity exists, but state does not exist: %1, %2",
      FromOutside(id), LogArg::FromUInt(stateType));
  return false;
}

// A look-up in the VNI index: the CLI and the gateway ask it per VNI, and a
// walk of every logical switch row grew with the table.
bool StateCacheConfigTable::QueryRemoteLogSwitchByVni(uint32_t vni, UuidMsg &id) const {
  // The first stored of equal keys, as the walk in entity-type order found.
  auto range = remoteCache_.get<byLogSwitchVni>().equal_range(static_cast<uint64_t>(vni));
  // A 32-bit VNI widened to 64 bits can never equal kNoLogSwitchVni, so rows without a VNI cannot
  // be found here.
  return range.first != range.second && ParseUuid(range.first->entityId, id);
}

bool StateCacheConfigTable::QueryRemoteLogSwitchByVlan(uint32_t vlan, UuidMsg &id) const {
  // VLANs have no index of their own, so this walks the logical switch rows and its cost grows
  // with them.
  return FindLogSwitch(
      remoteCache_,
      [vlan](const cfg::EntityPropertyMsg &p) {
        // Without the has_ls_vlan test, a property with no VLAN would read as the default number
        // and could match a query for it.
        return p.property_type() == cfg::EntityPropertyMsg::LS_VLAN && p.has_ls_vlan() && p.ls_vlan().vlan_id() == vlan;
      },
      id);
}

bool StateCacheConfigTable::QueryRemoteLogSwitchVni(const UuidMsg &id, uint32_t &vni) const {
  // Walks the entity's rows and goes by the type inside each message. An LS_VNI message without
  // its payload is passed over and the walk goes on.
  auto range = remoteCache_.get<byEntityId>().equal_range(id.SerializeAsString());
  for (auto it = range.first; it != range.second; ++it) {
    const cfg::EntityPropertyMsg *p = Property(*it);
    if (p != nullptr && p->property_type() == cfg::EntityPropertyMsg::LS_VNI && p->has_ls_vni()) {
      vni = p->ls_vni().vni();
      return true;
    }
  }
  return false;
}

bool StateCacheConfigTable::QueryRemoteLogSwitchVlan(const UuidMsg &id, uint32_t &vlan) const {
  const Message *value = nullptr;
  if (!QueryRemoteEntityProperty(id, cfg::EntityPropertyMsg::LS_VLAN, value)) {
    return false;
  }
  // The cast holds because a true result means a non-null value, and remote rows store
  // EntityPropertyMsg.
  const cfg::EntityPropertyMsg *p = static_cast<const cfg::EntityPropertyMsg *>(value);
  if (!p->has_ls_vlan()) {
    return false;
  }
  vlan = p->ls_vlan().vlan_id();
  return true;
}

bool StateCacheConfigTable::QueryRemoteLogSwitchPortByVifId(const std::string &vifId, uint64_t &left,
                                                            uint64_t &right) const {
  auto range = remoteCache_.get<byEntityType>().equal_range(static_cast<int32_t>(kLogSwitchPort));
  for (auto it = range.first; it != range.second; ++it) {
    const cfg::EntityPropertyMsg *p = Property(*it);
    // The null test comes first since entity rows are in the range as well. Reading lsp_attachment
    // when it is unset gives protobuf's default instance, so the chained calls need no further
    // test.
    if (p == nullptr || p->property_type() != cfg::EntityPropertyMsg::LSP_ATTACHMENT ||
        !p->lsp_attachment().has_vif_attachment() || p->lsp_attachment().vif_attachment().vif_id() != vifId) {
      continue;
    }
    com::dravon::orv::UuidMsg id;
    if (!ParseUuid(it->entityId, id)) {
      return false;
    }
    // Both halves are written together and only after the id has parsed, so the caller never sees
    // one without the other.
    left = id.left();
    right = id.right();
    return true;
  }
  return false;
}

void StateCacheConfigTable::UpdateLocalVifInfoTable(const std::list<LocalVifInfo> &records, uint32_t operation,
                                                    bool fullSync) {
  const uint32_t kDeleteOp = 1;
  // Refused before the clear below, so a full sync that carries a delete leaves the table as it
  // was.
  if (fullSync && operation == kDeleteOp) {
    VANTIC_LOG(LVL_VERBOSE,
               "In StateCacheConfigTable::UpdateLocalVifInfoTable, operation should be UPDATE for "
               "fullsync.");
    return;
  }
  if (fullSync) {
    // A full sync starts from an empty table; with an empty record list it leaves the table empty.
    localVifInfoTable_.clear();
  }
  for (const LocalVifInfo &record : records) {
    if (operation == kDeleteOp) {
      // A key the table does not hold is simply not there to remove.
      localVifInfoTable_.erase(record.key);
    } else {
      localVifInfoTable_.emplace(record.key, record);
    }
  }
}

void StateCacheConfigTable::GetLocalVifIds(std::vector<std::string> &vifIds) const {
  // This one replaces the caller's list, whereas GetAllLocalVifInfo appends to it. The ids come in
  // order of the record key, not of the id, and repeat if two records share one.
  vifIds.clear();
  for (const auto &entry : localVifInfoTable_) {
    vifIds.push_back(entry.second.vifId);
  }
}

bool StateCacheConfigTable::QueryLocalVifInfo(const std::string &vifId, std::string &info) const {
  // The map is ordered by the record's key, so a search by VIF id has to walk it; of several
  // records with the same id, the first in key order answers.
  for (const auto &entry : localVifInfoTable_) {
    if (entry.second.vifId == vifId) {
      info = entry.second.info;
      return true;
    }
  }
  return false;
}

void StateCacheConfigTable::GetAllLocalVifInfo(std::list<LocalVifInfo> &records) const {
  for (const auto &entry : localVifInfoTable_) {
    records.push_back(entry.second);
  }
}

}  // namespace Vantic
