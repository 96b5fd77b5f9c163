// Resynchronisation script output: every record is taken, refused or
// skipped, and what is taken has the token counts the format allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KryWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  ResyncOutput out = ParseResyncOutput(text);
  if (out.order.size() != out.attachments.size() + out.detachments.size() + out.rejected.size()) abort();
  if (out.ok && (text != "ok" || !out.order.empty())) abort();
  for (const auto &item : out.order) {
    size_t n = item.first == ResyncOutput::ATTACH   ? out.attachments.size()
               : item.first == ResyncOutput::DETACH ? out.detachments.size()
                                                    : out.rejected.size();
    if (item.second >= n) abort();
  }
  return 0;
}
