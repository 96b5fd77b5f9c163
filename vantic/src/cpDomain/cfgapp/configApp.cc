/*
 * Keeps the host's configuration in step with the controller that holds the physical master
 * session. ReceiveMsg routes incoming frames to session control or update handling; configuration
 * deltas wait in queue_ until the controller's end mark, are then applied together as one full
 * sync, and later ones go to table_ as they come. Outbound, VIF states are packed into a protobuf
 * message, cut into frames and sent over master_, in full at session up and as deltas afterwards.
 * master_ and synchronised_ steer both directions and change under the IOWorker lock.
 * createInstance must run before getInstance.
 */
#include "cpDomain/cfgapp/configApp.h"

#include <cstring>

#include <boost/property_tree/ptree.hpp>

#include "cpDomain/cpDomainManager.h"
#include "cpDomain/masterSessionMsg.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"

namespace Vantic {

using com::dravon::orv::config::CcpLcpOrvConfigMsg;
using com::dravon::orv::config::EntityStateMsg;
using com::dravon::orv::config::OrvConfigDeltaMsg;
using com::dravon::orv::config::OrvStateDeltaMsg;
using ORVChannel::ControllerKey;
using ORVChannel::LogArg;

namespace {

const uint16_t kProtoSessionCtrl = 4;
// The same value ends a full sync in both directions: ProcessSessionCtrlMsg compares incoming
// frames with it and SendVifFullSync sends it.
const uint8_t kCtrlFullSyncEnd = 4;
const uint16_t kHdr = ORVChannel::kCtrlMsgHdrLen;

// A function-local static is built on first use, so the pointer does not depend on the order of
// static initialisation. It is null until createInstance fills it, and its reference then keeps
// the app alive.
boost::intrusive_ptr<ConfigApp> &Instance() {
  static boost::intrusive_ptr<ConfigApp> instance;
  return instance;
}

OrvStateDeltaMsg *AddVifDelta(CcpLcpOrvConfigMsg &msg, uint32_t operation, const std::string &id,
                              const std::shared_ptr<const google::protobuf::Message> &state) {
  OrvStateDeltaMsg *delta = msg.add_entity_state();
  // The operation arrives as a plain integer, so a number the enum does not know is left unset
  // instead of being cast into the message.
  if (OrvStateDeltaMsg::Operation_IsValid(static_cast<int>(operation))) {
    delta->set_operation(static_cast<OrvStateDeltaMsg::Operation>(operation));
  }
  delta->set_entity_id(id);
  delta->set_entity_type(com::dravon::orv::config::VIF);
  // Without a state the entry still carries id and type. CopyFrom through the Message base needs a
  // state of the same message type as the field.
  if (state) {
    delta->add_state()->CopyFrom(*state);
  }
  return delta;
}

}  // namespace

void ConfigDeltaQueue::Push(const OrvConfigDeltaMsg &delta) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stores a copy, so the parsed message that held the delta may be destroyed once this returns.
  deltas_.push_back(delta);
}

std::list<OrvConfigDeltaMsg> ConfigDeltaQueue::PopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  std::list<OrvConfigDeltaMsg> all;
  for (OrvConfigDeltaMsg &delta : deltas_) {
    all.emplace_back();
    // Swap takes over the contents without a deep copy. It leaves empty messages behind in
    // deltas_, which the clear below removes.
    all.back().Swap(&delta);
  }
  deltas_.clear();
  return all;
}

