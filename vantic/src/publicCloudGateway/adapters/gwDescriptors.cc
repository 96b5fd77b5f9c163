/*
 * Builds the table that tells, for each configuration type, its name, whether it is local, where
 * it goes and which other types it is associated with. Each association pairs a type with a getter
 * that reads the associated ids out of a message. A getter appends ids to 'ids' or sets 'all' and
 * returns true; it returns false when the message offers nothing to go by. The types come from
 * running GetConfigurationType on small prototype messages, so the table and the codec classify
 * alike.
 */
#include "publicCloudGateway/adapters/gwDescriptors.h"

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::UuidMsg;
using com::dravon::orv::config::EntityPropertyMsg;
using com::dravon::orv::config::OrvConfigDeltaMsg;
using com::dravon::orv::config::OrvStateDeltaMsg;
using com::dravon::orv::firewall::LcpFirewallMsg;
using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using com::dravon::orv::pathwisp::PathwispMsg;
using google::protobuf::Message;

namespace {

// The controller hands a getter only messages of its descriptor's type.
template <typename T>
const T &Expect(const Message &msg) {
  // The cast below has no check of its own, so a getter bound to the wrong type stops here.
  VANTIC_ASSERT(msg.GetDescriptor() == T::descriptor());
  return static_cast<const T &>(msg);
}

// Gives the VNI as decimal text, the same form GetConfigurationInfoSlice uses as the id of L2
// records, so the two can be matched: VNI 5001 gives "5001".
bool l2_get_vni_field(const Message &msg, std::vector<std::string> &ids, bool &) {
  const L2MappingUpdateMsg &l2 = Expect<L2MappingUpdateMsg>(msg);
  if (!l2.has_vn_instance()) {
    return false;
  }
  ids.push_back(std::to_string(l2.vn_instance().vni()));
  return true;
}

// The first property with a VIF attachment decides and later ones are not looked at. A port
// without one returns false.
bool lsp_get_vif_field(const Message &msg, std::vector<std::string> &ids, bool &) {
  for (const EntityPropertyMsg &property : Expect<OrvConfigDeltaMsg>(msg).property()) {
    if (property.has_lsp_attachment() && property.lsp_attachment().has_vif_attachment()) {
      ids.push_back(property.lsp_attachment().vif_attachment().vif_id());
      return true;
    }
  }
  return false;
}

// Asks for both the property type and the field itself, so a property merely labelled
// LSP_SWITCH_ID gives no empty UUID. The text form matches the ids of switch records.
bool lsp_get_ls_field(const Message &msg, std::vector<std::string> &ids, bool &) {
  for (const EntityPropertyMsg &property : Expect<OrvConfigDeltaMsg>(msg).property()) {
    if (property.property_type() == EntityPropertyMsg::LSP_SWITCH_ID && property.has_lsp_switch_id()) {
      ids.push_back(UuidMsgToString(property.lsp_switch_id()));
      return true;
    }
  }
  return false;
}

bool dfw_container_get_vif_field(const Message &msg, std::vector<std::string> &ids, bool &all) {
  const LcpFirewallMsg &fw = Expect<LcpFirewallMsg>(msg);
  VANTIC_ASSERT(fw.has_container());
  const com::dravon::orv::firewall::LcpContainerMsg &container = fw.container();
  // An address does not say which VIF it belongs to, so the container cannot be narrowed down.
  // This comes first: a container with one IP address and two VIFs sets 'all' and lists no VIF.
  if (container.ip_address_size() > 0 || container.mac_address_size() > 0) {
    all = true;
    return true;
  }
  if (container.vif_size() == 0) {
    return false;
  }
  // Every VIF the container names: its members may sit behind different
  // agents, and each of them needs the container.
  for (const std::string &vif : container.vif()) {
    ids.push_back(vif);
  }
  return true;
}

// Serves two associations, with 'vifs' choosing the list to read. A rule applied to two VIFs and
// one container gives two ids with true and one with false. A rule without applied_to sets 'all'
// in both cases; one whose chosen list is empty returns true without ids.
bool dfw_rule_get_vif_field(const Message &msg, std::vector<std::string> &ids, bool &all, bool vifs) {
  const LcpFirewallMsg &fw = Expect<LcpFirewallMsg>(msg);
  VANTIC_ASSERT(fw.has_rule());
  if (!fw.rule().has_applied_to()) {
    all = true;
    return true;
  }
  const com::dravon::orv::firewall::LcpAppliedToMsg &appliedTo = fw.rule().applied_to();
  if (vifs) {
    for (const std::string &vif : appliedTo.vif()) {
      ids.push_back(vif);
    }
  } else {
    for (const UuidMsg &container : appliedTo.container()) {
      ids.push_back(UuidMsgToString(container));
    }
  }
  return true;
}

// Without a source port there is no single port to follow, so the trace is associated with all of
// them.
bool pathwisp_get_lsp_field(const Message &msg, std::vector<std::string> &ids, bool &all) {
  const PathwispMsg &trace = Expect<PathwispMsg>(msg);
  VANTIC_ASSERT(trace.has_packet_out());
  if (trace.packet_out().has_src_port()) {
    ids.push_back(UuidMsgToString(trace.packet_out().src_port()));
  } else {
    all = true;
  }
  return true;
}

// Reads one numeric field through a pair of member pointers, the presence test and the getter. A
// missing field returns false, so its default value is not taken for an id.
template <typename T, typename V>
bool get_field(const Message &msg, std::vector<std::string> &ids, bool &, bool (T::*has)() const,
               V (T::*value)() const) {
  const T &typed = Expect<T>(msg);
  if (!(typed.*has)()) {
    return false;
  }
  ids.push_back(std::to_string((typed.*value)()));
  return true;
}

// The type is derived from the prototype, which must therefore have set whatever
// GetConfigurationType looks at. The prototype is not kept, so callers may change and reuse it
// afterwards.
ConfigurationDesc Desc(const Message &prototype, const char *name, bool isLocal,
                       std::unordered_set<ConfigLocation, EnumHash> dest,
                       std::vector<std::pair<ConfigurationType, ConfigurationAssociation>> associations = {}) {
  ConfigurationDesc desc;
  desc.name = name;
  desc.type = GetConfigurationType(prototype);
  desc.is_local = isLocal;
  desc.dest = std::move(dest);
  desc.associations = std::move(associations);
  return desc;
}

// Uses the type both as the key and inside the association, so the two cannot drift apart. The
// flag is false here; an association that needs true is written out in full.
std::pair<ConfigurationType, ConfigurationAssociation> Parent(ConfigurationType type, FieldGetter getter) {
  return {type, ConfigurationAssociation{std::move(getter), type, false}};
}

}  // namespace

