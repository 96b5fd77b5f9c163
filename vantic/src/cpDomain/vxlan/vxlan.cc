/*
 * Keeps a small session state machine per VNI and moves L2 mappings both ways between the state
 * cache and the controller. JoinVni() or a session coming up sends the open; the acknowledgement
 * triggers the local full sync and starts the collecting of controller updates in Pending(). The
 * end of the controller's sync applies them together, and later updates go straight to the L2
 * table. ProcessLocalL2Update() feeds joins, leaves and deltas the other way. The state decides
 * whether an update is held, applied or dropped, so it must change before the calls that test it.
 */
#include "cpDomain/vxlan/vxlan.h"

#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "cpDomain/vxlan/l2AppShared.h"
#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

namespace pb = com::dravon::orv::l2;
using ORVChannel::ControllerKey;
using ORVChannel::CtrlSession;
using ORVChannel::LogArg;
using ORVChannel::ShardingElemID;

namespace {

LogArg Str(const std::string &s) { return LogArg::FromString(s); }
LogArg U(uint32_t v) { return LogArg::FromUInt(v); }

void AssertLock() { VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable()); }

std::string SessionText(const CtrlSession &s) {
  return "session(" + std::to_string(s.GetSessionId()) + " " + s.GetKey().ToString() + ")";
}

}  // namespace

// ---- VirtualNetwork ----

VirtualNetwork::VirtualNetwork(uint32_t vni) : vni_(vni) { SetShardingId(HashId(vni)); }

// Relies on the numeric order of the state constants: READY (2) and SYNCED (3) pass, INIT (0) and
// OPENING (1) do not. A new state has to be numbered with this comparison in mind.
bool VirtualNetwork::IsReady() const { return state_ >= VNI_SESSION_READY && ShardingElemID::IsReady(); }

// ---- Vxlan ----

Vxlan::Vxlan() : Vxlan(ORVChannel::AppKey(ORVChannel::kAppTypeVxlan, 0)) {}

Vxlan::Vxlan(uint32_t instance, const std::string &name)
    : MultiControllerApp(ORVChannel::kAppTypeVxlan, instance),
      name_(name),
      l2Table_(StateCache::getInstance()->GetL2Table()),
      remoteSessionTable_(StateCache::getInstance()->GetRemoteSessionTable()) {}

Vxlan::Vxlan(const ORVChannel::AppKey &key) : Vxlan(key.instance, "Vxlan") {}

Vxlan::~Vxlan() = default;

boost::intrusive_ptr<Vxlan> Vxlan::getInstance() {
  boost::intrusive_ptr<ORVChannel::App> app =
      ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypeVxlan, 0);
  // The cast gives null both when no app is registered and when the registered one is of another
  // class. The new pointer takes its own reference before 'app' releases its one.
  return boost::intrusive_ptr<Vxlan>(dynamic_cast<Vxlan *>(app.get()));
}

// Returns a bare pointer whose temporary reference ends here, so it is valid only while something
// else holds the element; do not use it after DeleteElemID(). The unchecked cast is right because
// NewShardingElem() creates nothing but VirtualNetwork.
VirtualNetwork *Vxlan::FindVni(uint32_t vni) const { return static_cast<VirtualNetwork *>(FindElemID(vni).get()); }

uint32_t Vxlan::GetLocalSwitchId(uint32_t vni) const { return LocalL2SwitchId(*l2Table_, vni); }

boost::intrusive_ptr<ShardingElemID> Vxlan::NewShardingElem(uint32_t vni) { return new VirtualNetwork(vni); }

// ---- Receiving ----

void Vxlan::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  AssertLock();
  // The protocol id is read from the header, so a shorter message is dropped before that read.
  if (length < ORVChannel::kCtrlMsgHdrLen) {
    return;
  }
  const uint16_t protocol = ORVChannel::CtrlMsgGetProtocolId(msg);
  if (protocol == kL2ProtoUpdate) {
    VANTIC_LOG(LVL_INFO, "%1: receive UPDATE from controller %2", Str(name_), Str(key.ToString()));
    ProcessRemoteL2Update(msg, length, key);
  } else if (protocol == kL2ProtoNotification) {
    VANTIC_LOG(LVL_INFO, "%1: receive NOTIFICATION from controller %2", Str(name_), Str(key.ToString()));
    ProcessNotification(msg, length, key);
  } else if (protocol == kL2ProtoSessionCtrl) {
    ProcessSessionControl(msg, length, key);
  } else {
    VANTIC_LOG(LVL_ERROR, "%1: unknown message from controller (type %2)", Str(name_), U(protocol))
        .AddTag("errorCode:LCP00409");
  }
}

