#include "publicCloudGateway/adapters/gwFootprint.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "lcp_dp.pb.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Vantic {
namespace PublicCloud {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
namespace l2 = com::dravon::orv::l2;
using com::dravon::orv::IpAddressMsg;
using com::dravon::orv::MacAddressMsg;
using com::dravon::orv::config::VtepLabelMsg;

namespace {

// glibc's chunks: the size word and 16-byte steps, 32 bytes at least.
// Whichever of the two ways of rounding gives more is counted.
const size_t kChunkHeader = sizeof(size_t);
const size_t kChunkAlign = 16;
const size_t kChunkMin = 32;
const size_t kSmallBlock = 256;
// A string longer than this holds its characters apart.
const size_t kShortString = 15;

// The object of a message of 'type' alone: its default instance holds
// nothing beside it.
size_t ObjectBytes(const Message &msg) {
  thread_local std::unordered_map<const Descriptor *, size_t> known;
  auto found = known.find(msg.GetDescriptor());
  if (found != known.end()) {
    return found->second;
  }
  size_t bytes = msg.GetReflection()->GetMessageFactory()->GetPrototype(msg.GetDescriptor())->SpaceUsedLong();
  known.emplace(msg.GetDescriptor(), bytes);
  return bytes;
}

size_t StringFootprint(const std::string &text) {
  return GwAllocated(sizeof(std::string)) + (text.capacity() > kShortString ? GwAllocated(text.capacity() + 1) : 0);
}

// The bytes a list of 'size' elements of 'element' bytes holds at most,
// whatever its history: protobuf doubles a list's bytes with its 8-byte
// header as it grows (one at a time from empty, as a parse fills it: the
// next power of two), or reserves exactly (a copy) and doubles from there,
// so that it never holds twice its header and elements or more. A parsed
// list of 7 integers holds 14, of 127 holds 254.
size_t ListBytes(size_t size, size_t element) {
  return size == 0 ? 0 : GwAllocated(2 * (sizeof(void *) + element * size));
}

size_t ScalarBytes(FieldDescriptor::CppType type) {
  switch (type) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return 8;
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    default:
      return 4;
  }
}

// Fields a message does not know, which a peer may send at will: the set's
// holder, its list (doubling as it grows) and each field's bytes apart.
size_t UnknownFields(const google::protobuf::UnknownFieldSet &unknown) {
  size_t bytes =
      GwAllocated(2 * static_cast<size_t>(unknown.field_count()) * sizeof(google::protobuf::UnknownField));
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField &field = unknown.field(i);
    if (field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      bytes += StringFootprint(field.length_delimited());
    } else if (field.type() == google::protobuf::UnknownField::TYPE_GROUP) {
      bytes += GwAllocated(sizeof(unknown)) + UnknownFields(field.group());
    }
  }
  return bytes;
}

size_t UnknownFootprint(const google::protobuf::UnknownFieldSet &unknown) {
  // The holder: the set, its arena and its own allocation's rounding.
  return unknown.empty() ? 0 : GwAllocated(sizeof(unknown) + 4 * sizeof(void *)) + UnknownFields(unknown);
}

// The parts of an L2 item, each its object, what it holds apart and what
// it keeps of fields it does not know.
template <typename T>
size_t Object(const T &part) {
  return GwAllocated(sizeof(T)) + UnknownFootprint(part.unknown_fields());
}

size_t Mac(bool has, const MacAddressMsg &mac) { return has ? Object(mac) : 0; }

size_t Ip(bool has, const IpAddressMsg &ip) {
  return has ? Object(ip) + (ip.has_ipv6() ? StringFootprint(ip.ipv6()) : 0) : 0;
}

size_t Label(bool has, const VtepLabelMsg &label) {
  return has ? Object(label) + (label.has_dev_name() ? StringFootprint(label.dev_name()) : 0) : 0;
}

size_t VmIp(const l2::L2UpdateVMIpMsg &m) {
  return Object(m) + Ip(m.has_vm_ip(), m.vm_ip()) + Mac(m.has_vm_mac(), m.vm_mac());
}

