// The GCM salt setting's text on any bytes: taken only as eight hex digits
// (after an optional 0x), and then as exactly the value they write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "qen/qenSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  uint32_t salt = 0x5a5a5a5a;
  if (!Vantic::QenIPSecSettings::ParseGcmSalt(text, &salt)) {
    if (salt != 0x5a5a5a5a) abort();
    return 0;
  }
  const size_t at = text.size() == 10 ? 2 : 0;
  if (text.size() - at != 8 || (at == 2 && (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')))) abort();
  char written[9];
  std::snprintf(written, sizeof written, "%08x", salt);
  if (strncasecmp(written, text.c_str() + at, 8) != 0) abort();
  return 0;
}
