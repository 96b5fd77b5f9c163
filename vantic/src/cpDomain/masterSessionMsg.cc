/*
 * Sorts messages received on the master session into session control and updates for the app that
 * owns the callbacks, and sends that app's frames back over the same session. Both functions keep
 * no state and assert that the channel lock is held, so the callbacks run under it, before the
 * routing call returns.
 */
#include "cpDomain/masterSessionMsg.h"

#include "framework/logger.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const uint16_t kProtoSessionCtrl = 4;

}  // namespace

void RouteMasterSessionMsg(const std::string &name, const uint8_t *msg, const ORVChannel::ControllerKey &key,
                           const std::function<void()> &sessionCtrl, const std::function<void()> &update) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  uint16_t protocol = ORVChannel::CtrlMsgGetProtocolId(msg);
  if (protocol == kProtoSessionCtrl) {
    sessionCtrl();
  } else if (protocol == ORVChannel::kCtrlMsgProtoPayload) {
    VANTIC_LOG(LVL_VERBOSE, "%1: Recvd UPDATE message from %2", LogArg::FromString(name),
               LogArg::FromString(key.ToString()));
    update();
  } else {
    VANTIC_LOG(LVL_VERBOSE, "%1: Recvd unknown message type %2 from %3", LogArg::FromString(name),
               LogArg::FromUInt(protocol), LogArg::FromString(key.ToString()));
  }
}

bool SendOverMasterSession(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint8_t *msg,
                           const std::string &name, const char *tag) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // A null session and one that is not ready end the same way; the null test has to come first.
  if (!session || !session->IsReady()) {
    VANTIC_LOG(LVL_ERROR, "%1: Session is not ready", LogArg::FromString(name)).AddTag(tag);
    ORVChannel::CtrlMsgFree(msg);
    return false;
  }
  // Once passed to SendMsg the frame is no longer ours, so a refusal resets the connection but
  // does not free it.
  if (!session->SendMsg(msg, true)) {
    session->ResetConnection();
    return false;
  }
  return true;
}

}  // namespace Vantic
