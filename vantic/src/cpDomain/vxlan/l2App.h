// The L2 app (app type 64, "L2App"): the logical switches' MAC, VTEP and IP
// tables between the host's physical master controller and the L2 table of
// the state cache, in both directions, and the routing domains of the
// logical switches with the host's DR VTEP announced per routing domain.
//
// Downward, the master's UPDATEs land in the remote side of the L2 table;
// upward, the local L2 changes that the control-plane domain manager hands
// over are recorded as joins and leaves and forwarded to the master, and
// each new master session first gets the whole local L2 state. Everything
// goes over the one physical master session: the app adds no sharding
// elements.
//
// Threads: no thread of its own. Every operation runs under the channel
// lock, which the entry points that receive, send or change the VNI records
// assert (ReceiveMsg on I/O threads; the master-session callback, the local
// changes and the configuration observer from the domain managers and the
// state cache).
#ifndef VANTIC_CPDOMAIN_VXLAN_L2APP_H
#define VANTIC_CPDOMAIN_VXLAN_L2APP_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "ccp_lcp_l2.pb.h"
#include "core_types.pb.h"
#include "cpDomain/vxlan/l2Frames.h"
#include "cpDomain/vxlan/vniInstances.h"
#include "orvChannel/multiControllerApp.h"
#include "orvChannel/refCounter.h"
#include "stateCache/stateCacheObserver.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

class StateCacheConfigTable;
class StateCacheL2Table;
class StateCacheRemoteSessionTable;

// The session type of the VNI rows in the remote-session table, and the
// states the L2 apps write.
const uint32_t kL2SessionType = 2;
const uint32_t kL2RowJoined = 0;
const uint32_t kL2RowDown = 1;
const uint32_t kL2RowSynced = 2;

// The record of one joined VNI: its host switches and whether the master's
// full synchronisation of it has arrived.
class NewVirtualNetwork : public RefCounter<NewVirtualNetwork> {
 public:
  explicit NewVirtualNetwork(uint32_t vni) : vni_(vni) {}

  uint32_t GetVni() const { return vni_; }
  VniInstances &Instances() { return instances_; }
  const VniInstances &Instances() const { return instances_; }
  bool IsSynced() const { return synced_; }
  void SetSynced(bool synced) { synced_ = synced; }
  bool McastProxy() const { return mcastProxy_; }
  bool ArpProxy() const { return arpProxy_; }

 private:
  uint32_t vni_;
  // Created true and read by nobody; kept for what the records report.
  bool mcastProxy_ = true;
  bool arpProxy_ = true;
  VniInstances instances_;
  bool synced_ = false;
};

class L2App : public ORVChannel::MultiControllerApp, public SCConfigTableObserver {
 public:
  typedef com::dravon::orv::l2::L2UpdateMsg L2UpdateMsg;
  typedef com::dravon::orv::UuidMsg UuidMsg;
  // Hands one frame to the master session and takes it over; true when the
  // session accepted it. The default is CtrlSession::SendMsg with the
  // session id stamped.
  typedef std::function<bool(ORVChannel::CtrlSession &session, uint8_t *frame)> FrameSender;

  // One routing domain and its logical switches (serialized UuidMsg ids),
  // in attach order.
  struct RoutingDomainRecord {
    UuidMsg id;
    std::list<std::string> switches;
  };
  typedef std::map<std::string, RoutingDomainRecord> RoutingDomainMap;

  // 'config' is the app's "config" subtree (nothing in it is read). Takes
  // the state cache's tables, which must exist.
  explicit L2App(const boost::property_tree::ptree &config, const FrameSender &sender = FrameSender());
  ~L2App() override;

  // The registered app of key (64, 0), or null when "vxlan" was not
  // configured.
  static boost::intrusive_ptr<L2App> getInstance();

  const std::string &GetName() const override { return name_; }
  // Registers for the physical master session and, as configuration
  // observer, for logical switches. Never undone.
  void Start() override;
  void Stop() override {}
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

