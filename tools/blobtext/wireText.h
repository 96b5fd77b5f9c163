// The protobuf text format of a serialized message, printed straight from
// its wire bytes as they are read from a stream, without building the
// message or holding the bytes: a large rule program is hundreds of
// thousands of small strings, and their allocation is most of the cost of
// parsing it; a single large field would be held twice.
#ifndef TOOLS_BLOBTEXT_WIRE_TEXT_H
#define TOOLS_BLOBTEXT_WIRE_TEXT_H

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace blobtext {

enum class WireText {
  // The text is the one the library's debug form prints for those bytes.
  kPrinted,
  // The printer cannot vouch for giving that text: malformed bytes it does
  // not judge, fields out of field-number order, an optional field given
  // twice, a known field after an unknown one, an unknown group, enum values
  // the schema does not know, a wire type
  // other than the field's, a packed encoding, a missing required field,
  // nesting deeper than the library allows, or 'flush' returned false. The
  // caller drops what was printed, parses the bytes and prints the message.
  kDeclined,
  // The bytes are no serialization the library accepts: they end inside a
  // field, or a length reaches past the end of its message or past 'size'.
  kInvalid,
  // An unknown length-delimited field came before any plan said how to
  // print it: plan the bytes with PlanUnknownFields and print them again.
  kNeedsPlan,
};

// How the library prints each unknown length-delimited field of one
// serialization: as an embedded message when its bytes parse as fields
// (within the library's recursion budget), else as a string. Which it is
// is known only at the field's end, so a first pass over the bytes finds
// it and the second prints. Keyed by the offset of the field's payload.
class UnknownPlan {
 public:
  enum Verdict : uint8_t { kString, kMessage, kUnsure };
  void Add(uint64_t offset, Verdict v) { verdicts_.emplace_back(offset, v); }
  void Seal();
  // kUnsure as well for an offset never planned.
  Verdict At(uint64_t offset) const;
  size_t Size() const { return verdicts_.size(); }

 private:
  std::vector<std::pair<uint64_t, Verdict>> verdicts_;
};

// Appends to '*text' the text of the message of type 'type' read from 'in'
// to its end, 'size' bytes at most, calling 'flush' whenever '*text' holds
// 64 KiB or more (it may take the text out). Reads only as far as it
// prints. Unknown fields after the known ones of their message are printed
// as they are read, with 'plan' for the length-delimited ones.
WireText PrintWireText(const google::protobuf::Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in,
                       uint64_t size, std::string *text, const std::function<bool()> &flush,
                       const UnknownPlan *plan = nullptr);

// The first pass for PrintWireText: reads 'in' as it would, printing
// nothing, and fills '*plan' (sealed). kPrinted when the bytes can then be
// printed; otherwise what PrintWireText would say.
WireText PlanUnknownFields(const google::protobuf::Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in,
                           uint64_t size, UnknownPlan *plan);

// The same over bytes in memory: true for kPrinted. Pure.
bool AppendWireText(const google::protobuf::Descriptor *type, const uint8_t *data, size_t size, std::string *out);

}  // namespace blobtext

#endif
