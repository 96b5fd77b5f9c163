/*
 * Answers the logical switch and L2 table queries of the command line server from the agent's
 * config and L2 caches, as JSON text. Each handler resolves its arguments to a switch id or VNI
 * where it takes any, copies the matching entries under the sources' shared lock, and renders the
 * copy after releasing it, so that building JSON does not hold up the other users of the caches. A
 * failed lookup gives the client a short fixed text in a reply marked false, while the particular
 * cause goes to the verbose log. The handlers index their arguments without checking the count, so
 * the caller must have checked it first.
 */
#include "cli/hostCliUtil.h"

#include <list>
#include <map>

#include "ccp_lcp_l2.pb.h"
#include "cli/cliJson.h"
#include "config_entity_properties.pb.h"
#include "framework/logger.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

namespace {

namespace cfg = com::dravon::orv::config;
namespace l2 = com::dravon::orv::l2;
using com::dravon::orv::UuidMsg;
using ORVChannel::LogArg;
typedef std::lock_guard<std::recursive_mutex> Guard;

CliReply Error(const std::string &text) { return CliReply{false, text}; }

// The VNI of the remote logical switch whose UUID text is 'text'.
bool SwitchVni(const CliSources &s, const std::string &text, uint32_t *vni) {
  // Malformed text and an unknown switch both return false, and the log line tells them apart.
  // '*vni' counts only when the result is true.
  UuidMsg id;
  if (!CliParseUuid(text, &id)) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: LS UUID invalid %1", FromOutside(text));
    return false;
  }
  VANTIC_LOG(LVL_VERBOSE, "CLI: Get VNI for LS uuid left %1, uuid right %2", LogArg::FromULongLong(id.left()),
             LogArg::FromULongLong(id.right()));
  // Taken after parsing and logging, and held through the return so that it covers the query.
  Guard lock(*s.lock);
  return s.config->QueryRemoteLogSwitchVni(id, *vni);
}

// Adds the member of one logical switch property to 'object'.
void AddSwitchProperty(struct json *object, const ConfigCacheEntry &entry) {
  // The cast gives null both for an entry without a value and for one holding another message
  // type, so either is skipped without touching the object.
  const cfg::EntityPropertyMsg *p = dynamic_cast<const cfg::EntityPropertyMsg *>(entry.value.get());
  if (!p || !p->has_property_type()) {
    return;
  }
  switch (p->property_type()) {
    case cfg::EntityPropertyMsg::LS_VNI:
      // Both levels are tested because an unset protobuf field reads as its default: without the
      // test a missing VNI would be shown as 0.
      if (p->has_ls_vni() && p->ls_vni().has_vni()) {
        PutInt(object, "vni", p->ls_vni().vni());
      } else {
        VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch vni has no value");
      }
      break;
    case cfg::EntityPropertyMsg::LS_REPLICATION_MODE:
      if (p->has_ls_replication_mode() && p->ls_replication_mode().has_mode()) {
        // A mode other than these two adds no member and logs nothing, so a new enum value needs a
        // branch here to become visible.
        int mode = p->ls_replication_mode().mode();
        if (mode == cfg::LogSwitchReplicationModeMsg::SOURCE_NODE) {
          PutString(object, "replication_mode", "source node");
        } else if (mode == cfg::LogSwitchReplicationModeMsg::UNICAST_MTEP) {
          PutString(object, "replication_mode", "unicast mtep");
        }
      } else {
        VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch replication mode has no value");
      }
      break;
    case cfg::EntityPropertyMsg::LS_TRANSPORT_BINDING:
      if (p->has_ls_transport_binding() && p->ls_transport_binding().has_type()) {
        int type = p->ls_transport_binding().type();
        if (type == cfg::LogSwitchTransportBindingMsg::VXSTT) {
          PutString(object, "transport_binding", "VXSTT");
        } else if (type == cfg::LogSwitchTransportBindingMsg::VLAN) {
          PutString(object, "transport_binding", "VLAN");
        }
      } else {
        VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch transport binding has no value");
      }
      break;
    case cfg::EntityPropertyMsg::LS_VLAN:
      if (p->has_ls_vlan() && p->ls_vlan().has_vlan_id()) {
        PutInt(object, "vlan_id", p->ls_vlan().vlan_id());
      } else {
        VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch vlan has no value");
      }
      break;
    case cfg::EntityPropertyMsg::LS_ADMIN_STATE_UP:
      if (p->has_ls_admin_state_up()) {
        PutBool(object, "ls_admin_state_up", p->ls_admin_state_up());
      } else {
        VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch admin state up has no value");
      }
      break;
    // Properties without a case are passed over silently; a client sees just the ones named above.
    default:
      break;
  }
}

