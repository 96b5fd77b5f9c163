#include "wireText.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "byteEscape.h"

namespace blobtext {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The library's default recursion limit.
constexpr int kMaxDepth = 100;
constexpr size_t kFlushBytes = 64 << 10;
// The end of the top-level message: the end of the stream.
constexpr uint64_t kToEnd = UINT64_MAX;

// Bytes of a stream, one buffer of it at a time, with the count read so far.
class Input {
 public:
  explicit Input(google::protobuf::io::ZeroCopyInputStream *in) : in_(in) {}
  uint64_t Pos() const { return done_ + static_cast<uint64_t>(p_ - start_); }
  bool AtEnd() { return p_ == end_ && !Refill(); }
  bool Byte(uint8_t *b) {
    if (p_ == end_ && !Refill()) return false;
    *b = *p_++;
    return true;
  }
  // Up to 'n' bytes in place; 0 at the end of the stream.
  size_t Take(size_t n, const uint8_t **data) {
    if (p_ == end_ && !Refill()) return 0;
    const size_t k = std::min(n, static_cast<size_t>(end_ - p_));
    *data = p_;
    p_ += k;
    return k;
  }

 private:
  bool Refill() {
    const void *d;
    int n;
    while (in_->Next(&d, &n)) {
      if (n <= 0) continue;
      done_ += static_cast<uint64_t>(end_ - start_);
      start_ = p_ = static_cast<const uint8_t *>(d);
      end_ = p_ + n;
      return true;
    }
    return false;
  }

  google::protobuf::io::ZeroCopyInputStream *in_;
  const uint8_t *start_ = nullptr;
  const uint8_t *p_ = nullptr;
  const uint8_t *end_ = nullptr;
  uint64_t done_ = 0;
};

template <class T>
void AppendNumber(std::string *out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

class Printer {
 public:
  Printer(Input *in, uint64_t size, std::string *out, const std::function<bool()> &flush)
      : in_(in), size_(size), out_(out), flush_(flush) {}

  WireText Message(const Descriptor *type, uint64_t end, int depth) {
    if (depth > kMaxDepth) return WireText::kDeclined;
    uint64_t requiredSeen = 0;
    int last = 0;
    for (;;) {
      if (end == kToEnd ? in_->AtEnd() : in_->Pos() >= end) break;
      uint64_t tag;
      // Tags and lengths are read as at most five bytes, as the library
      // reads them.
      WireText r = Varint(&tag, 5);
      if (r != WireText::kPrinted) return r;
      if (tag > UINT32_MAX) return WireText::kDeclined;
      const int number = static_cast<int>(tag >> 3);
      const FieldDescriptor *f = number > 0 ? type->FindFieldByNumber(number) : nullptr;
      // The printer lists fields by number and repeated ones together: only
      // a serialization already in that order prints as it reads.
      if (!f || number < last || (number == last && !f->is_repeated())) return WireText::kDeclined;
      last = number;
      r = Field(f, static_cast<uint32_t>(tag & 7), end, depth);
      if (r != WireText::kPrinted) return r;
      if (f->is_required() && f->index() < 64) requiredSeen |= uint64_t{1} << f->index();
      if (out_->size() >= kFlushBytes && !flush_()) return WireText::kDeclined;
    }
    // A varint that ran past the end of its message.
    if (end != kToEnd && in_->Pos() != end) return WireText::kDeclined;
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->is_required() && (i >= 64 || (requiredSeen & (uint64_t{1} << i)) == 0)) {
        return WireText::kDeclined;
      }
    }
    return WireText::kPrinted;
  }