std::vector<uint8_t *> BuildUpdateFrames(uint16_t appType, const std::string &payload, uint16_t maxPktLen) {
  // There must be room for at least one byte after the header: with maxPktLen equal to kHdr, chunk
  // would be 0 and the loop below would not advance.
  VANTIC_ASSERT(maxPktLen > kHdr);
  std::vector<uint8_t *> frames;
  size_t whole = payload.size() + kHdr + 1;
  // The extra 1 in whole is the byte between header and message. An empty payload therefore still
  // gives one frame of kHdr + 1 bytes, and the cast to 16 bits cannot lose anything because whole
  // is at most maxPktLen.
  if (whole <= maxPktLen) {
    uint8_t *msg = ORVChannel::CtrlMsgAlloc(appType, ORVChannel::kCtrlMsgProtoPayload, static_cast<uint16_t>(whole));
    std::memcpy(msg + kHdr + 1, payload.data(), payload.size());
    frames.push_back(msg);
    return frames;
  }
  // The stream after the headers is one zero byte, then the message.
  size_t chunk = maxPktLen - kHdr;
  size_t streamLen = payload.size() + 1;
  // With a 15-byte header, maxPktLen 115 and a 250-byte payload, chunk is 100 and streamLen 251.
  // The three frames carry 100, 100 and 51 stream bytes, which are the zero byte with payload
  // bytes 0 to 98, then 99 to 198, then 199 to 249.
  for (size_t at = 0; at < streamLen; at += chunk) {
    size_t n = std::min(chunk, streamLen - at);
    uint8_t *msg = ORVChannel::CtrlMsgAlloc(appType, ORVChannel::kCtrlMsgProtoPayload, static_cast<uint16_t>(n + kHdr));
    uint8_t *out = msg + kHdr;
    size_t from = at;
    if (from == 0) {
      *out++ = 0;
      --n;
    } else {
      --from;
    }
    std::memcpy(out, payload.data() + from, n);
    // Asks whether another round follows, so the last frame stays unflagged even when the stream
    // ends exactly on a chunk boundary: for streamLen 200 and chunk 100, the frame at 100 fails
    // 200 < 200.
    if (at + chunk < streamLen) {
      msg[4] |= ORVChannel::kCtrlMsgMoreFragments;
    }
    frames.push_back(msg);
  }
  return frames;
}

ConfigApp::ConfigApp()
    : ExtendedApp(ORVChannel::kAppTypeConfig, 0), table_(StateCache::getInstance()->GetConfigTable()) {}

void ConfigApp::createInstance(const boost::property_tree::ptree &) {
  VANTIC_ASSERT(!Instance());
  // The pointer is set before the app is registered, so getInstance already works for whatever
  // registration sets off.
  Instance() = new ConfigApp;
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->RegisterApp(Instance());
}

boost::intrusive_ptr<ConfigApp> ConfigApp::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void ConfigApp::Start() {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  // The handler stored in the domain manager holds this counted reference, so the app cannot be
  // freed while the handler can still be called. The registration locks the same mutex again,
  // which works because it is recursive.
  boost::intrusive_ptr<ConfigApp> self(this);
  CPDomainManager::getInstance()->RegisterPhysicalMasterSessionApp(
      GetKey(), [self](const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state) {
        self->OnPhysicalMasterSessionChange(session, state);
      });
}

std::string ConfigApp::MasterText() const { return master_ ? master_->GetKey().ToString() : std::string("NULL"); }

bool ConfigApp::FromMaster(const ControllerKey &key, const char *what) {
  // Compares address and instance, and refuses everything while there is no master. A true result
  // thus also tells the callers that master_ is not null, which ProcessSessionCtrlMsg relies on
  // when it reads the session id.
  if (master_ && master_->GetKey().address == key.address && master_->GetKey().instance == key.instance) {
    return true;
  }
  VANTIC_LOG(LVL_WARNING, "%1: %2 msg from controller %3 is skipped, current connection is %4",
             LogArg::FromString(name_), LogArg::FromCStr(what), LogArg::FromString(key.ToString()),
             LogArg::FromString(MasterText()));
  return false;
}

void ConfigApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  // Both handlers capture the arguments by reference, so they have to run before this call
  // returns.
  RouteMasterSessionMsg(
      name_, msg, key, [&] { ProcessSessionCtrlMsg(msg, length, key); }, [&] { ProcessUpdateMsg(msg, length, key); });
}