std::vector<ConfigurationDesc> GatewayConfigurationDescs() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
  std::vector<ConfigurationDesc> descs;
  OrvStateDeltaMsg vif;
  vif.set_entity_type(com::dravon::orv::config::VIF);
  descs.push_back(Desc(vif, "vif", true, {LOCATION_CONTROL_PLANE}));
  // Without a type this prototype classifies as CONFIG_TYPE_L2_VNI. The loop below sets the type
  // on the same object to get the other three.
  L2MappingUpdateMsg l2;
  descs.push_back(Desc(l2, "l2", true, {LOCATION_CONTROL_PLANE}));
  const L2MappingUpdateMsg::Type l2Types[] = {L2MappingUpdateMsg::VTEP, L2MappingUpdateMsg::VM_MAC,
                                              L2MappingUpdateMsg::VM_IP};
  for (L2MappingUpdateMsg::Type type : l2Types) {
    l2.set_type(type);
    std::unordered_set<ConfigLocation, EnumHash> dest = {LOCATION_REMOTE};
    // VTEP mappings go to LOCATION_REMOTE alone, while the MAC and IP mappings go to the control
    // plane as well.
    if (type != L2MappingUpdateMsg::VTEP) {
      dest.insert(LOCATION_CONTROL_PLANE);
    }
    descs.push_back(Desc(l2, "l2", true, dest, {Parent(CONFIG_TYPE_L2_VNI, l2_get_vni_field)}));
  }
  OrvConfigDeltaMsg config;
  config.set_entity_type(com::dravon::orv::config::TRANSPORT_NODE);
  descs.push_back(Desc(config, "config_app", false, {LOCATION_REMOTE}));
  config.set_entity_type(com::dravon::orv::config::LOG_SWITCH_PORT);
  descs.push_back(
      Desc(config, "config_app", false, {LOCATION_REMOTE},
           {Parent(CONFIG_TYPE_CONFIG_APP_VIF, lsp_get_vif_field),
            {CONFIG_TYPE_CONFIG_APP_LS, ConfigurationAssociation{lsp_get_ls_field, CONFIG_TYPE_CONFIG_APP_LS, true}}}));
  config.set_entity_type(com::dravon::orv::config::LOG_SWITCH);
  // A switch does not name its ports, so this association has no getter; code using it must test
  // for that before calling.
  descs.push_back(Desc(config, "config_app", false, {LOCATION_REMOTE}, {Parent(CONFIG_TYPE_CONFIG_APP_LSP, nullptr)}));
  // INVALID_ENTITY matches none of the named entity types and so yields
  // CONFIG_TYPE_CONFIG_APP_DLT, the entry for the remaining ones.
  config.set_entity_type(com::dravon::orv::config::INVALID_ENTITY);
  descs.push_back(Desc(config, "config_app", false, {LOCATION_REMOTE}));
  LcpFirewallMsg span;
  // Calling the mutable accessor is enough to mark the part as present, which is all the
  // classification tests; its contents stay empty. The prototypes below do the same.
  span.mutable_config_span();
  descs.push_back(Desc(span, "dfw", false, {LOCATION_REMOTE}));
  LcpFirewallMsg container;
  container.mutable_container();
  descs.push_back(Desc(container, "dfw", false, {LOCATION_REMOTE},
                       {Parent(CONFIG_TYPE_CONFIG_APP_VIF, dfw_container_get_vif_field)}));
  LcpFirewallMsg section;
  section.mutable_section();
  descs.push_back(Desc(section, "dfw", false, {LOCATION_REMOTE}));
  LcpFirewallMsg rule;
  rule.mutable_rule();
  // The same getter is bound once per association, reading VIFs for the first and containers for
  // the second.
  descs.push_back(Desc(rule, "dfw", false, {LOCATION_REMOTE},
                       {Parent(CONFIG_TYPE_CONFIG_APP_VIF, std::bind(dfw_rule_get_vif_field, _1, _2, _3, true)),
                        Parent(CONFIG_TYPE_DFW_CONTAINER, std::bind(dfw_rule_get_vif_field, _1, _2, _3, false))}));
  PathwispMsg out;
  out.mutable_packet_out();
  descs.push_back(
      Desc(out, "pathwisp", false, {LOCATION_REMOTE}, {Parent(CONFIG_TYPE_CONFIG_APP_LSP, pathwisp_get_lsp_field)}));
  PathwispMsg in;
  in.mutable_packet_in();
  descs.push_back(Desc(in, "pathwisp", false, {LOCATION_CONTROL_PLANE}));
  L3ConfigMsg join;
  // An entity update without an entity type is what makes this a join.
  join.mutable_entity_update();
  descs.push_back(Desc(join, "l3", true, {LOCATION_CONTROL_PLANE}));
  // Left empty, this classifies as CONFIG_TYPE_L3_GOMB. Its getter gives the router id as text,
  // which is also the id of a join: a configuration for router 7 leads to the join "7".
  L3ConfigMsg gomb;
  descs.push_back(
      Desc(gomb, "l3", false, {LOCATION_REMOTE},
           {Parent(CONFIG_TYPE_L3_GOMB_JOIN, std::bind(get_field<L3ConfigMsg, uint32_t>, _1, _2, _3,
                                                       &L3ConfigMsg::has_router_id, &L3ConfigMsg::router_id))}));
  return descs;
}

}  // namespace PublicCloud
}  // namespace Vantic
