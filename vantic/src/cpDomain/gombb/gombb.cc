/*
 * Ties logical routers to the controllers that own them and carries their L3 configuration to the
 * data plane. A GombbShardMap holds the routers of one sharding element, and Gombb finds the
 * element from a gombId. A join, from the dispatcher or a kernel report, adds the router and sends
 * SESSION_OPEN; the controller's ack starts a full sync whose updates are queued on the router,
 * and the end mark sends them on as one message. After that, updates pass straight through.
 * Handlers share the elements and router entries under the IOWorker lock, and a controller's
 * message must match the element's session.
 */
#include "cpDomain/gombb/gombb.h"

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <mutex>

#include "ccp_lcp_config.pb.h"
#include "cpDomain/gombb/gombbEncode.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "framework/textUtil.h"
#include "msgPrint.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

namespace l3 = com::dravon::orv::l3;
using ORVChannel::ControllerKey;
using ORVChannel::CtrlSession;
using ORVChannel::LogArg;
using ORVChannel::ShardingElemID;

namespace {

// Protocol ids of the controller frames. ReceiveMsg accepts 4, 7, 8 and 9; a kernel query, update
// or flush is sent on as 6, 7 or 9.
const uint16_t kProtoSessionCtrl = 4;
const uint16_t kProtoQuery = 6;
const uint16_t kProtoUpdate = 7;
const uint16_t kProtoNotification = 8;
const uint16_t kProtoFlush = 9;
// The data-plane sink of L3 updates.
const uint32_t kL3Sink = 2;
// A notification's fixed fields end here.
const uint32_t kNotificationLen = 23;

LogArg Str(const std::string &s) { return LogArg::FromString(s); }
LogArg U(uint32_t v) { return LogArg::FromUInt(v); }

void DispatchToDataplane(const void *data, size_t length) {
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, kL3Sink, data, static_cast<uint32_t>(length));
}

}  // namespace

// ---- GombbShardMap ----

GombbShardMap::GombbShardMap(uint32_t gombId) { SetShardingId(MapToElemID(gombId)); }

// Lookups go from gombId to element through MapToElemID, so a router stored in the wrong element
// could not be found again. A mismatch is therefore treated as a program error.
void GombbShardMap::CheckMaps(uint32_t gombId) const {
  if (MapToElemID(gombId) == GetShardingId()) return;
  VANTIC_LOG(LVL_ERROR, "Gombb: gombId %1 does not map to sharding element id %2", U(gombId), U(GetShardingId()));
  VANTIC_ASSERT(false);
}

void GombbShardMap::AddRouter(uint32_t gombId) {
  CheckMaps(gombId);
  // A second add keeps the present entry with its state and queued configuration, which also keeps
  // each gombId unique in the list.
  if (Router(gombId) != nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "duplicate add for gombId %1", U(gombId));
    return;
  }
  GombbRouterEntry entry;
  entry.gombId = gombId;
  routers_.push_back(entry);
}

void GombbShardMap::RemoveRouter(uint32_t gombId) {
  CheckMaps(gombId);
  for (auto it = routers_.begin(); it != routers_.end(); ++it) {
    if (it->gombId == gombId) {
      // The erase makes the iterator invalid, so the loop must end here. Nothing is missed,
      // because AddRouter lets a gombId in once.
      routers_.erase(it);
      return;
    }
  }
  VANTIC_LOG(LVL_VERBOSE, "delete non-existing gombId %1", U(gombId));
}

// The caller puts the gombId into entry, and state and queuedConfig are filled in as copies. On
// false those two are unchanged. Code that has to change a router uses Router instead.
bool GombbShardMap::FindRouter(GombbRouterEntry &entry) const {
  if (MapToElemID(entry.gombId) != GetShardingId()) {
    VANTIC_LOG(LVL_ERROR, "Gombb: gombId %1 does not map to sharding element id %2", U(entry.gombId),
               U(GetShardingId()));
    return false;
  }
  for (const GombbRouterEntry &r : routers_) {
    if (r.gombId == entry.gombId) {
      entry.state = r.state;
      entry.queuedConfig = r.queuedConfig;
      return true;
    }
  }
  return false;
}

// Gives the stored entry itself, for changes in place. The pointer is good until the router is
// removed, as other adds and removals do not move list elements.
GombbRouterEntry *GombbShardMap::Router(uint32_t gombId) {
  for (GombbRouterEntry &r : routers_) {
    if (r.gombId == gombId) return &r;
  }
  return nullptr;
}

