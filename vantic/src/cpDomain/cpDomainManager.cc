/*
 * Joins the data-plane side of the host to the controller apps. Startup registers the manager as
 * observer of the local VIF and L2 tables and as dispatcher sink 1 and 2; what arrives there is
 * passed to the app found for it in the app manager. Two full-sync notices cross here: the
 * configuration app's first one goes on to the data plane, and the data plane's goes to the
 * session app and opens the way for local VIF updates. Master session changes are handed to the
 * registered handlers. Shared state is guarded by the IOWorker lock.
 */
#include "cpDomain/cpDomainManager.h"

#include <mutex>

#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/gombb/gombb.h"
#include "cpDomain/pathwispApp/pathwispApp.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "dpDomain/dpDomainManager.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const uint32_t kEntityTypeVif = 1001;

// The app registered under (type, 0) as a T, or null.
template <typename T>
T *FindApp(uint16_t type) {
  // The result is null when no app is registered or it is of another class. The raw pointer holds
  // no reference, so it is good only while the app stays registered.
  return dynamic_cast<T *>(ORVChannel::AppManager::GetInstance()->FindApp(type, 0).get());
}

}  // namespace

CPDomainManager *CPDomainManager::getInstance() {
  static CPDomainManager *instance = new CPDomainManager;
  return instance;
}

void CPDomainManager::Startup() {
  // Start-up calls it while the bus client may already handle an
  // acknowledgement under the channel lock: the state cache's registrations
  // want the lock held.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  stateCache_ = StateCache::getInstance().get();
  dispatcher_ = MsgDispatcher::getInstance();
  stateCache_->GetConfigTable()->RegisterLocalCacheObserver(kEntityTypeVif, this);
  stateCache_->GetL2Table()->RegisterLocalCacheObserver(this);
  dispatcher_->RegisterSink(MsgDispatcher::kControlPlane, 1, this);
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager startup");
  dispatcher_->RegisterSink(MsgDispatcher::kControlPlane, 2, this);
}

bool CPDomainManager::Shutdown() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // Startup must have run before, because stateCache_ and dispatcher_ are null until then.
  stateCache_->GetConfigTable()->UnRegisterLocalCacheObserver(this);
  stateCache_->GetL2Table()->UnRegisterLocalCacheObserver(this);
  dispatcher_->UnregisterSink(MsgDispatcher::kControlPlane, 1);
  return dispatcher_->UnregisterSink(MsgDispatcher::kControlPlane, 2);
}

void CPDomainManager::LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &deltas) {
  // Updates that come too early are dropped, not queued.
  if (!dpInitFullSyncDone_) {
    // The configuration app sends the whole local state at each master
    // session up.
    VANTIC_LOG(LVL_VERBOSE, "CPDomainManager receive local update before fullSync");
    return;
  }
  ConfigApp *app = FindApp<ConfigApp>(ORVChannel::kAppTypeConfig);
  if (app == nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "CPDomainManager has no config app for the local config update");
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager receive local config delta update");
  app->SendLocalStateUpdate(deltas);
}

void CPDomainManager::LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) {
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager receive local l2 atomic update");
  L2App *app = FindApp<L2App>(ORVChannel::kAppTypeL2);
  if (app != nullptr) {
    app->ProcessLocalL2Update(delta);
  }
}

void CPDomainManager::Process(uint32_t id, const void *data, uint32_t length) {
  // The app handlers called below work on state guarded by this lock, so it is taken before either
  // app is looked up.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager Process, type is %1", LogArg::FromUInt(id));
  if (id == 1) {
    PathwispApp *app = FindApp<PathwispApp>(ORVChannel::kAppTypePathwisp);
    if (app != nullptr) {
      app->SendMsgToController(data, length);
    }
  } else if (id == 2) {
    Gombb *app = FindApp<Gombb>(ORVChannel::kAppTypeGombb);
    if (app != nullptr) {
      app->ProcessL3UpdateFromDispatcher(data, length);
    }
  } else {
    VANTIC_LOG(LVL_VERBOSE, "CPDomainManager unsupported type");
  }
}

void CPDomainManager::CPDomainInitFullSyncDone() {
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager receive first config atomic update, CPDomainInitFullSync is done");
  // Reached from the configuration app after its first full sync is in the table, so the data
  // plane finds the complete state there.
  DPDomainManager::getInstance()->OnCPInitFullSyncDone();
}

void CPDomainManager::OnDPInitFullSyncDone() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_VERBOSE, "CPDomainManager receive DPDomainInitFullSync done event");
  SessionApp *app = FindApp<SessionApp>(ORVChannel::kAppTypeSession);
  if (app != nullptr) {
    app->ProcessDPInitialSyncDone();
  }
  // Set after the session app has been told, so a local update raised inside that call is still
  // dropped. The full state sent at session up covers it.
  dpInitFullSyncDone_ = true;
}

void CPDomainManager::RegisterPhysicalMasterSessionApp(const ORVChannel::AppKey &app,
                                                       const SessionStateHandler &handler) {
  VANTIC_LOG(LVL_VERBOSE, "Register app %1 for physical master session change", LogArg::FromString(app.ToString()));
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // emplace leaves an existing entry as it is, so registering the same key again does not replace
  // the handler.
  sessionApps_.emplace(app, handler);
}

void CPDomainManager::PhysicalMasterSessionStatusChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session,
                                                        uint32_t state) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // A session's key carries the instance of the app that owns it; master
  // sessions belong to the session app.
  uint32_t instance = session->GetKey().instance;
  // The owner is looked up for the log line alone; without one the text falls back to "Session"
  // and the handlers still run.
  boost::intrusive_ptr<ORVChannel::App> owner =
      ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypeSession, instance);
  VANTIC_LOG(LVL_VERBOSE, "Get physical master session status change to %1 for app %2",
             LogArg::FromCStr(state == 0 ? "up" : "down"),
             LogArg::FromString(owner ? owner->GetName() : std::string("Session")));
  for (const auto &entry : sessionApps_) {
    // The configuration app is built with instance 0, so it hears of a session whose key has
    // instance 0 and not of one with instance 1. A handler may register another app from here, as
    // an insert leaves std::map iterators valid.
    if (entry.first.instance == instance) {
      entry.second(session, state);
    }
  }
}

}  // namespace Vantic