// Tells whether 'key' is the controller that currently owns the VNI's session, by address and
// instance. Callers use FindVni() and GetSession() without a null check after a true result, so
// true must keep implying that both exist.
bool Vxlan::CheckVniSession(uint32_t vni, const ControllerKey &key) const {
  VirtualNetwork *elem = FindVni(vni);
  if (elem == nullptr || !elem->GetSession()) {
    VANTIC_LOG(LVL_WARNING, "%1: Session for VNI %2 not found", Str(name_), U(vni));
    return false;
  }
  const CtrlSession &session = *elem->GetSession();
  if (session.GetKey().address != key.address || session.GetKey().instance != key.instance) {
    VANTIC_LOG(LVL_WARNING, "%1: Session mismatching for VNI %2 controller %3, existing: %4 ", Str(name_), U(vni),
               Str(key.ToString()), Str(SessionText(session)));
    return false;
  }
  return true;
}

void Vxlan::ProcessSessionControl(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  uint8_t code = 0;
  pb::L2SessionParamMsg param;
  if (!DecodeL2SessionControl(msg, length, &code, &param)) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Control message received from %2", Str(name_), Str(key.ToString()))
        .AddTag("errorCode:LCP00406");
    return;
  }
  const uint32_t vni = param.vn_instance().vni();
  VANTIC_LOG(LVL_INFO, "%1: receive VNI Session Control(%2) message from controller: VNI %3 controller %4", Str(name_),
             U(code), U(vni), Str(key.ToString()));
  if (!CheckVniSession(vni, key)) {
    VANTIC_LOG(LVL_WARNING, "%1: failed to validate session control message", Str(name_));
    return;
  }
  VirtualNetwork *elem = FindVni(vni);
  const uint32_t sessionId = ORVChannel::CtrlMsgGetSessionId(msg);
  // The same controller can come back under another session id, which the address and instance
  // check does not notice. A control message from a different session must not move this one's
  // state.
  if (sessionId != elem->GetSession()->GetSessionId()) {
    VANTIC_LOG(LVL_WARNING, "%1: SessionID mismatching for VNI %2 ID %3 controller %4, existing: %5 ", Str(name_),
               U(vni), U(sessionId), Str(key.ToString()), U(elem->GetSession()->GetSessionId()));
    return;
  }
  if (code == kVniOpenAck) {
    // In INIT no open is outstanding: the session is new, or a close has been sent. An
    // acknowledgement arriving now answers nothing that still counts.
    if (elem->GetState() == VNI_SESSION_INIT) {
      VANTIC_LOG(LVL_WARNING, "%1: Drop session OPEN_ACK in INIT statefor VNI %2", Str(name_), U(vni));
      return;
    }
    if (elem->GetState() == VNI_SESSION_READY) {
      VANTIC_LOG(LVL_WARNING, "%1: Receive OPEN_ACK in READY statefor VNI %2", Str(name_), U(vni));
    }
    // Reached from OPENING, but also from READY and SYNCED, so a repeated acknowledgement takes a
    // synced VNI back to READY. Updates are then held again until the next FULLSYNC_END.
    elem->SetState(VNI_SESSION_READY);
    VANTIC_LOG(LVL_VERBOSE, "%1: %2 opened for VNI %3 (mcast proxy %4, arp proxy %5)", Str(name_),
               Str(SessionText(*elem->GetSession())), U(vni),
               LogArg::FromCStr(elem->McastProxy() ? "Enabled" : "Disabled"),
               LogArg::FromCStr(elem->ArpProxy() ? "Enabled" : "Disabled"));
    const uint32_t switchId = GetLocalSwitchId(vni);
    FullSyncLocalL2ToController(vni, switchId);
    // A new acknowledgement starts the controller's full sync over: what an
    // earlier one collected would come before the VNI entry that heads it.
    elem->Pending().clear();
    // An entry without a type stands for the VNI itself. Queued first, it makes the full message
    // start with the VNI even if the controller sends no mappings: two updates give three entries,
    // this one in front.
    pb::L2MappingUpdateMsg head;
    head.mutable_vn_instance()->set_vni(vni);
    head.mutable_vn_instance()->set_transport_switch_id(switchId);
    head.add_items()->set_op(pb::L2UpdateMappingItemMsg::ADD);
    elem->Pending().push_back(head);
  } else if (code == kVniFullSyncEnd) {
    // A second FULLSYNC_END finds SYNCED and is dropped here; otherwise it would hand the table a
    // full synchronisation with nothing in it, as the first one emptied Pending().
    if (elem->GetState() != VNI_SESSION_READY) {
      VANTIC_LOG(LVL_WARNING, "%1: Drop FULLSYNC_END message in not READY state for VNI %2", Str(name_), U(vni));
      return;
    }
    // Must come before the next call, which returns without applying anything in any other state.
    elem->SetState(VNI_SESSION_SYNCED);
    FullSyncRemoteL2Property(vni);
    remoteSessionTable_->AddRemoteSession(kL2SessionType, vni, kL2RowSynced);
    remoteSessionTable_->UpdateRemoteSession(kL2SessionType, vni, key.address);
  }
}

