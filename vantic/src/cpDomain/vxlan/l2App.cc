/*
 * Checks UPDATEs from the master controller before they reach the L2 table, and turns local L2
 * changes into join records and outgoing frames. The list records_ ties the two directions
 * together: JoinVni and LeaveVni maintain it, and ProcessRemoteL2Update drops mapping entries for
 * a VNI it does not hold. Outgoing messages go through SendUpdate, which cuts them into frames,
 * and SendMsgToController, which takes over each frame. Both directions depend on master_, which
 * OnPhysicalMasterSessionStatus sets and clears once Start has registered it.
 */
#include "cpDomain/vxlan/l2App.h"

#include <algorithm>

#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/cpDomainManager.h"
#include "cpDomain/vxlan/l2AppShared.h"
#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

namespace pb = com::dravon::orv::l2;
using ORVChannel::ControllerKey;
using ORVChannel::CtrlSession;
using ORVChannel::LogArg;

namespace {

LogArg Str(const std::string &s) { return LogArg::FromString(s); }
LogArg U(uint32_t v) { return LogArg::FromUInt(v); }

void AssertLock() { VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable()); }

// A mapping entry without a type is about the VNI itself, a join or a leave locally and the mark
// of a full sync from the controller.
bool IsVniEntry(const pb::L2MappingUpdateMsg &entry) { return !entry.has_type(); }

// Only the first item's op counts. An entry without items is no join either, so a caller that
// takes "not a join" for a leave has to test items_size() first, as ProcessLocalL2Update does.
bool IsJoin(const pb::L2MappingUpdateMsg &entry) {
  return entry.items_size() > 0 && entry.items(0).op() == pb::L2UpdateMappingItemMsg::ADD;
}

const uint32_t kLogSwitchEntity = 1;

}  // namespace

L2App::L2App(const boost::property_tree::ptree &, const FrameSender &sender)
    : MultiControllerApp(ORVChannel::kAppTypeL2, 0),
      l2Table_(StateCache::getInstance()->GetL2Table()),
      configTable_(StateCache::getInstance()->GetConfigTable()),
      remoteSessionTable_(StateCache::getInstance()->GetRemoteSessionTable()),
      sender_(sender) {
  // Calling an empty std::function throws, so the default is filled in here and
  // SendMsgToController can call sender_ unchecked.
  if (!sender_) {
    sender_ = [](CtrlSession &session, uint8_t *frame) { return session.SendMsg(frame, true); };
  }
}

// Defaulted here because the header only forward-declares the table and session types, and
// releasing the intrusive_ptr members needs them complete.
L2App::~L2App() = default;

// The cast yields null both for a missing app and for one of another type. The returned pointer
// takes its own reference before the local one is released.
boost::intrusive_ptr<L2App> L2App::getInstance() {
  boost::intrusive_ptr<ORVChannel::App> app = ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypeL2, 0);
  return boost::intrusive_ptr<L2App>(dynamic_cast<L2App *>(app.get()));
}

void L2App::Start() {
  // Start takes the lock itself, unlike the methods that assert it, so a callback made during
  // registration would already run under it.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // The callback captures a counted reference, which keeps the app alive for as long as the
  // registration holds the callback.
  boost::intrusive_ptr<L2App> self(this);
  CPDomainManager::getInstance()->RegisterPhysicalMasterSessionApp(
      GetKey(), [self](const boost::intrusive_ptr<CtrlSession> &session, uint32_t state) {
        self->OnPhysicalMasterSessionStatus(session, state);
      });
  configTable_->RegisterRemoteCacheObserver(kLogSwitchEntity, this);
}

// Linear search that doubles as the test for "is this VNI joined": null means no host switch has
// it.
boost::intrusive_ptr<NewVirtualNetwork> L2App::FindVni(uint32_t vni) const {
  for (const auto &record : records_) {
    if (record->GetVni() == vni) {
      return record;
    }
  }
  return nullptr;
}

std::string L2App::SessionText() const {
  if (!master_) {
    return "null";
  }
  return "session(" + std::to_string(master_->GetSessionId()) + " " + master_->GetKey().ToString() + ")";
}

// ---- Receiving ----

void L2App::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  AssertLock();
  // The protocol id is read from the header, so a shorter message has to be dropped before that
  // read.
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
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: unknown message from controller (type %2)", Str(name_), U(protocol));
  }
}

