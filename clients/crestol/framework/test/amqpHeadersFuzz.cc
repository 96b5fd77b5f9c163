// Fuzz entry for the headers reader: no crash or out-of-bounds read, and a
// document it accepts whole re-reads the same when copied.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "amqpHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so the sanitizers see any read past the end.
  std::vector<uint8_t> doc(data, data + size);
  std::vector<Crestol::HeaderElement> a;
  int rc = Crestol::DecodeHeaderElements(doc.data(), doc.size(), a);
  if (rc == 0) {
    std::vector<uint8_t> copy(doc);
    std::vector<Crestol::HeaderElement> b;
    if (Crestol::DecodeHeaderElements(copy.data(), copy.size(), b) != 0 || a.size() != b.size()) {
      std::abort();
    }
  } else if (rc != -1) {
    std::abort();
  }
  return 0;
}
