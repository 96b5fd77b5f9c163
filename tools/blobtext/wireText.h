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

namespace blobtext {

enum class WireText {
  // The text is the one the library's debug form prints for those bytes.
  kPrinted,
  // The printer cannot vouch for giving that text: malformed bytes it does
  // not judge, fields out of field-number order, an optional field given
  // twice, fields or enum values the schema does not know, a wire type
  // other than the field's, a packed encoding, a missing required field,
  // nesting deeper than the library allows, or 'flush' returned false. The
  // caller drops what was printed, parses the bytes and prints the message.
  kDeclined,
  // The bytes are no serialization the library accepts: they end inside a
  // field, or a length reaches past the end of its message or past 'size'.
  kInvalid,
};

// Appends to '*text' the text of the message of type 'type' read from 'in'
// to its end, 'size' bytes at most, calling 'flush' whenever '*text' holds
// 64 KiB or more (it may take the text out). Reads only as far as it
// prints.
WireText PrintWireText(const google::protobuf::Descriptor *type, google::protobuf::io::ZeroCopyInputStream *in,
                       uint64_t size, std::string *text, const std::function<bool()> &flush);

// The same over bytes in memory: true for kPrinted. Pure.
bool AppendWireText(const google::protobuf::Descriptor *type, const uint8_t *data, size_t size, std::string *out);

}  // namespace blobtext

#endif
