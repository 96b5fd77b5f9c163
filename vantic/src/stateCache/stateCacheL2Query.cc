// The L2 table's expiry of stale remote rows, the removal of a whole VNI or
// routing domain, the queries, the lists and the dumps.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core_types.pb.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "msgPrint.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/l2Value.h"
#include "stateCache/stateCacheL2Internal.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

using namespace l2cache;
using ORVChannel::LogArg;
namespace pb = com::dravon::orv::l2;

// Expires, clears, queries, lists and dumps the rows of the L2 table's local and remote caches. A
// row belongs to a VNI or to a routing domain, and one with an empty value and type 0 is a marker
// that stands for the VNI or domain itself. Removals gather DEL items into one message while
// erasing rows, then hand it to the remote observers. Queries find rows through the cache's
// indexes and append them to the caller's message or list. List records are copied or shared in
// encoded form and turned into text as a separate step. Callers hold the channel lock, except for
// the expiry, which takes it itself.
std::string IdText(const std::string &id) {
  std::string text;
  if (!RoutingDomainIdText(id, &text)) {
    VANTIC_LOG(LVL_VERBOSE, "UUID ToString failed, error: %1", LogArg::FromCStr("routing domain id is not a UUID"));
  }
  return text;
}

namespace {

#define VANTIC_ASSERT_CHANNEL_LOCK() VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable())

// The text form of a row's value: the item (kind 0) or VTEP (kind 1) it
// decodes to; "" for a marker. 'print' is the whole text for list records,
// the bounded one for log lines.
std::string ValueText(const L2CacheEntry &row, std::string (*print)(const google::protobuf::Message &)) {
  // Both conditions are needed: a row with a nonzero type and an empty value is still decoded and
  // printed, and so is a type 0 row that has bytes.
  if (row.propertyValue.empty() && row.propertyType == 0) {
    return std::string();
  }
  if (row.kind == ROUTING_DOMAIN_BASED) {
    pb::L2UpdateVtepMsg vtep;
    vtep.ParseFromString(row.propertyValue);
    return print(vtep);
  }
  pb::L2UpdateMappingItemMsg item;
  DecodeL2PropertyValue(row.propertyType, row.propertyValue, &item);
  return print(item);
}

com::dravon::orv::UuidMsg ParseId(const std::string &id) {
  com::dravon::orv::UuidMsg uuid;
  // A failed parse can leave some fields filled, so the message is cleared and the caller gets an
  // empty id rather than half of one.
  if (!uuid.ParseFromString(id)) {
    uuid.Clear();
  }
  return uuid;
}

// Finds or appends the mapping update of (vni, type) in a message being
// built, remembering where each one is.
class MappingUpdates {
 public:
  // Takes in the typed updates the message already has, so that new rows join them. Untyped
  // updates are left out, since they belong to markers and must not collect property items. If two
  // updates share a key, emplace keeps the first. The stored positions hold as long as updates are
  // only appended while this object is in use.
  explicit MappingUpdates(pb::L2UpdateMsg &msg) : msg_(msg) {
    for (int i = 0; i < msg.mapping_update_size(); ++i) {
      const pb::L2MappingUpdateMsg &mu = msg.mapping_update(i);
      if (mu.has_type()) {
        index_.emplace(Key(mu.vn_instance().vni(), mu.type()), i);
      }
    }
  }

  // Expects a row with a nonzero type. An update made here carries the switch id of the row that
  // caused it, and later rows of the same VNI and type join it whatever their own switch id.
  pb::L2MappingUpdateMsg *For(const L2CacheEntry &row) {
    auto it = index_.find(Key(row.vni, row.propertyType));
    if (it != index_.end()) {
      return msg_.mutable_mapping_update(it->second);
    }
    // The size before the append is the position the new update will get, so this line has to
    // precede AddMappingUpdate. With two updates present, the key is stored with 2 and the new
    // update lands at index 2.
    index_.emplace(Key(row.vni, row.propertyType), msg_.mapping_update_size());
    return AddMappingUpdate(&msg_, row.vni, row.switchId, row.propertyType);
  }

 private:
  typedef std::pair<uint32_t, uint32_t> Key;
  pb::L2UpdateMsg &msg_;
  std::map<Key, int> index_;
};

void AddPropertyItem(pb::L2MappingUpdateMsg *mu, const L2CacheEntry &row) {
  pb::L2UpdateMappingItemMsg *item = mu->add_items();
  item->set_op(pb::L2UpdateMappingItemMsg::ADD);
  DecodeL2PropertyValue(row.propertyType, row.propertyValue, item);
}

}  // namespace

