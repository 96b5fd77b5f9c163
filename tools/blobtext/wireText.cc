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
// How deep the library's text printer looks for messages inside unknown
// length-delimited fields.
constexpr int kUnknownBudget = 10;
// Planned unknown fields beyond this many make the printer decline: the
// plan is memory of its own.
constexpr size_t kMaxPlanned = 1 << 20;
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
  // Reads past 'n' bytes; false at the end of the stream.
  bool Skip(uint64_t n) {
    while (n > 0) {
      const uint8_t *d;
      const size_t k = Take(static_cast<size_t>(std::min<uint64_t>(n, 1u << 30)), &d);
      if (k == 0) return false;
      n -= k;
    }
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

template <class T>
void AppendHexNumber(std::string *out, T v, int digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out->append("0x");
  out->append(static_cast<size_t>(std::max<int>(0, digits - static_cast<int>(r.ptr - buf))), '0');
  out->append(buf, r.ptr);
}

class Printer {
 public:
  // With 'planning', unknown fields are judged into '*plan' instead of
  // printed; otherwise 'plan' (may be null) says how to print them.
  Printer(Input *in, uint64_t size, std::string *out, const std::function<bool()> &flush, const UnknownPlan *plan,
          UnknownPlan *planning)
      : in_(in), size_(size), out_(out), flush_(flush), plan_(plan), planning_(planning) {}

  WireText Message(const Descriptor *type, uint64_t end, int depth) {
    if (depth > kMaxDepth) return WireText::kDeclined;
    uint64_t requiredSeen = 0;
    int last = 0;
    bool unknownSeen = false;
    for (;;) {
      if (end == kToEnd ? in_->AtEnd() : in_->Pos() >= end) break;
      uint64_t tag;
      // Tags and lengths are read as at most five bytes, as the library
      // reads them.
      WireText r = Varint(&tag, 5);
      if (r != WireText::kPrinted) return r;
      if (tag > UINT32_MAX) return WireText::kDeclined;
      const int number = static_cast<int>(tag >> 3);
      if (number == 0) return WireText::kDeclined;
      const FieldDescriptor *f = type->FindFieldByNumber(number);
      // Unknown fields are printed after the known ones, in the order read.
      if (!f) {
        unknownSeen = true;
        r = Unknown(number, static_cast<uint32_t>(tag & 7), end, depth, kUnknownBudget);
        if (r != WireText::kPrinted) return r;
        if (out_->size() >= kFlushBytes && !flush_()) return WireText::kDeclined;
        continue;
      }
      // The printer lists fields by number and repeated ones together: only
      // a serialization already in that order prints as it reads.
      if (unknownSeen || number < last || (number == last && !f->is_repeated())) return WireText::kDeclined;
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
  WireText Varint(uint64_t *v, int maxBytes, uint64_t end = kToEnd) {
    uint64_t result = 0;
    for (int i = 0; i < maxBytes; ++i) {
      uint8_t b;
      // Bytes past 'end' belong to someone else: not read.
      if (end != kToEnd && in_->Pos() >= end) return WireText::kInvalid;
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
        return Bytes(v);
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

  // A tag inside unknown bytes, as the library reads one there; kDeclined
  // for the forms whose reading is not certain (above 32 bits, field 0
  // with a wire type).
  WireText UnknownTag(uint64_t *tag, uint64_t end) {
    WireText r = Varint(tag, 5, end);
    if (r != WireText::kPrinted) return r;
    // A zero tag ends the library's reading before the end: no fields.
    if (*tag == 0) return WireText::kInvalid;
    if (*tag > UINT32_MAX || (*tag >> 3) == 0) return WireText::kDeclined;
    return WireText::kPrinted;
  }

  // One unknown field of 'number' and 'wireType' inside a message (or an
  // unknown field set) that ends at 'end', printed at 'depth' (or, when
  // planning, judged): what the library's printer writes for it.
  WireText Unknown(int number, uint32_t wireType, uint64_t end, int depth, int budget) {
    uint64_t v;
    WireText r;
    std::string &o = *out_;
    const bool print = planning_ == nullptr;
    if (print) {
      o.append(static_cast<size_t>(2 * depth), ' ');
      AppendNumber(&o, number);
    }
    switch (wireType) {
      case 0:
        r = Varint(&v, 10, end);
        if (r != WireText::kPrinted) return r;
        if (print) {
          o.append(": ");
          AppendNumber(&o, v);
          o.push_back('\n');
        }
        return WireText::kPrinted;
      case 1:
      case 5: {
        const int n = wireType == 1 ? 8 : 4;
        v = 0;
        for (int i = 0; i < n; ++i) {
          uint8_t b;
          if (!in_->Byte(&b)) return WireText::kInvalid;
          v |= static_cast<uint64_t>(b) << (8 * i);
        }
        if (end != kToEnd && in_->Pos() > end) return WireText::kInvalid;
        if (print) {
          o.append(": ");
          AppendHexNumber(&o, v, 2 * n);
          o.push_back('\n');
        }
        return WireText::kPrinted;
      }
      case 2: {
        r = Length(end, &v);
        if (r != WireText::kPrinted) return r;
        const uint64_t at = in_->Pos();
        if (!print) {
          if (v > 0 && budget > 0) {
            const UnknownPlan::Verdict verdict = Judge(at + v, budget);
            if (planning_->Size() >= kMaxPlanned) return WireText::kDeclined;
            planning_->Add(at, verdict);
            return WireText::kPrinted;
          }
          return in_->Skip(v) ? WireText::kPrinted : WireText::kInvalid;
        }
        UnknownPlan::Verdict verdict = UnknownPlan::kString;
        if (v > 0 && budget > 0) {
          if (!plan_) return WireText::kNeedsPlan;
          verdict = plan_->At(at);
        }
        if (verdict == UnknownPlan::kUnsure) return WireText::kDeclined;
        if (verdict == UnknownPlan::kString) return Bytes(v);
        o.append(" {\n");
        while (in_->Pos() < at + v) {
          uint64_t tag;
          r = UnknownTag(&tag, at + v);
          if (r != WireText::kPrinted) return r;
          r = Unknown(static_cast<int>(tag >> 3), static_cast<uint32_t>(tag & 7), at + v, depth + 1, budget - 1);
          if (r != WireText::kPrinted) return r;
          if (out_->size() >= kFlushBytes && !flush_()) return WireText::kDeclined;
        }
        if (in_->Pos() != at + v) return WireText::kDeclined;
        out_->append(static_cast<size_t>(2 * depth), ' ');
        out_->append("}\n");
        return WireText::kPrinted;
      }
      default:
        // Groups, and wire types the library refuses: its parse decides.
        return WireText::kDeclined;
    }
  }

  // Whether the bytes up to 'end' parse as unknown fields, as the library
  // tries them with 'budget' left; reads to 'end' whatever the verdict, and
  // plans the length-delimited fields inside as well (which are printed
  // only if these bytes are).
  UnknownPlan::Verdict Judge(uint64_t end, int budget) {
    UnknownPlan::Verdict verdict = UnknownPlan::kMessage;
    while (verdict == UnknownPlan::kMessage && in_->Pos() < end) {
      uint64_t tag, v;
      WireText r = UnknownTag(&tag, end);
      if (r == WireText::kPrinted) {
        const uint32_t wireType = static_cast<uint32_t>(tag & 7);
        if (wireType == 0) {
          r = Varint(&v, 10, end);
        } else if (wireType == 1 || wireType == 5) {
          const uint64_t n = wireType == 1 ? 8 : 4;
          r = end - in_->Pos() >= n && in_->Skip(n) ? WireText::kPrinted : WireText::kInvalid;
        } else if (wireType == 2) {
          r = Varint(&v, 5, end);
          if (r == WireText::kPrinted && v > end - std::min(end, in_->Pos())) r = WireText::kInvalid;
          if (r == WireText::kPrinted && v > 0 && budget > 1) {
            const uint64_t at = in_->Pos();
            planning_->Add(at, Judge(at + v, budget - 1));
          } else if (r == WireText::kPrinted) {
            r = in_->Skip(v) ? WireText::kPrinted : WireText::kInvalid;
          }
        } else if (wireType == 3) {
          r = WireText::kDeclined;  // a group: printed, but not by us
        } else {
          r = WireText::kInvalid;
        }
      }
      if (r == WireText::kDeclined) verdict = UnknownPlan::kUnsure;
      if (r == WireText::kInvalid) verdict = UnknownPlan::kString;
    }
    // The rest of the field, when the verdict came early.
    if (in_->Pos() < end && !in_->Skip(end - in_->Pos())) return UnknownPlan::kUnsure;
    return verdict;
  }

  // A length-delimited value of 'v' bytes as an escaped string, handed on
  // a buffer at a time.
  WireText Bytes(uint64_t v) {
    out_->append(": \"");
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

  Input *in_;
  uint64_t size_;
  std::string *out_;
  const std::function<bool()> &flush_;
  const UnknownPlan *plan_;
  UnknownPlan *planning_;
};

}  // namespace

void UnknownPlan::Seal() { std::sort(verdicts_.begin(), verdicts_.end()); }

UnknownPlan::Verdict UnknownPlan::At(uint64_t offset) const {
  auto i = std::lower_bound(verdicts_.begin(), verdicts_.end(), std::make_pair(offset, kString));
  return i != verdicts_.end() && i->first == offset ? i->second : kUnsure;
}

WireText PrintWireText(const Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in, uint64_t size,
                       std::string *text, const std::function<bool()> &flush, const UnknownPlan *plan) {
  Input input(in);
  Printer printer(&input, size, text, flush, plan, nullptr);
  return printer.Message(type, kToEnd, 0);
}

WireText PlanUnknownFields(const Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in, uint64_t size,
                           UnknownPlan *plan) {
  Input input(in);
  std::string text;
  // Known fields are still printed, into a buffer emptied as it fills.
  const std::function<bool()> drop = [&text] {
    text.clear();
    return true;
  };
  Printer printer(&input, size, &text, drop, nullptr, plan);
  const WireText r = printer.Message(type, kToEnd, 0);
  plan->Seal();
  return r;
}

bool AppendWireText(const Descriptor *type, const uint8_t *data, size_t size, std::string *out) {
  // The array stream takes an int size; the library parses no more anyway.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  const size_t start = out->size();
  google::protobuf::io::ArrayInputStream in(data, static_cast<int>(size));
  WireText r = PrintWireText(type, &in, size, out, [] { return true; });
  if (r == WireText::kNeedsPlan) {
    UnknownPlan plan;
    google::protobuf::io::ArrayInputStream first(data, static_cast<int>(size));
    if (PlanUnknownFields(type, &first, size, &plan) != WireText::kPrinted) return false;
    out->resize(start);
    google::protobuf::io::ArrayInputStream again(data, static_cast<int>(size));
    r = PrintWireText(type, &again, size, out, [] { return true; }, &plan);
  }
  return r == WireText::kPrinted;
}

}  // namespace blobtext
