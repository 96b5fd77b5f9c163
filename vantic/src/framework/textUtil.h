// Text and UUID helpers: UUIDs to and from their 36-character form, printf
// into strings, hexadecimal renderings. Stateless; any thread.
#ifndef VANTIC_FRAMEWORK_TEXTUTIL_H
#define VANTIC_FRAMEWORK_TEXTUTIL_H

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Vantic {

// A UUID as the two halves a UuidMsg carries: 'left' is bytes 0-7 of the
// text order read as a big-endian number, 'right' bytes 8-15.
struct Uuid {
  uint64_t left = 0;
  uint64_t right = 0;
};

// Returns the lower-case 8-4-4-4-12 text of 'uuid', or "" when the
// conversion fails.
std::string UuidToString(const Uuid &uuid);

// Parses an 8-4-4-4-12 text (either case, nothing before or after it) into
// '*out' and returns true; returns false and leaves '*out' unchanged
// otherwise.
bool UuidFromString(Uuid *out, const std::string &text);

// Appends the printf rendering of 'format' with 'ap' to 'out'.
void FormatToStringV(std::string &out, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
// Empties 'out', gives it the printf rendering and returns it.
std::string &AssignFormatToString(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends the printf rendering to 'out' and returns it.
std::string &FormatToString(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Returns the printf rendering as a new string.
std::string StringPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Returns a dump of 'length' bytes: per 16 bytes one line of the offset,
// the bytes in hexadecimal and their printable characters; "" when
// 'length' is not above 0.
std::string HexDump(const void *data, int length);

// Return two lower-case hexadecimal digits per byte, no separators.
std::string StringToHex(const std::string &text);
// "" when 'length' is 0 or negative as a signed 32-bit number.
std::string BytesToHex(const void *data, uint32_t length);

}  // namespace Vantic

#endif