// ---- Gombb: construction ----

Gombb::Gombb(const boost::property_tree::ptree &config) : MultiControllerApp(ORVChannel::kAppTypeGombb, 0) {
  // An empty subtree leaves the members at their defaults. A subtree with content needs both keys,
  // since ptree's get without a default throws when one is missing.
  if (!config.empty()) {
    pehklinkPath_ = config.get<std::string>("pehklink.path");
    msgHexDump_ = config.get<bool>("msgHexDump");
  }
  // The link is made for its handlers only; nothing opens it.
  pehklink_ = new DataplanePehklink(
      pehklinkPath_, [this](const unsigned char *msg, int length) { HandleKernelMsg(msg, length); },
      [this](DataplaneLink *link, DataplaneLink::LinkStatus status) { HandleLinkStatus(link, status); },
      DataplaneLink::CheckHandler(), false);
  boost::intrusive_ptr<StateCache> cache = StateCache::getInstance();
  configTable_ = cache->GetConfigTable();
  configTable_->RegisterRemoteCacheObserver(com::dravon::orv::config::LOG_ROUTER, this);
  configTable_->RegisterRemoteCacheObserver(com::dravon::orv::config::LOG_SERVICE_ROUTER_CLUSTER, this);
  remoteSessionTable_ = cache->GetRemoteSessionTable();
}

Gombb::~Gombb() {
  // The table outlives the app; it must not call a freed observer.
  configTable_->UnRegisterRemoteCacheObserver(this);
}

// ---- routers and their sessions ----

GombbShardMap *Gombb::ShardMapOf(uint32_t gombId) const {
  boost::intrusive_ptr<ShardingElemID> elem = FindElemID(gombId);
  // Null means that no element is configured for this router. The returned raw pointer holds no
  // reference, so callers use it under the lock and not after the element has been deleted.
  if (!elem) return nullptr;
  GombbShardMap *map = dynamic_cast<GombbShardMap *>(elem.get());
  VANTIC_ASSERT(map != nullptr);
  return map;
}

bool Gombb::GetRouter(uint32_t gombId, GombbRouterEntry &entry) const {
  GombbShardMap *map = ShardMapOf(gombId);
  // FindRouter takes the gombId to search for from the entry, so it is set first.
  entry.gombId = gombId;
  return map != nullptr && map->FindRouter(entry);
}

// Elements made here are GombbShardMap objects, which is what the asserted casts in ShardMapOf and
// OnElemSessionStatus depend on.
boost::intrusive_ptr<ShardingElemID> Gombb::NewShardingElem(uint32_t gombId) { return new GombbShardMap(gombId); }

void Gombb::WriteRow(uint32_t gombId, uint32_t state) {
  remoteSessionTable_->AddRemoteSession(kGombbSessionType, gombId, state);
}

// Builds a frame with the control type at byte 15 and the serialized router id from byte 16 on,
// the layout ProcessSessionCtrlMsg reads back. The caller owns the frame until it gives it to
// SendMsgToController.
uint8_t *Gombb::BuildSessionCtrlMsg(uint32_t gombId, uint8_t type) {
  l3::L3SessionParamMsg param;
  param.mutable_log_router_msg()->set_logical_router_id(gombId);
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses below, so it has
  // to run first and param must not change in between.
  size_t size = param.ByteSizeLong();
  uint8_t *frame =
      ORVChannel::CtrlMsgAlloc(ORVChannel::kAppTypeGombb, kProtoSessionCtrl, static_cast<uint16_t>(16 + size));
  frame[15] = type;
  param.SerializeWithCachedSizesToArray(frame + 16);
  VANTIC_LOG(LVL_VERBOSE, "%1: Build/Send GOMB Session Control(%2) message from controller: gombId %3", Str(name_),
             U(type), U(gombId));
  return frame;
}

// Takes the frame in every case: it is freed here when the element or the router is unknown, and
// otherwise handed to SendMsgByElemID. Callers must not touch it afterwards, whatever the result.
bool Gombb::SendMsgToController(uint8_t *frame, uint32_t gombId) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  GombbShardMap *map = ShardMapOf(gombId);
  if (map == nullptr) {
    VANTIC_LOG(LVL_ERROR, "%1: can't send msg since sharding elem is not configured for gombId %2", Str(name_),
               U(gombId));
    ORVChannel::CtrlMsgFree(frame);
    return false;
  }
  GombbRouterEntry entry;
  entry.gombId = gombId;
  if (!map->FindRouter(entry)) {
    VANTIC_LOG(LVL_ERROR, "%1: can't send msg since gombId %2 doesn't exist", Str(name_), U(gombId));
    ORVChannel::CtrlMsgFree(frame);
    return false;
  }
  return SendMsgByElemID(frame, gombId, true, true);
}

