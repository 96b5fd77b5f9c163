// The protobuf text format of a serialized message, printed straight from
// its wire bytes, without building the message: a large rule program is
// hundreds of thousands of small strings, and their allocation is most of
// the cost of parsing it.
#ifndef TOOLS_BLOBTEXT_WIRE_TEXT_H
#define TOOLS_BLOBTEXT_WIRE_TEXT_H

#include <google/protobuf/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace blobtext {

// Appends to '*out' the text that the library's debug form prints for the
// message of type 'type' serialized in 'data', and returns true. Returns
// false, with '*out' in any state, whenever it cannot vouch for giving that
// same text: malformed bytes, fields out of field-number order, an optional
// field given twice, fields or enum values the schema does not know, a wire
// type other than the field's, a packed encoding, a missing required field,
// nesting deeper than the library allows. The caller then parses the bytes
// and prints the message, which also tells valid input from invalid. Pure.
bool AppendWireText(const google::protobuf::Descriptor *type, const uint8_t *data, size_t size, std::string *out);

}  // namespace blobtext

#endif