// Drops each remote row that has been stale for at least kStaleAgeUs; a row of exactly that age
// goes too. The time is read once, so one pass judges all rows against the same moment.
void StateCacheL2Table::L2RemoteCacheTimeout() {
  VANTIC_LOG(LVL_INFO, "L2RemoteCacheTimeout triggered");
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  const boost::posix_time::ptime now = env_.now();
  const boost::posix_time::time_duration age = boost::posix_time::microseconds(kStaleAgeUs);
  L2UpdateMsg delta;
  bool kept = false;
  auto &byVni = remoteCache_.get<ByVni>();
  // The loop header has no increment because Erase supplies the next position. 'row' refers into
  // the cache, so the DEL item and the log line must be made before the erase.
  for (auto it = byVni.begin(); it != byVni.end();) {
    const L2CacheEntry &row = *it;
    // A default ptime is not-a-date-time and means that the row is not stale. CancelL2Timeout
    // writes that same value to take a row out of the expiry.
    if (row.staleSince.is_not_a_date_time()) {
      ++it;
      continue;
    }
    if (now - row.staleSince < age) {
      kept = true;
      ++it;
      continue;
    }
    VANTIC_LOG(LVL_INFO, "remote L2 properties is timeout-ed vni %1, pType is %2", LogArg::FromUInt(row.vni),
               LogArg::FromUInt(row.propertyType));
    // Each expired row gets an update of its own, even when several share a VNI and type. For a
    // marker the type is 0, which makes the update untyped and its DEL item carry no value.
    pb::L2MappingUpdateMsg *mu = AddMappingUpdate(&delta, row.vni, row.switchId, row.propertyType);
    AddDelItem(mu, row);
    if (row.propertyType != 0) {
      VANTIC_LOG(LVL_INFO, "L2 remove timeout-ed properties vni %1, pType is %2, msg is %3", LogArg::FromUInt(row.vni),
                 LogArg::FromUInt(row.propertyType), LogArg::FromString(MaskedShortLogText(*mu)));
    }
    it = remoteCache_.Erase(it);
  }
  // Comes after the walk, when the expired rows have left the cache. It is also called when
  // nothing expired, with an empty delta.
  Notify(remoteObservers_, true, delta);
  // The timer is started again only while some stale row is still too young to drop. Rows that are
  // not stale do not keep it going.
  if (kept) {
    env_.startExpiryTimer(kExpiryIntervalUs);
  }
}

// Clears the stale mark on the VNI's rows, markers included, so the next L2RemoteCacheTimeout
// passes over them. It does not stop the timer.
void StateCacheL2Table::CancelL2Timeout(uint32_t vni) {
  VANTIC_ASSERT_CHANNEL_LOCK();
  VANTIC_LOG(LVL_INFO, "Cancel L2 timeout for VNI %1", LogArg::FromUInt(vni));
  auto &byVni = remoteCache_.get<ByVni>();
  // The tuple gives the leading parts of the index key, so the range spans all types and values of
  // the VNI. The kind has to be part of it, or routing-domain rows holding the same number in
  // 'vni' could match.
  auto range = byVni.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_INFO, "Cancel L2 timeout for non-existing vni : %1", LogArg::FromUInt(vni));
    return;
  }
  // The walk goes on from the iterator it passes to SetStale, so that call must leave the row
  // where it is in this index.
  for (auto it = range.first; it != range.second; ++it) {
    remoteCache_.SetStale(it, boost::posix_time::ptime());
  }
}

// Observers get one typed DEL per property row, then one untyped DEL without a value for the VNI
// as a whole. A VNI with a marker and two properties thus yields three updates, the marker being
// covered by the last. If the VNI has no rows, nothing is sent.
void StateCacheL2Table::RemoveRemoteL2ByVNI(uint32_t vni) {
  VANTIC_ASSERT_CHANNEL_LOCK();
  VANTIC_LOG(LVL_VERBOSE, "Remove remote L2 forwarding table for VNI %1", LogArg::FromUInt(vni));
  auto &byVni = remoteCache_.get<ByVni>();
  auto range = byVni.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist for vni : %1", LogArg::FromUInt(vni));
    return;
  }
  L2UpdateMsg delta;
  // Erases from the front of the range. The end iterator stays valid because the row it points to,
  // if there is one, is not among those erased. The DEL item copies from 'row', so it has to be
  // added before the erase.
  while (range.first != range.second) {
    const L2CacheEntry &row = *range.first;
    if (row.propertyType != 0) {
      pb::L2MappingUpdateMsg *mu = delta.add_mapping_update();
      mu->mutable_vn_instance()->set_vni(vni);
      mu->set_type(static_cast<pb::L2MappingUpdateMsg::Type>(row.propertyType));
      AddDelItem(mu, row);
    }
    range.first = remoteCache_.Erase(range.first);
  }
  pb::L2MappingUpdateMsg *last = delta.add_mapping_update();
  last->mutable_vn_instance()->set_vni(vni);
  last->add_items()->set_op(pb::L2UpdateMappingItemMsg::DEL);
  Notify(remoteObservers_, true, delta);
}

