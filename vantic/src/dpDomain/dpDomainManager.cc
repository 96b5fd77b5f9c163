/*
 * Stands between the state cache, the message dispatcher and the data-plane adapter. Remote
 * changes arrive as observer calls and are dropped until the control plane's first full
 * synchronisation opens a gate; from then on each is rebuilt as a protobuf message and handed to
 * the adapter. Dispatched app messages pass through Process, which does not look at the gate. In
 * the other direction, local reports are written into the cache under the channel lock or
 * serialized for a control-plane sink. ReadAllCPData gives the adapter the snapshot that makes up
 * for the dropped changes.
 */
#include "dpDomain/dpDomainManager.h"

#include <arpa/inet.h>

#include <mutex>

#include "ccp_lcp_l3.pb.h"
#include "cpDomain/cpDomainManager.h"
#include "dpDomain/dpAdapter.h"
#include "edge_services_lcp.pb.h"
#include "firewall_lcp.pb.h"
#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/ioWorker.h"
#include "pathwisp.pb.h"
#include "qen_lcp.pb.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

using com::dravon::orv::config::CcpLcpOrvConfigMsg;
using com::dravon::orv::config::EntityPropertyMsg;
using com::dravon::orv::config::EntityType;
using com::dravon::orv::config::EntityType_IsValid;
using com::dravon::orv::config::OrvConfigDeltaMsg;
using com::dravon::orv::config::OrvConfigDeltaMsg_Operation_IsValid;
using com::dravon::orv::config::OrvStateDeltaMsg;
using com::dravon::orv::l2::L2UpdateMsg;
using com::dravon::orv::lcp::CcpSessionStateMsg;
using ORVChannel::LogArg;

namespace {

// The remote entity types the data plane is told of.
const uint32_t kRemoteEntityTypes[] = {1, 2, 3, 4, 5, 11, 31, 36};
// Sink ids of the data-plane domain, in registration order.
const uint32_t kSinkIds[] = {1, 2, 3, 5, 4};

// Returns a reference to the pointer, so createInstance can assign through it; the pointer starts
// as null on first use.
DPDomainManager *&Instance() {
  static DPDomainManager *instance = nullptr;
  return instance;
}

// A controller address the data plane can hold: the dotted IPv4 text as a
// number, most significant byte first; 0 for an empty or other text.
uint32_t Ipv4Of(const std::string &text) {
  struct in_addr addr;
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    return 0;
  }
  return ntohl(addr.s_addr);
}

// A number the enum does not know leaves its field unset, so the receiver sees a missing operation
// or type instead of an invalid one.
void SetDeltaHead(OrvConfigDeltaMsg *delta, uint32_t operation, int32_t entityType) {
  if (OrvConfigDeltaMsg_Operation_IsValid(static_cast<int>(operation))) {
    delta->set_operation(static_cast<OrvConfigDeltaMsg::Operation>(operation));
  }
  if (EntityType_IsValid(entityType)) {
    delta->set_entity_type(static_cast<EntityType>(entityType));
  }
}

}  // namespace

void DPDomainManager::createInstance(DPAdapter *adapter) {
  if (Instance() == nullptr) {
    Instance() = new DPDomainManager(adapter);
  }
}

DPDomainManager *DPDomainManager::getInstance() {
  VANTIC_ASSERT(Instance() != nullptr);
  return Instance();
}

// adapter_ is set before any registration because Process takes no lock and may be called as soon
// as its sink is registered; it uses no other field. The table observers run with the channel lock
// held, so they wait until this constructor has finished.
DPDomainManager::DPDomainManager(DPAdapter *adapter) : adapter_(adapter), stateCache_(StateCache::getInstance().get()) {
  // Made at start-up while other threads may hold the channel lock, which
  // the state cache's registrations want held.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  for (uint32_t type : kRemoteEntityTypes) {
    stateCache_->GetConfigTable()->RegisterRemoteCacheObserver(type, this);
  }
  stateCache_->GetL2Table()->RegisterRemoteCacheObserver(this);
  stateCache_->GetRemoteSessionTable()->RegisterRemoteSessionObserver(this);
  dispatcher_ = MsgDispatcher::getInstance();
  for (uint32_t id : kSinkIds) {
    dispatcher_->RegisterSink(MsgDispatcher::kDataPlane, id, this);
  }
  cpDomain_ = CPDomainManager::getInstance();
}

