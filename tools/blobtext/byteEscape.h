// Bytes made printable as the protobuf library's text format prints string
// and bytes values: named escapes for newline, carriage return, tab, both
// quotation marks and the backslash, three-digit octal for every other byte
// outside printable ASCII. The offline tools print outside bytes with it so
// that none reaches a terminal raw.
#ifndef TOOLS_BLOBTEXT_BYTE_ESCAPE_H
#define TOOLS_BLOBTEXT_BYTE_ESCAPE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tooltext {

// Appends the escaped form of [s, end) to '*out'.
void AppendEscaped(std::string *out, const uint8_t *s, const uint8_t *end);

inline void AppendEscaped(std::string *out, const std::string &s) {
  const auto *p = reinterpret_cast<const uint8_t *>(s.data());
  AppendEscaped(out, p, p + s.size());
}

}  // namespace tooltext

#endif
