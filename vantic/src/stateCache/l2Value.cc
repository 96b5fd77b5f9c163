/*
 * Converts the part of an L2 mapping item that belongs to a mapping type into bytes and back,
 * reduces it to a 64-bit key, and turns an encoded routing-domain id into text. Encoding and
 * decoding choose the field through the same lookup, so they cannot disagree on it, and reflection
 * spares them a branch per type.
 */
#include "stateCache/l2Value.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>

#include "core_types.pb.h"
#include "framework/textUtil.h"

namespace Vantic {

namespace l2 = com::dravon::orv::l2;
using google::protobuf::FieldDescriptor;

const FieldDescriptor *L2PropertyField(uint32_t type) {
  // Looked up once by name: the schema numbers the fields 10 above the
  // type, but the name is what both sides agree on.
  static const FieldDescriptor *const fields[] = {
      nullptr,
      l2::L2UpdateMappingItemMsg::descriptor()->FindFieldByName("vm_ip"),
      l2::L2UpdateMappingItemMsg::descriptor()->FindFieldByName("vm_mac"),
      l2::L2UpdateMappingItemMsg::descriptor()->FindFieldByName("vtep"),
      l2::L2UpdateMappingItemMsg::descriptor()->FindFieldByName("vtep_change"),
  };
  // The table has five slots indexed by type: 0 gives the null in the first slot, 5 and above fail
  // the bound.
  return type < sizeof fields / sizeof fields[0] ? fields[type] : nullptr;
}

bool EncodeL2PropertyValue(uint32_t type, const l2::L2UpdateMappingItemMsg &item, std::string *value) {
  const FieldDescriptor *field = L2PropertyField(type);
  if (field == nullptr) {
    return false;
  }
  value->clear();
  return item.GetReflection()->GetMessage(item, field).SerializeToString(value);
}

bool DecodeL2PropertyValue(uint32_t type, const std::string &value, l2::L2UpdateMappingItemMsg *item) {
  const FieldDescriptor *field = L2PropertyField(type);
  if (field == nullptr) {
    return false;
  }
  // Parsing goes into a fresh message, so bad bytes leave '*item' as it was.
  std::unique_ptr<google::protobuf::Message> parsed(item->GetReflection()->GetMessage(*item, field).New());
  if (!parsed->ParseFromString(value)) {
    return false;
  }
  // The item takes ownership, hence release().
  item->GetReflection()->SetAllocatedMessage(item, parsed.release(), field);
  return true;
}

uint64_t L2PropertyValueKey(uint32_t type, const l2::L2UpdateMappingItemMsg &item, bool *known) {
  if (known != nullptr) {
    *known = true;
  }
  // VTEP_CHANGE has a field but no key and ends in the default branch. An unset address also gives
  // 0, so only '*known' tells the two apart.
  switch (type) {
    case l2::L2MappingUpdateMsg::VM_IP:
      return item.vm_ip().vm_ip().ipv4();
    case l2::L2MappingUpdateMsg::VM_MAC:
      return item.vm_mac().vm_mac().mac();
    case l2::L2MappingUpdateMsg::VTEP:
      return item.vtep().vtep_ip().ipv4();
    default:
      if (known != nullptr) {
        *known = false;
      }
      return 0;
  }
}

bool RoutingDomainIdText(const std::string &id, std::string *text) {
  text->clear();
  com::dravon::orv::UuidMsg uuid;
  if (!uuid.ParseFromString(id)) {
    return false;
  }
  Uuid u;
  u.left = uuid.left();
  u.right = uuid.right();
  *text = UuidToString(u);
  return !text->empty();
}

}  // namespace Vantic
