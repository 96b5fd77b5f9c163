/*
 * Makes the generated protobuf schemas reachable by name at run time, by touching one descriptor
 * from each schema file. The one-line functions do the touching, a constant table pairs each with
 * its .proto name, and RegisterSchemaFiles walks that table from first to last. The code holds no
 * mutable state of its own: what a call changes lives in the protobuf library's generated pool. A
 * new schema therefore needs an include, a function in the namespace of its messages, a
 * declaration in the header and a table row.
 */
#include "schemaRegistry.h"

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
#include "ccp_lcp_l3.pb.h"
#include "config_entity_properties.pb.h"
#include "core_types.pb.h"
#include "edge_services_config.pb.h"
#include "edge_services_lcp.pb.h"
#include "firewall_common.pb.h"
#include "firewall_lcp.pb.h"
#include "lcp_dp.pb.h"
#include "lcp_mock.pb.h"
#include "mp_lcp_config.pb.h"
#include "pathwisp.pb.h"
#include "pigeon.pb.h"
#include "qen_common.pb.h"
#include "qen_km.pb.h"
#include "qen_lcp.pb.h"
#include "routing_config.pb.h"
#include "rpc_framing.pb.h"
#include "zub_client_internal.pb.h"

// Asking one message of a file for its descriptor links the file's unit,
// adds the file and its imports to the generated pool and builds their
// descriptors, once, under the library's own once-guard.