void Gombb::SendOpen(uint32_t gombId, const char *failure) {
  uint8_t *frame = BuildSessionCtrlMsg(gombId, SESSION_OPEN);
  // Written before the send, so the row says opening even if the send fails. In that case
  // OnElemSessionStatus sends the open again once the element's session comes up.
  WriteRow(gombId, kGombbRowOpening);
  if (!SendMsgToController(frame, gombId)) {
    VANTIC_LOG(LVL_ERROR, failure, Str(name_), U(gombId));
  }
}

void Gombb::ProcessJoin(uint32_t gombId) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  if (gombId == 0) {
    // Router 0 can never be found again, so it would hold a session for
    // nothing.
    VANTIC_LOG(LVL_ERROR, "%1: Join for gombId 0 ignored", Str(name_));
    return;
  }
  // The element has to exist before its map can be fetched and the router added to it.
  AddElemID(gombId);
  GombbShardMap *map = ShardMapOf(gombId);
  if (map->Router(gombId) == nullptr) {
    VANTIC_LOG(LVL_INFO, "%1, receive Join for gombId %2", Str(name_), U(gombId));
    map->AddRouter(gombId);
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: receive two Joins for gombId %2", Str(name_), U(gombId));
  }
  // Sent for a repeated join as well. The router's entry stays as it is until the controller
  // answers with an open ack, which restarts its full sync.
  SendOpen(gombId, "%1: failed to send SESSION_OPEN msg to controller for gombId %2");
}

void Gombb::ProcessLeave(uint32_t gombId) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_INFO, "%1, receive Leave for gombId %2", Str(name_), U(gombId));
  if (gombId == 0) return;
  // The close goes out while the router is still in its element, because SendMsgToController
  // refuses a router it cannot find there.
  if (!SendMsgToController(BuildSessionCtrlMsg(gombId, SESSION_CLOSE), gombId)) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send SESSION_CLOSE msg to controller for gombId %2", Str(name_), U(gombId));
  }
  GombbShardMap *map = ShardMapOf(gombId);
  if (map == nullptr) return;
  map->RemoveRouter(gombId);
  // Routers can share an element, so it is deleted only once its last router has gone. map must
  // not be used after this line.
  if (map->IsEmpty()) DeleteElemID(gombId);
  WriteRow(gombId, kGombbRowDown);
}

void Gombb::ProcessL3UpdateFromDispatcher(const void *data, uint32_t length) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  l3::L3UpdateMsg update;
  // ParseFromArray takes an int, so a length above 0x7FFFFFFF would turn negative in the cast and
  // is refused first.
  if (length > 0x7FFFFFFF || !update.ParseFromArray(data, static_cast<int>(length))) {
    VANTIC_LOG(LVL_VERBOSE, "%1: receive unknown msg from msgDispatcher ", Str(name_));
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: receive L3Update  msg from msgDispatcher, msg is %2 ", Str(name_),
             Str(MaskedShortLogText(update)));
  for (const l3::L3ConfigMsg &cfg : update.cfg_msg()) {
    // Any operation other than UPDATE_OP counts as a leave. A router_id of 0 has no effect in
    // either branch, as both handlers ignore it.
    if (cfg.entity_update().operation() == l3::L3EntityUpdateMsg::UPDATE_OP) {
      ProcessJoin(cfg.router_id());
    } else {
      ProcessLeave(cfg.router_id());
    }
  }
}

void Gombb::OnElemSessionStatus(const boost::intrusive_ptr<ShardingElemID> &elem, uint8_t status) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  GombbShardMap *map = dynamic_cast<GombbShardMap *>(elem.get());
  VANTIC_ASSERT(map != nullptr);
  // A copy: sending may change the element's list.
  std::list<GombbRouterEntry> routers = map->GetRouters();
  for (const GombbRouterEntry &r : routers) {
    // Session up opens each router of the element again. Any other status reports the link change
    // and marks the rows down, but leaves the routers' own state alone; the next open ack sets
    // that back to ROUTER_FULLSYNC.
    if (status == ORVChannel::kSessionUp) {
      SendOpen(r.gombId, "%1: failed to send msg to controller for gombId %2");
    } else {
      // The element may already have lost its session, in which case a default key stands in for
      // the controller.
      ControllerKey key = map->GetSession() ? map->GetSession()->GetKey() : ControllerKey();
      SendLinkChange(r.gombId, key, status);
      WriteRow(r.gombId, kGombbRowDown);
    }
  }
}