DPDomainManager::~DPDomainManager() {
  // The same lock the table callers hold: no observer call can be under way while this object
  // withdraws from the tables.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  stateCache_->GetConfigTable()->UnRegisterRemoteCacheObserver(this);
  stateCache_->GetL2Table()->UnRegisterRemoteCacheObserver(this);
  stateCache_->GetRemoteSessionTable()->UnRegisterRemoteSessionObserver(this);
  for (uint32_t id : kSinkIds) {
    dispatcher_->UnregisterSink(MsgDispatcher::kDataPlane, id);
  }
}

void DPDomainManager::RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) {
  if (!cpInitFullSyncDone_) {
    // The full synchronisation at the gate's opening carries them.
    return;
  }
  CcpLcpOrvConfigMsg msg;
  msg.set_type(CcpLcpOrvConfigMsg::ENTITY_PROPERTY);
  for (const RemoteConfigDelta &note : deltas) {
    OrvConfigDeltaMsg *delta = msg.add_entity_property();
    delta->mutable_entity_id()->CopyFrom(note.entityId);
    SetDeltaHead(delta, note.operation, static_cast<int32_t>(note.entityType));
    // An entry without a value still produces a delta, carrying its head and entity id but no
    // property.
    if (note.value) {
      delta->add_property()->CopyFrom(*note.value);
    }
  }
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive remote config delta update %1",
             LogArg::FromString(MaskedLogText(msg)));
  adapter_->RemoteConfigPropObserverImpl(msg);
}

void DPDomainManager::RemoteL2AtomicUpdate(const L2UpdateMsg &delta) {
  if (!cpInitFullSyncDone_) {
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive l2 delta update, l2Props is %1",
             LogArg::FromString(MaskedLogText(delta)));
  adapter_->RemoteL2ObserverImpl(delta);
}

void DPDomainManager::RemoteSessionUpdate(const RemoteSessionEntry &entry) {
  if (!cpInitFullSyncDone_) {
    return;
  }
  CcpSessionStateMsg state = BuildSessionStateMsg(entry);
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive remote session update %1", LogArg::FromString(MaskedLogText(state)));
  // The list holds the address of a local, so the adapter has to finish with the message before it
  // returns; OrvaDPAdapter copies it into its own.
  adapter_->RemoteSessionObserverImpl({&state});
}

CcpSessionStateMsg DPDomainManager::BuildSessionStateMsg(const RemoteSessionEntry &entry) {
  CcpSessionStateMsg msg;
  if (entry.sessionType >= 1 && entry.sessionType <= 3) {
    msg.set_session_type(static_cast<CcpSessionStateMsg::SessionType>(entry.sessionType));
    if (entry.sessionType == 2) {
      msg.set_vni(entry.index);
    } else if (entry.sessionType == 3) {
      msg.set_gomb_id(entry.index);
    }
    msg.set_session_state(entry.sessionState == 2 ? CcpSessionStateMsg::SESSION_LINKUP
                                                  : CcpSessionStateMsg::SESSION_LINKDOWN);
  }
  msg.mutable_controller_ip()->mutable_ip()->set_ipv4(Ipv4Of(entry.controllerIP));
  return msg;
}

void DPDomainManager::Process(uint32_t id, const void *data, uint32_t length) {
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive dispatched msg, type is %1", LogArg::FromUInt(id));
  com::dravon::orv::pathwisp::PathwispMsg pathwisp;
  com::dravon::orv::l3::L3UpdateMsg l3;
  com::dravon::orv::firewall::LcpFirewallUpdateMsg firewall;
  com::dravon::orv::qen::LcpQenUpdateMsg qen;
  com::dravon::orv::service::LcpEdgeServicesUpdateMsg service;
  // The position is the sink id minus one, so id 3 selects byId[2], the firewall message. This
  // order has to follow the ids; the order of kSinkIds does not matter here.
  google::protobuf::Message *const byId[] = {&pathwisp, &l3, &firewall, &qen, &service};
  // Has to come before the indexing: id 0 would wrap around and anything above 5 would read past
  // the array.
  if (id < 1 || id > 5) {
    return;
  }
  google::protobuf::Message *msg = byId[id - 1];
  // A message that does not parse would reach orv-agent half read.
  if (length > static_cast<uint32_t>(INT32_MAX) || !msg->ParseFromArray(data, static_cast<int>(length))) {
    VANTIC_LOG(LVL_ERROR,
               "DPDomainManager dispatched msg of type %1 (%2 bytes) does not parse, "
               "dropped",
               LogArg::FromUInt(id), LogArg::FromUInt(length))
        .AddTag("errorCode:LCP00001");
    return;
  }
  adapter_->CPMsgProcessorImpl(id, *msg);
}

