#include "publicCloudGateway/adapters/gwFootprint.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include "lcp_dp.pb.h"

#include <bitset>
#include <memory>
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

// A text of 'capacity' characters.
size_t TextFootprint(size_t capacity) {
  return GwAllocated(sizeof(std::string)) + (capacity > kShortString ? GwAllocated(capacity + 1) : 0);
}

size_t StringFootprint(const std::string &text) { return TextFootprint(text.capacity()); }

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

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// An unknown field's place in its set, which doubles as it grows.
const size_t kUnknownSlot = 2 * sizeof(google::protobuf::UnknownField);
// What a group's bytes, read as unknown fields, take at most per byte: an
// empty length-delimited field or group of two bytes takes its place and
// its text or set.
const size_t kGroupPerByte = 32;

size_t FixedBytes(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 4;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 8;
    default:
      return 0;  // a varint
  }
}

// What the weigher reads of a message type, looked up once per message met
// rather than once per field: its object and its fields by number.
struct TypeInfo {
  size_t object = 0;
  bool l2 = false;  // an L2 element
  std::vector<const FieldDescriptor *> byNumber;  // below 128
};

const TypeInfo *InfoOf(const Descriptor *type) {
  if (type == nullptr) {
    return nullptr;
  }
  thread_local std::unordered_map<const Descriptor *, std::unique_ptr<TypeInfo>> known;
  std::unique_ptr<TypeInfo> &info = known[type];
  if (!info) {
    info.reset(new TypeInfo());
    info->object = GwObjectFootprint(type);
    info->l2 = GwIsL2Element(type);
    info->byNumber.assign(128, nullptr);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor *field = type->field(i);
      if (field->number() < 128) {
        info->byNumber[static_cast<size_t>(field->number())] = field;
      }
    }
  }
  return info.get();
}

// The fields of one message (or unknown group) in [bytes, bytes + length).
class WireWeigher {
 public:
  WireWeigher(const Descriptor *type, int depth, size_t *l2Elements)
      : type_(type), info_(InfoOf(type)), depth_(depth), l2Elements_(l2Elements) {}

