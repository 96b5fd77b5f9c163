#include "dpDomain/orvaDPAdapter.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "msgPrint.h"

namespace Vantic {

using ORVChannel::LogArg;
using com::dravon::orv::lcp::LcpDpMsg;

namespace {

// The longest path a Unix socket address holds with its terminating zero.
const size_t kMaxSocketPath = 107;

}  // namespace

OrvaDPAdapter::OrvaDPAdapter(const std::string &path, bool isGateway, uid_t peerAccount)
    : path_(path.empty() ? OrvaDPLink::kDefaultPath : path),
      isGateway_(isGateway),
      peerAccount_(peerAccount) {
  if (path_.size() > kMaxSocketPath) {
    // The link refuses such a path instead of connecting to the cut one,
    // which would name another socket; the cut text is only reported.
    VANTIC_LOG(LVL_VERBOSE, "%1: Orv-Agent socket path too long, truncated to [%2]",
               LogArg::FromCStr(__FILE__), LogArg::FromString(path_.substr(0, kMaxSocketPath)));
  }
}

OrvaDPAdapter::~OrvaDPAdapter() {}

bool OrvaDPAdapter::Start(DPDomainManager *manager) {
  manager_ = manager;
  if (isGateway_) {
    VANTIC_LOG(LVL_INFO, "Vantic operates on public cloud gateway");
    return true;
  }
  link_.reset(new OrvaDPLink(
      path_, [this](const unsigned char *data, int length) { OnReceive(data, length); },
      [this](DataplaneLink *link, DataplaneLink::LinkStatus status) { OnLinkStatus(link, status); },
      [this](int socket) { return CheckConnection(socket); }, peerAccount_));
  return link_->Open();
}

bool OrvaDPAdapter::SendMsg(int kind, const LcpDpMsg &msg) {
  VANTIC_LOG(LVL_INFO, "%1: SendMsg to OrvAgent, msg is %2", LogArg::FromCStr(__FILE__),
             LogArg::FromString(MaskedDebugString(msg)));
  if (!link_) {
    return false;
  }
  size_t size = msg.ByteSizeLong();
  // The frame's length field and the serializer both stop below 2 GiB.
  if (size > static_cast<size_t>(INT32_MAX) - kDpMsgHdrLen) {
    VANTIC_LOG(LVL_ERROR, "%1: message of %2 bytes is too large for a frame to OrvAgent",
               LogArg::FromCStr(__FILE__), LogArg::FromULong(size))
        .AddTag("errorCode:LCP00001");
    return false;
  }
  uint8_t *frame = DpMsgNew(static_cast<uint8_t>(kind), size);
  if (frame == nullptr) {
    ExitOnAllocFailure();
  }
  msg.SerializeWithCachedSizesToArray(frame + kDpMsgHdrLen);
  return link_->SendMsg(frame, static_cast<int>(kDpMsgHdrLen + size));
}

void OrvaDPAdapter::DpPacketHandler(const LcpDpMsg &msg) {
  VANTIC_LOG(LVL_VERBOSE, "In OrvaDPAdapter::DpPacketHandler, and the dump message is: %1",
             LogArg::FromString(MaskedDebugString(msg)));
}

void OrvaDPAdapter::OnReceive(const unsigned char *frame, int length) {
  if (frame == nullptr || length < 1) {
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "receive a message from orv-agent");
  // The link hands only whole frames; a shorter length is not trusted.
  uint32_t payload = length < static_cast<int>(kDpMsgHdrLen) ? 0 : DpMsgPayloadLenGet(frame);
  if (length < static_cast<int>(kDpMsgHdrLen) ||
      payload > static_cast<uint32_t>(length) - kDpMsgHdrLen) {
    VANTIC_LOG(LVL_ERROR, "%1: frame of %2 bytes from orv-agent is not whole, dropped",
               LogArg::FromCStr(__FILE__), LogArg::FromInt(length))
        .AddTag("errorCode:LCP00119");
    return;
  }
  LcpDpMsg msg;
  if (!msg.ParseFromArray(frame + kDpMsgHdrLen, static_cast<int>(payload))) {
    VANTIC_LOG(LVL_ERROR, "%1: message of %2 bytes from orv-agent does not parse, dropped",
               LogArg::FromCStr(__FILE__), LogArg::FromUInt(payload))
        .AddTag("errorCode:LCP00119");
    return;
  }
  DpPacketHandler(msg);
}

void OrvaDPAdapter::OnLinkStatus(DataplaneLink *link, DataplaneLink::LinkStatus status) {
  VANTIC_ASSERT(link == link_.get());
  VANTIC_ASSERT(status == DataplaneLink::LinkUp || status == DataplaneLink::LinkDown);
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
  if (recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    VANTIC_LOG(LVL_ERROR, "%1: Connection to orva detected down", LogArg::FromCStr(__FILE__))
        .AddTag("errorCode:LCP00119");
    kill(getpid(), SIGTERM);
    return false;
  }
  return true;
}

}  // namespace Vantic