// 'routingDomainId' is the encoded UuidMsg, the form the index is keyed by, not the text form that
// QueryRemoteRoutingDomainL2 takes. The message is built as in RemoveRemoteL2ByVNI: one DEL per
// VTEP row, then a DEL without a VTEP for the whole domain. Markers add no item of their own.
void StateCacheL2Table::RemoveRemoteL2ByRoutingDomain(const std::string &routingDomainId) {
  VANTIC_ASSERT_CHANNEL_LOCK();
  std::string idText = IdText(routingDomainId);
  VANTIC_LOG(LVL_VERBOSE, "Remove remote L2 forwarding table for routing domain ID %1", LogArg::FromString(idText));
  auto &byRouting = remoteCache_.get<ByRouting>();
  auto range = byRouting.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), routingDomainId));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist for routing domain ID : %1", LogArg::FromString(idText));
    return;
  }
  // Parsed once and copied into each update, as all of them name the same domain.
  const com::dravon::orv::UuidMsg id = ParseId(routingDomainId);
  L2UpdateMsg delta;
  while (range.first != range.second) {
    const L2CacheEntry &row = *range.first;
    if (!row.propertyValue.empty()) {
      pb::L2RoutingVtepUpdateMsg *ru = delta.add_routing_vtep_update();
      ru->mutable_routing_domain_id()->CopyFrom(id);
      pb::L2UpdateRoutingVtepItemMsg *item = ru->add_items();
      item->set_op(pb::L2UpdateRoutingVtepItemMsg::DEL);
      item->mutable_vtep()->ParseFromString(row.propertyValue);
    }
    range.first = remoteCache_.Erase(range.first);
  }
  pb::L2RoutingVtepUpdateMsg *last = delta.add_routing_vtep_update();
  last->mutable_routing_domain_id()->CopyFrom(id);
  last->add_items()->set_op(pb::L2UpdateRoutingVtepItemMsg::DEL);
  Notify(remoteObservers_, true, delta);
}

// Adds to whatever 'msg' already holds and never clears it. Property rows are grouped by VNI and
// type, and VTEP rows by routing domain, also into groups that were in the message before.
// 'routingOnly' skips the VNI rows, which makes sense for the remote cache alone, hence the
// assertion.
void StateCacheL2Table::AppendFullCache(const L2Rows &cache, bool local, bool routingOnly, L2UpdateMsg &msg) const {
  VANTIC_ASSERT(!(routingOnly && local));
  MappingUpdates mappings(msg);
  // Maps an encoded domain id to the position of its update. Ids already in the message are
  // serialized again so that they can be compared with the bytes stored in the rows.
  std::map<std::string, int> routing;
  for (int i = 0; i < msg.routing_vtep_update_size(); ++i) {
    routing.emplace(msg.routing_vtep_update(i).routing_domain_id().SerializeAsString(), i);
  }
  for (const L2CacheEntry &row : cache.get<ByVni>()) {
    if (row.kind == VNI_BASED) {
      if (routingOnly) {
        continue;
      }
      if (row.propertyType == 0) {
        // A marker gets an untyped update of its own. In the local cache it carries a bare ADD
        // item; in the remote cache it has no items at all.
        pb::L2MappingUpdateMsg *mu = AddMappingUpdate(&msg, row.vni, row.switchId, 0);
        if (local) {
          mu->add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
        }
      } else {
        AddPropertyItem(mappings.For(row), row);
      }
      continue;
    }
    // Only the remote cache holds routing-domain rows.
    VANTIC_ASSERT(row.kind == ROUTING_DOMAIN_BASED && !local);
    pb::L2RoutingVtepUpdateMsg *ru;
    // A marker's update is not entered in 'routing', so it stays apart from the VTEPs. Starting
    // from an empty message, a domain with a marker and two VTEPs gives two updates: one with a
    // bare ADD, one with two ADD items.
    if (row.propertyValue.empty()) {
      ru = msg.add_routing_vtep_update();
      ru->mutable_routing_domain_id()->CopyFrom(ParseId(row.routingDomainId));
      ru->add_items()->set_op(pb::L2UpdateRoutingVtepItemMsg::ADD);
      continue;
    }
    auto it = routing.find(row.routingDomainId);
    if (it == routing.end()) {
      // The position is taken before the append on the next line, when the size still equals the
      // index of the update to come.
      it = routing.emplace(row.routingDomainId, msg.routing_vtep_update_size()).first;
      msg.add_routing_vtep_update()->mutable_routing_domain_id()->CopyFrom(ParseId(row.routingDomainId));
    }
    ru = msg.mutable_routing_vtep_update(it->second);
    pb::L2UpdateRoutingVtepItemMsg *item = ru->add_items();
    item->set_op(pb::L2UpdateRoutingVtepItemMsg::ADD);
    item->mutable_vtep()->ParseFromString(row.propertyValue);
  }
}

