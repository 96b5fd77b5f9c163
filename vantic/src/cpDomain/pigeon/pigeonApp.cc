/*
 * Connects the controller channel to the pigeon dispatcher and publisher. A session coming up is
 * stored in master_ and announced to both; from then on ReceiveMsg accepts frames that match its
 * key and session id, and hands the parsed message to the dispatcher. A session going down clears
 * master_, so later frames are dropped until another comes up. Connection events are logged and
 * change no state.
 */
#include "cpDomain/pigeon/pigeonApp.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// One byte lies between the channel header and the serialized PigeonMsg; it is skipped without
// being read.
const uint32_t kPayloadOffset = ORVChannel::kCtrlMsgHdrLen + 1;

PigeonDispatcherOptions OptionsOf(const boost::property_tree::ptree &config) {
  PigeonDispatcherOptions options;
  // get_optional gives none both when the key is absent and when its text does not convert to a
  // bool, so either case ends as false instead of throwing.
  boost::optional<bool> deduplicate = config.get_optional<bool>("deduplicate");
  options.deduplicate = deduplicate.value_or(false);
  return options;
}

uint32_t GetBe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

PigeonApp::PigeonApp() : ExtendedApp(ORVChannel::kAppTypePigeon, 0) {}

PigeonApp::PigeonApp(const boost::property_tree::ptree &config)
    : ExtendedApp(ORVChannel::kAppTypePigeon, 0), dispatcher_(OptionsOf(config)) {}

PigeonApp::PigeonApp(const boost::property_tree::ptree &config, const Publisher::FrameSender &sender)
    : ExtendedApp(ORVChannel::kAppTypePigeon, 0), dispatcher_(OptionsOf(config)), publisher_(sender) {}

PigeonApp::~PigeonApp() { master_.reset(); }

void PigeonApp::Start() { VANTIC_LOG(LVL_INFO, std::string("Starting Pigeon")); }

void PigeonApp::HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  if (event->Category != ORVChannel::kEventCtrlConn) {
    // Nothing else concerns this app; the line shows that it arrived.
    VANTIC_LOG(LVL_VERBOSE, "%1: got event category %2", LogArg::FromString(name_), LogArg::FromUInt(event->Category));
    return;
  }
  const auto &conn = static_cast<const ORVChannel::CtrlConnEvent &>(*event);
  // A connection is not yet a session: master_ is set in OnPhysicalMasterSessionStatus, so both
  // branches here only log.
  if (conn.status == ORVChannel::kCtrlConnReady) {
    VANTIC_LOG(LVL_INFO,
               "Pigeon: received conn up for %1. Expecting session up soon if this is our "
               "physical master",
               LogArg::FromString(conn.ctrlKey.ToString()));
  } else if (conn.status == ORVChannel::kCtrlConnDown) {
    VANTIC_LOG(LVL_INFO,
               "Pigeon: received conn down for %1. Expecting session down soon if this is out "
               "physical master",
               LogArg::FromString(conn.ctrlKey.ToString()));
  }
}

void PigeonApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ORVChannel::ControllerKey &key) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  // The channel hands over whole frames only; anything shorter has no
  // header to read.
  if (length < ORVChannel::kCtrlMsgHdrLen) {
    VANTIC_LOG(LVL_ERROR, "Pigeon: Failed to parse message from %1 of length %2", LogArg::FromString(key.ToString()),
               LogArg::FromUInt(length))
        .AddTag("errorCode:LCP00005");
    return;
  }
  // The protocol number is stored high byte first: 01 02 gives 258. The length test has to come
  // before this, as the read relies on a full header.
  uint16_t protocol = static_cast<uint16_t>(msg[9] << 8 | msg[10]);
  if (protocol != ORVChannel::kCtrlMsgProtoPayload) {
    VANTIC_LOG(LVL_ERROR, "Pigeon: unknown message from controller (type %1)", LogArg::FromUInt(protocol))
        .AddTag("errorCode:LCP00006");
    return;
  }
  VANTIC_LOG(LVL_TRIVIA, "Pigeon: received UPDATE from controller %1", LogArg::FromString(key.ToString()));
  uint32_t msgSession = GetBe32(msg + 5);
  // Key and session id must both match. The key alone would let through a frame from an earlier
  // session with the same controller. The null test stands first because the other two dereference
  // master_.
  if (!master_ || master_->GetKey() != key || master_->GetSessionId() != msgSession) {
    VANTIC_LOG(LVL_INFO,
               "Pigeon: Dropping stray update msg from controller because session does not match: "
               "session set=%1, session connId=%2, msg connId=%3, current session id=%4, msg "
               "session id=%5",
               LogArg::FromCStr(master_ ? "yes" : "no"),
               LogArg::FromString(master_ ? master_->GetKey().ToString() : "null"), LogArg::FromString(key.ToString()),
               LogArg::FromUInt(master_ ? master_->GetSessionId() : 0), LogArg::FromUInt(msgSession));
    return;
  }
  // Comparing before subtracting keeps the unsigned result from wrapping when the frame ends at
  // the header. In that case msg itself is passed with length 0, so no pointer is formed beyond
  // the frame; the dispatcher ignores a message without parts.
  uint32_t payloadLen = length > kPayloadOffset ? length - kPayloadOffset : 0;
  PigeonProto::PigeonMsg parsed;
  if (!parsed.ParseFromArray(payloadLen ? msg + kPayloadOffset : msg, static_cast<int>(payloadLen))) {
    VANTIC_LOG(LVL_ERROR, "Pigeon: Failed to parse message from %1 of length %2", LogArg::FromString(key.ToString()),
               LogArg::FromUInt(payloadLen))
        .AddTag("errorCode:LCP00005");
    return;
  }
  VANTIC_LOG(LVL_TRIVIA, "Pigeon: received %1 from controller %2", LogArg::FromString(PigeonMsgToString(parsed)),
             LogArg::FromString(key.ToString()));
  dispatcher_.HandleControllerMsg(parsed);
}

void PigeonApp::OnPhysicalMasterSessionStatus(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session,
                                              uint32_t status) {
  VANTIC_ASSERT(ORVChannel::IOWorker::LockAvailable());
  std::string keyText = session ? session->GetKey().ToString() : "null";
  VANTIC_LOG(
      LVL_INFO, "Pigeon: Processing session to controller %1",
      LogArg::FromString(StringPrintf("session(%u %s)", session ? session->GetSessionId() : 0, keyText.c_str())));
  Uuid uuid;
  if (session) {
    uuid = ORVChannel::CtrlConnPool::GetInstance()->GetControllerUUID(session->GetKey());
  }
  std::string uuidText = UuidToString(uuid);
  if (status == ORVChannel::kSessionUp) {
    VANTIC_LOG(LVL_INFO, "Pigeon: Processing connection to controller %1 %2", LogArg::FromString(keyText),
               LogArg::FromString(uuidText));
    // The dispatcher has to open its publisher session before the first message arrives, since it
    // ignores messages without one. The channel lock keeps ReceiveMsg out until these steps are
    // done.
    master_ = session;
    dispatcher_.OnMasterSessionEstablished(uuid);
    publisher_.OnMasterSessionUp(session);
  } else if (status == ORVChannel::kSessionDown) {
    VANTIC_LOG(LVL_INFO, "Pigeon: Processing disconnection from controller %1 %2", LogArg::FromString(keyText),
               LogArg::FromString(uuidText));
    // The dispatcher is not told. It keeps its current session, so that the next one can be
    // compared with it at its first barrier.
    master_.reset();
    publisher_.OnMasterSessionDown(session);
  } else {
    VANTIC_LOG(LVL_ERROR, "Pigeon: Unknown session status %1", LogArg::FromUInt(status)).AddTag("errorCode:LCP01203");
  }
}

}  // namespace Vantic
