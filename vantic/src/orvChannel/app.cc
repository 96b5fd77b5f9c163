/*
 * Supplies the default behaviour of apps and the encoding of their hello feature.
 * BuildHelloFeature writes the head around the data from GetFeatureData, and ValidateHelloFeature
 * checks the version before ValidateFeatureData sees the data. Left alone, the defaults describe a
 * head-only feature of version 1 that accepts any data.
 */
#include "orvChannel/app.h"

#include "framework/logger.h"

namespace ORVChannel {

void App::OnSessionStatus(const ControllerKey &, uint32_t) {}

uint8_t ExtendedApp::GetFeatureVersion() { return 1; }

uint16_t ExtendedApp::BuildHelloFeature(uint8_t *buf) {
  uint16_t type = GetAppType();
  buf[0] = static_cast<uint8_t>(type >> 8);
  buf[1] = static_cast<uint8_t>(type);
  buf[4] = GetFeatureVersion();
  // The length is known once the data is written, so bytes 2 and 3 are filled last. It includes
  // the head: 3 data bytes give 8.
  uint16_t len = static_cast<uint16_t>(GetFeatureData(buf + kHelloFeatureHeadLen) + kHelloFeatureHeadLen);
  buf[2] = static_cast<uint8_t>(len >> 8);
  buf[3] = static_cast<uint8_t>(len);
  return len;
}

uint16_t ExtendedApp::GetFeatureData(uint8_t *) { return 0; }

uint16_t ExtendedApp::GetFeatureLen() { return kHelloFeatureHeadLen; }

bool ExtendedApp::ValidateHelloFeature(const uint8_t *feature, bool checkVersion) {
  uint8_t peerVersion = feature[4];
  uint8_t own = GetFeatureVersion();
  if (checkVersion && peerVersion != own) {
    VANTIC_LOG(Vantic::LVL_ERROR, "%1: current app version is %2, not support version %3",
               LogArg::FromString(GetName()), LogArg::FromUInt(own), LogArg::FromUInt(peerVersion))
        .AddTag("errorCode:LCP00009");
    return false;
  }
  return ValidateFeatureData(feature);
}

bool ExtendedApp::ValidateFeatureData(const uint8_t *) { return true; }

void ExtendedApp::ApplyHelloFeature(const uint8_t *) {}

}  // namespace ORVChannel