// Returns true for an empty cache as well, leaving 'msg' as it was. The queries by VNI, in
// contrast, return false when they find no rows.
bool StateCacheL2Table::QueryRemoteL2FullCache(L2UpdateMsg &msg) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  AppendFullCache(remoteCache_, false, false, msg);
  return true;
}

bool StateCacheL2Table::QueryLocalL2FullCache(L2UpdateMsg &msg, bool skipDrVtep) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  AppendFullCache(localCache_, true, false, msg);
  // The host's own VTEP is kept outside the cache rows, and a set vtep_ip is the sign that there
  // is one. Its update carries no routing domain id, unlike those made from remote rows.
  if (!skipDrVtep && drVtep_.has_vtep_ip()) {
    pb::L2UpdateRoutingVtepItemMsg *item = msg.add_routing_vtep_update()->add_items();
    item->set_op(pb::L2UpdateRoutingVtepItemMsg::ADD);
    item->mutable_vtep()->CopyFrom(drVtep_);
  }
  return true;
}

bool StateCacheL2Table::QueryRemoteRoutingDomainFullCache(L2UpdateMsg &msg) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  AppendFullCache(remoteCache_, false, true, msg);
  return true;
}

// Does for one VNI what AppendFullCache does for the whole cache, with the same grouping and the
// same treatment of markers. When it returns false, 'msg' is unchanged.
bool StateCacheL2Table::AppendVniRows(const L2Rows &cache, uint32_t vni, bool local, L2UpdateMsg &msg) const {
  const auto &byVni = cache.get<ByVni>();
  auto range = byVni.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist: vni : %1", LogArg::FromUInt(vni));
    return false;
  }
  MappingUpdates mappings(msg);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->propertyType == 0) {
      pb::L2MappingUpdateMsg *mu = AddMappingUpdate(&msg, vni, it->switchId, 0);
      if (local) {
        mu->add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
      }
    } else {
      AddPropertyItem(mappings.For(*it), *it);
    }
  }
  return true;
}

bool StateCacheL2Table::QueryLocalL2FullCacheByVNI(uint32_t vni, L2UpdateMsg &msg) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  if (!AppendVniRows(localCache_, vni, true, msg)) {
    return false;
  }
  // The text and the size cover the whole message, including anything the caller had put in it
  // beforehand.
  VANTIC_LOG(LVL_VERBOSE, "StateCacheL2Table::QueryLocalL2FullCacheByVNI vni: %1, msg: %2, msg size: %3",
             LogArg::FromUInt(vni), LogArg::FromString(MaskedShortLogText(msg)), LogArg::FromULong(msg.ByteSizeLong()));
  return true;
}

bool StateCacheL2Table::QueryRemoteL2FullCacheByVNI(uint32_t vni, L2UpdateMsg &msg) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return AppendVniRows(remoteCache_, vni, false, msg);
}

// Common walk of the property queries, which rely on the lock assertion here. 'each' runs once per
// row while iterators into the cache are held, so it must not insert or erase rows, and the
// reference it gets should not be kept. Type 0 selects the VNI's marker rows. On false, 'each' has
// not been called.
bool StateCacheL2Table::PropertyRows(const L2Rows &cache, uint32_t vni, uint32_t type,
                                     const std::function<void(const L2CacheEntry &)> &each) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  const auto &byValue = cache.get<ByValue>();
  auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, type));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist: vni : %1 , type: %2", LogArg::FromUInt(vni),
               LogArg::FromUInt(type));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    each(*it);
  }
  return true;
}

// Appends the values as stored, still encoded; QueryRemoteL2PropertyMsg gives the same rows
// decoded.
bool StateCacheL2Table::QueryRemoteL2PropertyValues(uint32_t vni, uint32_t type, std::list<std::string> &values) const {
  return PropertyRows(remoteCache_, vni, type,
                      [&values](const L2CacheEntry &row) { values.push_back(row.propertyValue); });
}

bool StateCacheL2Table::QueryLocalL2PropertyValues(uint32_t vni, uint32_t type, std::list<std::string> &values) const {
  return PropertyRows(localCache_, vni, type,
                      [&values](const L2CacheEntry &row) { values.push_back(row.propertyValue); });
}