// ---- controller messages ----

void Gombb::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  uint16_t proto = ORVChannel::CtrlMsgGetProtocolId(msg);
  switch (proto) {
    case kProtoSessionCtrl:
      VANTIC_LOG(LVL_INFO, "%1: receive SESSION_CTRL from controller %2", Str(name_), Str(key.ToString()));
      ProcessSessionCtrlMsg(msg, length, key);
      break;
    case kProtoUpdate:
      VANTIC_LOG(LVL_INFO, "%1: receive UPDATE from controller %2", Str(name_), Str(key.ToString()));
      ProcessUpdateMsg(msg, length, key);
      break;
    case kProtoNotification:
      VANTIC_LOG(LVL_INFO, "%1: receive NOTIFICATION from controller %2", Str(name_), Str(key.ToString()));
      ProcessNotificationMsg(msg, length, key);
      break;
    case kProtoFlush: {
      VANTIC_LOG(LVL_INFO, "%1: receive FLUSH from controller %2", Str(name_), Str(key.ToString()));
      ProcessFlushMsg(msg, length, key);
      break;
    }
    default:
      VANTIC_LOG(LVL_ERROR, "%1: unknown message from controller (type %2)", Str(name_), U(proto));
  }
}

void Gombb::ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  l3::L3SessionParamMsg param;
  // The length test comes first: it makes sure that the type byte at offset 15 is there and keeps
  // length - 16 from wrapping.
  if (length <= ORVChannel::kCtrlMsgHdrLen || !param.ParseFromArray(msg + 16, static_cast<int>(length - 16))) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Control message received from %2", Str(name_), Str(key.ToString()));
    return;
  }
  uint8_t type = msg[15];
  uint32_t gombId = param.log_router_msg().logical_router_id();
  VANTIC_LOG(LVL_INFO, "%1: receive GOMB Session Control(%2) message from controller: gombId %3 controller %4",
             Str(name_), U(type), U(gombId), Str(key.ToString()));
  GombbShardMap *map = ShardMapOf(gombId);
  if (map == nullptr || !map->GetSession()) {
    VANTIC_LOG(LVL_WARNING, "%1: sharding connection session for gomb %2 is not existing", Str(name_), U(gombId));
    return;
  }
  const boost::intrusive_ptr<CtrlSession> &session = map->GetSession();
  // Checked before the router is looked up for change, since both message types below alter its
  // state.
  if (!FromRouterSession(session, gombId, msg, key)) {
    return;
  }
  GombbRouterEntry *entry = map->Router(gombId);
  if (entry == nullptr) return;
  if (type == SESSION_OPEN_ACK) {
    SendLinkChange(gombId, session->GetKey(), kGombLinkUp);
    entry->state = ROUTER_FULLSYNC;
    // Each Open ACK starts a full sync afresh: what an unfinished one
    // queued must not reach the data plane with the new one.
    entry->queuedConfig.clear();
    // A leading entry with just the router id makes the full sync name its router first, and it
    // reaches the data plane even when the controller sends no configuration at all.
    l3::L3ConfigMsg head;
    head.set_router_id(gombId);
    entry->queuedConfig.push_back(head);
  } else if (type == SESSION_CTRL_FULLSYNC_END) {
    VANTIC_LOG(LVL_VERBOSE, "%1: Session Control message SESSION_CTRL_FULLSYNC_END", Str(name_));
    WriteRow(gombId, kGombbRowSynced);
    remoteSessionTable_->UpdateRemoteSession(kGombbSessionType, gombId, session->GetKey().address);
    entry->state = ROUTER_SYNCED;
    std::list<l3::L3ConfigMsg> queued;
    // Empties the router's queue in one step. After an ack and two updates with 3 and 2
    // configurations, queued holds 1 + 3 + 2 = 6 entries, and the data plane gets them as one
    // update, oldest first.
    queued.swap(entry->queuedConfig);
    l3::L3UpdateMsg update;
    // Swap moves each configuration into the update without a deep copy; the emptied messages go
    // away with the local list.
    for (l3::L3ConfigMsg &cfg : queued) update.add_cfg_msg()->Swap(&cfg);
    VANTIC_LOG(LVL_VERBOSE, "%1: send the L3UpdateMsg full sync, gombId is %2, msg is %3, config size is %4",
               Str(name_), U(gombId), Str(MaskedShortLogText(update)), U(static_cast<uint32_t>(update.cfg_msg_size())));
    std::string bytes = update.SerializeAsString();
    DispatchToDataplane(bytes.data(), bytes.size());
  }
}