// The switch id of a logical switch entry; false, logged, without both halves.
bool SwitchUuid(const ConfigCacheEntry &entry, UuidMsg *id) {
  // The stored id is a serialized UuidMsg, not UUID text. The halves are tested after parsing
  // because a message lacking one would otherwise read it as 0 and name a different switch.
  if (!id->ParseFromString(entry.entityId) || !id->has_left() || !id->has_right()) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch UUID has no value");
    return false;
  }
  return true;
}

// Members only for the fields that are set.
void PutIp(struct json *o, const char *name, bool has, const com::dravon::orv::IpAddressMsg &ip) {
  // An address that carries no IPv4 part leaves the member out rather than showing 0.0.0.0.
  if (has && ip.has_ipv4()) {
    PutString(o, name, CliIpv4Text(ip.ipv4()));
  }
}
void PutMac(struct json *o, const char *name, bool has, const com::dravon::orv::MacAddressMsg &mac) {
  if (has && mac.has_mac()) {
    PutString(o, name, CliMacText(mac.mac()));
  }
}

JsonPtr L2ValueObject(uint32_t type, const std::string &value) {
  JsonPtr o = JsonObject();
  // The type selects the message that the stored bytes are parsed as, so it must be the type the
  // values were queried with. Member names differ by type: the same VM MAC is "mac" in a VM_IP row
  // and "vm_mac" in a VM_MAC row.
  if (type == l2::L2MappingUpdateMsg::VM_IP) {
    l2::L2UpdateVMIpMsg m;
    m.ParseFromString(value);
    PutIp(o.get(), "ip", m.has_vm_ip(), m.vm_ip());
    PutMac(o.get(), "mac", m.has_vm_mac(), m.vm_mac());
  } else if (type == l2::L2MappingUpdateMsg::VM_MAC) {
    l2::L2UpdateVMMacMsg m;
    m.ParseFromString(value);
    PutMac(o.get(), "vm_mac", m.has_vm_mac(), m.vm_mac());
    PutIp(o.get(), "vtep_ip", m.has_vtep_ip(), m.vtep_ip());
    PutMac(o.get(), "vtep_mac", m.has_vtep_mac(), m.vtep_mac());
  } else {
    // Any type other than the two above is read as a VTEP record, so a further type needs its own
    // branch before this one.
    l2::L2UpdateVtepMsg m;
    m.ParseFromString(value);
    PutIp(o.get(), "vtep_ip", m.has_vtep_ip(), m.vtep_ip());
    if (m.has_vtep_label() && m.vtep_label().has_dev_name()) {
      PutString(o.get(), "dev_name", m.vtep_label().dev_name());
    }
    // Device name and label are tested separately, since a label message may carry one without the
    // other.
    if (m.has_vtep_label() && m.vtep_label().has_label()) {
      PutInt(o.get(), "vtep_label", m.vtep_label().label());
    }
    // The segment id is held as an IP address message and is shown in dotted form, not as a
    // number.
    PutIp(o.get(), "segment_id", m.has_segment_id(), m.segment_id());
    PutMac(o.get(), "vtep_mac", m.has_vtep_mac(), m.vtep_mac());
  }
  return o;
}