namespace {

void AppendItem(std::list<pb::L2UpdateMappingItemMsg> &items, const L2CacheEntry &row) {
  // The item is created in the list first and decoded in place, which avoids copying a finished
  // message.
  items.emplace_back();
  DecodeL2PropertyValue(row.propertyType, row.propertyValue, &items.back());
}

}  // namespace

bool StateCacheL2Table::QueryRemoteL2PropertyMsg(uint32_t vni, uint32_t type, std::list<MappingItem> &items) const {
  return PropertyRows(remoteCache_, vni, type, [&items](const L2CacheEntry &row) { AppendItem(items, row); });
}

bool StateCacheL2Table::QueryLocalL2PropertyMsg(uint32_t vni, uint32_t type, std::list<MappingItem> &items) const {
  return PropertyRows(localCache_, vni, type, [&items](const L2CacheEntry &row) { AppendItem(items, row); });
}

// Reports the switch id of the first matching row in index order. PropertyRows cannot be stopped
// early, so the flag makes the later rows count for nothing. 'switchId' keeps its old value when
// the result is false.
bool StateCacheL2Table::GetLocalL2SwitchId(uint32_t vni, uint32_t type, uint32_t &switchId) const {
  bool first = true;
  return PropertyRows(localCache_, vni, type, [&](const L2CacheEntry &row) {
    if (first) {
      switchId = row.switchId;
      first = false;
    }
  });
}

bool StateCacheL2Table::QueryRemoteL2PropertyByValueKey(uint32_t vni, uint32_t type, uint64_t valueKey,
                                                        MappingItem &item) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  const auto &byKey = remoteCache_.get<ByValueKey>();
  // All four key parts are given, so this is a lookup of a single row and not a range.
  auto it = byKey.find(boost::make_tuple(uint32_t(VNI_BASED), vni, type, valueKey));
  if (it == byKey.end()) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist: vni : %1 , type: %2, valueKey: %3", LogArg::FromUInt(vni),
               LogArg::FromUInt(type), LogArg::FromULongLong(valueKey));
    return false;
  }
  // The result is that of the decoding, so false can mean either that no such row exists or that
  // its value did not decode.
  return DecodeL2PropertyValue(type, it->propertyValue, &item);
}

// Takes the id as text and turns it into an encoded UuidMsg, since the index compares the encoded
// bytes. A domain that has only a marker returns true and adds no VTEP.
bool StateCacheL2Table::QueryRemoteRoutingDomainL2(const std::string &routingDomainIdText,
                                                   std::list<VtepMsg> &vteps) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  Uuid uuid;
  UuidFromString(&uuid, routingDomainIdText);
  com::dravon::orv::UuidMsg id;
  id.set_left(uuid.left);
  id.set_right(uuid.right);
  const auto &byRouting = remoteCache_.get<ByRouting>();
  auto range = byRouting.equal_range(boost::make_tuple(uint32_t(ROUTING_DOMAIN_BASED), id.SerializeAsString()));
  if (range.first == range.second) {
    VANTIC_LOG(LVL_VERBOSE, "property does not exist: routing domain : %1", LogArg::FromString(routingDomainIdText));
    return false;
  }
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->propertyValue.empty()) {
      vteps.emplace_back();
      vteps.back().ParseFromString(it->propertyValue);
    }
  }
  return true;
}

namespace {

// A stored row as a list record, its id and value still encoded.
void CopyRecord(const L2CacheEntry &row, L2CacheEntry *record) {
  record->kind = row.kind;
  record->vni = row.vni;
  record->propertyType = row.propertyType;
  record->propertyValue = row.propertyValue;
  record->fullsyncVersion = row.fullsyncVersion;
  // Only the field that applies to the row's kind is written, so 'record' should be freshly made;
  // a reused one would keep the other field's old content. The switch id and the stale time are
  // not copied.
  if (row.kind == ROUTING_DOMAIN_BASED) {
    record->routingDomainId = row.routingDomainId;
  } else {
    record->propertyValueKey = row.propertyValueKey;
  }
}

void CopyRowRecord(const L2CacheEntry &row, L2RowRecord *record) { record->Assign(row); }

}  // namespace

