// The Vxlan app (app type 1024, "Vxlan"): the older L2 app, for VNIs only.
// Instead of the one physical master session it shards the VNIs over the
// connected controllers: each VNI is a sharding element owned by the
// controller whose slice holds its key, and the app runs a per-VNI session
// with that controller (open, acknowledgement, the controller's full
// synchronisation held until its end, then deltas; close at the last
// leave). Start-up creates it under no configured name.
//
// Threads: no thread of its own; everything runs under the channel lock
// (asserted at the entry points), on I/O threads for controller frames and
// session events and from the domain managers for local changes.
#ifndef VANTIC_CPDOMAIN_VXLAN_VXLAN_H
#define VANTIC_CPDOMAIN_VXLAN_VXLAN_H

#include <cstdint>
#include <list>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "ccp_lcp_l2.pb.h"
#include "cpDomain/vxlan/l2Frames.h"
#include "cpDomain/vxlan/vniInstances.h"
#include "orvChannel/multiControllerApp.h"
#include "orvChannel/shardingMgr.h"

namespace Vantic {

class StateCacheL2Table;
class StateCacheRemoteSessionTable;

// Per-VNI session states.
const uint32_t VNI_SESSION_INIT = 0;
const uint32_t VNI_SESSION_OPENING = 1;  // open request sent
const uint32_t VNI_SESSION_READY = 2;    // OPEN_ACK received, full sync arriving
const uint32_t VNI_SESSION_SYNCED = 3;   // FULLSYNC_END received

// Session control codes (byte 15).
const uint8_t kVniOpen = 1;
const uint8_t kVniOpenAck = 2;
const uint8_t kVniClose = 3;
const uint8_t kVniFullSyncEnd = 4;
const uint8_t kVniCloseAll = 5;

// The sharding element of one VNI; its key is the golden-ratio hash of the
// VNI.
class VirtualNetwork : public ORVChannel::ShardingElemID {
 public:
  explicit VirtualNetwork(uint32_t vni);

  // Ready for sending once the controller acknowledged the open.
  bool IsReady() const override;
  uint32_t HashId(uint32_t rawId) const override { return ORVChannel::ShardingGoldenHash(rawId); }

  uint32_t GetVni() const { return vni_; }
  uint32_t GetState() const { return state_; }
  void SetState(uint32_t state) { state_ = state; }
  bool McastProxy() const { return mcastProxy_; }
  bool ArpProxy() const { return arpProxy_; }
  VniInstances &Instances() { return instances_; }
  const VniInstances &Instances() const { return instances_; }
  // Controller mapping updates received in state 2, in arrival order.
  std::list<com::dravon::orv::l2::L2MappingUpdateMsg> &Pending() { return pending_; }

 private:
  uint32_t vni_;
  uint32_t state_ = VNI_SESSION_INIT;
  bool mcastProxy_ = true;
  bool arpProxy_ = true;
  VniInstances instances_;
  std::list<com::dravon::orv::l2::L2MappingUpdateMsg> pending_;
};

class Vxlan : public ORVChannel::MultiControllerApp {
 public:
  typedef com::dravon::orv::l2::L2UpdateMsg L2UpdateMsg;

  // Key (1024, 0), name "Vxlan". Takes the state cache's tables.
  Vxlan();
  Vxlan(uint32_t instance, const std::string &name);
  explicit Vxlan(const ORVChannel::AppKey &key);
  ~Vxlan() override;

  // The registered app of key (1024, 0), or null.
  static boost::intrusive_ptr<Vxlan> getInstance();

  const std::string &GetName() const override { return name_; }
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) override;

  uint16_t GetFeatureData(uint8_t *buf) override;
  uint16_t GetFeatureLen() override;
  bool ValidateFeatureData(const uint8_t *feature) override;
  void ApplyHelloFeature(const uint8_t *feature) override;

  boost::intrusive_ptr<ORVChannel::ShardingElemID> NewShardingElem(uint32_t vni) override;
  void OnElemSessionStatus(const boost::intrusive_ptr<ORVChannel::ShardingElemID> &elem, uint8_t status) override;

  // A local L2 delta, one mapping update at a time.
  void ProcessLocalL2Update(const L2UpdateMsg &update);
  void JoinVni(const VniInstance &pair);
  void LeaveVni(const VniInstance &pair);
  // Takes 'frame' over; true when the VNI's session sent it.
  bool SendMsgByVni(uint8_t *frame, uint32_t vni, uint32_t switchId);
  // Open, close or close-all for the element over its session.
  void SendSessionControl(VirtualNetwork &elem, uint8_t code);
  // The local state of one VNI to its controller.
  void FullSyncLocalL2ToController(uint32_t vni, uint32_t switchId);
  // The held controller updates of 'vni' as one full synchronisation.
  void FullSyncRemoteL2Property(uint32_t vni);
  // A close-all to every controller session, then every element dropped.
  void CloseAllSessions();

  // The element of 'vni', or null; channel lock held.
  VirtualNetwork *FindVni(uint32_t vni) const;
  const L2HelloParams &GetHelloParams() const { return hello_; }

 private:
  void ProcessSessionControl(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessRemoteL2Update(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  void ProcessNotification(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key);
  bool CheckVniSession(uint32_t vni, const ORVChannel::ControllerKey &key) const;
  uint32_t GetLocalSwitchId(uint32_t vni) const;
  uint8_t *SessionControlFrame(uint32_t vni, uint8_t code) const;

  std::string name_;
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  L2HelloParams hello_;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> remoteSessionTable_;
};

}  // namespace Vantic

#endif