void Vxlan::FullSyncRemoteL2Property(uint32_t vni) {
  VANTIC_LOG(LVL_VERBOSE, "%1: FullSyncRemoteL2Property for VNI %2", Str(name_), U(vni));
  VirtualNetwork *elem = FindVni(vni);
  if (elem == nullptr) {
    VANTIC_LOG(LVL_WARNING, "%1: Session for VNI %2 not found", Str(name_), U(vni));
    return;
  }
  if (elem->GetState() != VNI_SESSION_SYNCED) {
    // Only the end of the controller's full sync may apply what it held.
    return;
  }
  L2UpdateMsg msg;
  for (pb::L2MappingUpdateMsg &entry : elem->Pending()) {
    // Swap moves the content over instead of copying it and leaves blank entries in the list, so
    // the list is cleared right after the loop.
    msg.add_mapping_update()->Swap(&entry);
  }
  elem->Pending().clear();
  VANTIC_LOG(LVL_VERBOSE, "%1: FullSyncRemoteL2Property for VNI %2, msg is %3", Str(name_), U(vni),
             Str(MaskedLogText(msg)));
  // The first flag is true for this full synchronisation and false for the deltas sent from
  // ProcessRemoteL2Update().
  l2Table_->AtomicUpdateRemoteL2CacheByOrvL2(msg, true, true);
}

void Vxlan::ProcessRemoteL2Update(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  L2UpdateMsg update;
  if (!DecodeL2UpdateLogged(name_, msg, length, key, &update)) {
    return;
  }
  for (pb::L2MappingUpdateMsg &entry : *update.mutable_mapping_update()) {
    const uint32_t vni = entry.vn_instance().vni();
    // Whatever switch id the controller sent is replaced by the local one, so held and directly
    // applied entries alike carry the id this host uses for the VNI.
    entry.mutable_vn_instance()->set_transport_switch_id(GetLocalSwitchId(vni));
    if (!CheckVniSession(vni, key)) {
      VANTIC_LOG(LVL_WARNING, "%1: failed to validate update message", Str(name_));
      // Entries are judged one by one: a VNI owned by another controller is skipped and the rest
      // of the message still counts.
      continue;
    }
    VirtualNetwork *elem = FindVni(vni);
    // READY means the full sync is still arriving, so the entry waits in arrival order behind the
    // head entry. Applied at once, it would reach the table ahead of the full message it belongs
    // to.
    if (elem->GetState() == VNI_SESSION_READY) {
      VANTIC_LOG(LVL_INFO, "%1: L2 vni %2 received update message before full sync doen is :%3", Str(name_), U(vni),
                 Str(MaskedLogText(entry)));
      elem->Pending().push_back(entry);
    } else if (elem->GetState() == VNI_SESSION_SYNCED) {
      VANTIC_LOG(LVL_INFO, "%1: L2 vni %2 delta update message is :%3", Str(name_), U(vni), Str(MaskedLogText(entry)));
      L2UpdateMsg one;
      one.add_mapping_update()->CopyFrom(entry);
      l2Table_->AtomicUpdateRemoteL2CacheByOrvL2(one, false, true);
    } else {
      VANTIC_LOG(LVL_WARNING, "%1: Invalid Session for VNI %2", Str(name_), U(vni));
    }
  }
}