bool Gombb::FromRouterSession(const boost::intrusive_ptr<CtrlSession> &session, uint32_t gombId, const uint8_t *msg,
                              const ControllerKey &key) const {
  // Both parts must match. The key alone would also accept frames from an earlier session with the
  // same controller.
  if (session->GetKey() == key && session->GetSessionId() == ORVChannel::CtrlMsgGetSessionId(msg)) {
    return true;
  }
  // Another controller's (or an older session's) message would change a
  // router that controller does not own, or mark it synced with a
  // configuration its own controller never completed.
  VANTIC_LOG(LVL_WARNING, "%1: mismatching session for gomb %2 ID %3 controller %4, existing session: %5", Str(name_),
             U(gombId), U(session->GetSessionId()), Str(key.address), Str(session->GetKey().ToString()));
  return false;
}

// Gives the router's stored entry if the message comes over the session its element uses now, and
// null otherwise, with the reason already logged. Updates and flushes pass through it before they
// take effect.
GombbRouterEntry *Gombb::RouterOfSender(uint32_t gombId, const uint8_t *msg, const ControllerKey &key) {
  GombbShardMap *map = ShardMapOf(gombId);
  GombbRouterEntry *entry = map ? map->Router(gombId) : nullptr;
  if (entry == nullptr) {
    VANTIC_LOG(LVL_ERROR, "%1: Failed to find gombId in sharding elem ID %2", Str(name_), U(gombId));
    return nullptr;
  }
  if (!map->GetSession()) {
    VANTIC_LOG(LVL_WARNING, "%1: sharding connection session for gomb %2 is not existing", Str(name_), U(gombId));
    return nullptr;
  }
  return FromRouterSession(map->GetSession(), gombId, msg, key) ? entry : nullptr;
}

void Gombb::ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  const uint8_t *payload = msg + 16;
  // A frame of 16 bytes or less has no payload; the test keeps the unsigned subtraction from
  // wrapping to a huge length.
  uint32_t payloadLen = length > 16 ? length - 16 : 0;
  l3::L3UpdateMsg update;
  if (!update.ParseFromArray(payload, static_cast<int>(payloadLen))) {
    VANTIC_LOG(LVL_ERROR, "%1: Failed to parse message of length %2", Str(name_), U(payloadLen));
    return;
  }
  if (update.cfg_msg_size() == 0) {
    VANTIC_LOG(LVL_ERROR, "%1: empty L3UpdateMsg is received", Str(name_));
    return;
  }
  if (!update.cfg_msg(0).has_router_id()) {
    VANTIC_LOG(LVL_ERROR, "%1: L3UpdateMsg with no router_id msg is received", Str(name_));
    return;
  }
  // The first configuration names the router for the whole message, so the session check and the
  // choice between queueing and forwarding are made once.
  uint32_t gombId = update.cfg_msg(0).router_id();
  GombbRouterEntry *entry = RouterOfSender(gombId, msg, key);
  if (entry == nullptr) {
    return;
  }
  if (entry->state == ROUTER_FULLSYNC) {
    // Entries are queued one by one, not as messages, so that the end mark can join several
    // updates into a single one.
    for (const l3::L3ConfigMsg &cfg : update.cfg_msg()) entry->queuedConfig.push_back(cfg);
    VANTIC_LOG(LVL_VERBOSE,
               "%1: queue the L3UpdateMsg before full sync is done, gombId is %2, msg is %3, cfg "
               "msg size is %4",
               Str(name_), U(gombId), Str(MaskedShortLogText(update)), U(static_cast<uint32_t>(update.cfg_msg_size())));
  } else if (entry->state == ROUTER_SYNCED) {
    // The payload is passed on as received, without serializing the parsed message again.
    DispatchToDataplane(payload, payloadLen);
  }
  // ROUTER_JOINED: the controller's full sync has not started; dropped.
}