void DPDomainManager::OnCPInitFullSyncDone() {
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive CPDomain initial fullSync done event");
  // Opened before the adapter takes its snapshot. A change that falls between the two steps is
  // then at worst sent twice, as a delta and within the snapshot; in the reverse order it could be
  // lost. The gate stays open even if the adapter reports that the send failed.
  cpInitFullSyncDone_ = true;
  adapter_->CPDomainInitFullSyncDone();
}

void DPDomainManager::OnDPInitFullSyncDone() {
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive DPDomain initial fullSync done event");
  cpDomain_->OnDPInitFullSyncDone();
}

void DPDomainManager::ReceiveLocalConfigUpdate(const std::list<OrvStateDeltaMsg> &deltas, bool fullSync) {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive local config update msg");
  stateCache_->GetConfigTable()->AtomicUpdateLocalConfigCache(deltas, fullSync);
}

void DPDomainManager::ReceiveLocalL2Update(const L2UpdateMsg &update, bool fullSync) {
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager receive local l2 update msg");
  stateCache_->GetL2Table()->AtomicUpdateLocalL2CacheByOrvL2(update, fullSync);
}

void DPDomainManager::SendMsgToCP(uint32_t id, const google::protobuf::Message *msg) {
  VANTIC_LOG(LVL_VERBOSE, "DPDomainManager SendMsgToCP, type is %1", LogArg::FromUInt(id));
  // A null message is logged and otherwise ignored; nothing is dispatched.
  if (msg == nullptr) {
    return;
  }
  std::string bytes = msg->SerializeAsString();
  dispatcher_->DispatchMsg(MsgDispatcher::kControlPlane, id, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Takes no lock itself: SendFullSync holds the channel lock around the call, so that the three
// tables are read as one consistent state. The config rows are appended to what the caller passes
// in, while the session list is cleared first, so 'config' should arrive empty.
void DPDomainManager::ReadAllCPData(CcpLcpOrvConfigMsg &config, L2UpdateMsg &l2,
                                    std::list<CcpSessionStateMsg> &sessions) {
  std::list<ConfigCacheEntry> rows;
  if (!stateCache_->GetConfigTable()->GetAllRemoteEntries(rows)) {
    VANTIC_LOG(LVL_VERBOSE, "DPDomainManager ReadAllCPData no config cache msg");
  } else {
    config.set_type(CcpLcpOrvConfigMsg::ENTITY_PROPERTY);
    for (const ConfigCacheEntry &row : rows) {
      OrvConfigDeltaMsg *delta = config.add_entity_property();
      // A snapshot describes what exists, so each row goes out as an update.
      SetDeltaHead(delta, OrvConfigDeltaMsg::UPDATE_OP, row.entityType);
      // The cache row keeps the entity id as serialized bytes, unlike a delta note, which holds
      // the message itself and can be copied.
      delta->mutable_entity_id()->ParseFromString(row.entityId);
      if (row.value) {
        delta->add_property()->CopyFrom(*row.value);
      }
    }
  }
  if (!stateCache_->GetL2Table()->QueryRemoteL2FullCache(l2)) {
    VANTIC_LOG(LVL_VERBOSE, "DPDomainManager ReadAllCPData no l2 cache msg");
  }
  sessions.clear();
  std::list<RemoteSessionEntry> entries;
  stateCache_->GetRemoteSessionTable()->QueryRemoteSessionTable(entries);
  for (const RemoteSessionEntry &entry : entries) {
    sessions.push_back(BuildSessionStateMsg(entry));
  }
}

}  // namespace Vantic
