#include "cli/cliRequestScan.h"

#include <string>

namespace Vantic {

size_t CliWholeRequestLength(const char *bytes, size_t length) {
  size_t i = 0;
  while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
    ++i;
  }
  if (i == length || bytes[i] != '{') {
    return 0;
  }
  // The closers the open brackets wait for, innermost last.
  std::string closers;
  bool inString = false;
  bool escaped = false;
  for (; i < length; ++i) {
    char ch = bytes[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      closers.push_back(ch == '{' ? '}' : ']');
    } else if (ch == '}' || ch == ']') {
      // A closer of the wrong kind ends nothing: the reader refuses it.
      if (closers.empty() || closers.back() != ch) {
        return 0;
      }
      closers.pop_back();
      if (closers.empty()) {
        return i + 1;
      }
    }
  }
  return 0;
}

}  // namespace Vantic
