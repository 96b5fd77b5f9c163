/*
 * Builds and parses the L2 byte layouts, reading multi-byte fields high byte first. Hello data
 * goes through DecodeL2HelloFeature, which records values and the first error, to
 * ApplyL2HelloFeature, which merges those values into a copy of the parameters. The update and
 * session control decoders compare the length with the fixed head and hand the bytes from 16 on to
 * protobuf. Results come back through return values and out parameters, and nothing is kept
 * between calls.
 */
#include "cpDomain/vxlan/l2Frames.h"

#include <climits>
#include <cstring>

#include "orvChannel/app.h"

namespace Vantic {

using ORVChannel::kCtrlMsgHdrLen;

namespace {

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

const size_t kSubTlvHeadLen = 4;

}  // namespace

uint8_t *BuildBodyFrame(uint16_t msgType, uint16_t protocolId, uint8_t code, const std::string &body) {
  // The length field counts the head too, so the largest body is 65535 - 16 = 65519 bytes; one
  // more would wrap in the 16-bit cast below.
  if (body.size() > 0xFFFF - kL2UpdateHeadLen) {
    return nullptr;
  }
  uint8_t *frame = ORVChannel::CtrlMsgAlloc(msgType, protocolId, static_cast<uint16_t>(kL2UpdateHeadLen + body.size()));
  frame[kCtrlMsgHdrLen] = code;
  if (!body.empty()) {
    std::memcpy(frame + kL2UpdateHeadLen, body.data(), body.size());
  }
  return frame;
}

bool L2HelloParams::operator==(const L2HelloParams &o) const {
  return maxPktLen == o.maxPktLen && freqCtrlPeriod == o.freqCtrlPeriod && freqCtrlQuery == o.freqCtrlQuery &&
         freqCtrlUpdate == o.freqCtrlUpdate && bteAgeingTime == o.bteAgeingTime && arpAgeingTime == o.arpAgeingTime;
}

L2HelloFeature DecodeL2HelloFeature(const uint8_t *feature, size_t present) {
  L2HelloFeature out;
  if (present < ORVChannel::kHelloFeatureHeadLen) {
    out.error = L2HelloFeature::MALFORMED;
    return out;
  }
  const size_t total = Get16(feature + 2);
  if (total > present) {
    out.error = L2HelloFeature::MALFORMED;
    return out;
  }
  if (total <= ORVChannel::kHelloFeatureHeadLen) {
    return out;
  }
  const uint8_t *data = feature + ORVChannel::kHelloFeatureHeadLen;
  const size_t dataLen = total - ORVChannel::kHelloFeatureHeadLen;
  if (dataLen < kSubTlvHeadLen) {
    return out;
  }
  size_t at = 0;
  while (at < dataLen) {
    if (dataLen - at < kSubTlvHeadLen) {
      out.error = L2HelloFeature::MALFORMED;
      return out;
    }
    const uint16_t type = Get16(data + at);
    const size_t len = Get16(data + at + 2);
    // The length counts the sub-TLV's own four bytes. Refusing less than 4 also guarantees that
    // the loop moves on, since a length of 0 would leave it at the same place for ever.
    if (len < kSubTlvHeadLen || len > dataLen - at) {
      out.error = L2HelloFeature::MALFORMED;
      return out;
    }
    const uint8_t *value = data + at + kSubTlvHeadLen;
    const size_t valueLen = len - kSubTlvHeadLen;
    switch (type) {
      case 1:
        // Extra value bytes are accepted and skipped, because the step to the next sub-TLV uses
        // the stated length: length 12 leaves 8 value bytes, of which 6 are read.
        if (valueLen < 6) {
          out.error = L2HelloFeature::SHORT_FREQ_CTRL;
          return out;
        }
        out.hasFreqCtrl = true;
        out.freqCtrlPeriod = Get16(value);
        out.freqCtrlQuery = Get16(value + 2);
        out.freqCtrlUpdate = Get16(value + 4);
        break;
      case 2:
        if (valueLen < 2) {
          out.error = L2HelloFeature::SHORT_MAC_AGEING;
          return out;
        }
        out.hasBteAgeing = true;
        out.bteAgeingTime = Get16(value);
        break;
      case 3:
        if (valueLen < 2) {
          out.error = L2HelloFeature::SHORT_ARP_AGEING;
          return out;
        }
        out.hasArpAgeing = true;
        out.arpAgeingTime = Get16(value);
        break;
      default:
        // An unknown type is noted and stepped over, so it does not make the feature invalid.
        out.unknownTypes.push_back(type);
        break;
    }
    at += len;
  }
  return out;
}

L2HelloParams ApplyL2HelloFeature(const L2HelloParams &params, const L2HelloFeature &feature, uint16_t poolMaxPktLen) {
  L2HelloParams next = params;
  if (feature.hasFreqCtrl) {
    next.freqCtrlPeriod = feature.freqCtrlPeriod;
    next.freqCtrlQuery = feature.freqCtrlQuery;
    next.freqCtrlUpdate = feature.freqCtrlUpdate;
  }
  if (feature.hasBteAgeing) {
    next.bteAgeingTime = feature.bteAgeingTime;
  }
  if (feature.hasArpAgeing) {
    next.arpAgeingTime = feature.arpAgeingTime;
  }
  // A pool limit of 4096 gives 4080. The comparison avoids a negative difference, which the cast
  // would turn into a large value.
  next.maxPktLen = poolMaxPktLen >= kL2UpdateHeadLen ? static_cast<uint16_t>(poolMaxPktLen - kL2UpdateHeadLen) : 0;
  return next;
}

void WriteL2FeatureData(uint8_t *buf) {
  const uint8_t proactive[kL2FeatureDataLen] = {0x00, 0x04, 0x00, 0x05, 0x02};
  std::memcpy(buf, proactive, sizeof proactive);
}

bool DecodeL2Notification(const uint8_t *msg, size_t length, L2Notification *out) {
  if (length < kL2NotificationLen) {
    return false;
  }
  out->error = Get16(msg + 15);
  out->sub = Get16(msg + 17);
  out->vni = Get32(msg + 19);
  return true;
}

bool DecodeL2Update(const uint8_t *msg, size_t length, com::dravon::orv::l2::L2UpdateMsg *out) {
  // An update without a body is valid and means an empty message; clearing removes what the
  // caller's object held before.
  if (length <= kL2UpdateHeadLen) {
    out->Clear();
    return true;
  }
  // ParseFromArray takes an int, so a larger body has to be refused before the cast.
  if (length - kL2UpdateHeadLen > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  return out->ParseFromArray(msg + kL2UpdateHeadLen, static_cast<int>(length - kL2UpdateHeadLen));
}

bool DecodeL2SessionControl(const uint8_t *msg, size_t length, uint8_t *code,
                            com::dravon::orv::l2::L2SessionParamMsg *out) {
  if (length <= kCtrlMsgHdrLen) {
    return false;
  }
  *code = msg[kCtrlMsgHdrLen];
  out->Clear();
  // From here on the frame has at least 16 bytes, so the subtractions below cannot wrap.
  if (length == kL2UpdateHeadLen) {
    return true;
  }
  if (length - kL2UpdateHeadLen > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  return out->ParseFromArray(msg + kL2UpdateHeadLen, static_cast<int>(length - kL2UpdateHeadLen));
}

}  // namespace Vantic