// Packs the id and the value back to back into one run of bytes, held inline when they fit in
// kInline and in a separate string otherwise. With an 18-byte id and a 10-byte value, the id takes
// bytes 0 to 17 and the value bytes 18 to 27. Entry depends on this layout. Every field is set
// anew, so a used record can be assigned again.
void L2RowRecord::Assign(const L2CacheEntry &row, uint64_t seq) {
  seq_ = seq;
  kind_ = row.kind;
  vni_ = row.vni;
  propertyType_ = row.propertyType;
  fullsyncVersion_ = row.fullsyncVersion;
  const bool routing = row.kind == ROUTING_DOMAIN_BASED;
  propertyValueKey_ = routing ? 0 : row.propertyValueKey;
  const std::string &value = row.propertyValue;
  // A VNI row counts as having no id, so its bytes are the value alone.
  idSize_ = routing ? static_cast<uint32_t>(row.routingDomainId.size()) : 0;
  valueSize_ = static_cast<uint32_t>(value.size());
  if (idSize_ + value.size() > kInline) {
    // The string is completed before it is moved into the record. It is held by a shared pointer,
    // so copies can share it and it must not be altered afterwards.
    auto spill = std::make_shared<std::string>(row.routingDomainId.data(), idSize_);
    spill->append(value);
    spill_ = std::move(spill);
    return;
  }
  // A reused record may still hold the string of its former row, which has to go now that the
  // bytes are inline.
  spill_.reset();
  std::memcpy(inline_, row.routingDomainId.data(), idSize_);
  std::memcpy(inline_ + idSize_, value.data(), value.size());
}

// Unpacks what Assign packed. The switch id and the stale time are not kept in a record, so they
// have their default values here.
L2CacheEntry L2RowRecord::Entry() const {
  L2CacheEntry e;
  e.kind = kind_;
  e.vni = vni_;
  e.propertyType = propertyType_;
  e.fullsyncVersion = fullsyncVersion_;
  e.propertyValueKey = propertyValueKey_;
  e.routingDomainId.assign(Bytes(), idSize_);
  e.propertyValue.assign(Bytes() + idSize_, valueSize_);
  return e;
}

// Keeps three structures in step: set_ holds the indexed rows, records_ their packed copies, and
// owners_ leads from a slot back to its row. For each slot i, owners_[i]->slot is i and
// records_[i] describes that row. The row must not be in set_ yet, because records_ and owners_
// grow whether or not set_ accepts it.
void L2Rows::Insert(const L2CacheEntry &row) {
  ++changes_;
  l2cache::StoredRow stored(row);
  stored.slot = records_.size();
  L2RowRecord record;
  // The sequence number rises with each insertion. It keeps the order of arrival, which the slot
  // cannot do, as EraseRecord moves records between slots.
  record.Assign(row, inserted_++);
  records_.PushBack(std::move(record));
  owners_.push_back(&*set_.insert(std::move(stored)).first);
}

// Removes a row's record without leaving a gap, by moving the last record into its place. With
// four records and slot 1 erased, record 3 moves to slot 1, its owner's slot becomes 1, and the
// tail is dropped. There must be at least one record, and set_ is not touched here.
void L2Rows::EraseRecord(const l2cache::StoredRow &row) {
  ++changes_;
  const size_t slot = row.slot;
  const size_t last = records_.size() - 1;
  if (slot != last) {
    records_.Mutable(slot) = std::move(records_.Mutable(last));
    owners_[slot] = owners_[last];
    // The row is changed through the pointer without telling set_, which is sound only while
    // 'slot' is not part of an index key.
    owners_[slot]->slot = slot;
  }
  // What a cache once held is given back a block at a time as it shrinks.
  records_.PopBack();
  owners_.pop_back();
}

void StateCacheL2Table::AppendEntries(const L2Rows &cache, std::vector<L2CacheEntry> &entries) const {
  // The extra place is for the DR VTEP record that CopyLocalL2Entries may add. With 3 entries
  // present and 10 rows cached, room is made for 14.
  entries.reserve(entries.size() + cache.size() + 1);
  for (const L2CacheEntry &row : cache.get<ByVni>()) {
    entries.emplace_back();
    CopyRecord(row, &entries.back());
  }
}

// Presents the host's own VTEP as a routing-domain row without a domain id. Only the kind and the
// value are written, so 'record' should be new; on false it is untouched.
bool StateCacheL2Table::DrVtepRecord(L2CacheEntry *record) const {
  if (!drVtep_.has_vtep_ip()) {
    return false;
  }
  record->kind = ROUTING_DOMAIN_BASED;
  record->propertyValue = drVtep_.SerializeAsString();
  return true;
}

// Works from the shared records alone and does not consult the table. The rows come in slot order,
// which erasures disturb, so a caller that needs a fixed order sorts them with SortL2Records.
void StateCacheL2Table::SharedL2Records::CopyTo(std::vector<L2RowRecord> &rows) const {
  rows.clear();
  rows.reserve(size());
  rows_.AppendTo(rows);
  if (hasDrVtep_) {
    rows.push_back(drVtep_);
  }
}