void Vxlan::ProcessNotification(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  L2Notification n;
  if (!CheckL2Notification(name_, msg, length, key, true, &n)) {
    return;
  }
  if (!CheckVniSession(n.vni, key)) {
    VANTIC_LOG(LVL_WARNING, "%1: failed to validate notification message", Str(name_));
    return;
  }
  // A counted reference, unlike the bare pointer from FindVni(), keeps the element alive through
  // DetachElemID().
  boost::intrusive_ptr<ShardingElemID> elem = FindElemID(n.vni);
  // Sub-code 1 selects retry state 2, any other value state 1. The state and the zeroed ticks are
  // set before the element is detached.
  elem->SetRetryState(n.sub == 1 ? 2 : 1);
  elem->SetRetryTicks(0);
  DetachElemID(elem);
}

// ---- Sessions ----

uint8_t *Vxlan::SessionControlFrame(uint32_t vni, uint8_t code) const {
  // Builds a new frame at each call; the sender it is passed to takes it over, so a frame is not
  // kept or sent twice.
  pb::L2SessionParamMsg param;
  param.mutable_vn_instance()->set_vni(vni);
  return BuildBodyFrame(GetAppType(), kL2ProtoSessionCtrl, code, param.SerializeAsString());
}

// Moves the state only once the session has accepted the frame: open leads to OPENING, close back
// to INIT. A refused frame leaves the state as it was and resets the connection. Without a session
// the call does nothing.
void Vxlan::SendSessionControl(VirtualNetwork &elem, uint8_t code) {
  AssertLock();
  // Holding a reference here keeps the session object valid through ResetConnection(), even if the
  // element lets go of it meanwhile.
  boost::intrusive_ptr<CtrlSession> session = elem.GetSession();
  if (!session) {
    return;
  }
  VANTIC_LOG(LVL_INFO, "%1: send session control(%2) message to the controller: VNI %3 controller %4", Str(name_),
             U(code), U(elem.GetVni()), Str(session->GetKey().ToString()));
  if (session->SendMsg(SessionControlFrame(elem.GetVni(), code), true)) {
    if (code == kVniOpen) {
      elem.SetState(VNI_SESSION_OPENING);
    } else if (code == kVniClose) {
      elem.SetState(VNI_SESSION_INIT);
    }
    return;
  }
  VANTIC_LOG(LVL_ERROR, "%1: failed to send session control message", Str(name_)).AddTag("errorCode:LCP00405");
  session->ResetConnection();
}

void Vxlan::OnElemSessionStatus(const boost::intrusive_ptr<ShardingElemID> &elem, uint8_t status) {
  AssertLock();
  VirtualNetwork &vn = static_cast<VirtualNetwork &>(*elem);
  if (status == ORVChannel::kSessionUp) {
    // A new session starts from INIT whatever the element went through.
    vn.SetState(VNI_SESSION_INIT);
    // If the session is not ready yet the element stays in INIT, the one state from which
    // JoinVni() may still send the open. Updates held from before are not cleared here but at the
    // next OPEN_ACK.
    if (vn.GetSession() && vn.GetSession()->IsReady()) {
      SendSessionControl(vn, kVniOpen);
    }
    remoteSessionTable_->AddRemoteSession(kL2SessionType, vn.GetVni(), kL2RowJoined);
    return;
  }
  vn.SetState(VNI_SESSION_INIT);
  l2Table_->CancelL2Timeout(vn.GetVni());
  remoteSessionTable_->AddRemoteSession(kL2SessionType, vn.GetVni(), kL2RowDown);
}

void Vxlan::CloseAllSessions() {
  AssertLock();
  // The broadcast goes first, while the elements still exist. The frame carries 0xFFFFFFFF in
  // place of a single VNI.
  BroadcastMsg(SessionControlFrame(0xFFFFFFFF, kVniCloseAll));
  DeleteAllElemIDs();
}

// ---- Local changes ----

