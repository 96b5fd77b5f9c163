// The routing domains of the L2 app: which logical switches are routed
// together, and the host's DR VTEP announced for each routing domain.
#include <algorithm>

#include "ccp_lcp_config.pb.h"
#include "cpDomain/vxlan/l2App.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

namespace pb = com::dravon::orv::l2;
namespace cfg = com::dravon::orv::config;
using ORVChannel::LogArg;

namespace {

LogArg Str(const std::string &s) { return LogArg::FromString(s); }

// Compares values and not presence, so an id with unset halves and one with explicit zeros both
// count as "no routing domain".
bool IsNullId(const com::dravon::orv::UuidMsg &id) { return id.left() == 0 && id.right() == 0; }

// The UUID text of a serialized UuidMsg ("" when it does not parse).
std::string UuidText(const std::string &serialized) {
  com::dravon::orv::UuidMsg id;
  if (!id.ParseFromString(serialized)) {
    return std::string();
  }
  Uuid uuid;
  uuid.left = id.left();
  uuid.right = id.right();
  return UuidToString(uuid);
}

std::string UuidText(const com::dravon::orv::UuidMsg &id) { return UuidText(id.SerializeAsString()); }

// The two entries that announce (ADD) or withdraw (DEL) 'vtep' for 'id'.
void AppendAnnouncement(pb::L2UpdateMsg &msg, const com::dravon::orv::UuidMsg &id,
                        pb::L2UpdateRoutingVtepItemMsg::Operation op, const pb::L2UpdateVtepMsg &vtep) {
  // The first entry carries an item with an op but no VTEP, which opens the announcement; the
  // second carries the VTEP itself. CheckRoutingDomainUpdate recognises a full sync from the
  // controller by the same kind of opening item.
  pb::L2RoutingVtepUpdateMsg *opening = msg.add_routing_vtep_update();
  opening->mutable_routing_domain_id()->CopyFrom(id);
  opening->add_items()->set_op(op);
  pb::L2RoutingVtepUpdateMsg *entry = msg.add_routing_vtep_update();
  entry->mutable_routing_domain_id()->CopyFrom(id);
  pb::L2UpdateRoutingVtepItemMsg *item = entry->add_items();
  item->set_op(op);
  item->mutable_vtep()->CopyFrom(vtep);
}

}  // namespace

// Keeps switchMap_ (switch to domain) and routingDomains_ (domain to switches) in step. Take a
// switch that moves from domain A to B and was the last one in A: A is withdrawn and its remote
// data removed, then B is announced if it is new.
void L2App::RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) {
  for (const RemoteConfigDelta &delta : deltas) {
    if (delta.propertyType != cfg::EntityPropertyMsg::LS_ROUTING_DOMAIN_ID) {
      continue;
    }
    // The cast gives null when the value is absent or of another type. The default id then stands
    // in, which counts as null, so a change without a usable value takes the switch out of its
    // domain.
    const cfg::EntityPropertyMsg *value = dynamic_cast<const cfg::EntityPropertyMsg *>(delta.value.get());
    const com::dravon::orv::UuidMsg domain =
        value ? value->ls_routing_domain_id() : com::dravon::orv::UuidMsg::default_instance();
    // The serialized bytes serve as map keys, so lookups rely on equal ids being serialized alike.
    const std::string domainKey = domain.SerializeAsString();
    const std::string switchKey = delta.entityId.SerializeAsString();
    const bool remove = delta.operation == cfg::OrvConfigDeltaMsg::DELETE_OP;
    auto found = switchMap_.find(switchKey);
    if (found != switchMap_.end()) {
      // The stored domain is the one the switch is listed under; for a
      // delete it is also the property the table hands over.
      std::string old = found->second;
      // The domain key was copied first because this erase destroys the map's string, and
      // DetachSwitch still needs it.
      switchMap_.erase(found);
      if (!remove && !IsNullId(domain)) {
        switchMap_[switchKey] = domainKey;
      }
      DetachSwitch(switchKey, old);
      if (!remove && !IsNullId(domain)) {
        AttachSwitch(switchKey, domain, domainKey);
      }
    } else if (remove) {
      // No stored domain is known here, so the one from the property is tried; DetachSwitch does
      // nothing if the domain or the switch is not listed.
      DetachSwitch(switchKey, domainKey);
    } else if (!IsNullId(domain)) {
      switchMap_[switchKey] = domainKey;
      AttachSwitch(switchKey, domain, domainKey);
    }
  }
}

// Removes one switch and, when it was the last, withdraws the domain's VTEP and forgets the
// domain.
void L2App::DetachSwitch(const std::string &switchKey, const std::string &domainKey) {
  auto record = routingDomains_.find(domainKey);
  if (record == routingDomains_.end()) {
    return;
  }
  std::list<std::string> &switches = record->second.switches;
  auto it = std::find(switches.begin(), switches.end(), switchKey);
  if (it == switches.end()) {
    return;
  }
  switches.erase(it);
  VANTIC_LOG(LVL_INFO, "Detach LS %1 from routingDomainID %2", Str(UuidText(switchKey)), Str(UuidText(domainKey)));
  if (!switches.empty()) {
    return;
  }
  const com::dravon::orv::UuidMsg id = record->second.id;
  // A failed send is only logged, and the domain is removed locally all the same.
  SendRoutingDomainVtepUpdate(id, false);
  // 'domainKey' is the caller's own string and not the key inside the map, so it stays valid after
  // this erase.
  routingDomains_.erase(record);
  // With the record already gone, CheckRoutingDomainUpdate turns away later routing-only updates
  // whose first entry names this domain, so those cannot refill what is removed here.
  l2Table_->RemoveRemoteL2ByRoutingDomain(domainKey);
  VANTIC_LOG(LVL_INFO, "Delete the routingDomain ID %1", Str(UuidText(domainKey)));
}