bool StateCacheL2Table::ShareLocalL2Records(SharedL2Records &shared, size_t bound) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  shared = SharedL2Records();
  L2CacheEntry drVtep;
  const bool hasDrVtep = DrVtepRecord(&drVtep);
  // Written as a subtraction so that adding 1 to the size cannot overflow; the first test ensures
  // that the subtraction does not wrap either. With a bound of 10 and 10 rows, a DR VTEP makes the
  // second test 1 > 0, and the call refuses.
  if (localCache_.size() > bound || (hasDrVtep ? 1 : 0) > bound - localCache_.size()) {
    return false;
  }
  shared.rows_ = localCache_.ShareRecords();
  if (hasDrVtep) {
    // Of kind 1, after the local rows (all of kind 0), and last of its kind.
    shared.hasDrVtep_ = true;
    shared.drVtep_.Assign(drVtep, UINT64_MAX);
  }
  return true;
}

// On false 'shared' is empty, just as for an empty cache, so the result must be checked to tell
// the two apart.
bool StateCacheL2Table::ShareRemoteL2Records(SharedL2Records &shared, size_t bound) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  shared = SharedL2Records();
  if (remoteCache_.size() > bound) {
    return false;
  }
  shared.rows_ = remoteCache_.ShareRecords();
  return true;
}

namespace {

// The records 'share' shares, copied into 'rows' at once.
template <typename Share>
bool CopyShared(Share share, std::vector<L2RowRecord> &rows) {
  StateCacheL2Table::SharedL2Records shared;
  // Cleared before sharing is tried, so a refusal leaves the caller with no old rows.
  rows.clear();
  if (!share(shared)) {
    return false;
  }
  shared.CopyTo(rows);
  return true;
}

}  // namespace

bool StateCacheL2Table::CopyLocalL2Records(std::vector<L2RowRecord> &rows, size_t bound) const {
  return CopyShared([&](SharedL2Records &shared) { return ShareLocalL2Records(shared, bound); }, rows);
}

bool StateCacheL2Table::CopyRemoteL2Records(std::vector<L2RowRecord> &rows, size_t bound) const {
  return CopyShared([&](SharedL2Records &shared) { return ShareRemoteL2Records(shared, bound); }, rows);
}

void StateCacheL2Table::SortL2Records(std::vector<L2RowRecord> &rows) {
  // std::sort does not keep equal records in their former order and requires Before to be a strict
  // weak ordering.
  std::sort(rows.begin(), rows.end(), [](const L2RowRecord &a, const L2RowRecord &b) { return a.Before(b); });
}

// Counts markers and the DR VTEP too, and so matches the number of records that CopyLocalL2Entries
// adds.
size_t StateCacheL2Table::LocalL2EntryCount() const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return localCache_.size() + (drVtep_.has_vtep_ip() ? 1 : 0);
}

size_t StateCacheL2Table::RemoteL2EntryCount() const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return remoteCache_.size();
}

namespace {

size_t CountProperty(const L2Rows &cache, uint32_t vni, uint32_t type) {
  const auto &byValue = cache.get<ByValue>();
  auto range = byValue.equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, type));
  // The difference of ranks gives the count without walking the rows. If the matches hold ranks 4
  // to 6, the end of the range has rank 7 and the result is 3. With no match both ends are equal
  // and the result is 0.
  return byValue.rank(range.second) - byValue.rank(range.first);
}

bool CopyPropertyChunk(const L2Rows &cache, uint32_t vni, uint32_t type,
                       StateCacheL2Table::PropertyRowCopy &copy, size_t max) {
  // The range is looked up anew for each chunk, so no iterator from here has to survive between
  // calls. Changes() goes up with each insertion and erasure, which lets the copy see that the
  // rows have moved on since the last chunk.
  auto range = cache.get<ByValue>().equal_range(boost::make_tuple(uint32_t(VNI_BASED), vni, type));
  return copy.NextIn(range.first, range.second, 0, cache.Changes(), max, CopyRowRecord);
}

}  // namespace

size_t StateCacheL2Table::CountLocalL2Property(uint32_t vni, uint32_t type) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return CountProperty(localCache_, vni, type);
}

size_t StateCacheL2Table::CountRemoteL2Property(uint32_t vni, uint32_t type) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return CountProperty(remoteCache_, vni, type);
}

bool StateCacheL2Table::CopyLocalL2PropertyChunk(uint32_t vni, uint32_t type, PropertyRowCopy &copy,
                                                  size_t max) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return CopyPropertyChunk(localCache_, vni, type, copy, max);
}

bool StateCacheL2Table::CopyRemoteL2PropertyChunk(uint32_t vni, uint32_t type, PropertyRowCopy &copy,
                                                   size_t max) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  return CopyPropertyChunk(remoteCache_, vni, type, copy, max);
}

