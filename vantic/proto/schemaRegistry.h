// Registration of the twenty schema files of vantic with the protobuf
// library's generated descriptor pool and message factory.
//
// The generated code registers each file from a static initialiser of its
// own unit, but only units that the program references are linked. These
// routines keep the names under which the rest of vantic calls them and
// reference every unit. Each takes no argument, does its work on the first
// call (the file and, before it, its imports reach the pool with their
// descriptors built), returns at once on later calls, and may be called from
// any thread.
#ifndef VANTIC_PROTO_SCHEMAREGISTRY_H
#define VANTIC_PROTO_SCHEMAREGISTRY_H

#include <cstddef>

namespace com {
namespace dravon {
namespace orv {
void protobuf_AddDesc_core_5ftypes_2eproto();
void protobuf_AddDesc_rpc_5fframing_2eproto();
namespace config {
void protobuf_AddDesc_config_5fentity_5fproperties_2eproto();
void protobuf_AddDesc_ccp_5flcp_5fconfig_2eproto();
void protobuf_AddDesc_mp_5flcp_5fconfig_2eproto();
void protobuf_AddDesc_routing_5fconfig_2eproto();
}  // namespace config
namespace l2 {
void protobuf_AddDesc_ccp_5flcp_5fl2_2eproto();
}
namespace l3 {
void protobuf_AddDesc_ccp_5flcp_5fl3_2eproto();
}
namespace lcp {
void protobuf_AddDesc_lcp_5fdp_2eproto();
}
namespace service {
void protobuf_AddDesc_edge_5fservices_5flcp_2eproto();
void protobuf_AddDesc_edge_5fservices_5fconfig_2eproto();
}  // namespace service
namespace firewall {
void protobuf_AddDesc_firewall_5flcp_2eproto();
void protobuf_AddDesc_firewall_5fcommon_2eproto();
}  // namespace firewall
namespace qen {
void protobuf_AddDesc_qen_5flcp_2eproto();
void protobuf_AddDesc_qen_5fcommon_2eproto();
void protobuf_AddDesc_qen_5fkm_2eproto();
}  // namespace qen
namespace pathwisp {
void protobuf_AddDesc_pathwisp_2eproto();
}
namespace proto {
namespace pigeon {
void protobuf_AddDesc_pigeon_2eproto();
}
}  // namespace proto
namespace lcpmock {
void protobuf_AddDesc_lcp_5fmock_2eproto();
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

void protobuf_AddDesc_zub_5fclient_5finternal_2eproto();

// One schema file: its bare name and its registration routine.
struct SchemaFile {
  const char *name;
  void (*registration)();
};

// The twenty files in the order in which vantic registers them at start-up.
extern const SchemaFile kSchemaFiles[];
extern const size_t kSchemaFileCount;

// Calls every registration routine in the order of kSchemaFiles. vantic calls
// it first thing in main.
void RegisterSchemaFiles();

}  // namespace Vantic

#endif
