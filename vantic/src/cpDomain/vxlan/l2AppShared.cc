/*
 * Turns the results of the byte-level decoders into log lines and yes-or-no answers for the app
 * whose name is passed in. A hello feature is decoded twice: ValidateL2Feature accepts or refuses
 * it, and ApplyL2Feature decodes it again without looking at the decode error, so it must follow a
 * successful check. Updates and notifications are decoded into the caller's object, and refusals
 * are logged with an error code. No state is kept here: the parameters belong to the caller and
 * the packet limit is read from the connection pool.
 */
#include "cpDomain/vxlan/l2AppShared.h"

#include "framework/logger.h"
#include "orvChannel/ctrlConnPool.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

LogArg U(uint32_t v) { return LogArg::FromUInt(v); }

// Reads the big-endian total at bytes 2 and 3, so 00 0A gives 10. The decoder receives this number
// as the count of readable bytes, which is why it must have been checked against the real buffer
// before.
size_t FeatureLen(const uint8_t *feature) { return static_cast<size_t>(feature[2] << 8 | feature[3]); }

// A format passed in must keep this order: %1 is the app name and %2 to %7 are the six values.
void LogParams(const char *format, const std::string &name, const L2HelloParams &p) {
  VANTIC_LOG(LVL_VERBOSE, format, LogArg::FromString(name), U(p.maxPktLen), U(p.freqCtrlPeriod), U(p.freqCtrlQuery),
             U(p.freqCtrlUpdate), U(p.bteAgeingTime), U(p.arpAgeingTime));
}

}  // namespace

uint16_t BuildL2FeatureData(const std::string &name, uint8_t *buf) {
  VANTIC_LOG(LVL_VERBOSE, "%1: build hello parameter and enable proactive mode", LogArg::FromString(name));
  WriteL2FeatureData(buf);
  return kL2FeatureDataLen;
}

bool ValidateL2Feature(const std::string &name, const uint8_t *feature) {
  const L2HelloFeature f = DecodeL2HelloFeature(feature, FeatureLen(feature));
  const LogArg app = LogArg::FromString(name);
  // The decoder keeps what it read before an error, so a refused feature can still log its earlier
  // values ahead of the error line.
  if (f.hasFreqCtrl) {
    VANTIC_LOG(LVL_VERBOSE, "%1: received freqCtrlPeriod %2 freqCtrlQuery %3 freqCtrlUpdate %4", app,
               U(f.freqCtrlPeriod), U(f.freqCtrlQuery), U(f.freqCtrlUpdate));
  }
  if (f.hasBteAgeing) {
    VANTIC_LOG(LVL_VERBOSE, "%1: received bteAgeingTime %2", app, U(f.bteAgeingTime));
  }
  if (f.hasArpAgeing) {
    VANTIC_LOG(LVL_VERBOSE, "%1: received arpAgeingTime %2", app, U(f.arpAgeingTime));
  }
  for (uint16_t type : f.unknownTypes) {
    VANTIC_LOG(LVL_VERBOSE, "%1: Unknown feature data type in hello message: %2", app, U(type));
  }
  switch (f.error) {
    case L2HelloFeature::OK:
      return true;
    case L2HelloFeature::SHORT_FREQ_CTRL:
      VANTIC_LOG(LVL_ERROR, "%1: Invalid frequency control payload", app).AddTag("errorCode:LCP00401");
      return false;
    case L2HelloFeature::SHORT_MAC_AGEING:
      VANTIC_LOG(LVL_ERROR, "%1: Invalid mac table aging payload", app).AddTag("errorCode:LCP00402");
      return false;
    case L2HelloFeature::SHORT_ARP_AGEING:
      VANTIC_LOG(LVL_ERROR, "%1: Invalid arp table aging payload", app).AddTag("errorCode:LCP00403");
      return false;
    case L2HelloFeature::MALFORMED:
      break;
  }
  // A sub-TLV shorter than its own head or running past the feature is
  // refused like a short value: nothing after it can be trusted.
  VANTIC_LOG(LVL_ERROR, "%1: Invalid hello feature data length", app).AddTag("errorCode:LCP00401");
  return false;
}

void ApplyL2Feature(const std::string &name, const uint8_t *feature, L2HelloParams &params) {
  LogParams(
      "%1: current parameters maxPktLen %2 freqCtrlPeriod %3 freqCtrlQuery %4 freqCtrlUpdate %5 bteAgeingTime %6 "
      "arpAgeingTime %7",
      name, params);
  const L2HelloFeature f = DecodeL2HelloFeature(feature, FeatureLen(feature));
  // The pool's limit is taken in even when the feature is empty, so a changed limit alone can make
  // the two sets differ.
  L2HelloParams next = ApplyL2HelloFeature(params, f, ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen());
  if (next == params) {
    return;
  }
  params = next;
  LogParams(
      "%1: apply new parameters maxPktLen %2 freqCtrlPeriod %3 freqCtrlQuery %4 freqCtrlUpdate %5 bteAgeingTime %6 "
      "arpAgeingTime %7",
      name, params);
}

bool DecodeL2UpdateLogged(const std::string &name, const uint8_t *msg, uint32_t length,
                          const ORVChannel::ControllerKey &key, com::dravon::orv::l2::L2UpdateMsg *out) {
  if (DecodeL2Update(msg, length, out)) {
    return true;
  }
  // Reports the body length without the 16-byte head: a 17-byte frame is logged as length 1. The
  // comparison keeps the unsigned subtraction from wrapping.
  VANTIC_LOG(LVL_ERROR, "%1: Invalid update message received from %2 of length %3", LogArg::FromString(name),
             LogArg::FromString(key.ToString()), U(length > kL2UpdateHeadLen ? length - kL2UpdateHeadLen : 0))
      .AddTag("errorCode:LCP00409");
  return false;
}

bool CheckL2Notification(const std::string &name, const uint8_t *msg, uint32_t length,
                         const ORVChannel::ControllerKey &key, bool subOneInvalidVni, L2Notification *out) {
  const LogArg app = LogArg::FromString(name);
  if (!DecodeL2Notification(msg, length, out)) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid notification message received from %2 of length %3", app,
               LogArg::FromString(key.ToString()), U(length))
        .AddTag("errorCode:LCP00409");
    return false;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: notification from controller error/sub:%2/%3", app, U(out->error), U(out->sub));
  if (out->error != 1) {
    VANTIC_LOG(LVL_ERROR, "%1: error/sub:%2/%3 need handler", app, U(out->error), U(out->sub))
        .AddTag("errorCode:LCP00409");
    return false;
  }
  // Sub code 1 passes only for a caller that asks for it: 1/1 is refused when subOneInvalidVni is
  // false and accepted when it is true, while 1/2 passes either way.
  if (out->sub != 2 && !(subOneInvalidVni && out->sub == 1)) {
    VANTIC_LOG(LVL_ERROR, "%1: error/sub %2/%3 need handler", app, U(out->error), U(out->sub))
        .AddTag("errorCode:LCP00409");
    return false;
  }
  return true;
}

uint32_t LocalL2SwitchId(const StateCacheL2Table &table, uint32_t vni) {
  // Stays 0 when the lookup writes nothing, since the lookup's result is not looked at.
  uint32_t switchId = 0;
  table.GetLocalL2SwitchId(vni, 0, switchId);
  return switchId;
}

}  // namespace Vantic
