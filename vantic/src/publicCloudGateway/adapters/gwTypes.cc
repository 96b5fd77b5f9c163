/*
 * Maps configuration type numbers to names through one shared table, and converts UUIDs between
 * text and their protobuf message, copying the two halves through a Uuid.
 */
#include "publicCloudGateway/adapters/gwTypes.h"

#include <map>

#include "core_types.pb.h"
#include "framework/textUtil.h"

namespace Vantic {
namespace PublicCloud {

namespace {

// Built on the first call, so another file's static initializer that logs a type still finds it
// filled.
std::map<int, std::string> &TypeNames() {
  static std::map<int, std::string> names = {
      {0, "invalid"},         {1, "l2_vni"},         {2, "l2_vtep"},        {3, "l2_vm_mac"},      {4, "l2_vm_ip"},
      {5, "l2_dlt"},          {6, "config_app_vif"}, {7, "config_app_ls"},  {8, "config_app_lsp"}, {9, "config_app_tn"},
      {10, "config_app_dlt"}, {11, "dfw_rule"},      {12, "dfw_container"}, {13, "dfw_section"},   {14, "dfw_span"},
      {15, "pathwisp_out"},   {16, "pathwisp_in"},   {17, "l3_gomb_join"},  {18, "l3_gomb"},
  };
  return names;
}

// Filled before main, as every log line names types through it.
const bool namesReady = !TypeNames().empty();

}  // namespace

const std::string kVmConfigId = "VM_CONFIG_ID";
const std::string kInvalidId = "INVALID";

const std::string &ConfigurationTypeName(int type) {
  (void)namesReady;
  // Map nodes never move, so the returned reference outlives later inserts: 11 gives "dfw_rule",
  // 42 adds an empty name.
  return TypeNames()[type];
}

bool UuidMsgFromString(const std::string &text, com::dravon::orv::UuidMsg &out) {
  Uuid uuid;
  bool parsed = UuidFromString(&uuid, text);
  // Copied even after a failed parse; only the result tells bad text from an all-zero UUID.
  out.set_left(uuid.left);
  out.set_right(uuid.right);
  return parsed;
}

std::string UuidMsgToString(const com::dravon::orv::UuidMsg &id) {
  Uuid uuid;
  uuid.left = id.left();
  uuid.right = id.right();
  return UuidToString(uuid);
}

}  // namespace PublicCloud
}  // namespace Vantic
