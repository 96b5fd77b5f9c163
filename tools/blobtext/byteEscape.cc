/*
 * Escapes bytes one at a time, appending to the string and keeping what it already holds.
 */
#include "byteEscape.h"

namespace tooltext {

void AppendEscaped(std::string *out, const uint8_t *s, const uint8_t *end) {
  for (; s < end; ++s) {
    const uint8_t c = *s;
    switch (c) {
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '"':
        out->append("\\\"");
        break;
      case '\'':
        out->append("\\'");
        break;
      case '\\':
        out->append("\\\\");
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Always three digits, so a literal digit that follows cannot be read into the escape:
          // 0xe9 gives \351.
          const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
          // The array has no terminating NUL, so the length is passed.
          out->append(octal, 4);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace tooltext