// Compares only address and instance; a difference in another part of the key does not matter.
// Without a master session no controller matches.
bool L2App::IsMasterController(const ControllerKey &key) const {
  if (master_ && master_->GetKey().address == key.address && master_->GetKey().instance == key.instance) {
    return true;
  }
  VANTIC_LOG(LVL_WARNING, "%1: Session mismatching for controller %2, existing: %3 ", Str(name_), Str(key.ToString()),
             Str(SessionText()));
  return false;
}

uint32_t L2App::GetLocalSwitchId(uint32_t vni) const { return LocalL2SwitchId(*l2Table_, vni); }

void L2App::ProcessRemoteL2Update(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  if (!IsMasterController(key)) {
    VANTIC_LOG(LVL_WARNING, "%1: failed to validate update message", Str(name_));
    return;
  }
  // Decoded into a local message because the loop below changes the entries before they are
  // stored.
  L2UpdateMsg update;
  if (!DecodeL2UpdateLogged(name_, msg, length, key, &update)) {
    return;
  }
  bool fullSync = false;
  uint32_t vni = 0;
  // The whole update is checked before anything is stored, so one bad entry drops all of it. For
  // example, a VNI entry with ADD for 5001 followed by MAC entries for 5001 is a full sync, while
  // the same VNI entry in second place is rejected.
  for (int i = 0; i < update.mapping_update_size(); ++i) {
    pb::L2MappingUpdateMsg *entry = update.mutable_mapping_update(i);
    pb::VnInstanceMsg *instance = entry->mutable_vn_instance();
    if (!FindVni(instance->vni())) {
      VANTIC_LOG(LVL_VERBOSE, "%1: receive update after vni leave, VNI %2 ", Str(name_), U(instance->vni()));
      return;
    }
    if (i > 0 && instance->vni() != vni) {
      // One update is filed and marked synced under one VNI; entries of
      // another would land under the wrong one.
      VANTIC_LOG(LVL_ERROR, "%1: Invalid update message received from %2: VNIs %3 and %4 in one update", Str(name_),
                 Str(key.ToString()), U(vni), U(instance->vni()))
          .AddTag("errorCode:LCP00409");
      return;
    }
    vni = instance->vni();
    // Overwrites whatever switch id the controller sent with the one this host uses for the VNI,
    // so the stored rows refer to a local switch.
    instance->set_transport_switch_id(GetLocalSwitchId(vni));
    if (IsVniEntry(*entry) && IsJoin(*entry)) {
      if (i > 0) {
        VANTIC_LOG(LVL_ERROR, "%1: Invalid vni entry update message received from controller", Str(name_))
            .AddTag("errorCode:LCP00409");
        return;
      }
      fullSync = true;
    }
  }
  // Reached with no mapping entries, so the loop above checked nothing and vni is still 0. The
  // routing-domain check then decides both whether to accept the update and whether it is a full
  // sync.
  if (update.mapping_update_size() == 0 && update.routing_vtep_update_size() > 0) {
    if (!CheckRoutingDomainUpdate(update, &fullSync)) {
      return;
    }
  }
  if (fullSync) {
    VANTIC_LOG(LVL_INFO, "%1: L2 full sync update message is :%2", Str(name_), Str(MaskedLogText(update)));
    if (!l2Table_->AtomicUpdateRemoteL2CacheByOrvL2(update, true, false)) {
      // Nothing of it was stored: the VNI is not synced, and the data plane
      // must not hear that its session is up.
      VANTIC_LOG(LVL_WARNING, "%1: full sync of VNI %2 refused, the VNI stays not synced", Str(name_), U(vni));
      return;
    }
    // For a full sync of a routing domain vni is 0, so unless a record for VNI 0 exists the data
    // is stored and no VNI is marked synced.
    boost::intrusive_ptr<NewVirtualNetwork> record = FindVni(vni);
    if (record) {
      record->SetSynced(true);
      remoteSessionTable_->AddRemoteSession(kL2SessionType, vni, kL2RowSynced);
      remoteSessionTable_->UpdateRemoteSession(kL2SessionType, vni, key.address);
    } else {
      VANTIC_LOG(LVL_VERBOSE, "%1: Session for VNI %2 not found", Str(name_), U(vni));
    }
    return;
  }
  // A delta leaves the synced flag and the remote-session row as they are.
  VANTIC_LOG(LVL_INFO, "%1: L2 delta update message is :%2", Str(name_), Str(MaskedLogText(update)));
  l2Table_->AtomicUpdateRemoteL2CacheByOrvL2(update, false, false);
}