  uint16_t GetFeatureData(uint8_t *buf) override;
  uint16_t GetFeatureLen() override;
  bool ValidateFeatureData(const uint8_t *feature) override;
  void ApplyHelloFeature(const uint8_t *feature) override;

  // Routing domains of the logical switches (LS_ROUTING_DOMAIN_ID).
  void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) override;
  void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &) override {}

  // The physical master session came up (0) or went down (1).
  void OnPhysicalMasterSessionStatus(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state);
  // A delta of the local side of the L2 table: joins and leaves, then the
  // whole change to the master.
  void ProcessLocalL2Update(const L2UpdateMsg &update);
  // Takes 'frame' over and sends it over the ready master session.
  bool SendMsgToController(uint8_t *frame);
  // The whole local L2 state with the routing-domain VTEPs, to the master.
  void FullSyncLocalL2ToController();
  void JoinVni(const VniInstance &pair);
  void LeaveVni(const VniInstance &pair);
  void ProcessRemoteL2Update(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessNotification(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  bool IsMasterController(const ORVChannel::ControllerKey &key) const;
  // The host switch of the VNI's marker in the local L2 table (0 without).
  uint32_t GetLocalSwitchId(uint32_t vni) const;

  // Appends every routing domain's id in map order.
  void GetRoutingDomainIds(std::list<UuidMsg> &ids) const;
  // Announces (add) or withdraws the host's DR VTEP for 'id'.
  void SendRoutingDomainVtepUpdate(const UuidMsg &id, bool add);
  // The announcement of every routing domain, appended to 'msg'.
  void AppendRoutingDomainVteps(L2UpdateMsg &msg) const;
  void DumpRoutingDomains() const;

  // What the app holds, for the CLI and tests; channel lock held.
  const L2HelloParams &GetHelloParams() const { return hello_; }
  const std::list<boost::intrusive_ptr<NewVirtualNetwork>> &GetVniRecords() const { return records_; }
  boost::intrusive_ptr<NewVirtualNetwork> FindVni(uint32_t vni) const;
  const RoutingDomainMap &GetRoutingDomains() const { return routingDomains_; }
  const std::map<std::string, std::string> &GetSwitchMap() const { return switchMap_; }
  bool GetRoutingVtepFlag() const { return routingVtepFlag_; }
  const boost::intrusive_ptr<ORVChannel::CtrlSession> &GetMasterSession() const { return master_; }

 private:
  enum SendResult { SEND_OK, SEND_FAILED, SEND_FRAGMENT_FAILED };
  // Sends 'msg' as one frame or, above the maximum packet length, as
  // fragments. After a refused fragment the rest are dropped unsent.
  SendResult SendUpdate(const L2UpdateMsg &msg);
  // The same, logging a failure with LCP00404.
  void SendUpdateLogged(const L2UpdateMsg &msg);
  // The routing-domain check of a controller update without mapping
  // updates: false to drop it; '*fullSync' set for a full synchronisation.
  bool CheckRoutingDomainUpdate(const L2UpdateMsg &update, bool *fullSync) const;
  // The routing part of a local change.
  void AppendLocalRoutingVteps(const L2UpdateMsg &update, L2UpdateMsg &out);
  void DetachSwitch(const std::string &switchKey, const std::string &domainKey);
  void AttachSwitch(const std::string &switchKey, const UuidMsg &domain, const std::string &domainKey);
  std::string SessionText() const;

  const std::string name_ = "L2App";
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  L2HelloParams hello_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> remoteSessionTable_;
  boost::intrusive_ptr<ORVChannel::CtrlSession> master_;
  std::list<boost::intrusive_ptr<NewVirtualNetwork>> records_;
  RoutingDomainMap routingDomains_;
  // Logical switch -> its routing domain, both serialized UuidMsg.
  std::map<std::string, std::string> switchMap_;
  bool routingVtepFlag_ = false;
  FrameSender sender_;
};

}  // namespace Vantic

#endif