void Vxlan::JoinVni(const VniInstance &pair) {
  AssertLock();
  VirtualNetwork *elem = static_cast<VirtualNetwork *>(AddElemID(pair.first).get());
  // Absence is the normal case for a join, and FindInstance() would log it, so the list is walked
  // directly.
  for (const VniInstance &held : elem->Instances().GetInstances()) {
    if (held == pair) {
      VANTIC_LOG(LVL_VERBOSE, "%1: receive two Joins for switch %2 VNI %3, ignore the second Join message", Str(name_),
                 U(pair.second), U(pair.first));
      return;
    }
  }
  elem->Instances().AddInstance(pair);
  // Only INIT leads to an open, so further switches share the session. After (5000, 1) has sent
  // the open, (5000, 2) finds OPENING and is merely recorded.
  if (elem->GetSession() && elem->GetSession()->IsReady() && elem->GetState() == VNI_SESSION_INIT) {
    SendSessionControl(*elem, kVniOpen);
  }
  remoteSessionTable_->AddRemoteSession(kL2SessionType, pair.first, kL2RowJoined);
}

void Vxlan::LeaveVni(const VniInstance &pair) {
  AssertLock();
  VirtualNetwork *elem = FindVni(pair.first);
  if (elem == nullptr) {
    return;
  }
  elem->Instances().DelInstance(pair);
  remoteSessionTable_->RemoveRemoteSession(kL2SessionType, pair.first);
  l2Table_->RemoveRemoteL2ByVNI(pair.first);
  // The session belongs to the VNI and not to the switch, so it stays up until the last pair is
  // gone.
  if (!elem->Instances().IsEmpty()) {
    return;
  }
  // The close needs the element's session and therefore precedes DeleteElemID(), after which
  // 'elem' must not be used.
  if (elem->GetSession() && elem->GetSession()->IsReady()) {
    SendSessionControl(*elem, kVniClose);
  }
  DeleteElemID(pair.first);
}

// Owns 'frame' from the call on: both refusals free it, and otherwise it passes to
// SendMsgByElemID(). A caller must not touch or free it afterwards, whatever the result.
bool Vxlan::SendMsgByVni(uint8_t *frame, uint32_t vni, uint32_t switchId) {
  AssertLock();
  VirtualNetwork *elem = FindVni(vni);
  if (elem == nullptr) {
    VANTIC_LOG(LVL_ERROR, "%1: can't send msg since sharding elem is not configured for VNI %2", Str(name_), U(vni))
        .AddTag("errorCode:LCP00405");
    ORVChannel::CtrlMsgFree(frame);
    return false;
  }
  if (!elem->Instances().FindInstance(VniInstance(vni, switchId))) {
    VANTIC_LOG(LVL_ERROR, "%1: can't send msg since switch %2 VNI %3 doesn't exist", Str(name_), U(switchId), U(vni))
        .AddTag("errorCode:LCP00405");
    ORVChannel::CtrlMsgFree(frame);
    return false;
  }
  return SendMsgByElemID(frame, vni, true, true);
}

void Vxlan::FullSyncLocalL2ToController(uint32_t vni, uint32_t switchId) {
  AssertLock();
  L2UpdateMsg msg;
  // A failed query ends only this local sync; the OPEN_ACK handling that called it goes on to
  // prepare the controller's side.
  if (!l2Table_->QueryLocalL2FullCacheByVNI(vni, msg)) {
    VANTIC_LOG(LVL_VERBOSE, "%1: failed to query l2 full cache for VNI %2", Str(name_), U(vni));
    return;
  }
  const uint16_t maxPktLen = ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen();
  // A limit below the head length cannot hold even the head of an update frame, so no frames are
  // built.
  if (maxPktLen < kL2UpdateHeadLen) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send update to controller for VNI %2", Str(name_), U(vni))
        .AddTag("errorCode:LCP00404");
    return;
  }
  std::vector<uint8_t *> frames = BuildUpdateFrames(GetAppType(), msg.SerializeAsString(), maxPktLen);
  const bool whole = frames.size() == 1;
  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t *frame = frames[i];
    // The slot is emptied before the send because SendMsgByVni() takes the frame over. If the
    // second of three frames fails, slots 0 and 1 are null and only the third frame is left for
    // CtrlMsgFreeList(), so none is freed twice.
    frames[i] = nullptr;
    if (!SendMsgByVni(frame, vni, switchId)) {
      VANTIC_LOG(LVL_ERROR,
                 whole ? "%1: failed to send update to controller for VNI %2"
                       : "%1: failed to send fragment update to controller for VNI %2",
                 Str(name_), U(vni))
          .AddTag("errorCode:LCP00404");
      // Fragments after a lost one would be joined into a wrong message.
      ORVChannel::CtrlMsgFreeList(frames);
      return;
    }
  }
}

