// Helper replies: the 8-byte record and its text.
#include <cstdint>
#include <cstdlib>

#include "KryWire.h"

// Feeds arbitrary bytes to the reply decoder and aborts unless an accepted record keeps its length
// within kMaxText, encodes back to the same bytes and yields text no longer than the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QurResult r;
  if (DecodeQurResult(data, size, r) != 0) {
    return 0;
  }
  if (r.length > QurResult::kMaxText) abort();
  uint8_t again[QurResult::kSize];
  EncodeQurResult(r, again);
  for (size_t i = 0; i < QurResult::kSize; i++) {
    if (again[i] != data[i]) abort();
  }
  size_t rest = size - QurResult::kSize;
  if (QurResultText(data + QurResult::kSize, rest).size() > rest) abort();
  return 0;
}
