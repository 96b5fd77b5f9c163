/*
 * Splits the text at whitespace and takes the first two tokens as host and port, over defaults
 * that are already in place.
 */
#include "qen/qenKeyServerFile.h"

namespace Vantic {

const char KeyServerFile::kDefaultHost[] = "127.0.0.1";

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The token starting at or after '*pos', moving '*pos' past it; empty at
// the end of 'text'.
std::string NextToken(const std::string &text, size_t *pos) {
  size_t begin = *pos;
  while (begin < text.size() && IsSpace(text[begin])) {
    ++begin;
  }
  size_t end = begin;
  while (end < text.size() && !IsSpace(text[end])) {
    ++end;
  }
  *pos = end;
  return text.substr(begin, end - begin);
}

// 1-65535 written in decimal digits only, or 0.
uint32_t PortOf(const std::string &token) {
  // Five digits at most keep the value below 100000, so it cannot overflow before the range check:
  // "65536" gives 0 and "00080" gives 80.
  if (token.empty() || token.size() > 5) {
    return 0;
  }
  uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535 ? value : 0;
}

}  // namespace

KeyServerFile ParseKeyServerFile(const std::string &text) {
  KeyServerFile file;
  size_t pos = 0;
  std::string host = NextToken(text, &pos);
  if (host.empty()) {
    return file;
  }
  file.host = host;
  std::string port = NextToken(text, &pos);
  if (port.empty()) {
    return file;
  }
  uint32_t value = PortOf(port);
  // 0 is no valid port and so can mean a refused token: "km1 70000" yields host km1, the default
  // port and badPort set.
  if (value == 0) {
    file.badPort = true;
    file.portToken = port;
  } else {
    file.port = value;
  }
  return file;
}

}  // namespace Vantic
