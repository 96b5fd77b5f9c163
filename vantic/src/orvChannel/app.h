// The app base classes: everything the agent exchanges with its controllers
// belongs to an app, whose app type is the message type of its messages.
//
// Apps are created at start-up, registered with the AppManager and live
// until the process ends. Every operation below runs with the channel lock
// held (message dispatch, timers, events, hello handling, start-up).
#ifndef VANTIC_ORVCHANNEL_APP_H
#define VANTIC_ORVCHANNEL_APP_H

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/appKey.h"
#include "orvChannel/refCounter.h"

namespace ORVChannel {

class Event;

// App types, which are also message types.
const uint16_t kAppTypeCore = 0;
const uint16_t kAppTypeL2 = 64;
const uint16_t kAppTypeConfig = 256;
const uint16_t kAppTypeSession = 257;
const uint16_t kAppTypeVxlan = 1024;
const uint16_t kAppTypeGombb = 1025;
const uint16_t kAppTypePathwisp = 1026;
const uint16_t kAppTypePigeon = 1027;

// Session status as OnSessionStatus reports it.
const uint32_t kSessionUp = 0;
const uint32_t kSessionDown = 1;

class App : public RefCounter<App> {
 public:
  App(uint16_t appType, uint32_t instance) : appType_(appType), instance_(instance) {}

  uint16_t GetAppType() const { return appType_; }
  uint32_t GetInstance() const { return instance_; }
  AppKey GetKey() const { return AppKey(appType_, instance_); }

  // The app's name, the first argument of its log lines.
  virtual const std::string &GetName() const = 0;
  // The base versions do nothing.
  virtual void Start() {}
  virtual void Stop() {}
  // One event from AppManager::PostEvent; take a reference to keep it.
  virtual void HandleEvent(const boost::intrusive_ptr<Event> &event) = 0;
  // One whole received message of the app's type, header included and
  // fragments joined. The buffer is lent for the call only: the connection
  // frees it when the call returns.
  virtual void ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) = 0;
  // The app's session with 'key' came up (kSessionUp) or went down
  // (kSessionDown). The base does nothing.
  virtual void OnSessionStatus(const ControllerKey &key, uint32_t status);

 private:
  uint16_t appType_;
  uint32_t instance_;
};

// The head of a hello feature TLV: featureID (2), length (2), version (1),
// all big-endian; the owning app's data follows.
const uint16_t kHelloFeatureHeadLen = 5;

// An app that advertises a hello feature in the HELLO.
//
// Every 'feature' argument points at one whole feature TLV of a controller's
// HELLO whose length field the caller has checked against the frame (at
// least kHelloFeatureHeadLen bytes, all of them present).
class ExtendedApp : public App {
 public:
  ExtendedApp(uint16_t appType, uint32_t instance) : App(appType, instance) {}

  // The version of the app's feature; base 1.
  virtual uint8_t GetFeatureVersion();
  // Writes the app's feature TLV at 'buf' (GetFeatureLen bytes) and returns
  // its length. Not overridden.
  virtual uint16_t BuildHelloFeature(uint8_t *buf);
  // Writes the feature data at 'buf' and returns its length; base none.
  virtual uint16_t GetFeatureData(uint8_t *buf);
  // The whole TLV length the app advertises: exactly 5 plus what
  // GetFeatureData writes, or 0 for no feature. Base 5.
  virtual uint16_t GetFeatureLen();
  // With 'checkVersion', a feature of another version is refused (logged
  // with LCP00009); otherwise ValidateFeatureData decides. Not overridden.
  virtual bool ValidateHelloFeature(const uint8_t *feature, bool checkVersion);
  // Whether the app accepts the controller's feature data; base true.
  virtual bool ValidateFeatureData(const uint8_t *feature);
  // Takes over an accepted feature; base does nothing.
  virtual void ApplyHelloFeature(const uint8_t *feature);
};

}  // namespace ORVChannel

#endif