void Gombb::ProcessNotificationMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  if (length < kNotificationLen) {
    VANTIC_LOG(LVL_ERROR, "%1: NOTIFICATION of %2 bytes is too short, dropped", Str(name_), U(length));
    return;
  }
  // After the 15 header bytes come the error at 15, the sub code at 17 and the router id at 19 to
  // 22, which gives the minimum of 23 bytes tested above.
  uint16_t error = GombbGet16(msg + 15);
  uint16_t sub = GombbGet16(msg + 17);
  uint32_t gombId = GombbGet32(msg + 19);
  VANTIC_LOG(LVL_ERROR, "%1: notification from controller error/sub:%2/%3", Str(name_), U(error), U(sub));
  if (error != 1) {
    VANTIC_LOG(LVL_ERROR, "%1: error/sub:%2/%3 need handler", Str(name_), U(error), U(sub));
    return;
  }
  // These two sub codes lead to a detach and a later retry; any other is logged and changes
  // nothing.
  if (sub != l3::LogRouterErrorNotificationMsg::NOT_ASSIGNED &&
      sub != l3::LogRouterErrorNotificationMsg::NOT_CONFIGURED) {
    VANTIC_LOG(LVL_ERROR, "%1: error/sub %2/%3 need handler", Str(name_), U(error), U(sub));
    return;
  }
  GombbShardMap *map = ShardMapOf(gombId);
  if (map == nullptr || !map->GetSession()) {
    VANTIC_LOG(LVL_ERROR, "%1: ShardMap not found for gombId %2.", Str(name_), U(gombId));
    return;
  }
  if (!FromRouterSession(map->GetSession(), gombId, msg, key)) {
    return;
  }
  // Not assigned there: look again soon; not configured there: wait longer.
  map->SetRetryState(sub == l3::LogRouterErrorNotificationMsg::NOT_ASSIGNED ? 2 : 1);
  // The wait is counted from this notification, not from an earlier one.
  map->SetRetryTicks(0);
  // The counted reference keeps the element alive while DetachElemID works on it. Building one
  // from a raw pointer is correct here because the count lives in the object.
  boost::intrusive_ptr<ShardingElemID> elem(map);
  DetachElemID(elem);
}

void Gombb::ProcessFlushMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  GombbMsg flush = GOMBFlushPB2TLV(msg, length);
  // An empty result has no header and no item, so reading the router id from it would run past its
  // end.
  if (flush.empty()) return;
  // The router is the one the request names, as the kernel will read it.
  uint32_t gombId = GombbGet32(flush.data() + kGombbHdrLen + 4);
  if (RouterOfSender(gombId, msg, key) != nullptr) {
    SendToKernel(std::move(flush));
  }
}

// ---- events and the state cache ----

void Gombb::HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) {
  // The base class sees each event first, as it manages the elements' connections. What follows
  // adds the support dump and logs the categories not used here.
  MultiControllerApp::HandleEvent(event);
  if (event->Category == ORVChannel::kEventCtrlConn || event->Category == 1) return;
  if (event->Category == ORVChannel::kEventSupport) {
    if (event->status == 0) DumpGombInstances();
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "gombb app got an event(category:%1), ignored", U(event->Category));
}

void Gombb::DumpGombInstances() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  std::list<ConfigCacheEntry> entries;
  configTable_->GetAllRemoteEntries(entries);
  for (const ConfigCacheEntry &row : entries) {
    // The dump starts from the configuration table's router id rows, so a joined router whose
    // element no such row leads to is not listed.
    if (row.propertyType != com::dravon::orv::config::EntityPropertyMsg::LR_ROUTER_ID) continue;
    // The cast gives null both for a row without a value and for a value of another message type;
    // such rows are skipped.
    const auto *prop = dynamic_cast<const com::dravon::orv::config::EntityPropertyMsg *>(row.value.get());
    if (prop == nullptr) continue;
    uint32_t gombId = prop->lr_router_id();
    GombbShardMap *map = ShardMapOf(gombId);
    // A router the configuration names but the data plane never joined.
    if (map == nullptr) continue;
    // Lists the whole element, not just the row's router. If routers 5 and 9 share an element and
    // both have rows, each row prints both of them.
    for (const GombbRouterEntry &r : map->GetRouters()) {
      VANTIC_LOG(LVL_INFO, "gombInstanceList: gombId %1", U(r.gombId));
    }
    if (map->GetSession()) {
      const char *format = map->GetSession()->IsReady() ? "gombId(sid) %1(%2) on controller %3 (up)"
                                                        : "gombId(sid) %1(%2) on controller %3 (down)";
      VANTIC_LOG(LVL_INFO, format, U(gombId), U(map->GetShardingId()), Str(map->GetSession()->GetKey().ToString()));
    } else {
      VANTIC_LOG(LVL_INFO, "gombId %1 has no controller", U(gombId));
    }
  }
  VANTIC_LOG(LVL_INFO, "recvUpdateMsg = %1", U(recvUpdateMsg_));
}

