// The byte-level side of the L2 apps (types 64 and 1024): their frames with
// a code byte, and the decoders of what controllers send them (the hello
// feature's sub-TLVs, notifications, session control and update payloads).
//
// Pure functions: no logging, no state; any thread. Decoders take a buffer
// and the number of bytes present and check every length against it.
#ifndef VANTIC_CPDOMAIN_VXLAN_L2FRAMES_H
#define VANTIC_CPDOMAIN_VXLAN_L2FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ccp_lcp_l2.pb.h"
#include "orvChannel/ctrlMsg.h"

namespace Vantic {

// Protocol ids of the L2 apps' frames.
const uint16_t kL2ProtoSessionCtrl = 4;
const uint16_t kL2ProtoUpdate = 7;
const uint16_t kL2ProtoNotification = 8;
// An UPDATE carries a zero byte at offset 15 and the message from 16.
const uint32_t kL2UpdateHeadLen = 16;
// A NOTIFICATION's fixed fields end here.
const uint32_t kL2NotificationLen = 23;

// Update frames and their fragments are cut by BuildUpdateFrames
// (cfgapp/configApp.h), which every app that sends UPDATEs shares.

// A frame of 'msgType', 'protocolId', the byte 'code' at offset 15 and
// 'body' from 16. Null when it would not fit a 16-bit length. The caller
// owns it.
uint8_t *BuildBodyFrame(uint16_t msgType, uint16_t protocolId, uint8_t code, const std::string &body);

// The six values the L2 apps take from and give in the hello exchange.
struct L2HelloParams {
  uint16_t maxPktLen = 4085;
  uint16_t freqCtrlPeriod = 1000;
  uint16_t freqCtrlQuery = 100;
  uint16_t freqCtrlUpdate = 20;
  uint16_t bteAgeingTime = 300;
  uint16_t arpAgeingTime = 600;
  bool operator==(const L2HelloParams &o) const;
  bool operator!=(const L2HelloParams &o) const { return !(*this == o); }
};

// What a controller's L2 hello feature holds.
struct L2HelloFeature {
  enum Error {
    OK,
    SHORT_FREQ_CTRL,   // type 1 with fewer than 6 value bytes
    SHORT_MAC_AGEING,  // type 2 with fewer than 2
    SHORT_ARP_AGEING,  // type 3 with fewer than 2
    MALFORMED,         // a sub-TLV length below 4 or past the end
  };
  Error error = OK;
  bool hasFreqCtrl = false;
  bool hasBteAgeing = false;
  bool hasArpAgeing = false;
  uint16_t freqCtrlPeriod = 0;
  uint16_t freqCtrlQuery = 0;
  uint16_t freqCtrlUpdate = 0;
  uint16_t bteAgeingTime = 0;
  uint16_t arpAgeingTime = 0;
  std::vector<uint16_t> unknownTypes;
};

// The sub-TLVs of one feature TLV at 'feature' (type, length F counting the
// 5-byte head, version, data); 'present' bytes are readable. A length field
// above 'present' is MALFORMED. Later sub-TLVs of a type replace earlier
// ones. Stops at the first error.
L2HelloFeature DecodeL2HelloFeature(const uint8_t *feature, size_t present);

// 'params' with what 'feature' holds, and maxPktLen = 'poolMaxPktLen' - 16
// (0 when the pool's is below 16).
L2HelloParams ApplyL2HelloFeature(const L2HelloParams &params, const L2HelloFeature &feature, uint16_t poolMaxPktLen);

// The feature data the L2 apps advertise: sub-TLV type 4, length 5, value 2.
const size_t kL2FeatureDataLen = 5;
void WriteL2FeatureData(uint8_t *buf);

// A NOTIFICATION: error and sub code, the VNI. False when the frame is
// shorter than 23 bytes.
struct L2Notification {
  uint16_t error = 0;
  uint16_t sub = 0;
  uint32_t vni = 0;
};
bool DecodeL2Notification(const uint8_t *msg, size_t length, L2Notification *out);

// The serialized message of an UPDATE frame (bytes 16 to the end; none for
// 16 bytes or fewer). False when it does not parse.
bool DecodeL2Update(const uint8_t *msg, size_t length, com::dravon::orv::l2::L2UpdateMsg *out);

// A session control frame: the code at byte 15 and the parameters from 16.
// False for a bare header or a body that does not parse; a 16-byte frame
// holds empty parameters.
bool DecodeL2SessionControl(const uint8_t *msg, size_t length, uint8_t *code,
                            com::dravon::orv::l2::L2SessionParamMsg *out);

}  // namespace Vantic

#endif