void ConfigApp::ProcessSessionCtrlMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  if (!FromMaster(key, "session ctrl")) {
    return;
  }
  if (length <= kHdr) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session Control message received from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00504");
    return;
  }
  uint32_t id = ORVChannel::CtrlMsgGetSessionId(msg);
  // The same controller may have reconnected. An end mark left over from its earlier session would
  // close the present full sync with part of its configuration still to come.
  if (id != master_->GetSessionId()) {
    VANTIC_LOG(LVL_WARNING,
               "%1: Session Control message is not from the curent session, current: %2, "
               "received: %3",
               LogArg::FromString(name_), LogArg::FromUInt(master_->GetSessionId()), LogArg::FromUInt(id));
    return;
  }
  if (msg[kHdr] == kCtrlFullSyncEnd) {
    VANTIC_LOG(LVL_VERBOSE, "%1: Recvd Session FullSync End message from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()));
    ProcessSessionFullSyncEnd(key);
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: Session Control message type %2 from %3 ignored", LogArg::FromString(name_),
               LogArg::FromUInt(msg[kHdr]), LogArg::FromString(key.ToString()));
  }
}

void ConfigApp::ProcessSessionFullSyncEnd(const ControllerKey &key) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  if (!master_ || !master_->IsReady()) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Session FullSync End message from %2, session is not ready now",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00503");
    return;
  }
  if (synchronised_) {
    // Applied as a full sync, it would be an empty one and remove every
    // configuration applied since the session's first end mark.
    VANTIC_LOG(LVL_WARNING, "%1: Session FullSync End message from %2 ends no full sync in progress, ignored",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()));
    return;
  }
  // Deltas queued under an earlier session that died before its end mark
  // are applied too, ahead of this session's.
  table_->AtomicUpdateRemoteConfigCache(queue_.PopAll(), true);
  // Done once per process, and after the table holds the full sync, because this call makes the
  // data plane take the remote state. Full syncs of later sessions update the table without it.
  if (!firstFullSyncDone_) {
    CPDomainManager::getInstance()->CPDomainInitFullSyncDone();
    firstFullSyncDone_ = true;
    VANTIC_LOG(LVL_VERBOSE, "%1: Done dataplane initial full sync after CCP full sync is done",
               LogArg::FromString(name_));
  }
  synchronised_ = true;
}

void ConfigApp::ProcessUpdateMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  if (!FromMaster(key, "update")) {
    return;
  }
  if (length <= kHdr) {
    VANTIC_LOG(LVL_ERROR, "%1: Invalid Sharding Update message payload from %2", LogArg::FromString(name_),
               LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00504");
    return;
  }
  CcpLcpOrvConfigMsg config;
  // The message starts one byte after the header, in the same layout BuildUpdateFrames uses for
  // sending.
  const uint32_t offset = kHdr + 1;
  if (!config.ParseFromArray(msg + offset, static_cast<int>(length > offset ? length - offset : 0)) ||
      config.type() != CcpLcpOrvConfigMsg::ENTITY_PROPERTY) {
    // Half a configuration would leave the table between two states.
    VANTIC_LOG(LVL_ERROR, "%1: update from controller %2 is not an entity-property message, dropped",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()))
        .AddTag("errorCode:LCP00504");
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: receive protobuf update from controller %2", LogArg::FromString(name_),
             LogArg::FromString(key.ToString()));
  for (const OrvConfigDeltaMsg &delta : config.entity_property()) {
    ProcessConfigDelta(delta);
  }
}

void ConfigApp::ProcessConfigDelta(const OrvConfigDeltaMsg &delta) {
  // Before the end mark a delta must not go straight to the table: the full sync replaces what is
  // there, so an entry applied early and missing from the queue would be removed again.
  if (synchronised_) {
    table_->AtomicUpdateRemoteConfigCache({delta}, false);
  } else {
    queue_.Push(delta);
  }
}

void ConfigApp::OnPhysicalMasterSessionChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session,
                                              uint32_t state) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  VANTIC_LOG(LVL_INFO, "%1: received session %2 from controller %3", LogArg::FromString(name_),
             LogArg::FromCStr(state == 0 ? "UP" : "DOWN"),
             LogArg::FromString("session(" + std::to_string(session->GetSessionId()) + " " +
                                session->GetKey().ToString() + ")"));
  if (state == 0) {
    // A new master session starts a full sync of its own.
    synchronised_ = false;
    // Has to be set before SendVifFullSync, whose frames go out through master_.
    master_ = session;
    SendVifFullSync();
  } else {
    // The table is not touched, so the last configuration received stays there while no master is
    // connected.
    synchronised_ = false;
    master_.reset();
  }
}

