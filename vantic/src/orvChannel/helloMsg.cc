/*
 * Walks a controller's HELLO on two levels: the top-level TLVs, each giving one item, and the
 * children inside a feature container. The header's version byte is checked first, and nothing
 * after it is read unless it is 1. HelloMinValueLen gives the length a value must reach before
 * DecodeHello goes on to the next TLV. Items found before a failure stay in the output.
 */
#include "orvChannel/helloMsg.h"

#include "orvChannel/app.h"
#include "orvChannel/ctrlMsg.h"
#include "tlvCommon/tlvCommon.h"

namespace ORVChannel {

using TlvCommon::TlvWalker;

uint16_t HelloMinValueLen(uint16_t type) {
  switch (type) {
    case kHelloTlvMaxPktLen:
    case kHelloTlvKeepAlive:
    case kHelloTlvMsgFrequency:
      return 2;
    case kHelloTlvSliceLength:
      return 4;
    case kHelloTlvNodeUuid:
      return 16;
    default:
      return 0;
  }
}

HelloDecodeResult DecodeHello(const uint8_t *msg, size_t length, HelloDecoded *out) {
  *out = HelloDecoded();
  if (length < kCtrlMsgHdrLen) {
    return HelloDecodeResult::kMalformedTlv;
  }
  if (msg[0] == 0) {
    return HelloDecodeResult::kVersionBelow;
  }
  if (msg[0] >= 2) {
    return HelloDecodeResult::kVersionAbove;
  }
  const size_t start = kCtrlMsgHdrLen + 1;
  out->checkVersions = length > kCtrlMsgHdrLen && (msg[kCtrlMsgHdrLen] & kHelloCheckVersions);
  TlvWalker top(msg + start, length > start ? length - start : 0);
  const uint8_t *tlv = nullptr;
  TlvCommon::TlvWalkResult walk;
  while ((walk = top.Next(&tlv)) == TlvCommon::TLV_FOUND) {
    HelloItem item;
    item.type = TlvCommon::TlvGetType(tlv);
    item.value = TlvCommon::TlvGetValue(tlv);
    item.valueLen = TlvCommon::TlvGetValueLength(tlv);
    if (item.valueLen < HelloMinValueLen(item.type)) {
      // The failing item is stored before the return, so the caller finds it last in the list: a
      // keepalive value of 1 byte, below the minimum of 2, ends up there with kShortValue.
      out->items.push_back(std::move(item));
      return HelloDecodeResult::kShortValue;
    }
    if (item.type == kHelloTlvFeatures) {
      TlvWalker children(item.value, item.valueLen);
      const uint8_t *feature = nullptr;
      TlvCommon::TlvWalkResult inner;
      while ((inner = children.Next(&feature)) == TlvCommon::TLV_FOUND) {
        // An app reads the version byte after the 4-byte head.
        if (TlvCommon::TlvGetLength(feature) < kHelloFeatureHeadLen) {
          // Leaves by the same path as an error from the walker, so the container is still stored
          // with the children before this one.
          inner = TlvCommon::TLV_MALFORMED;
          break;
        }
        item.features.push_back(feature);
      }
      out->items.push_back(std::move(item));
      if (inner == TlvCommon::TLV_MALFORMED) {
        return HelloDecodeResult::kMalformedTlv;
      }
      continue;
    }
    out->items.push_back(std::move(item));
  }
  return walk == TlvCommon::TLV_MALFORMED ? HelloDecodeResult::kMalformedTlv : HelloDecodeResult::kOk;
}

}  // namespace ORVChannel
