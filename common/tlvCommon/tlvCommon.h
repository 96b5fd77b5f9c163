// TLVs as the controller HELLO carries them: a 2-byte type, a 2-byte length
// of the whole TLV (the 4 head bytes included) and the value, numbers
// big-endian. TLVs follow one another without gaps inside a region; a
// container TLV holds its children from its offset 4 to its end.
// Stateless; any thread.
#ifndef COMMON_TLVCOMMON_TLVCOMMON_H
#define COMMON_TLVCOMMON_TLVCOMMON_H

#include <cstddef>
#include <cstdint>

namespace TlvCommon {

const uint16_t kTlvHeadLen = 4;

inline uint16_t TlvGet16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t TlvGet32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

inline void TlvPut16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t TlvGetType(const uint8_t *tlv) { return TlvGet16(tlv); }
inline uint16_t TlvGetLength(const uint8_t *tlv) { return TlvGet16(tlv + 2); }
inline const uint8_t *TlvGetValue(const uint8_t *tlv) { return tlv + kTlvHeadLen; }
// The value's size; the TLV must have been accepted by a TlvWalker.
inline uint16_t TlvGetValueLength(const uint8_t *tlv) { return static_cast<uint16_t>(TlvGetLength(tlv) - kTlvHeadLen); }

// Writes the head of a TLV of 'type' whose whole length is 'length' at 'at'
// and returns where its value starts.
inline uint8_t *TlvPutHead(uint8_t *at, uint16_t type, uint16_t length) {
  TlvPut16(at, type);
  TlvPut16(at + 2, length);
  return at + kTlvHeadLen;
}

enum TlvWalkResult {
  TLV_FOUND,      // '*tlv' is the next TLV, whole inside the region
  TLV_END,        // the region is used up exactly
  TLV_MALFORMED,  // a TLV shorter than its head, or running past the region
};

// Walks the TLVs of one region in order. A region shorter than one head
// holds none. A length below 4 would leave the walk in place or step back,
// and one past the region would read outside it: both end the walk as
// malformed, as does a remainder too short for a head.
class TlvWalker {
 public:
  TlvWalker(const uint8_t *region, size_t length) : region_(region), length_(length) {}

  TlvWalkResult Next(const uint8_t **tlv) {
    if (offset_ == length_ || (offset_ == 0 && length_ < kTlvHeadLen)) {
      return TLV_END;
    }
    size_t left = length_ - offset_;
    if (left < kTlvHeadLen) {
      return TLV_MALFORMED;
    }
    const uint8_t *at = region_ + offset_;
    uint16_t len = TlvGetLength(at);
    if (len < kTlvHeadLen || len > left) {
      return TLV_MALFORMED;
    }
    offset_ += len;
    *tlv = at;
    return TLV_FOUND;
  }

 private:
  const uint8_t *region_;
  size_t length_;
  size_t offset_ = 0;
};

}  // namespace TlvCommon

#endif
