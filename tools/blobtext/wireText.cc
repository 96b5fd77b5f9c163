#include "wireText.h"

#include <charconv>

#include "byteEscape.h"

namespace blobtext {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The library's default recursion limit.
constexpr int kMaxDepth = 100;

struct Cursor {
  const uint8_t *p;
  const uint8_t *end;

  // A varint of at most ten bytes whose last byte carries no bits beyond 64.
  // Tags and lengths are read as at most five bytes, as the library reads
  // them.
  bool Varint(uint64_t *v, int maxBytes = 10) {
    uint64_t result = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (p == end) return false;
      const uint8_t b = *p++;
      if (i == 9 && b > 1) return false;
      result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        *v = result;
        return true;
      }
    }
    return false;
  }
  // A length-delimited payload, checked against what is left.
  bool Bytes(Cursor *inner) {
    uint64_t length;
    if (!Varint(&length, 5) || length > static_cast<uint64_t>(end - p)) return false;
    *inner = Cursor{p, p + length};
    p += length;
    return true;
  }
};

template <class T>
void AppendNumber(std::string *out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

bool AppendMessage(const Descriptor *type, Cursor in, int depth, std::string *out);

bool AppendField(const FieldDescriptor *f, uint32_t wireType, Cursor *in, int depth, std::string *out) {
  out->append(static_cast<size_t>(2 * depth), ' ');
  out->append(f->name());
  uint64_t v;
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_ENUM:
      if (wireType != 0 || !in->Varint(&v)) return false;
      out->append(": ");
      if (f->type() == FieldDescriptor::TYPE_INT32) {
        AppendNumber(out, static_cast<int32_t>(v));
      } else if (f->type() == FieldDescriptor::TYPE_INT64) {
        AppendNumber(out, static_cast<int64_t>(v));
      } else if (f->type() == FieldDescriptor::TYPE_UINT32) {
        AppendNumber(out, static_cast<uint32_t>(v));
      } else if (f->type() == FieldDescriptor::TYPE_UINT64) {
        AppendNumber(out, v);
      } else {
        const auto *value = f->enum_type()->FindValueByNumber(static_cast<int32_t>(v));
        if (!value) return false;  // kept as an unknown field by the parser
        out->append(value->name());
      }
      out->push_back('\n');
      return true;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      Cursor s;
      if (wireType != 2 || !in->Bytes(&s)) return false;
      out->append(": \"");
      tooltext::AppendEscaped(out, s.p, s.end);
      out->append("\"\n");
      return true;
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      Cursor m;
      if (wireType != 2 || !in->Bytes(&m)) return false;
      out->append(" {\n");
      if (!AppendMessage(f->message_type(), m, depth + 1, out)) return false;
      out->append(static_cast<size_t>(2 * depth), ' ');
      out->append("}\n");
      return true;
    }
    default:
      return false;
  }
}

bool AppendMessage(const Descriptor *type, Cursor in, int depth, std::string *out) {
  if (depth > kMaxDepth) return false;
  uint64_t requiredSeen = 0;
  int last = 0;
  while (in.p < in.end) {
    uint64_t tag;
    if (!in.Varint(&tag, 5) || tag > UINT32_MAX) return false;
    const int number = static_cast<int>(tag >> 3);
    const FieldDescriptor *f = number > 0 ? type->FindFieldByNumber(number) : nullptr;
    // The printer lists fields by number and repeated ones together: only a
    // serialization already in that order prints as it reads.
    if (!f || number < last || (number == last && !f->is_repeated())) return false;
    last = number;
    if (!AppendField(f, static_cast<uint32_t>(tag & 7), &in, depth, out)) return false;
    if (f->is_required() && f->index() < 64) requiredSeen |= uint64_t{1} << f->index();
  }
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->is_required() && (i >= 64 || (requiredSeen & (uint64_t{1} << i)) == 0)) return false;
  }
  return true;
}

}  // namespace

bool AppendWireText(const Descriptor *type, const uint8_t *data, size_t size, std::string *out) {
  return AppendMessage(type, Cursor{data, data + size}, 0, out);
}

}  // namespace blobtext