namespace com {
namespace dravon {
namespace orv {
// The function name is the file name with punctuation written as hex character codes: _5f is an
// underscore and _2e a dot, so core_5ftypes_2eproto stands for core_types.proto. The returned
// descriptor is dropped, since the call itself does the work. The message named here must stay
// defined in that same .proto file; if it moves to another, pick a different one, or this routine
// registers the wrong file.
void protobuf_AddDesc_core_5ftypes_2eproto() { VoidMsg::descriptor(); }
void protobuf_AddDesc_rpc_5fframing_2eproto() { Frame::descriptor(); }
namespace config {
void protobuf_AddDesc_config_5fentity_5fproperties_2eproto() { LogSwitchVniMsg::descriptor(); }
void protobuf_AddDesc_ccp_5flcp_5fconfig_2eproto() { CcpLcpOrvConfigMsg::descriptor(); }
void protobuf_AddDesc_mp_5flcp_5fconfig_2eproto() { MpLcpMsg::descriptor(); }
void protobuf_AddDesc_routing_5fconfig_2eproto() { RoutingGlobalMsg::descriptor(); }
}  // namespace config
namespace l2 {
void protobuf_AddDesc_ccp_5flcp_5fl2_2eproto() { L2UpdateMsg::descriptor(); }
}  // namespace l2
namespace l3 {
void protobuf_AddDesc_ccp_5flcp_5fl3_2eproto() { L3UpdateMsg::descriptor(); }
}  // namespace l3
namespace lcp {
void protobuf_AddDesc_lcp_5fdp_2eproto() { LcpDpMsg::descriptor(); }
}  // namespace lcp
namespace service {
void protobuf_AddDesc_edge_5fservices_5flcp_2eproto() { LcpEdgeServicesUpdateMsg::descriptor(); }
void protobuf_AddDesc_edge_5fservices_5fconfig_2eproto() { LogicalDhcpServerMsg::descriptor(); }
}  // namespace service
namespace firewall {
void protobuf_AddDesc_firewall_5flcp_2eproto() { LcpFirewallUpdateMsg::descriptor(); }
void protobuf_AddDesc_firewall_5fcommon_2eproto() { ProtocolSpecMsg::descriptor(); }
}  // namespace firewall
namespace qen {
void protobuf_AddDesc_qen_5flcp_2eproto() { LcpQenUpdateMsg::descriptor(); }
void protobuf_AddDesc_qen_5fcommon_2eproto() { KeyPolicyConfigMsg::descriptor(); }
void protobuf_AddDesc_qen_5fkm_2eproto() { KeyMgrMsg::descriptor(); }
}  // namespace qen
namespace pathwisp {
void protobuf_AddDesc_pathwisp_2eproto() { PathwispMsg::descriptor(); }
}  // namespace pathwisp
namespace proto {
namespace pigeon {
void protobuf_AddDesc_pigeon_2eproto() { PigeonMsg::descriptor(); }
}  // namespace pigeon
}  // namespace proto
namespace lcpmock {
void protobuf_AddDesc_lcp_5fmock_2eproto() { LcpMockService::descriptor(); }
}  // namespace lcpmock
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

// Defined in Vantic rather than under com::dravon::orv, because the unqualified message name is
// looked up from here. Its table row carries no o:: prefix for the same reason.
void protobuf_AddDesc_zub_5fclient_5finternal_2eproto() { KelfdClientInternalMsg::descriptor(); }

namespace o = com::dravon::orv;

// A const array at namespace scope has internal linkage by default; the extern declaration in the
// included header is what lets other units link to it. A routine brings in its file's imports
// itself, so a row may stand before the rows of files it depends on.
const SchemaFile kSchemaFiles[] = {
    {"core_types.proto", o::protobuf_AddDesc_core_5ftypes_2eproto},
    {"config_entity_properties.proto", o::config::protobuf_AddDesc_config_5fentity_5fproperties_2eproto},
    {"ccp_lcp_config.proto", o::config::protobuf_AddDesc_ccp_5flcp_5fconfig_2eproto},
    {"ccp_lcp_l2.proto", o::l2::protobuf_AddDesc_ccp_5flcp_5fl2_2eproto},
    {"ccp_lcp_l3.proto", o::l3::protobuf_AddDesc_ccp_5flcp_5fl3_2eproto},
    {"lcp_dp.proto", o::lcp::protobuf_AddDesc_lcp_5fdp_2eproto},
    {"edge_services_lcp.proto", o::service::protobuf_AddDesc_edge_5fservices_5flcp_2eproto},
    {"edge_services_config.proto", o::service::protobuf_AddDesc_edge_5fservices_5fconfig_2eproto},
    {"firewall_lcp.proto", o::firewall::protobuf_AddDesc_firewall_5flcp_2eproto},
    {"firewall_common.proto", o::firewall::protobuf_AddDesc_firewall_5fcommon_2eproto},
    {"qen_lcp.proto", o::qen::protobuf_AddDesc_qen_5flcp_2eproto},
    {"qen_common.proto", o::qen::protobuf_AddDesc_qen_5fcommon_2eproto},
    {"qen_km.proto", o::qen::protobuf_AddDesc_qen_5fkm_2eproto},
    {"mp_lcp_config.proto", o::config::protobuf_AddDesc_mp_5flcp_5fconfig_2eproto},
    {"pathwisp.proto", o::pathwisp::protobuf_AddDesc_pathwisp_2eproto},
    {"pigeon.proto", o::proto::pigeon::protobuf_AddDesc_pigeon_2eproto},
    {"zub_client_internal.proto", protobuf_AddDesc_zub_5fclient_5finternal_2eproto},
    {"routing_config.proto", o::config::protobuf_AddDesc_routing_5fconfig_2eproto},
    {"rpc_framing.proto", o::protobuf_AddDesc_rpc_5fframing_2eproto},
    {"lcp_mock.proto", o::lcpmock::protobuf_AddDesc_lcp_5fmock_2eproto},
};
// The count has to be computed here, where the initialiser fixes the array's length: through the
// header's unsized declaration sizeof would not compile. It follows the table when rows are added
// or removed.
const size_t kSchemaFileCount = sizeof(kSchemaFiles) / sizeof(kSchemaFiles[0]);

void RegisterSchemaFiles() {
  // Aborts the process if the protobuf library linked in is incompatible with the headers this was
  // compiled against, so it comes before the first descriptor is used.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  for (size_t i = 0; i < kSchemaFileCount; ++i) kSchemaFiles[i].registration();
}

}  // namespace Vantic
