// Fuzz entry of the bus-header decoder: any bytes decode or are refused
// without reading past them, and what decodes is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BusHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A private copy, so that a read past the end is caught exactly.
  std::vector<uint8_t> copy(data, data + size);
  BusHeaders h;
  int rc = DecodeBusHeaders(copy.empty() ? nullptr : copy.data(), copy.size(), h);
  if (rc != 0 && rc != -1) {
    abort();
  }
  if (rc == 0) {
    uint32_t docLen = static_cast<uint32_t>(copy[0]) | static_cast<uint32_t>(copy[1]) << 8 |
                      static_cast<uint32_t>(copy[2]) << 16 | static_cast<uint32_t>(copy[3]) << 24;
    if (docLen > size) {
      abort();
    }
    // The last value of a known key is the one kept.
    for (const auto &e : h.elements) {
      if (e.type == 2 && e.key.size() + e.text.size() > docLen) {
        abort();
      }
    }
    for (auto it = h.elements.rbegin(); it != h.elements.rend(); ++it) {
      if (it->type == 2 && it->key == "__TypeId__") {
        if (it->text != h.typeId) {
          abort();
        }
        break;
      }
    }
  }
  return 0;
}
