// The data-plane domain manager: carries the remote side of the state cache
// and the apps' data-plane messages to the data-plane adapter, and writes
// what the data plane reports back into the state cache or passes it on to
// the control-plane domain.
#ifndef VANTIC_DPDOMAIN_DPDOMAINMANAGER_H
#define VANTIC_DPDOMAIN_DPDOMAINMANAGER_H

#include <cstdint>
#include <list>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
#include "framework/msgDispatcher.h"
#include "lcp_dp.pb.h"
#include "stateCache/stateCacheObserver.h"

namespace Vantic {

class CPDomainManager;
class DPAdapter;
class StateCache;

// One instance per process, never destroyed while the daemon runs. The
// observer operations run with the channel lock held by the table's
// caller; ReceiveLocal* take it themselves (the link's reader calls them);
// Process takes none, since it reads no table.
class DPDomainManager : public SCConfigTableObserver,
                        public SCL2TableObserver,
                        public SCRemoteSessionTableObserver,
                        public MsgSink {
 public:
  // Creates the manager for 'adapter' when none exists.
  static void createInstance(DPAdapter *adapter);
  // The manager; before createInstance the process stops.
  static DPDomainManager *getInstance();

  // Registers with the three tables of the state cache and the data-plane
  // sink ids 1 to 5. Tests build their own; the destructor undoes this.
  explicit DPDomainManager(DPAdapter *adapter);
  ~DPDomainManager();
  DPDomainManager(const DPDomainManager &) = delete;
  DPDomainManager &operator=(const DPDomainManager &) = delete;

  void Stop() {}

  // The controllers' first full configuration is applied: opens the gate
  // and has the adapter send the whole remote state.
  void OnCPInitFullSyncDone();
  // The data plane's first message was applied.
  void OnDPInitFullSyncDone();
  void ReceiveLocalConfigUpdate(const std::list<com::dravon::orv::config::OrvStateDeltaMsg> &deltas, bool fullSync);
  void ReceiveLocalL2Update(const com::dravon::orv::l2::L2UpdateMsg &update, bool fullSync);
  // Hands 'msg' to the control-plane sink 'id' as its serialized bytes.
  void SendMsgToCP(uint32_t id, const google::protobuf::Message *msg);
  // The whole remote state for a full synchronisation of the data plane.
  void ReadAllCPData(com::dravon::orv::config::CcpLcpOrvConfigMsg &config, com::dravon::orv::l2::L2UpdateMsg &l2,
                     std::list<com::dravon::orv::lcp::CcpSessionStateMsg> &sessions);

  static com::dravon::orv::lcp::CcpSessionStateMsg BuildSessionStateMsg(const RemoteSessionEntry &entry);

  void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) override;
  void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &) override {}
  void RemoteL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override;
  void LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &) override {}
  void RemoteSessionUpdate(const RemoteSessionEntry &entry) override;
  void Process(uint32_t id, const void *data, uint32_t length) override;

  bool CPInitFullSyncDone() const { return cpInitFullSyncDone_; }

 private:
  DPAdapter *adapter_;
  StateCache *stateCache_;
  CPDomainManager *cpDomain_;
  MsgDispatcher *dispatcher_;
  bool cpInitFullSyncDone_ = false;
};

}  // namespace Vantic

#endif