// Changes no state: after the format check the notification only leads to a log line, which
// depends on whether it came from the master.
void L2App::ProcessNotification(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  AssertLock();
  L2Notification n;
  if (!CheckL2Notification(name_, msg, length, key, false, &n)) {
    return;
  }
  if (IsMasterController(key)) {
    VANTIC_LOG(LVL_VERBOSE, "%1: notification from controller for invalid VNI %2", Str(name_), U(n.vni));
  } else {
    VANTIC_LOG(LVL_WARNING, "%1: failed to validate notification message", Str(name_));
  }
}

// ---- Master session and sending ----

void L2App::OnPhysicalMasterSessionStatus(const boost::intrusive_ptr<CtrlSession> &session, uint32_t state) {
  AssertLock();
  std::string text =
      session ? "session(" + std::to_string(session->GetSessionId()) + " " + session->GetKey().ToString() + ")"
              : std::string("null");
  VANTIC_LOG(LVL_INFO, "%1: received session %2 from controller %3", Str(name_),
             LogArg::FromCStr(state == ORVChannel::kSessionUp ? "UP" : "DOWN"), Str(text));
  if (state == ORVChannel::kSessionUp) {
    // Must be set before the full sync, since SendMsgToController refuses frames while master_ is
    // null.
    master_ = session;
    FullSyncLocalL2ToController();
  } else if (state == ORVChannel::kSessionDown) {
    // The records stay in the list, so the joins survive the outage; only their synced state is
    // lost, until a new full sync arrives for each VNI.
    for (const auto &record : records_) {
      record->SetSynced(false);
      remoteSessionTable_->AddRemoteSession(kL2SessionType, record->GetVni(), kL2RowDown);
    }
    master_.reset();
  }
}

// The caller gives up 'frame' in every case: it is freed here when no session is ready, and
// otherwise belongs to the sender, even when the send fails.
bool L2App::SendMsgToController(uint8_t *frame) {
  AssertLock();
  if (!master_ || !master_->IsReady()) {
    VANTIC_LOG(LVL_ERROR, "%1: Session is not ready", Str(name_)).AddTag("errorCode:LCP00405");
    ORVChannel::CtrlMsgFree(frame);
    return false;
  }
  // A local reference keeps the session object alive through the send and the reset, even if
  // master_ is cleared meanwhile.
  boost::intrusive_ptr<CtrlSession> session = master_;
  bool ok = sender_(*session, frame);
  if (!ok) {
    session->ResetConnection();
  }
  return ok;
}

L2App::SendResult L2App::SendUpdate(const L2UpdateMsg &msg) {
  const uint16_t maxPktLen = ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen();
  if (maxPktLen < kL2UpdateHeadLen) {
    // No room for a payload byte: nothing can be sent until a HELLO sets a
    // usable maximum.
    return SEND_FAILED;
  }
  std::vector<uint8_t *> frames = BuildUpdateFrames(ORVChannel::kAppTypeL2, msg.SerializeAsString(), maxPktLen);
  // Chosen before sending, so a refused single frame and a refused fragment can be told apart in
  // the log.
  const SendResult failed = frames.size() == 1 ? SEND_FAILED : SEND_FRAGMENT_FAILED;
  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t *frame = frames[i];
    // Clears the slot before the frame is handed over, so the cleanup below cannot free it a
    // second time. With three frames and the second refused, slots 0 and 1 are null and only the
    // third is freed.
    frames[i] = nullptr;
    if (!SendMsgToController(frame)) {
      // The controller joins fragments in order: the rest would only be
      // joined into a wrong message.
      ORVChannel::CtrlMsgFreeList(frames);
      return failed;
    }
  }
  return SEND_OK;
}

void L2App::SendUpdateLogged(const L2UpdateMsg &msg) {
  SendResult result = SendUpdate(msg);
  if (result == SEND_FAILED) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send update to controller", Str(name_)).AddTag("errorCode:LCP00404");
  } else if (result == SEND_FRAGMENT_FAILED) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send fragment update to controller", Str(name_)).AddTag("errorCode:LCP00404");
  }
}

