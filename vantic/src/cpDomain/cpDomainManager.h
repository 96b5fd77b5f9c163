// The control-plane domain manager: carries what the data plane reports
// towards the controller apps (local VIF states to the configuration app,
// local L2 changes to the L2 app), serves the control-plane side of the
// message dispatcher, and tells the apps registered for it when the
// physical master session goes up or down.
#ifndef VANTIC_CPDOMAIN_CPDOMAINMANAGER_H
#define VANTIC_CPDOMAIN_CPDOMAINMANAGER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include <boost/intrusive_ptr.hpp>

#include "framework/msgDispatcher.h"
#include "orvChannel/appKey.h"
#include "stateCache/stateCacheObserver.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

class StateCache;

// One instance, created on first use and never freed. Startup runs on the
// main thread during start-up; Process, OnDPInitFullSyncDone and
// RegisterPhysicalMasterSessionApp take the channel lock themselves; the
// observer operations and PhysicalMasterSessionStatusChange run with it
// held by their caller.
class CPDomainManager : public SCConfigTableObserver, public SCL2TableObserver, public MsgSink {
 public:
  // 'state' is 0 when the session comes up, 1 when it goes down.
  typedef std::function<void(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state)>
      SessionStateHandler;

  // The manager, created on the first call.
  static CPDomainManager *getInstance();

  // Observes the local VIF states and the local L2 cache, and serves the
  // control-plane sink ids 1 (packet trace) and 2 (L3 update). Called once
  // by start-up, after the state cache exists.
  void Startup();
  // Undoes Startup; the result is that of the last unregistration.
  bool Shutdown();

  // The first controller full sync is applied: the data plane gets the
  // whole remote state.
  void CPDomainInitFullSyncDone();
  // The data plane's first report is applied: the session app may open the
  // master session, and local VIF states go to the configuration app from
  // now on.
  void OnDPInitFullSyncDone();

  // Keeps the first handler registered under 'app'.
  void RegisterPhysicalMasterSessionApp(const ORVChannel::AppKey &app, const SessionStateHandler &handler);
  // Calls, in key order, every handler registered under the instance of
  // the session's owning app.
  void PhysicalMasterSessionStatusChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state);

  void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &) override {}
  void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &deltas) override;
  void RemoteL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &) override {}
  void LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override;

  // Id 1 goes to the packet-trace app, id 2 to the router bridge app.
  void Process(uint32_t id, const void *data, uint32_t length) override;

  bool DPInitFullSyncDone() const { return dpInitFullSyncDone_; }

 private:
  CPDomainManager() = default;
  ~CPDomainManager() = default;

  StateCache *stateCache_ = nullptr;
  MsgDispatcher *dispatcher_ = nullptr;
  bool dpInitFullSyncDone_ = false;
  std::map<ORVChannel::AppKey, SessionStateHandler> sessionApps_;
};

}  // namespace Vantic

#endif