void Gombb::RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) {
  VANTIC_LOG(LVL_INFO, "%1: receive ProcessRemotePropertyUpdate from state cache", Str(name_));
  for (const RemoteConfigDelta &d : deltas) {
    // Nothing but logging happens for these changes. Routers are added and removed by ProcessJoin
    // and ProcessLeave, which follow the data plane and not the configuration table.
    if (d.propertyType != com::dravon::orv::config::EntityPropertyMsg::LR_ROUTER_ID) continue;
    const char *format = d.operation == l3::L3EntityUpdateMsg::UPDATE_OP
                             ? "ProcessOrvConfigPropCacheUpdate received routerupdate DR UUID %1"
                             : "ProcessOrvConfigPropCacheUpdate received routerdelete DR UUID %1";
    VANTIC_LOG(LVL_INFO, format, Str(GombbLifName(d.entityId)));
  }
}

// ---- the kernel side ----

void Gombb::SendToKernel(GombbMsg msg) {
  // The kernel link is never opened: the message is released unwritten.
  GombbMsg().swap(msg);
}

void Gombb::SendUpdateToDataplane(const std::vector<GombbMsg> &items) {
  GombbMsg update = AssembleUpdateMsg(items);
  // An empty result means there is no message to send, so the kernel path is left out.
  if (!update.empty()) SendToKernel(std::move(update));
}

void Gombb::SendLinkChange(uint32_t gombId, const ControllerKey &key, uint8_t operation) {
  // The message names both ends of the connection, so the local address used towards this
  // controller is looked up as well. operation is kGombLinkUp from the open ack, or the session
  // status from OnElemSessionStatus.
  std::string local = ORVChannel::CtrlConnPool::GetInstance()->GetLocalAddress(key);
  SendToKernel(BuildLinkChangeMsg(key.address, local, gombId, operation));
}

void Gombb::HandleLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status) {
  VANTIC_ASSERT(link == pehklink_.get());
  if (status == DataplaneLink::LinkUp) {
    VANTIC_LOG(LVL_VERBOSE, "%1: pehklink up", Str(name_));
    SendToKernel(BuildInitMsg());
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: pehklink down", Str(name_));
  }
}

void Gombb::HandleKernelMsg(const unsigned char *msg, int length) {
  // A negative length becomes 0, because the cast to size_t would turn it into a huge one and the
  // parser would read far beyond the buffer.
  GombbParsed parsed = ParseGombbMsg(msg, length < 0 ? 0 : static_cast<size_t>(length));
  if (!parsed.ok) {
    VANTIC_LOG(LVL_ERROR, "%1: kernel message refused: %2", Str(name_), Str(parsed.error));
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "Received from kernel gombb internal message type %1", U(parsed.type));
  // The two ranges depend on the order of the message type constants. A new type must be placed
  // inside the right range to reach its handler, and a type outside both is logged and not dumped.
  if (parsed.type >= GOMB_MSG_INIT && parsed.type <= GOMB_MSG_LINK_CHANGE) {
    HandleGombbInternalMsg(msg, parsed);
  } else if (parsed.type >= GOMB_MSG_UPDATE && parsed.type <= GOMB_MSG_ERROR_NOTIFICATION) {
    HandleGombbExternalMsg(msg, parsed);
  } else {
    VANTIC_LOG(LVL_ERROR, "Unexpected message type %1", U(parsed.type));
    return;
  }
  DumpGombbMsg(msg, parsed);
}

// No internal message changes any state here; each is only logged.
void Gombb::HandleGombbInternalMsg(const uint8_t *, const GombbParsed &parsed) {
  if (parsed.type == GOMB_MSG_CONFIGURE) {
    for (const GombbItemView &it : parsed.items) {
      VANTIC_LOG(LVL_ERROR, "unknown gombb config type: %1", U(it.type));
    }
  } else {
    VANTIC_LOG(LVL_ERROR, "internal gomb message(type:%1) need handler", U(parsed.type));
  }
}

