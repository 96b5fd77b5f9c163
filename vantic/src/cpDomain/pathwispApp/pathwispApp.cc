/*
 * Relays packet-trace traffic both ways without reading it. A request from the controller is
 * checked for protocol and master session, stripped of its frame header and dispatched to the data
 * plane; a result from the data plane is framed and sent through the configuration app. Both
 * directions assert that the channel lock is held.
 */
#include "cpDomain/pathwispApp/pathwispApp.h"

#include <cstring>

#include <boost/property_tree/ptree.hpp>

#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Payload bytes start one byte after the frame header, in received and sent frames alike.
const uint32_t kPayloadOffset = ORVChannel::kCtrlMsgHdrLen + 1;
// The frame's 16-bit length field bounds the payload.
const uint32_t kMaxPayload = 0xFFFF - kPayloadOffset;

}  // namespace

PathwispApp::PathwispApp(const boost::property_tree::ptree &) : ExtendedApp(ORVChannel::kAppTypePathwisp, 0) {}

PathwispApp::PathwispApp(const ORVChannel::AppKey &key) : ExtendedApp(key.appType, key.instance) {}

boost::intrusive_ptr<PathwispApp> PathwispApp::GetInstance() {
  // The cast gives null both when no app is registered and when the one found has another type,
  // and either trips the assertion.
  boost::intrusive_ptr<PathwispApp> app(dynamic_cast<PathwispApp *>(
      ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypePathwisp, 0).get()));
  VANTIC_ASSERT(app);
  return app;
}

void PathwispApp::Start() { VANTIC_LOG(LVL_VERBOSE, "%1: Start", LogArg::FromString(name_)); }

void PathwispApp::Stop() { VANTIC_LOG(LVL_VERBOSE, "%1: Stop", LogArg::FromString(name_)); }

void PathwispApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  uint16_t protocol = ORVChannel::CtrlMsgGetProtocolId(msg);
  if (protocol != ORVChannel::kCtrlMsgProtoPayload) {
    VANTIC_LOG(LVL_ERROR, "%1: unknown message from controller (type %2)", LogArg::FromString(name_),
               LogArg::FromUInt(protocol));
    return;
  }
  // A trace request makes the data plane inject packets: only the master
  // session's controller, on its current session, may ask.
  if (!SessionApp::IsMasterSessionMsg(msg, key)) {
    VANTIC_LOG(LVL_WARNING,
               "%1: trace request from controller %2 is not on the master session, "
               "dropped",
               LogArg::FromString(name_), LogArg::FromString(key.ToString()));
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "%1: receive UPDATE from controller %2", LogArg::FromString(name_),
             LogArg::FromString(key.ToString()));
  // A frame with nothing after the offset is still dispatched, as a null payload of length 0.
  const uint8_t *payload = length > kPayloadOffset ? msg + kPayloadOffset : nullptr;
  uint32_t payloadLen = length > kPayloadOffset ? length - kPayloadOffset : 0;
  MsgDispatcher::getInstance()->DispatchMsg(MsgDispatcher::kDataPlane, 1, payload, payloadLen);
}

void PathwispApp::SendMsgToController(const void *data, uint32_t length) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // Checked before the frame size is cast to 16 bits below; a longer result would wrap to a small
  // size and the copy would run past the frame. At exactly kMaxPayload the frame is 65535 bytes
  // and still fits.
  if (length > kMaxPayload) {
    VANTIC_LOG(LVL_ERROR, "%1: trace result of %2 bytes does not fit a controller frame, dropped",
               LogArg::FromString(name_), LogArg::FromUInt(length));
    return;
  }
  uint8_t *frame = ORVChannel::CtrlMsgAlloc(GetAppType(), ORVChannel::kCtrlMsgProtoPayload,
                                            static_cast<uint16_t>(kPayloadOffset + length));
  // An empty result skips the copy but still goes out, as a frame without payload.
  if (length > 0) {
    std::memcpy(frame + kPayloadOffset, data, length);
  }
  ConfigApp::getInstance()->SendMsg(frame);
}

}  // namespace Vantic