bool ConfigApp::SendConfigMsg(const CcpLcpOrvConfigMsg &config, const char *failure) {
  uint16_t maxPktLen = ORVChannel::CtrlConnPool::GetInstance()->GetMaxPktLen();
  // Each frame is owned here until SendMsg takes it, which it does on failure too. That is why the
  // loop frees the frames after a failed one but not the failed one itself, and why the failure is
  // logged once per message.
  std::vector<uint8_t *> frames = BuildUpdateFrames(GetAppType(), config.SerializeAsString(), maxPktLen);
  bool ok = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!ok) {
      // The controller cannot reassemble a message with a lost fragment.
      ORVChannel::CtrlMsgFree(frames[i]);
      continue;
    }
    if (!SendMsg(frames[i])) {
      VANTIC_LOG(LVL_ERROR, failure, LogArg::FromString(name_)).AddTag("errorCode:LCP00501");
      ok = false;
    }
  }
  return ok;
}

void ConfigApp::SendVifFullSync() {
  std::list<ConfigCacheEntry> entries;
  table_->GetAllLocalEntries(entries);
  if (entries.empty()) {
    VANTIC_LOG(LVL_INFO, "%1: no VIFs connected", LogArg::FromString(name_));
  } else {
    CcpLcpOrvConfigMsg config;
    config.set_type(CcpLcpOrvConfigMsg::ENTITY_STATE);
    for (const ConfigCacheEntry &entry : entries) {
      // A full sync is a snapshot of what exists, so each entry goes out as an update and none as
      // a delete.
      AddVifDelta(config, OrvStateDeltaMsg::UPDATE_OP, entry.entityId, entry.value);
      if (!entry.value) {
        VANTIC_LOG(LVL_INFO, "%1: VIFs connected, id is %2", LogArg::FromString(name_),
                   LogArg::FromString(entry.entityId));
      }
    }
    SendConfigMsg(config, "%1: VIF full sync message failed to sent to ccp");
    VANTIC_LOG(LVL_INFO, "%1: VIF full sync message sent to ccp", LogArg::FromString(name_));
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: Sending full sync end message to %2", LogArg::FromString(name_),
             LogArg::FromString(MasterText()));
  // The end mark follows the entries and is sent even when there are none, so a host without VIFs
  // also reports a finished sync.
  if (!SendSessionCtrlMsg(kCtrlFullSyncEnd)) {
    VANTIC_LOG(LVL_ERROR, "%1: fail to send Session Control FullSync message to %2", LogArg::FromString(name_),
               LogArg::FromString(MasterText()))
        .AddTag("errorCode:LCP00501");
  }
}

void ConfigApp::SendLocalStateUpdate(const std::list<LocalStateDelta> &deltas) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // Dropping the deltas loses nothing lasting, since the next session up sends the complete local
  // state from the table.
  if (!master_ || !master_->IsReady()) {
    VANTIC_LOG(LVL_WARNING, "%1: Cannot send local state update to CCP, session is not ready now",
               LogArg::FromString(name_));
    return;
  }
  CcpLcpOrvConfigMsg config;
  config.set_type(CcpLcpOrvConfigMsg::ENTITY_STATE);
  for (const LocalStateDelta &delta : deltas) {
    AddVifDelta(config, delta.operation, delta.entityId, delta.value);
  }
  if (SendConfigMsg(config, "%1: Local state Update message failed to sent to ccp")) {
    VANTIC_LOG(LVL_VERBOSE, "%1: Local state Update message sent to ccp", LogArg::FromString(name_));
  }
}

bool ConfigApp::SendSessionCtrlMsg(uint8_t controlType) {
  // The frame is the header plus one byte for the control type. SendMsg takes it over, so it is
  // not freed here.
  uint8_t *msg = ORVChannel::CtrlMsgAlloc(GetAppType(), kProtoSessionCtrl, kHdr + 1);
  msg[kHdr] = controlType;
  return SendMsg(msg);
}

bool ConfigApp::SendMsg(uint8_t *msg) { return SendOverMasterSession(master_, msg, name_, "errorCode:LCP00503"); }

}  // namespace Vantic
