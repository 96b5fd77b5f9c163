// The process-wide registry of the channel's apps: finds them, starts them,
// delivers events to them and negotiates their hello features.
#ifndef VANTIC_ORVCHANNEL_APPMANAGER_H
#define VANTIC_ORVCHANNEL_APPMANAGER_H

#include <cstdint>
#include <map>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/app.h"
#include "orvChannel/appKey.h"
#include "orvChannel/refCounter.h"
#include "orvChannel/shardingMgr.h"

namespace ORVChannel {

class Event;

// Created once by IOWorker::StartAll, after the I/O workers. Takes no lock
// of its own: every caller holds the channel lock. Apps are registered
// during start-up and never removed, so a walk of the registry may call
// back into the manager.
class AppManager : public RefCounter<AppManager> {
 public:
  // Creates an empty manager, makes it the process-wide one (releasing an
  // earlier one) and returns it.
  static boost::intrusive_ptr<AppManager> CreateInstance();
  // The process-wide manager; before CreateInstance the process stops.
  static boost::intrusive_ptr<AppManager> GetInstance();

  // Registers 'app' under its key; a key already taken keeps its first app
  // and the call does nothing.
  void RegisterApp(const boost::intrusive_ptr<App> &app);
  // The app of (appType, instance), or null. The core (0) and
  // configuration (256) apps are looked up with instance 0 whatever
  // 'instance' says.
  boost::intrusive_ptr<App> FindApp(uint16_t appType, uint32_t instance) const;
  // The app registered under exactly 'key', or null.
  boost::intrusive_ptr<App> FindAppExact(const AppKey &key) const;

  // Start or Stop of every app, in key order.
  void StartAllApps();
  void StopAllApps();

  // Hands 'event' synchronously to every app (IsAllApp) or to the app whose
  // key equals its target, in key order.
  void PostEvent(const boost::intrusive_ptr<Event> &event);

  // The sum of GetFeatureLen over the extended apps of 'instance'; a sum
  // above 65535 stops the process.
  uint16_t GetHelloFeatureLen(uint32_t instance) const;
  // Writes the feature TLVs of those apps, in key order, at 'buf', which
  // holds GetHelloFeatureLen bytes.
  void BuildHelloFeatures(uint8_t *buf, uint32_t instance) const;
  // Whether the app that owns a controller's feature TLV accepts it; false,
  // logged with LCP00009, when no extended app owns it.
  bool ValidateHelloFeature(const uint8_t *feature, bool checkVersion, uint32_t instance) const;
  // Hands an accepted feature to its app; one without an extended app is
  // skipped.
  void ApplyHelloFeature(const uint8_t *feature, uint32_t instance) const;

  // Hands a sharding update from the session app to every multi-controller
  // app, in key order.
  void UpdateSharding(const ShardingSegmentList &segments, const ControllerKey &sender, uint32_t mode);
  // Runs every multi-controller app's periodic pass, in key order.
  void TimerUpdateSessions();

 private:
  ExtendedApp *FindExtendedApp(const uint8_t *feature, uint32_t instance) const;

  std::map<AppKey, boost::intrusive_ptr<App>> apps_;
};

}  // namespace ORVChannel

#endif