CliReply L2Tables(const CliSources &s, const std::vector<std::string> &args, uint32_t type, const char *what,
                  const char *failure) {
  uint32_t vni = 0;
  if (!SwitchVni(s, args[0], &vni)) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: Get VNI for LS uuid %1 fail", FromOutside(args[0]));
    return Error(failure);
  }
  JsonPtr o = JsonObject();
  // The remote cache is rendered first, then the local one. The lock is taken anew for each, so
  // the two lists may reflect slightly different moments.
  for (bool remote : {true, false}) {
    std::list<std::string> values;
    {
      Guard lock(*s.lock);
      if (remote) {
        s.l2->QueryRemoteL2PropertyValues(vni, type, values);
      } else {
        s.l2->QueryLocalL2PropertyValues(vni, type, values);
      }
    }
    if (values.empty()) {
      VANTIC_LOG(LVL_VERBOSE,
                 remote ? "CLI: Get L2 property %1 from remote cache fail for vni %2"
                        : "CLI: Get L2 property %1 from local cache fail for vni %2",
                 LogArg::FromUInt(type), LogArg::FromUInt(vni));
      // An empty cache is no error: its member is left out, and when both are empty the reply is
      // still a success, with an empty object.
      continue;
    }
    JsonPtr a = JsonArray();
    for (const std::string &v : values) {
      Add(a.get(), L2ValueObject(type, v));
    }
    Put(o.get(), remote ? "remote_cache" : "local_cache", std::move(a));
  }
  std::string text = JsonText(o);
  // 'what' becomes part of the format string, so it must hold no placeholder of its own: "arp"
  // gives "CLI: arp table json %1".
  VANTIC_LOG(LVL_VERBOSE, (std::string("CLI: ") + what + " table json %1").c_str(), LogArg::FromString(text));
  return CliReply{true, text};
}

// The switch that 'idType' and 'id' name; false, logged, when none.
bool FindSwitch(const CliSources &s, const std::string &idType, const std::string &id, UuidMsg *out) {
  if (idType == "uuid") {
    if (!CliParseUuid(id, out)) {
      VANTIC_LOG(LVL_VERBOSE, "CLI: LS UUID invalid %1", FromOutside(id));
      return false;
    }
    VANTIC_LOG(LVL_VERBOSE, "CLI: Get Logical switch for LS uuid left %1, uuid right %2",
               LogArg::FromULongLong(out->left()), LogArg::FromULongLong(out->right()));
    // Only the form of the UUID has been checked here; a well-formed id of no known switch passes
    // and is caught by the caller's entity query.
    return true;
  }
  // From here on the type is either "vni" or "vlan", so 'byVni' alone picks the query and the log
  // texts.
  bool byVni = idType == "vni";
  if (!byVni && idType != "vlan") {
    VANTIC_LOG(LVL_VERBOSE, "CLI: Unknown LS id type %1", FromOutside(idType));
    return false;
  }
  // A negative number is refused rather than taken modulo 2^32.
  uint32_t number = 0;
  if (!ParseCliVni(id, &number)) {
    VANTIC_LOG(LVL_VERBOSE, byVni ? "CLI: Bad vni value %1" : "CLI: Bad vlan value %1", FromOutside(id));
    return false;
  }
  bool found;
  {
    Guard lock(*s.lock);
    found =
        byVni ? s.config->QueryRemoteLogSwitchByVni(number, *out) : s.config->QueryRemoteLogSwitchByVlan(number, *out);
  }
  if (!found) {
    VANTIC_LOG(LVL_VERBOSE, byVni ? "CLI: Get LS UUID for vni %1 fail" : "CLI: Get LS UUID for vlan %1 fail",
               LogArg::FromUInt(number));
  }
  return found;
}

}  // namespace

CliReply CliLogicalSwitchVni(const CliSources &s, const std::vector<std::string> &args) {
  uint32_t vni = 0;
  if (!SwitchVni(s, args[0], &vni)) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: Get VNI for LS uuid %1 fail", FromOutside(args[0]));
    return Error("Query VNI fail");
  }
  JsonPtr o = JsonObject();
  PutInt(o.get(), "vni", vni);
  std::string text = JsonText(o);
  VANTIC_LOG(LVL_VERBOSE, "CLI: VNI json %1", LogArg::FromString(text));
  return CliReply{true, text};
}

