// The key-manager answer decoder on any bytes, and the request encoder on
// what it decoded: no crash, only the two statuses, lengths that hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qen/kmFrame.h"
#include "qen_km.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::QenKeyList keys;
  if (Vantic::DecodeKeyAnswer(data, size, 7, &keys) != Vantic::KmFrameStatus::kOk) {
    return 0;
  }
  if (keys.empty()) {
    abort();
  }
  for (Vantic::QenKey &key : keys) {
    if (key.version != 7 || (key.status != 0 && key.status != -1) || (key.status != 0 && key.keyLen() != 0) ||
        key.keyLen() + 4 > static_cast<int32_t>(size)) {
      abort();
    }
  }
  // Every decoded policy id is UUID text, so a request for those keys
  // encodes, and its header tells its length.
  Vantic::KeyBytes frame;
  Vantic::KmFrameStatus status = Vantic::EncodeKeyRequest(keys, &frame);
  if (status == Vantic::KmFrameStatus::kTooLong) {
    return 0;
  }
  uint32_t length = 0;
  if (status != Vantic::KmFrameStatus::kOk ||
      Vantic::KmFrameLength(frame.data(), frame.size(), &length) != Vantic::KmFrameStatus::kOk ||
      length != frame.size()) {
    abort();
  }
  com::dravon::orv::qen::KeyMgrMsg msg;
  if (!msg.ParseFromArray(frame.data() + 4, static_cast<int>(frame.size() - 4)) ||
      msg.key_request_size() != static_cast<int>(keys.size())) {
    abort();
  }
  return 0;
}
