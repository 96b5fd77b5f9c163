// The key-manager frame reader and answer decoder on any bytes, and the
// request encoder on what was decoded: no crash, only the two statuses,
// lengths that hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qen/kmFrame.h"
#include "qen_km.pb.h"

// The same bytes as a stream read in pieces of 1 to 8 bytes: every frame
// the reader hands over has the length its header tells, and together they
// are a prefix of the stream.
static void ReadAsStream(const uint8_t *data, size_t size) {
  Vantic::KmFrameReader reader;
  size_t at = 0, framed = 0;
  while (at < size) {
    size_t n = std::min({static_cast<size_t>(data[at] % 8) + 1, reader.Wanted(), size - at});
    std::copy(data + at, data + at + n, reader.Next());
    at += n;
    Vantic::KmFrameReader::Result result = reader.Received(n);
    if (result == Vantic::KmFrameReader::Result::kBadLength) {
      return;
    }
    if (result == Vantic::KmFrameReader::Result::kFrame) {
      Vantic::KeyBytes frame = reader.Take();
      uint32_t length = 0;
      if (Vantic::KmFrameLength(frame.data(), frame.size(), &length) != Vantic::KmFrameStatus::kOk ||
          length != frame.size() || !std::equal(frame.data() + 4, frame.data() + length, data + framed + 4)) {
        abort();
      }
      framed += length;
      if (framed != at) {
        abort();
      }
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReadAsStream(data, size);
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
