/*
 * Holds the apps in a map sorted by key and passes start, stop, events, hello features and
 * sharding updates on to them. Broadcasts walk the map, while a received feature is routed by its
 * ID through FindApp. A dynamic_cast picks out the apps that have hello features or work with
 * several controllers, and the others are passed over. For an outgoing HELLO, GetHelloFeatureLen
 * gives the buffer size that BuildHelloFeatures then fills; a received feature is to be validated
 * before it is applied.
 */
#include "orvChannel/appManager.h"

#include "framework/logger.h"
#include "orvChannel/event.h"
#include "orvChannel/multiControllerApp.h"

namespace ORVChannel {

namespace {

// A function-local static is built on first use, so static initialisation order does not matter.
// It holds null until CreateInstance.
boost::intrusive_ptr<AppManager> &Instance() {
  static boost::intrusive_ptr<AppManager> instance;
  return instance;
}

// Big-endian: the bytes 0x04 0x01 give 1025.
uint16_t FeatureId(const uint8_t *feature) { return static_cast<uint16_t>(feature[0] << 8 | feature[1]); }

}  // namespace

boost::intrusive_ptr<AppManager> AppManager::CreateInstance() {
  Instance() = new AppManager;
  return Instance();
}

boost::intrusive_ptr<AppManager> AppManager::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void AppManager::RegisterApp(const boost::intrusive_ptr<App> &app) {
  VANTIC_ASSERT(app);
  apps_.emplace(app->GetKey(), app);
}

boost::intrusive_ptr<App> AppManager::FindApp(uint16_t appType, uint32_t instance) const {
  // The core and configuration apps serve every instance.
  if ((appType & ~0x100u) == 0) {
    // Reached for types 0 and 256 alone, as the mask ignores just bit 8: 257 leaves 1 and keeps
    // its instance.
    instance = 0;
  }
  return FindAppExact(AppKey(appType, instance));
}

boost::intrusive_ptr<App> AppManager::FindAppExact(const AppKey &key) const {
  auto it = apps_.find(key);
  return it == apps_.end() ? nullptr : it->second;
}

void AppManager::StartAllApps() {
  for (auto &entry : apps_) {
    entry.second->Start();
  }
}

void AppManager::StopAllApps() {
  for (auto &entry : apps_) {
    entry.second->Stop();
  }
}

void AppManager::PostEvent(const boost::intrusive_ptr<Event> &event) {
  VANTIC_ASSERT(event);
  if (Vantic::Logger::logLevel == Vantic::LVL_TRIVIA) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "AppManager::PostEvent(Event(Category=%1, IsAllApp=%2))",
               LogArg::FromUInt(event->Category), LogArg::FromBool(event->IsAllApp));
  }
  for (auto &entry : apps_) {
    // An event with neither IsAllApp nor a target reaches no app.
    if (event->IsAllApp || (event->target && *event->target == entry.first)) {
      entry.second->HandleEvent(event);
    }
  }
}

uint16_t AppManager::GetHelloFeatureLen(uint32_t instance) const {
  // Wider than the result, so that a sum above 65535 is caught by the assertion instead of
  // wrapping.
  uint32_t sum = 0;
  for (const auto &entry : apps_) {
    ExtendedApp *app = dynamic_cast<ExtendedApp *>(entry.second.get());
    // The instance must match exactly here; FindApp's mapping of types 0 and 256 to instance 0
    // does not apply.
    if (app != nullptr && entry.first.instance == instance) {
      sum += app->GetFeatureLen();
      VANTIC_ASSERT(sum <= 0xFFFF);
    }
  }
  return static_cast<uint16_t>(sum);
}

void AppManager::BuildHelloFeatures(uint8_t *buf, uint32_t instance) const {
  for (const auto &entry : apps_) {
    ExtendedApp *app = dynamic_cast<ExtendedApp *>(entry.second.get());
    // An app of length 0 has to be skipped, because BuildHelloFeature would still write a
    // five-byte head that GetHelloFeatureLen did not count. For the others the returned length
    // moves 'buf' on, so it must equal GetFeatureLen or the TLVs overrun the buffer or leave a
    // gap.
    if (app != nullptr && entry.first.instance == instance && app->GetFeatureLen() != 0) {
      buf += app->BuildHelloFeature(buf);
    }
  }
}

ExtendedApp *AppManager::FindExtendedApp(const uint8_t *feature, uint32_t instance) const {
  // The temporary reference ends with this statement; the raw pointer stays valid because the
  // registry keeps its own. A null from FindApp passes through the cast as null.
  return dynamic_cast<ExtendedApp *>(FindApp(FeatureId(feature), instance).get());
}

bool AppManager::ValidateHelloFeature(const uint8_t *feature, bool checkVersion, uint32_t instance) const {
  uint16_t id = FeatureId(feature);
  ExtendedApp *app = FindExtendedApp(feature, instance);
  if (app == nullptr) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Can't find hello negotiation app for featureID %1", LogArg::FromUInt(id))
        .AddTag("errorCode:LCP00009");
    return false;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "App %1:%2, validate hello feature data", LogArg::FromUInt(id),
             LogArg::FromUInt(instance));
  return app->ValidateHelloFeature(feature, checkVersion);
}

void AppManager::ApplyHelloFeature(const uint8_t *feature, uint32_t instance) const {
  ExtendedApp *app = FindExtendedApp(feature, instance);
  if (app == nullptr) {
    return;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "App %1:%2, apply hello feature data", LogArg::FromUInt(FeatureId(feature)),
             LogArg::FromUInt(instance));
  app->ApplyHelloFeature(feature);
}

void AppManager::UpdateSharding(const ShardingSegmentList &segments, const ControllerKey &sender, uint32_t mode) {
  for (auto &entry : apps_) {
    MultiControllerApp *app = dynamic_cast<MultiControllerApp *>(entry.second.get());
    if (app != nullptr) {
      app->UpdateSharding(segments, sender, mode);
    }
  }
}

// The cast decides who takes part, so registering a MultiControllerApp is enough to have its
// periodic pass run.
void AppManager::TimerUpdateSessions() {
  for (auto &entry : apps_) {
    MultiControllerApp *app = dynamic_cast<MultiControllerApp *>(entry.second.get());
    if (app != nullptr) {
      app->TimerUpdateSessions();
    }
  }
}

}  // namespace ORVChannel
