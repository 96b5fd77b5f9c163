// A verbose-level hex dump of a byte buffer, 16 bytes a line. Message
// payloads are never passed to it: they may carry secrets.
#ifndef SBUNDLE_HEX_DUMP_H
#define SBUNDLE_HEX_DUMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OrvSb {

// The hex and text parts of each line: two lower-case digits and a blank a
// byte, padded to 48 characters; each byte as itself when printable, "."
// otherwise, padded to 16.
std::vector<std::pair<std::string, std::string>> HexDumpLines(const uint8_t *buf, size_t len);

void Log_HexDump(const char *label, const uint8_t *buf, size_t len);

}  // namespace OrvSb

#endif