void L2App::FullSyncLocalL2ToController() {
  AssertLock();
  // State and routing-domain VTEPs travel as one message, which SendUpdate may still cut into
  // fragments.
  L2UpdateMsg msg;
  l2Table_->QueryLocalL2FullCache(msg, true);
  AppendRoutingDomainVteps(msg);
  SendUpdateLogged(msg);
}

// ---- Local changes ----

void L2App::ProcessLocalL2Update(const L2UpdateMsg &update) {
  AssertLock();
  L2UpdateMsg out;
  for (const pb::L2MappingUpdateMsg &entry : update.mapping_update()) {
    if (IsVniEntry(entry)) {
      // The pair is VNI first, then host switch; it identifies one switch's membership in the VNI.
      VniInstance pair(entry.vn_instance().vni(), entry.vn_instance().transport_switch_id());
      const bool join = IsJoin(entry);
      VANTIC_LOG(LVL_VERBOSE, "%1: vni entry received, vni %2, op %3", Str(name_), U(pair.first),
                 LogArg::FromCStr(join ? "join" : "leave"));
      if (entry.items_size() == 0) {
        // Without an item there is no op to act on; the entry still goes
        // on to the controller.
      } else if (join) {
        JoinVni(pair);
        remoteSessionTable_->AddRemoteSession(kL2SessionType, pair.first, kL2RowJoined);
      } else {
        LeaveVni(pair);
      }
    }
    out.add_mapping_update()->CopyFrom(entry);
  }
  AppendLocalRoutingVteps(update, out);
  // Joins and leaves are recorded before this test, so they are kept without a session. The change
  // itself is not queued; the full sync at the next session start carries the local state instead.
  if (!master_) {
    VANTIC_LOG(LVL_INFO, "%1: Session is not established", Str(name_));
    return;
  }
  SendUpdateLogged(out);
}

// Keeps one record per VNI and each switch once in it: switches 1 and 2 joining VNI 5001 give one
// record with two instances.
void L2App::JoinVni(const VniInstance &pair) {
  AssertLock();
  boost::intrusive_ptr<NewVirtualNetwork> record = FindVni(pair.first);
  if (!record) {
    record = new NewVirtualNetwork(pair.first);
    records_.push_back(record);
  }
  if (std::find(record->Instances().GetInstances().begin(), record->Instances().GetInstances().end(), pair) !=
      record->Instances().GetInstances().end()) {
    VANTIC_LOG(LVL_VERBOSE, "%1: receive two Joins for switch %2 VNI %3, ignore the second Join message", Str(name_),
               U(pair.second), U(pair.first));
    return;
  }
  record->Instances().AddInstance(pair);
}

void L2App::LeaveVni(const VniInstance &pair) {
  AssertLock();
  boost::intrusive_ptr<NewVirtualNetwork> record = FindVni(pair.first);
  // A leave for a VNI that was never joined touches neither the session table nor the L2 table.
  if (!record) {
    return;
  }
  // Runs for every leave, also while another switch keeps the VNI joined.
  record->Instances().DelInstance(pair);
  record->SetSynced(false);
  remoteSessionTable_->RemoveRemoteSession(kL2SessionType, pair.first);
  l2Table_->RemoveRemoteL2ByVNI(pair.first);
  // Once the last switch is gone the record goes too, and later controller updates for this VNI
  // are dropped as arriving after the leave.
  if (record->Instances().IsEmpty()) {
    records_.remove(record);
  }
}

// ---- Hello feature ----

uint16_t L2App::GetFeatureData(uint8_t *buf) { return BuildL2FeatureData(name_, buf); }

uint16_t L2App::GetFeatureLen() { return ORVChannel::kHelloFeatureHeadLen + kL2FeatureDataLen; }

bool L2App::ValidateFeatureData(const uint8_t *feature) { return ValidateL2Feature(name_, feature); }

// Writes the peer's parameters into hello_. ValidateFeatureData is a separate step that leaves the
// app's state alone.
void L2App::ApplyHelloFeature(const uint8_t *feature) {
  AssertLock();
  ApplyL2Feature(name_, feature, hello_);
}

}  // namespace Vantic
