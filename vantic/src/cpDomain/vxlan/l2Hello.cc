/*
 * Carries an app through the hello exchange: it writes the feature the app advertises, judges the
 * one a controller sent and merges an accepted one into the app's parameters. Checking and merging
 * each decode the same bytes anew, so no decoded result passes between them, and the check has to
 * come first. The parameters live with the caller, and the packet limit comes from the connection
 * pool.
 */
#include "cpDomain/vxlan/l2Hello.h"

#include "framework/logger.h"
#include "orvChannel/ctrlConnPool.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

LogArg U(uint32_t v) { return LogArg::FromUInt(v); }

// Combines bytes 2 and 3 high byte first: 00 0E is 14. At least four bytes must be readable, and
// the total itself must already have been checked.
size_t FeatureLen(const uint8_t *feature) { return static_cast<size_t>(feature[2] << 8 | feature[3]); }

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
  // Unknown types are logged but do not refuse the feature; only the error below does.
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
  // The decode error is not looked at, so values read before an error would be taken over too if
  // the check had been skipped.
  const L2HelloFeature f = DecodeL2HelloFeature(feature, FeatureLen(feature));
  L2HelloParams next = ApplyL2HelloFeature(params, f, ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen());
  // Repeating the same hello leaves the parameters untouched and logs only the current set.
  if (next == params) {
    return;
  }
  params = next;
  LogParams(
      "%1: apply new parameters maxPktLen %2 freqCtrlPeriod %3 freqCtrlQuery %4 freqCtrlUpdate %5 bteAgeingTime %6 "
      "arpAgeingTime %7",
      name, params);
}

}  // namespace Vantic
