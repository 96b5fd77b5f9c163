/*
 * Carries messages between the data-plane domain manager and orv-agent, over either a direct Unix
 * socket link or the public cloud gateway; Start chooses one of them. Outgoing calls wrap their
 * content in an LcpDpMsg, and SendMsg frames it for the link or passes it to the gateway. Incoming
 * link frames are checked and decoded first, gateway messages arrive decoded, and both end in
 * DpPacketHandler, which distributes the parts to the manager. Two states shape the traffic:
 * whether a full sync has been asked for, which makes a new link repeat it, and whether a message
 * has been seen since the link came up, which marks the first one as the complete local state.
 */
#include "dpDomain/orvaDPAdapter.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "dpDomain/dpDomainManager.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "msgPrint.h"
#include "orvChannel/ioWorker.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"

namespace Vantic {

using com::dravon::orv::config::CcpLcpOrvConfigMsg;
using com::dravon::orv::config::OrvStateDeltaMsg;
using com::dravon::orv::l2::L2UpdateMsg;
using com::dravon::orv::lcp::CcpSessionStateMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using ORVChannel::LogArg;

namespace {

// The longest path a Unix socket address holds with its terminating zero.
const size_t kMaxSocketPath = 107;

// The text of a message to orv-agent for the info line: masked and bounded
// (a full sync is megabytes), and the encryption update (key material) only
// by kind and size. Its masked text is for trivia level.
std::string SentText(const LcpDpMsg &msg, size_t encodedSize) {
  if (Logger::logLevel >= LVL_TRIVIA || !msg.has_qen_update()) {
    return MaskedLogText(msg, encodedSize);
  }
  // The field is cleared in a copy because the caller still has to serialize the original.
  LcpDpMsg shown(msg);
  shown.clear_qen_update();
  return MaskedLogText(shown) + "qen_update: <encryption update, " + std::to_string(msg.qen_update().ByteSizeLong()) +
         " bytes>\n";
}

void LogSendFailure() { VANTIC_LOG(LVL_VERBOSE, "%1: Failed to send data to OrvAgent", LogArg::FromCStr(__FILE__)); }

}  // namespace

// The length is compared with the header size before DpMsgTotalLenGet reads the header, so a
// shorter buffer is never read as one. The INT32_MAX bound keeps the later cast to int from
// overflowing. 'msg' is meaningful only when the result is kOk.
DpFrameResult DecodeDpFrame(const unsigned char *frame, size_t length, LcpDpMsg *msg) {
  // Only a frame whose header total is exactly what was delivered is
  // trusted: a cut one, applied as the full sync, would remove every local
  // row and report the removals to the controllers.
  if (frame == nullptr || length < kDpMsgHdrLen || length > static_cast<size_t>(INT32_MAX) ||
      DpMsgTotalLenGet(frame) != length) {
    return DpFrameResult::kNotWhole;
  }
  if (!msg->ParseFromArray(frame + kDpMsgHdrLen, static_cast<int>(length - kDpMsgHdrLen))) {
    return DpFrameResult::kNotParsed;
  }
  return DpFrameResult::kOk;
}

// Only stores the settings; no socket or gateway exists until Start. An empty path selects the
// link's default.
OrvaDPAdapter::OrvaDPAdapter(const std::string &path, bool isGateway, uid_t peerAccount,
                             const std::vector<std::string> &allowedAgents, unsigned short gatewayPort)
    : path_(path.empty() ? OrvaDPLink::kDefaultPath : path),
      isGateway_(isGateway),
      peerAccount_(peerAccount),
      allowedAgents_(allowedAgents),
      gatewayPort_(gatewayPort) {
  if (path_.size() > kMaxSocketPath) {
    // The link refuses such a path instead of connecting to the cut one,
    // which would name another socket; the cut text is only reported.
    VANTIC_LOG(LVL_VERBOSE, "%1: Orv-Agent socket path too long, truncated to [%2]", LogArg::FromCStr(__FILE__),
               LogArg::FromString(path_.substr(0, kMaxSocketPath)));
  }
}

OrvaDPAdapter::~OrvaDPAdapter() {}

bool OrvaDPAdapter::Start(DPDomainManager *manager) {
  // The set-up always passes the manager; without it nothing could be
  // delivered.
  VANTIC_ASSERT(manager != nullptr);
  // Set before either transport starts, because an incoming message goes straight to manager_.
  manager_ = manager;
  if (isGateway_) {
    VANTIC_LOG(LVL_INFO, "Vantic operates on public cloud gateway");
    return StartGateway();
  }
  // The callbacks capture 'this', so the adapter has to outlive their use by the link. Creating
  // and opening are separate steps so that link_ is already set when the first status arrives:
  // OnLinkStatus asserts that it matches, and the full sync it may start sends through it.
  link_.reset(new OrvaDPLink(
      path_, [this](const unsigned char *data, int length) { OnReceive(data, length); },
      [this](DataplaneLink *link, DataplaneLink::LinkStatus status) { OnLinkStatus(link, status); },
      [this](int socket) { return CheckConnection(socket); }, peerAccount_));
  return link_->Open();
}

bool OrvaDPAdapter::StartGateway() {
  PublicCloud::GwAdapterSettings settings;
  settings.linkPath = path_;
  settings.peerAccount = peerAccount_;
  settings.port = gatewayPort_;
  settings.policy = MakeGwAcceptPolicy(allowedAgents_);
  try {
    // Gateway messages enter DpPacketHandler directly, without OnReceive and its frame check. If
    // the constructor throws, gateway_ stays null, and SendMsg then returns false since there is
    // no link either.
    gateway_ =
        std::make_shared<PublicCloud::OrvaGWAdapter>([this](const LcpDpMsg &msg) { DpPacketHandler(msg); }, settings);
  } catch (const boost::system::system_error &e) {
    VANTIC_LOG(LVL_ERROR, "GW: cannot listen on port %1: %2", LogArg::FromUInt(gatewayPort_),
               LogArg::FromCStr(e.what()));
    return false;
  }
  gateway_->Start();
  return true;
}

// True means the message was handed to the transport, not that orv-agent received it. The gateway
// takes the message as it is and has no use for 'kind', which goes only into the link's frame
// header.
bool OrvaDPAdapter::SendMsg(int kind, const LcpDpMsg &msg) {
  if (gateway_) {
    gateway_->SendMsg(msg);
    return true;
  }
  // Sized once, for the log line and the frame: sizing a full sync costs
  // more than serializing it.
  const size_t size = msg.ByteSizeLong();
  VANTIC_LOG(LVL_INFO, "%1: SendMsg to OrvAgent, msg is %2", LogArg::FromCStr(__FILE__),
             LogArg::FromString(SentText(msg, size)));
  if (!link_) {
    return false;
  }
  // The frame's length field and the serializer both stop below 2 GiB.
  if (size > static_cast<size_t>(INT32_MAX) - kDpMsgHdrLen) {
    VANTIC_LOG(LVL_ERROR, "%1: message of %2 bytes is too large for a frame to OrvAgent", LogArg::FromCStr(__FILE__),
               LogArg::FromULong(size))
        .AddTag("errorCode:LCP00001");
    return false;
  }
  uint8_t *frame = DpMsgNew(static_cast<uint8_t>(kind), size);
  if (frame == nullptr) {
    ExitOnAllocFailure();
  }
  // Relies on the sizes cached by the ByteSizeLong call above. The message must not change between
  // the two, or the bytes written would no longer match the allocated frame.
  msg.SerializeWithCachedSizesToArray(frame + kDpMsgHdrLen);
  return link_->SendMsg(frame, static_cast<int>(kDpMsgHdrLen + size));
}

void OrvaDPAdapter::DpPacketHandler(const LcpDpMsg &msg) {
  VANTIC_LOG(LVL_VERBOSE, "In OrvaDPAdapter::DpPacketHandler, and the dump message is: %1",
             LogArg::FromString(MaskedLogText(msg)));
  // Read once at the top so that all parts of one message are treated alike. If the first message
  // after a link-up holds config deltas and an L2 update, both are applied as full state; those of
  // the second message are applied as changes.
  bool fullSync = !dpMsgSeen_;
  if (msg.local_config_update_size() > 0) {
    std::list<OrvStateDeltaMsg> deltas;
    for (const OrvStateDeltaMsg &delta : msg.local_config_update()) {
      // Empty deltas are skipped, but the call below still happens: a first message holding a
      // single empty delta reaches the manager as a full sync with an empty list. Without any
      // delta the config table is not touched at all.
      if (delta.ByteSizeLong() > 0) {
        deltas.push_back(delta);
      }
    }
    manager_->ReceiveLocalConfigUpdate(deltas, fullSync);
  }
  if (msg.has_l2_update()) {
    manager_->ReceiveLocalL2Update(msg.l2_update(), fullSync);
  }
  if (msg.has_l3_update()) {
    manager_->SendMsgToCP(2, &msg.l3_update());
  }
  if (msg.has_pathwisp_update()) {
    manager_->SendMsgToCP(1, &msg.pathwisp_update());
  }
  // Comes after the content has been applied, so the manager announces the initial sync only once
  // the cache holds the data. dpMsgSeen_ starts over with each link-up while dpInitDoneRaised_
  // does not, so a reconnect brings another full sync but no second announcement. The exchange
  // tests and sets the flag in one atomic step.
  if (!dpMsgSeen_) {
    dpMsgSeen_ = true;
    if (!dpInitDoneRaised_.exchange(true)) {
      manager_->OnDPInitFullSyncDone();
    }
  }
}

bool OrvaDPAdapter::CPDomainInitFullSyncDone() {
  VANTIC_LOG(LVL_VERBOSE, "In OrvaDPAdapter::CPDomainInitFullSyncDone, doing SendFullSync");
  // Remembered before the attempt: if there is no working link yet, this send fails and
  // OnLinkStatus repeats it when the link comes up.
  fullSyncWanted_ = true;
  return SendFullSync();
}

bool OrvaDPAdapter::SendFullSync() {
  VANTIC_LOG(LVL_INFO, "%1: Starting full sync with OrvAgent", LogArg::FromCStr(__FILE__));
  // Held across both reading and sending. The manager's observer calls run under the same lock, so
  // a newer delta cannot be sent ahead of the older snapshot. The mutex is recursive, so a caller
  // that already holds it can come through here.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  // Present even when empty: orv-agent reads its absence as "no L2 change".
  L2UpdateMsg *l2 = msg.mutable_l2_update();
  if (manager_ != nullptr) {
    CcpLcpOrvConfigMsg config;
    std::list<CcpSessionStateMsg> sessions;
    manager_->ReadAllCPData(config, *l2, sessions);
    // Swapping moves the rows out of a local that is about to go away, which spares a second copy
    // of the whole state.
    msg.mutable_remote_config_update()->Swap(config.mutable_entity_property());
    for (CcpSessionStateMsg &state : sessions) {
      msg.add_session_state()->Swap(&state);
    }
  }
  bool sent = SendMsg(DP_MSG_GENERAL, msg);
  if (sent) {
    VANTIC_LOG(LVL_INFO, "%1: Done full sync with OrvAgent", LogArg::FromCStr(__FILE__));
  } else {
    VANTIC_LOG(LVL_INFO, "%1: Failed to end full sync with OrvAgent", LogArg::FromCStr(__FILE__));
  }
  return sent;
}

void OrvaDPAdapter::RemoteConfigPropObserverImpl(const CcpLcpOrvConfigMsg &config) {
  // Only the entity_property list is carried over and the type is not, so a message of another
  // type is refused here.
  if (config.type() != CcpLcpOrvConfigMsg::ENTITY_PROPERTY) {
    VANTIC_LOG(LVL_ERROR, "%1: Message type incorrect: %2", LogArg::FromCStr(__FILE__), LogArg::FromInt(config.type()))
        .AddTag("errorCode:LCP00001");
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: RemoteConfigPropObserverImpl: %2", LogArg::FromCStr(__FILE__),
             LogArg::FromString(MaskedLogText(config)));
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  msg.mutable_remote_config_update()->CopyFrom(config.entity_property());
  if (!SendMsg(DP_MSG_GENERAL, msg)) {
    LogSendFailure();
  }
}

void OrvaDPAdapter::RemoteL2ObserverImpl(const L2UpdateMsg &l2) {
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  msg.mutable_l2_update()->CopyFrom(l2);
  if (!SendMsg(DP_MSG_GENERAL, msg)) {
    LogSendFailure();
  }
}

void OrvaDPAdapter::RemoteSessionObserverImpl(const std::list<const CcpSessionStateMsg *> &states) {
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  for (const CcpSessionStateMsg *state : states) {
    msg.add_session_state()->CopyFrom(*state);
  }
  if (!SendMsg(DP_MSG_GENERAL, msg)) {
    LogSendFailure();
  }
}

void OrvaDPAdapter::CPMsgProcessorImpl(uint32_t id, const google::protobuf::Message &sinkMsg) {
  VANTIC_LOG(LVL_VERBOSE, "In OrvaDPAdapter::CPMsgProcessorImpl, directly sending message to DP %1",
             LogArg::FromUInt(id));
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  // Stays null for an id outside 1 to 5, which DPDomainManager::Process drops before calling this.
  // Sinks 1 and 2 share the general frame kind, while firewall, encryption and edge services each
  // have their own.
  google::protobuf::Message *field = nullptr;
  int kind = DP_MSG_GENERAL;
  switch (id) {
    case 1:
      field = msg.mutable_pathwisp_update();
      break;
    case 2:
      field = msg.mutable_l3_update();
      break;
    case 3:
      field = msg.mutable_dfw_update();
      kind = DP_MSG_FIREWALL;
      break;
    case 4:
      field = msg.mutable_qen_update();
      kind = DP_MSG_QEN;
      break;
    case 5:
      field = msg.mutable_service_update();
      kind = DP_MSG_EDGE_SERVICES;
      break;
    default:
      break;
  }
  if (field != nullptr) {
    // The sink's message type matches the field's by construction; a
    // mismatch is a programming error.
    VANTIC_ASSERT(field->GetDescriptor() == sinkMsg.GetDescriptor());
    field->CopyFrom(sinkMsg);
  }
  if (!SendMsg(kind, msg)) {
    LogSendFailure();
  }
}

// Does nothing before Start, when neither transport exists. Both pointers stay set afterwards, so
// the objects live on until the adapter itself is destroyed.
void OrvaDPAdapter::Stop() {
  if (link_) {
    link_->Close();
  }
  if (gateway_) {
    gateway_->Stop();
  }
}

void OrvaDPAdapter::OnReceive(const unsigned char *frame, int length) {
  // Has to precede the cast to size_t below, which would turn a negative length into a huge one.
  if (frame == nullptr || length < 1) {
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "receive a message from orv-agent");
  LcpDpMsg msg;
  switch (DecodeDpFrame(frame, static_cast<size_t>(length), &msg)) {
    case DpFrameResult::kNotWhole:
      VANTIC_LOG(LVL_ERROR, "%1: frame of %2 bytes from orv-agent is not whole, dropped", LogArg::FromCStr(__FILE__),
                 LogArg::FromInt(length))
          .AddTag("errorCode:LCP00119");
      return;
    case DpFrameResult::kNotParsed:
      VANTIC_LOG(LVL_ERROR, "%1: message of %2 bytes from orv-agent does not parse, dropped",
                 LogArg::FromCStr(__FILE__), LogArg::FromInt(length - static_cast<int>(kDpMsgHdrLen)))
          .AddTag("errorCode:LCP00119");
      return;
    case DpFrameResult::kOk:
      break;
  }
  DpPacketHandler(msg);
}

void OrvaDPAdapter::OnLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status) {
  VANTIC_ASSERT(link == link_.get());
  VANTIC_ASSERT(status == DataplaneLink::LinkUp || status == DataplaneLink::LinkDown);
  if (status == DataplaneLink::LinkUp) {
    // Whatever the agent sends first on the new connection is its complete state again, so this
    // reset makes DpPacketHandler apply it as such.
    dpMsgSeen_ = false;
    // Before the controllers' first full configuration there is nothing complete to send;
    // CPDomainInitFullSyncDone then does the first sync itself.
    if (fullSyncWanted_) {
      VANTIC_LOG(LVL_INFO, "%1: Connection to OrvAgent is up", LogArg::FromCStr(__FILE__));
      SendFullSync();
    }
    return;
  }
  if (status == DataplaneLink::LinkDown) {
    VANTIC_LOG(LVL_INFO, "%1: Connection to OrvAgent is down", LogArg::FromCStr(__FILE__));
    // The agent does not outlive its link to orv-agent.
    kill(getpid(), SIGTERM);
  }
}

bool OrvaDPAdapter::CheckConnection(int socket) {
  if (socket == -1) {
    VANTIC_LOG(LVL_INFO, "%1: Connection to orva is not setup", LogArg::FromCStr(__FILE__));
    return false;
  }
  char byte;
  // MSG_PEEK leaves the byte in the queue for the link's reader, and MSG_DONTWAIT keeps the check
  // from blocking on an idle socket. Zero means the peer has closed the connection; -1, the usual
  // answer when nothing is waiting, does not count as down.
  if (recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    VANTIC_LOG(LVL_ERROR, "%1: Connection to orva detected down", LogArg::FromCStr(__FILE__))
        .AddTag("errorCode:LCP00119");
    kill(getpid(), SIGTERM);
    return false;
  }
  return true;
}

}  // namespace Vantic