  size_t Weigh(const unsigned char *bytes, size_t length) {
    CodedInputStream in(bytes, static_cast<int>(length));
    size_t weight = 0;
    for (;;) {
      const int at = in.CurrentPosition();
      uint32_t tag = in.ReadTagNoLastTag();
      if (tag == 0) {
        return weight;
      }
      const int number = WireFormatLite::GetTagFieldNumber(tag);
      const WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
      const FieldDescriptor *field = type_ == nullptr ? nullptr
                                     : number < 128   ? info_->byNumber[static_cast<size_t>(number)]
                                                      : type_->FindFieldByNumber(number);
      uint32_t len = 0;
      const unsigned char *body = nullptr;
      if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!in.ReadVarint32(&len) || len > length - static_cast<size_t>(in.CurrentPosition())) {
          return weight;
        }
        body = bytes + in.CurrentPosition();
        in.Skip(static_cast<int>(len));
      } else if (wire == WireFormatLite::WIRETYPE_END_GROUP) {
        return weight;
      } else if (!WireFormatLite::SkipField(&in, tag)) {
        return weight;
      }
      const size_t span = static_cast<size_t>(in.CurrentPosition() - at);
      weight += field != nullptr ? Known(*field, wire, body, len, span) : Unknown(wire, len, span);
    }
  }

 private:
  // Whether a list of field 'field' is met the first time in this message.
  bool FirstOf(const FieldDescriptor &field) {
    const int index = field.index();
    if (index >= static_cast<int>(seen_.size())) {
      return true;
    }
    bool first = !seen_[static_cast<size_t>(index)];
    seen_[static_cast<size_t>(index)] = true;
    return first;
  }
  // What 'elements' add to a list, which doubles as it grows; its first
  // allocation holds its header beside them.
  size_t List(const FieldDescriptor &field, size_t elements, size_t element) {
    return (FirstOf(field) ? GwAllocated(2 * (sizeof(void *) + element)) : 0) + 2 * elements * element;
  }

  size_t Known(const FieldDescriptor &field, WireFormatLite::WireType wire, const unsigned char *body, uint32_t len,
               size_t span) {
    const WireFormatLite::WireType expected =
        WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field.type()));
    const bool packed = field.is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire != expected && !packed) {
      return Unknown(wire, len, span);
    }
    // A value a closed enum does not know goes to the unknown fields.
    const size_t unknownEnum = field.type() == FieldDescriptor::TYPE_ENUM ? Unknown(wire, len, span) : 0;
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        // A message field met again merges into the object the first made.
        WireWeigher inner(field.message_type(), depth_ + 1, l2Elements_);
        if (l2Elements_ != nullptr && field.is_repeated() && inner.info_->l2) {
          ++*l2Elements_;
        }
        size_t weight = field.is_repeated() ? List(field, 1, sizeof(void *)) + inner.info_->object
                        : FirstOf(field) ? inner.info_->object
                                         : 0;
        if (depth_ + 1 < CodedInputStream::GetDefaultRecursionLimit()) {
          weight += inner.Weigh(body, len);
        }
        return weight;
      }
      case FieldDescriptor::TYPE_GROUP:
        return GwObjectFootprint(field.message_type()) + span * kGroupPerByte;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        return (field.is_repeated() ? List(field, 1, sizeof(void *)) : 0) + TextFootprint(len);
      default:
        break;
    }
    if (!field.is_repeated()) {
      return unknownEnum;
    }
    const size_t element = ScalarBytes(field.cpp_type());
    size_t elements = 1;
    if (packed) {
      const size_t fixed = FixedBytes(field.type());
      elements = 0;
      if (fixed > 0) {
        elements = len / fixed;
      } else {
        for (uint32_t i = 0; i < len; ++i) {
          elements += (body[i] & 0x80) == 0 ? 1 : 0;
        }
      }
    }
    return List(field, elements, element) + (unknownEnum > 0 ? elements * unknownEnum : 0);
  }

  size_t Unknown(WireFormatLite::WireType wire, uint32_t len, size_t span) {
    size_t weight = kUnknownSlot;
    if (!unknownSeen_) {
      unknownSeen_ = true;
      weight += GwAllocated(sizeof(google::protobuf::UnknownFieldSet) + 4 * sizeof(void *));
    }
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      weight += TextFootprint(len);
    } else if (wire == WireFormatLite::WIRETYPE_START_GROUP) {
      weight += GwAllocated(sizeof(google::protobuf::UnknownFieldSet)) + span * kGroupPerByte;
    }
    return weight;
  }

  const Descriptor *type_;
  const TypeInfo *info_;
  int depth_;
  size_t *l2Elements_;
  std::bitset<64> seen_;
  bool unknownSeen_ = false;
};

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

size_t GwObjectFootprint(const Descriptor *type) {
  thread_local std::unordered_map<const Descriptor *, size_t> known;
  auto found = known.find(type);
  if (found != known.end()) {
    return found->second;
  }
  const Message *prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  size_t bytes = GwAllocated(prototype != nullptr ? prototype->SpaceUsedLong() : 1024);
  known.emplace(type, bytes);
  return bytes;
}

size_t GwWireFootprint(const Descriptor *type, const unsigned char *bytes, size_t length, size_t *l2Elements) {
  if (length > static_cast<size_t>(INT32_MAX)) {
    return SIZE_MAX;
  }
  return WireWeigher(type, 0, l2Elements).Weigh(bytes, length);
}

bool GwIsL2Element(const Descriptor *type) {
  return type == l2::L2MappingUpdateMsg::descriptor() || type == l2::L2UpdateMappingItemMsg::descriptor();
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
