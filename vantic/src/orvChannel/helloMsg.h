// The decode of a controller's HELLO (header, flags byte, TLVs), apart from
// acting on it: bytes in, a result and the TLVs found out, no logging. The
// core app logs and applies what it returns.
#ifndef VANTIC_ORVCHANNEL_HELLOMSG_H
#define VANTIC_ORVCHANNEL_HELLOMSG_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ORVChannel {

// HELLO TLV types.
const uint16_t kHelloTlvFeatures = 1;
const uint16_t kHelloTlvMaxPktLen = 2;
const uint16_t kHelloTlvKeepAlive = 3;
const uint16_t kHelloTlvMsgFrequency = 4;
const uint16_t kHelloTlvSliceLength = 5;
const uint16_t kHelloTlvNodeUuid = 6;

// Bit of the HELLO flags byte asking the receiver to check feature versions.
const uint8_t kHelloCheckVersions = 0x80;

enum class HelloDecodeResult {
  kOk,
  kVersionBelow,  // header version 0
  kVersionAbove,  // header version 2 or more
  kShortValue,    // the last item's value is too short for its type
  kMalformedTlv,  // a TLV shorter than its head or past its region
};

// One TLV of the HELLO's top level, pointing into the message.
struct HelloItem {
  uint16_t type;
  const uint8_t *value;
  uint16_t valueLen;
  // Of a feature container: its children, each whole and at least a feature
  // head long, in order (those before a malformed one when it stopped).
  std::vector<const uint8_t *> features;
};

struct HelloDecoded {
  bool checkVersions = false;
  // The TLVs in message order, up to and including the one that stopped
  // the decode; a later one of a type overrides an earlier one.
  std::vector<HelloItem> items;
};

// The shortest value each type of TLV needs; 0 for types that have no
// minimum (containers, unknown types).
uint16_t HelloMinValueLen(uint16_t type);

// Decodes the HELLO msg[0..length), header included. Every length is checked
// against what is left of its region; the pointers of 'out' lie inside msg.
HelloDecodeResult DecodeHello(const uint8_t *msg, size_t length, HelloDecoded *out);

}  // namespace ORVChannel

#endif