void Vxlan::ProcessLocalL2Update(const L2UpdateMsg &update) {
  AssertLock();
  for (const pb::L2MappingUpdateMsg &entry : update.mapping_update()) {
    const VniInstance pair(entry.vn_instance().vni(), entry.vn_instance().transport_switch_id());
    if (!entry.has_type()) {
      // Only the first item's operation counts: ADD joins and any other operation leaves.
      const bool join = entry.items_size() > 0 && entry.items(0).op() == pb::L2UpdateMappingItemMsg::ADD;
      VANTIC_LOG(LVL_VERBOSE, "%1: vni entry received, vni %2, op %3", Str(name_), U(pair.first),
                 LogArg::FromCStr(join ? "join" : "leave"));
      // An entry without items is logged as a leave but must change nothing; without this check it
      // would reach LeaveVni().
      if (entry.items_size() == 0) {
        continue;
      }
      if (join) {
        JoinVni(pair);
      } else {
        LeaveVni(pair);
      }
      continue;
    }
    VirtualNetwork *elem = FindVni(pair.first);
    if (elem == nullptr) {
      VANTIC_LOG(LVL_WARNING, "%1: Session for VNI %2 not found", Str(name_), U(pair.first));
      continue;
    }
    // The delta is dropped, not queued. When OPEN_ACK arrives, FullSyncLocalL2ToController() sends
    // the VNI's local state from the cache instead.
    if (elem->GetState() != VNI_SESSION_READY && elem->GetState() != VNI_SESSION_SYNCED) {
      VANTIC_LOG(LVL_WARNING, "%1: session is not ready for VNI %2, pending session connected", Str(name_),
                 U(pair.first));
      continue;
    }
    VANTIC_LOG(LVL_VERBOSE, "%1: session is ready for VNI send delta update %2", Str(name_), U(pair.first));
    L2UpdateMsg one;
    one.add_mapping_update()->CopyFrom(entry);
    // The mutex is recursive, so a thread that already holds it can lock it again here without
    // blocking itself.
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    const uint16_t maxPktLen = ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen();
    std::vector<uint8_t *> frames;
    if (maxPktLen >= kL2UpdateHeadLen) {
      frames = BuildUpdateFrames(GetAppType(), one.SerializeAsString(), maxPktLen);
    }
    // No frames, whether from too small a packet limit or an empty build, counts as a failure and
    // is logged below.
    bool ok = !frames.empty();
    for (size_t i = 0; ok && i < frames.size(); ++i) {
      uint8_t *frame = frames[i];
      frames[i] = nullptr;
      ok = SendMsgByVni(frame, pair.first, pair.second);
    }
    // Runs after success too, when the slots are all null; after a failure it releases the
    // fragments that were not handed over.
    ORVChannel::CtrlMsgFreeList(frames);
    if (!ok) {
      VANTIC_LOG(LVL_ERROR, "%1: failed to send update to controller for VNI %2", Str(name_), U(pair.first))
          .AddTag("errorCode:LCP00404");
    }
  }
}

// ---- Hello feature ----

uint16_t Vxlan::GetFeatureData(uint8_t *buf) { return BuildL2FeatureData(name_, buf); }

uint16_t Vxlan::GetFeatureLen() { return ORVChannel::kHelloFeatureHeadLen + kL2FeatureDataLen; }

bool Vxlan::ValidateFeatureData(const uint8_t *feature) { return ValidateL2Feature(name_, feature); }

void Vxlan::ApplyHelloFeature(const uint8_t *feature) {
  AssertLock();
  // One hello_ serves the whole app, not one per controller or VNI, so successive hellos work on
  // the same object that GetHelloParams() returns.
  ApplyL2Feature(name_, feature, hello_);
}

}  // namespace Vantic
