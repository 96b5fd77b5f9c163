/*
 * Formats a buffer as paired hex and text columns, which the logging function prints line by line
 * under a label.
 */
#include "hexDump.h"

#include <cctype>
#include <cstdio>

#include "sbLog.h"

namespace OrvSb {

std::vector<std::pair<std::string, std::string>> HexDumpLines(const uint8_t *buf, size_t len) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (size_t at = 0; at < len; at += 16) {
    std::string hex, text;
    for (size_t i = at; i < len && i < at + 16; i++) {
      // Two digits, the blank and the terminating NUL.
      char digits[4];
      std::snprintf(digits, sizeof digits, "%02x ", buf[i]);
      hex += digits;
      text += std::isprint(buf[i]) ? static_cast<char>(buf[i]) : '.';
    }
    // A last line of 5 bytes has only 15 characters here; padding keeps its text column aligned.
    hex.resize(48, ' ');
    text.resize(16, ' ');
    lines.emplace_back(hex, text);
  }
  return lines;
}

void Log_HexDump(const char *label, const uint8_t *buf, size_t len) {
  // Tested first, so that below verbose level no strings are built.
  if (orv::Logger::logLevel < orv::LVL_VERBOSE) {
    return;
  }
  for (const auto &line : HexDumpLines(buf, len)) {
    SB_VERBOSE("%s: %s %s\n", label, line.first.c_str(), line.second.c_str());
  }
}

}  // namespace OrvSb