// Only the first switch of a domain triggers an announcement; further ones just join the list.
void L2App::AttachSwitch(const std::string &switchKey, const com::dravon::orv::UuidMsg &domain,
                         const std::string &domainKey) {
  auto record = routingDomains_.find(domainKey);
  if (record == routingDomains_.end()) {
    RoutingDomainRecord fresh;
    fresh.id = domain;
    fresh.switches.push_back(switchKey);
    // Recorded before the send, so if the announcement fails the domain is still included in the
    // next full sync to the controller.
    routingDomains_.emplace(domainKey, fresh);
    SendRoutingDomainVtepUpdate(domain, true);
    VANTIC_LOG(LVL_INFO, "Add a new routingDomain ID %1", Str(UuidText(domainKey)));
    return;
  }
  record->second.switches.push_back(switchKey);
  VANTIC_LOG(LVL_INFO, "Attach LS %1 to routingDomainID %2", Str(UuidText(switchKey)), Str(UuidText(domainKey)));
}

void L2App::GetRoutingDomainIds(std::list<UuidMsg> &ids) const {
  for (const auto &entry : routingDomains_) {
    ids.push_back(entry.second.id);
  }
}

void L2App::SendRoutingDomainVtepUpdate(const UuidMsg &id, bool add) {
  pb::L2UpdateVtepMsg vtep;
  // Without a DR VTEP on the host there is nothing to announce or withdraw, and routingVtepFlag_
  // stays unchanged.
  if (!l2Table_->GetDrVtep(vtep)) {
    return;
  }
  L2UpdateMsg msg;
  AppendAnnouncement(msg, id, add ? pb::L2UpdateRoutingVtepItemMsg::ADD : pb::L2UpdateRoutingVtepItemMsg::DEL, vtep);
  if (add) {
    routingVtepFlag_ = true;
  }
  // Without a ready session this fails too, since SendUpdate ends in SendMsgToController.
  if (SendUpdate(msg) != SEND_OK) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send routing domain(ID %2) update to controller", Str(name_),
               Str(UuidText(id)))
        .AddTag("errorCode:LCP00404");
  }
}

void L2App::AppendRoutingDomainVteps(L2UpdateMsg &msg) const {
  pb::L2UpdateVtepMsg vtep;
  // The one DR VTEP is fetched once and used for every domain; without it or without domains 'msg'
  // is left as it was.
  if (routingDomains_.empty() || !l2Table_->GetDrVtep(vtep)) {
    return;
  }
  for (const auto &entry : routingDomains_) {
    AppendAnnouncement(msg, entry.second.id, pb::L2UpdateRoutingVtepItemMsg::ADD, vtep);
  }
}

void L2App::AppendLocalRoutingVteps(const L2UpdateMsg &update, L2UpdateMsg &out) {
  for (const pb::L2RoutingVtepUpdateMsg &change : update.routing_vtep_update()) {
    // The change's own routing domain id is not read: its VTEP items are repeated for every known
    // domain. With the flag already set, one change and three domains give three entries; with no
    // domains nothing is appended.
    for (const auto &entry : routingDomains_) {
      pb::L2RoutingVtepUpdateMsg *target = out.add_routing_vtep_update();
      target->mutable_routing_domain_id()->CopyFrom(entry.second.id);
      if (!routingVtepFlag_) {
        // The controller reads an item without a VTEP first as the opening
        // of the routing domain's announcement.
        target->add_items()->set_op(pb::L2UpdateRoutingVtepItemMsg::ADD);
        target = out.add_routing_vtep_update();
        target->mutable_routing_domain_id()->CopyFrom(entry.second.id);
        routingVtepFlag_ = true;
      }
      for (const pb::L2UpdateRoutingVtepItemMsg &item : change.items()) {
        // An item without a VTEP would read as another opening item.
        if (!item.has_vtep()) {
          continue;
        }
        pb::L2UpdateRoutingVtepItemMsg *copy = target->add_items();
        copy->set_op(item.op());
        copy->mutable_vtep()->CopyFrom(item.vtep());
      }
    }
  }
}

bool L2App::CheckRoutingDomainUpdate(const L2UpdateMsg &update, bool *fullSync) const {
  // The caller has made sure that there is at least one routing entry, which this index requires.
  // Only that first entry is examined, and '*fullSync' is left untouched when the update is
  // refused.
  const pb::L2RoutingVtepUpdateMsg &first = update.routing_vtep_update(0);
  const std::string key = first.routing_domain_id().SerializeAsString();
  if (routingDomains_.find(key) == routingDomains_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "%1: receive update after routing domain delete, routing domain ID is %2 ", Str(name_),
               Str(UuidText(first.routing_domain_id())));
    return false;
  }
  *fullSync = first.items_size() > 0 && !first.items(0).has_vtep();
  return true;
}

void L2App::DumpRoutingDomains() const {
  VANTIC_LOG(LVL_VERBOSE, "Dump routing domain objects");
  for (const auto &entry : routingDomains_) {
    VANTIC_LOG(LVL_VERBOSE, "RoutingDomainID: %1", Str(UuidText(entry.second.id)));
    for (const std::string &ls : entry.second.switches) {
      VANTIC_LOG(LVL_VERBOSE, "Logical switch UUID: %1", Str(UuidText(ls)));
    }
  }
}

}  // namespace Vantic