 private:
  // A varint of at most 'maxBytes' bytes (ten: whose last byte carries no
  // bits beyond 64). The stream ending inside it is no serialization.
  WireText Varint(uint64_t *v, int maxBytes) {
    uint64_t result = 0;
    for (int i = 0; i < maxBytes; ++i) {
      uint8_t b;
      if (!in_->Byte(&b)) return WireText::kInvalid;
      if (i == 9 && b > 1) return WireText::kDeclined;
      result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        *v = result;
        return WireText::kPrinted;
      }
    }
    return WireText::kDeclined;
  }

  // The length of a length-delimited payload, which must end inside its
  // message and inside the stream.
  WireText Length(uint64_t end, uint64_t *length) {
    WireText r = Varint(length, 5);
    if (r != WireText::kPrinted) return r;
    const uint64_t pos = in_->Pos();
    if (*length > size_ - std::min(size_, pos) || (end != kToEnd && *length > end - std::min(end, pos))) {
      return WireText::kInvalid;
    }
    return WireText::kPrinted;
  }

  WireText Field(const FieldDescriptor *f, uint32_t wireType, uint64_t end, int depth) {
    out_->append(static_cast<size_t>(2 * depth), ' ');
    out_->append(f->name());
    uint64_t v;
    WireText r;
    switch (f->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_ENUM:
        if (wireType != 0) return WireText::kDeclined;
        r = Varint(&v, 10);
        if (r != WireText::kPrinted) return r;
        out_->append(": ");
        if (f->type() == FieldDescriptor::TYPE_INT32) {
          AppendNumber(out_, static_cast<int32_t>(v));
        } else if (f->type() == FieldDescriptor::TYPE_INT64) {
          AppendNumber(out_, static_cast<int64_t>(v));
        } else if (f->type() == FieldDescriptor::TYPE_UINT32) {
          AppendNumber(out_, static_cast<uint32_t>(v));
        } else if (f->type() == FieldDescriptor::TYPE_UINT64) {
          AppendNumber(out_, v);
        } else {
          const auto *value = f->enum_type()->FindValueByNumber(static_cast<int32_t>(v));
          if (!value) return WireText::kDeclined;  // kept as an unknown field by the parser
          out_->append(value->name());
        }
        out_->push_back('\n');
        return WireText::kPrinted;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (wireType != 2) return WireText::kDeclined;
        r = Length(end, &v);
        if (r != WireText::kPrinted) return r;
        out_->append(": \"");
        // A long value is escaped and handed on a buffer at a time.
        while (v > 0) {
          const uint8_t *data;
          const size_t n = in_->Take(static_cast<size_t>(std::min<uint64_t>(v, kFlushBytes)), &data);
          if (n == 0) return WireText::kInvalid;
          tooltext::AppendEscaped(out_, data, data + n);
          v -= n;
          if (out_->size() >= kFlushBytes && !flush_()) return WireText::kDeclined;
        }
        out_->append("\"\n");
        return WireText::kPrinted;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        if (wireType != 2) return WireText::kDeclined;
        r = Length(end, &v);
        if (r != WireText::kPrinted) return r;
        out_->append(" {\n");
        r = Message(f->message_type(), in_->Pos() + v, depth + 1);
        if (r != WireText::kPrinted) return r;
        out_->append(static_cast<size_t>(2 * depth), ' ');
        out_->append("}\n");
        return WireText::kPrinted;
      }
      default:
        return WireText::kDeclined;
    }
  }

  Input *in_;
  uint64_t size_;
  std::string *out_;
  const std::function<bool()> &flush_;
};

}  // namespace

WireText PrintWireText(const Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in, uint64_t size,
                       std::string *text, const std::function<bool()> &flush) {
  Input input(in);
  Printer printer(&input, size, text, flush);
  return printer.Message(type, kToEnd, 0);
}

bool AppendWireText(const Descriptor *type, const uint8_t *data, size_t size, std::string *out) {
  // The array stream takes an int size; the library parses no more anyway.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  google::protobuf::io::ArrayInputStream in(data, static_cast<int>(size));
  return PrintWireText(type, &in, size, out, [] { return true; }) == WireText::kPrinted;
}

}  // namespace blobtext
