// The salt setting's text, apart from the rest of the settings: pure, so
// that it is fuzzed on its own.
#include <cctype>
#include <string>

#include "qen/qenSettings.h"

namespace Vantic {

bool QenIPSecSettings::ParseGcmSalt(const std::string &text, uint32_t *salt) {
  size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (text.size() - at != 8) {
    return false;
  }
  uint32_t value = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!std::isxdigit(c)) {
      return false;
    }
    value = value << 4 | static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  *salt = value;
  return true;
}

}  // namespace Vantic
