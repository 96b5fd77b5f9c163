// Host-daemon messages: a header and what follows it, decoded as the
// server decodes them; the header must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KryWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OpaqueNetworkMsg m;
  if (DecodeOpaqueNetworkMsg(data, size, m) != 0) {
    if (size >= OpaqueNetworkMsg::kSize) abort();
    return 0;
  }
  uint8_t again[OpaqueNetworkMsg::kSize];
  EncodeOpaqueNetworkMsg(m, again);
  if (std::memcmp(again, data, sizeof again) != 0) abort();
  if (OpIdText(m).size() > OpaqueNetworkMsg::kOpIdSize) abort();
  size_t rest = size - OpaqueNetworkMsg::kSize;
  VnicUpdateRequest v = DecodeVnicUpdateRequest(data + OpaqueNetworkMsg::kSize, rest);
  if (v.vNicUUID.size() > 138 || v.jexPath.size() > 256 || v.onId.size() > 128) abort();
  return 0;
}