CliReply CliLogicalSwitches(const CliSources &s, const std::vector<std::string> &) {
  std::list<ConfigCacheEntry> entries;
  bool copied;
  {
    Guard lock(*s.lock);
    copied = s.config->GetAllRemoteEntries(entries);
  }
  // This is a failed copy, not an empty cache: a successful copy with no switches is answered with
  // an empty array.
  if (!copied) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: Get logical switches fail");
    return Error("Query logical switches fail");
  }
  // Ordered by the stored id bytes, so the entries of a switch group
  // together however the cache orders them.
  std::map<std::string, JsonPtr> switches;
  // The cache holds one entry per property, so a switch is spread over several. For example, a VNI
  // entry and a VLAN entry with the same id end up as one object with "uuid", "vni" and "vlan_id".
  for (const ConfigCacheEntry &e : entries) {
    if (e.entityType != cfg::LOG_SWITCH) {
      continue;
    }
    auto it = switches.find(e.entityId);
    if (it == switches.end()) {
      UuidMsg id;
      if (!SwitchUuid(e, &id)) {
        // Nothing is stored for an unreadable id, so its later entries are tested and skipped in
        // the same way.
        continue;
      }
      JsonPtr o = JsonObject();
      PutString(o.get(), "uuid", CliUuidText(id));
      it = switches.emplace(e.entityId, std::move(o)).first;
    }
    AddSwitchProperty(it->second.get(), e);
  }
  JsonPtr a = JsonArray();
  for (auto &entry : switches) {
    // Moving hands each object to the array and leaves null pointers in the map, which must not be
    // read after this loop.
    Add(a.get(), std::move(entry.second));
  }
  std::string text = JsonText(a);
  VANTIC_LOG(LVL_VERBOSE, "CLI: logical switches json %1", LogArg::FromString(text));
  return CliReply{true, text};
}

CliReply CliLogicalSwitch(const CliSources &s, const std::vector<std::string> &args) {
  UuidMsg id;
  if (!FindSwitch(s, args[0], args[1], &id)) {
    return Error("Query logical switch fail");
  }
  std::list<ConfigCacheEntry> entries;
  bool found;
  {
    Guard lock(*s.lock);
    // The lock was released after FindSwitch, so a switch found by VNI or VLAN may be gone by now;
    // that ends in the same error as an unknown UUID.
    found = s.config->QueryRemoteEntity(id, entries);
  }
  if (!found) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: Get logical switch fail for %1", FromOutside(args[1]));
    return Error("Query logical switch fail");
  }
  JsonPtr o = JsonObject();
  for (const ConfigCacheEntry &e : entries) {
    UuidMsg entryId;
    // The query is by one id, so no grouping is needed and the properties gather in a single
    // object. If no entry passes this test, the reply is a success with an empty object.
    if (e.entityType != cfg::LOG_SWITCH || !SwitchUuid(e, &entryId)) {
      continue;
    }
    PutString(o.get(), "uuid", CliUuidText(entryId));
    AddSwitchProperty(o.get(), e);
  }
  std::string text = JsonText(o);
  VANTIC_LOG(LVL_VERBOSE, "CLI: logical switch json %1", LogArg::FromString(text));
  return CliReply{true, text};
}

// The three L2 commands differ only in the record type, the word for the log and the failure text
// the client sees; args[0] is the switch UUID in each.
CliReply CliL2Arp(const CliSources &s, const std::vector<std::string> &args) {
  return L2Tables(s, args, l2::L2MappingUpdateMsg::VM_IP, "arp", "Query ARP table fail");
}

CliReply CliL2Mac(const CliSources &s, const std::vector<std::string> &args) {
  return L2Tables(s, args, l2::L2MappingUpdateMsg::VM_MAC, "mac", "Query Mac table fail");
}

CliReply CliL2Vtep(const CliSources &s, const std::vector<std::string> &args) {
  return L2Tables(s, args, l2::L2MappingUpdateMsg::VTEP, "vtep", "Query VTEP table fail");
}

}  // namespace Vantic