size_t VmMac(const l2::L2UpdateVMMacMsg &m) {
  return Object(m) + Mac(m.has_vm_mac(), m.vm_mac()) + Ip(m.has_vtep_ip(), m.vtep_ip()) +
         Mac(m.has_vtep_mac(), m.vtep_mac());
}

size_t Vtep(const l2::L2UpdateVtepMsg &m) {
  return Object(m) + Ip(m.has_vtep_ip(), m.vtep_ip()) + Label(m.has_vtep_label(), m.vtep_label()) +
         Ip(m.has_segment_id(), m.segment_id()) + Mac(m.has_vtep_mac(), m.vtep_mac());
}

size_t VtepChange(const l2::L2UpdateVtepChangeMsg &m) {
  return Object(m) + Ip(m.has_old_vtep_ip(), m.old_vtep_ip()) + Ip(m.has_new_vtep_ip(), m.new_vtep_ip()) +
         Label(m.has_new_vtep_label(), m.new_vtep_label()) + Ip(m.has_new_segment_id(), m.new_segment_id()) +
         Mac(m.has_new_vtep_mac(), m.new_vtep_mac());
}

}  // namespace

size_t GwL2ItemFootprint(const l2::L2UpdateMappingItemMsg &item) {
  return Object(item) + (item.has_vm_ip() ? VmIp(item.vm_ip()) : 0) + (item.has_vm_mac() ? VmMac(item.vm_mac()) : 0) +
         (item.has_vtep() ? Vtep(item.vtep()) : 0) + (item.has_vtep_change() ? VtepChange(item.vtep_change()) : 0);
}

size_t GwAllocated(size_t requested) {
  size_t chunk = (requested + kChunkHeader + kChunkAlign - 1) & ~(kChunkAlign - 1);
  chunk = chunk < kChunkMin ? kChunkMin : chunk;
  // Allocators of size classes (the sanitizers', most others) round a
  // larger block up to one of four steps per power of two.
  size_t step = kChunkAlign;
  for (size_t top = kSmallBlock; top < requested; top *= 2) {
    step = top / 4;
  }
  size_t classed = (requested + step - 1) / step * step;
  return classed > chunk ? classed : chunk;
}

size_t GwMessageFootprint(const Message &msg) {
  const Reflection *reflection = msg.GetReflection();
  size_t bytes = GwAllocated(ObjectBytes(msg));
  std::vector<const FieldDescriptor *> fields;
  reflection->ListFields(msg, &fields);
  std::string scratch;
  for (const FieldDescriptor *field : fields) {
    const FieldDescriptor::CppType type = field->cpp_type();
    if (!field->is_repeated()) {
      if (type == FieldDescriptor::CPPTYPE_MESSAGE) {
        bytes += GwMessageFootprint(reflection->GetMessage(msg, field));
      } else if (type == FieldDescriptor::CPPTYPE_STRING) {
        bytes += StringFootprint(reflection->GetStringReference(msg, field, &scratch));
      }
      continue;
    }
    const int size = reflection->FieldSize(msg, field);
    if (type == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The list's pointers, behind its header.
      bytes += ListBytes(static_cast<size_t>(size), sizeof(void *));
      for (int i = 0; i < size; ++i) {
        bytes += GwMessageFootprint(reflection->GetRepeatedMessage(msg, field, i));
      }
    } else if (type == FieldDescriptor::CPPTYPE_STRING) {
      bytes += ListBytes(static_cast<size_t>(size), sizeof(void *));
      for (int i = 0; i < size; ++i) {
        bytes += StringFootprint(reflection->GetRepeatedStringReference(msg, field, i, &scratch));
      }
    } else {
      bytes += ListBytes(static_cast<size_t>(size), ScalarBytes(type));
    }
  }
  return bytes + UnknownFootprint(reflection->GetUnknownFields(msg));
}

}  // namespace PublicCloud
}  // namespace Vantic