// Appends to 'entries', with ids and values still encoded. RenderL2Entries makes the text and
// works on the copies alone, so it does not need the channel lock.
bool StateCacheL2Table::CopyLocalL2Entries(std::vector<L2CacheEntry> &entries) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  AppendEntries(localCache_, entries);
  L2CacheEntry drVtep;
  if (DrVtepRecord(&drVtep)) {
    entries.push_back(std::move(drVtep));
  }
  return true;
}

bool StateCacheL2Table::CopyRemoteL2Entries(std::vector<L2CacheEntry> &entries) const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  AppendEntries(remoteCache_, entries);
  return true;
}

// Replaces the encoded bytes with text in place. It must run only once over a record, since a
// second pass would try to decode the text.
void StateCacheL2Table::RenderL2Entries(std::vector<L2CacheEntry> &entries) {
  for (L2CacheEntry &record : entries) {
    record.propertyValue = ValueText(record, MaskedShortDebugString);
    // The host's own VTEP record has no routing domain.
    if (record.kind == ROUTING_DOMAIN_BASED && !record.routingDomainId.empty()) {
      record.routingDomainId = IdText(record.routingDomainId);
    }
  }
}

bool StateCacheL2Table::GetLocalL2Entries(std::list<L2CacheEntry> &entries) const {
  // Rendering is done on a vector of its own, so entries the caller already had in the list are
  // not rendered again. The finished entries are then moved, not copied.
  std::vector<L2CacheEntry> copied;
  CopyLocalL2Entries(copied);
  RenderL2Entries(copied);
  std::move(copied.begin(), copied.end(), std::back_inserter(entries));
  return true;
}

bool StateCacheL2Table::GetRemoteL2Entries(std::list<L2CacheEntry> &entries) const {
  std::vector<L2CacheEntry> copied;
  CopyRemoteL2Entries(copied);
  RenderL2Entries(copied);
  std::move(copied.begin(), copied.end(), std::back_inserter(entries));
  return true;
}

void StateCacheL2Table::DumpLocalCache() const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  VANTIC_LOG(LVL_VERBOSE, "Dump L2 local StateCache");
  // Leaves before the walk, because each row's value would otherwise be decoded and formatted for
  // nothing. Higher level numbers are the more verbose ones.
  if (LVL_VERBOSE > Logger::logLevel) {
    return;
  }
  for (const L2CacheEntry &row : localCache_.get<ByVni>()) {
    VANTIC_LOG(LVL_VERBOSE,
               "vni is : %1, switchId : %2, PropertyType is %3,FullsyncVersion is %4, "
               "PropertyValueKey is %5, PropertyValue is %6",
               LogArg::FromUInt(row.vni), LogArg::FromUInt(row.switchId), LogArg::FromUInt(row.propertyType),
               LogArg::FromUInt(row.fullsyncVersion), LogArg::FromULongLong(row.propertyValueKey),
               LogArg::FromString(ValueText(row, MaskedShortLogText)));
  }
  VANTIC_LOG(LVL_VERBOSE, "DR VTEP is : %1", LogArg::FromString(MaskedShortLogText(drVtep_)));
}

void StateCacheL2Table::DumpRemoteCache() const {
  VANTIC_ASSERT_CHANNEL_LOCK();
  VANTIC_LOG(LVL_VERBOSE, "Dump L2 remote StateCache");
  if (LVL_VERBOSE > Logger::logLevel) {
    return;
  }
  for (const L2CacheEntry &row : remoteCache_.get<ByVni>()) {
    // The two kinds have different identifying fields: a routing-domain row is logged by its id, a
    // VNI row by its VNI, type and value key.
    if (row.kind == ROUTING_DOMAIN_BASED) {
      VANTIC_LOG(LVL_VERBOSE, "routingDomain is : %1, FullsyncVersion is %2, PropertyValue is %3",
                 LogArg::FromString(IdText(row.routingDomainId)), LogArg::FromUInt(row.fullsyncVersion),
                 LogArg::FromString(ValueText(row, MaskedShortLogText)));
    } else {
      VANTIC_LOG(LVL_VERBOSE,
                 "vni is : %1, PropertyType is %2,FullsyncVersion is %3, PropertyValueKey is %4, "
                 "PropertyValue is %5",
                 LogArg::FromUInt(row.vni), LogArg::FromUInt(row.propertyType), LogArg::FromUInt(row.fullsyncVersion),
                 LogArg::FromULongLong(row.propertyValueKey), LogArg::FromString(ValueText(row, MaskedShortLogText)));
    }
  }
}

}  // namespace Vantic