void Gombb::HandleGombbExternalMsg(const uint8_t *msg, const GombbParsed &parsed) {
  if (parsed.type == GOMB_MSG_UPDATE) {
    // Counts update messages of each item type, instance reports included. DumpGombInstances
    // prints the total.
    uint32_t n = ++recvUpdateMsg_;
    VANTIC_LOG(LVL_VERBOSE, "recvUpdateMsg = %1", U(n));
  }
  // The first item decides how the whole message is treated.
  uint16_t itemType = parsed.items.empty() ? 0 : parsed.items.front().type;
  // Stays 0 when the pair of message and item type has no controller counterpart, and the message
  // is then discarded after the switch.
  uint16_t proto = 0;
  switch (parsed.type) {
    case GOMB_MSG_UPDATE:
      if (itemType == GOMB_ITEM_INSTANCE_REPORT) {
        const uint8_t *item = msg + parsed.items.front().offset;
        // In an instance report the router id is at byte 20 of the item and the change at byte 24,
        // where 0 is a join and 1 a leave. The report is used up here and is not sent to a
        // controller.
        uint32_t gombId = GombbGet32(item + 20);
        std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
        if (item[24] == 0) {
          ProcessJoin(gombId);
        } else if (item[24] == 1) {
          ProcessLeave(gombId);
        } else {
          VANTIC_LOG(LVL_ERROR, "%1: instance report with change %2 for gombId %3, discard", Str(name_), U(item[24]),
                     U(gombId));
        }
        return;
      }
      if (itemType == GOMB_ITEM_ROUTE_UPDATE) proto = kProtoUpdate;
      break;
    case GOMB_MSG_QUERY:
      if (itemType == GOMB_ITEM_GENERIC_QUERY) proto = kProtoQuery;
      break;
    case GOMB_MSG_FLUSH:
      if (itemType == GOMB_ITEM_GENERIC_FLUSH) proto = kProtoFlush;
      break;
    case GOMB_MSG_ERROR_NOTIFICATION:
      if (itemType == GOMB_ITEM_ERROR) return;
      break;
    default:
      break;
  }
  if (proto == 0) {
    VANTIC_LOG(LVL_ERROR, "unknown msg type %1, discard", U(itemType));
    return;
  }
  uint32_t gombId = GombbGet32(msg + parsed.items.front().offset + 4);
  VANTIC_LOG(LVL_VERBOSE, "HandleGombbExternalMsg: ctrlMsgType %1, internal msg type %2, gombId %3", U(proto),
             U(itemType), U(gombId));
  // An update has one more byte between header and items than a query or flush. With the 15-byte
  // header, its items start at 16 and theirs at 15.
  uint32_t at = ORVChannel::kCtrlMsgHdrLen + (proto == kProtoUpdate ? 1 : 0);
  // The kernel's own header is cut off, as the controller header takes its place; the copy below
  // leaves out the same kGombbHdrLen bytes.
  uint32_t frameLen = at + parsed.length - kGombbHdrLen;
  // The frame length is a 16-bit value, so anything above 65535 would be cut short by the cast.
  // The test must come before the allocation.
  if (frameLen > 0xFFFF) {
    VANTIC_LOG(LVL_ERROR, "%1: kernel message of %2 bytes does not fit a controller frame", Str(name_),
               U(parsed.length));
    return;
  }
  uint8_t *frame = ORVChannel::CtrlMsgAlloc(ORVChannel::kAppTypeGombb, proto, static_cast<uint16_t>(frameLen));
  std::memcpy(frame + at, msg + kGombbHdrLen, parsed.length - kGombbHdrLen);
  // Taken only now because building the frame uses no shared state; the lookup of element and
  // router in the send does.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  if (!SendMsgToController(frame, gombId)) {
    VANTIC_LOG(LVL_ERROR, "%1: failed to send msg to controller for gombId %2", Str(name_), U(gombId));
  }
}

void Gombb::DumpGombbMsg(const uint8_t *msg, const GombbParsed &parsed) const {
  // Returns before any text is built, since formatting each kernel message would be wasted work at
  // lower log levels.
  if (Logger::logLevel < LVL_VERBOSE) return;
  if (msgHexDump_) {
    for (const std::string &line : HexDumpGombbMsg(msg, parsed.length)) {
      VANTIC_LOG(LVL_VERBOSE, line);
    }
  }
  VANTIC_LOG(LVL_VERBOSE, DescribeGombbMsg(msg, parsed));
}

}  // namespace Vantic
