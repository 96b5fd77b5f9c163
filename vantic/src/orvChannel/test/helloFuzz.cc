// The HELLO decode over any bytes: it must not read outside the message,
// and everything it returns must lie inside it and pass its own checks.
#include <cstdint>
#include <cstdlib>

#include "orvChannel/app.h"
#include "orvChannel/helloMsg.h"
#include "tlvCommon/tlvCommon.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

bool Inside(const uint8_t *p, size_t n, const uint8_t *msg, size_t length) {
  return p >= msg && n <= length && static_cast<size_t>(p - msg) <= length - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace ORVChannel;
  HelloDecoded d;
  HelloDecodeResult r = DecodeHello(data, size, &d);
  if (r == HelloDecodeResult::kVersionBelow || r == HelloDecodeResult::kVersionAbove) {
    Check(d.items.empty());
  }
  for (size_t i = 0; i < d.items.size(); ++i) {
    const HelloItem &item = d.items[i];
    Check(Inside(item.value, item.valueLen, data, size));
    bool last = i + 1 == d.items.size();
    // Only the TLV that stopped the decode may be too short for its type.
    Check(item.valueLen >= HelloMinValueLen(item.type) || (last && r == HelloDecodeResult::kShortValue));
    for (const uint8_t *f : item.features) {
      Check(Inside(f, kHelloFeatureHeadLen, item.value, item.valueLen));
      Check(Inside(f, TlvCommon::TlvGetLength(f), item.value, item.valueLen));
    }
  }
  return 0;
}
