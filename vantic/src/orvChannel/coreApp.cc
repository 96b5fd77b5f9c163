/*
 * Runs the HELLO exchange and the keepalive on controller connections. SendHello queues this
 * host's HELLO and marks it sent; an incoming one goes from ReceiveMsg through HandleHello, which
 * checks it completely, to ApplyHello, which puts its values in force and calls OnControllerReady
 * to post the ready event. Separately, a timer runs CheckKeepAlive, which counts idle ticks per
 * connection, sends keepalives and resets silent connections. Both paths share the tick length
 * checkInterval_ and the connection pool, and rely on the channel lock.
 */
#include "orvChannel/coreApp.h"

#include <mutex>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConn.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"
#include "tlvCommon/tlvCommon.h"

namespace ORVChannel {

namespace {

const uint32_t kUsPerSecond = 1000000;
// 4 bytes of TLV head plus the 16 bytes of a UUID.
const uint16_t kHelloUuidTlvLen = 20;
// A frame must hold its header and one payload byte for fragments to work.
const uint16_t kMinMaxPktLen = kCtrlMsgHdrLen + 1;
// Intervals whose tick, in microseconds, fits a signed 32-bit number.
const uint16_t kMinKeepAlive = 1;
// 2147 * 1000000 is 2147000000, still under the signed limit of 2147483647; 2148 would pass it.
const uint16_t kMaxKeepAlive = 2147;

// The one slot for the singleton, built on first use and empty until CreateInstance fills it.
boost::intrusive_ptr<CoreApp> &Instance() {
  static boost::intrusive_ptr<CoreApp> instance;
  return instance;
}

LogArg Text(const std::string &s) { return LogArg::FromString(s); }

// Writes 16 bytes, left half first, most significant byte first: the shift runs from 56 at i = 0
// down to 0 at i = 7. GetUuid reads the same layout, so the two must change together.
void PutUuid(uint8_t *p, const Vantic::Uuid &uuid) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(uuid.left >> (56 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(uuid.right >> (56 - 8 * i));
  }
}

Vantic::Uuid GetUuid(const uint8_t *p) {
  Vantic::Uuid uuid;
  for (int i = 0; i < 8; ++i) {
    uuid.left = uuid.left << 8 | p[i];
    uuid.right = uuid.right << 8 | p[8 + i];
  }
  return uuid;
}

}  // namespace

// The starting tick of 2500000 microseconds times 4 ticks makes a keepalive interval of 10
// seconds. The app manager and the pool are fetched here, so both must be available before the
// core app is created.
CoreApp::CoreApp()
    : App(kAppTypeCore, 0),
      name_("Core"),
      checkInterval_(2500000),
      ticksPerInterval_(4),
      appManager_(AppManager::GetInstance()),
      pool_(CtrlConnPool::GetInstance()) {}

CoreApp::~CoreApp() {}

boost::intrusive_ptr<CoreApp> CoreApp::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  boost::intrusive_ptr<CoreApp> app(new CoreApp);
  // The slot is filled before RegisterApp runs, so GetInstance already works during registration.
  Instance() = app;
  app->appManager_->RegisterApp(app);
  return app;
}

boost::intrusive_ptr<CoreApp> CoreApp::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void CoreApp::Start() {
  VANTIC_LOG(Vantic::LVL_INFO, "Starting CoreApp");
  // A timer that exists means the tick was already armed; a second one would run CheckKeepAlive
  // twice per period and count idle time too fast.
  if (checkConnectionTimer_) {
    return;
  }
  checkConnectionTimer_ = std::make_shared<AsyncTimer<CoreApp>>(IOWorker::GetIoService(), &CoreApp::CheckKeepAlive,
                                                                boost::intrusive_ptr<CoreApp>(this));
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: scheduling CheckKeepAlive in %2 seconds", Text(name_),
             LogArg::FromUInt(checkInterval_ / kUsPerSecond));
  checkConnectionTimer_->Start(static_cast<int32_t>(checkInterval_));
}

// Dropping the pointer is the stop signal: CheckKeepAlive re-arms only while checkConnectionTimer_
// is set.
void CoreApp::Stop() { checkConnectionTimer_.reset(); }

void CoreApp::HandleEvent(const boost::intrusive_ptr<Event> &) {}

// Messages are sorted by protocol id alone. A keepalive is only logged and gets no answer, and an
// unknown id is logged and dropped without touching the connection.
void CoreApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  uint16_t protocol = CtrlMsgGetProtocolId(msg);
  if (protocol == kCoreProtoHello) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Recvd HELLO from %2", Text(name_), Text(key.ToString()));
    HandleHello(msg, length, key);
  } else if (protocol == kCoreProtoKeepAlive) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "%1: Recvd KeepAlive from %2", Text(name_), Text(key.ToString()));
  } else {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Recvd unknown message type %2 from %3", Text(name_),
               LogArg::FromUInt(protocol), Text(key.ToString()));
  }
}

uint8_t *CoreApp::BuildHelloMsg(uint32_t instance) {
  uint16_t features = appManager_->GetHelloFeatureLen(instance);
  // The HELLO's own length is a 16-bit field.
  VANTIC_ASSERT(features <= UINT16_MAX - 40);
  // Without features the message is a 15-byte header, 1 version byte and the 20-byte UUID TLV, 36
  // in all. Features add a 4-byte TLV head and their own bytes, hence 40: 100 bytes of features
  // make 140. The length must match exactly what is written below.
  uint16_t length = features != 0 ? static_cast<uint16_t>(features + 40) : 36;
  uint8_t *msg = CtrlMsgAlloc(kAppTypeCore, kCoreProtoHello, length);
  msg[kCtrlMsgHdrLen] = kHelloCheckVersions;
  uint8_t *at = msg + kCtrlMsgHdrLen + 1;
  if (features != 0) {
    // The TLV length counts its own 4-byte head, so it is features + 4, while the value pointer
    // moves on by features only. BuildHelloFeatures has to fill just as many bytes as
    // GetHelloFeatureLen reported for this instance.
    uint8_t *value = TlvCommon::TlvPutHead(at, kHelloTlvFeatures, features + 4);
    appManager_->BuildHelloFeatures(value, instance);
    at = value + features;
  }
  PutUuid(TlvCommon::TlvPutHead(at, kHelloTlvNodeUuid, kHelloUuidTlvLen), Configuration::GetNodeUuid(instance));
  return msg;
}

uint8_t *CoreApp::BuildKeepAliveMsg() { return CtrlMsgAlloc(kAppTypeCore, kCoreProtoKeepAlive, kCtrlMsgHdrLen); }

void CoreApp::SendHello(const ControllerKey &key) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // On a refusal the sent flag stays clear, so the exchange cannot count as done on a connection
  // that never queued its HELLO.
  if (!pool_->SendMsg(key, BuildHelloMsg(key.instance))) {
    pool_->ResetConnection(key);
    return;
  }
  pool_->AddHelloFlags(key, CtrlConn::kHelloSent);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Hello sent: %2", Text(name_), Text(key.ToString()));
  // The connection reads only after this returns: the controller's HELLO
  // cannot be in yet.
  VANTIC_ASSERT(!pool_->IsHelloDone(key));
}

// Collects every value in a local HelloParams and changes nothing until the whole message has
// passed, so an early return leaves the settings in force as they were.
void CoreApp::HandleHello(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  const LogArg name = Text(name_);
  const std::string keyText = key.ToString();
  const LogArg peer = Text(keyText);

  HelloDecoded hello;
  const HelloDecodeResult result = DecodeHello(msg, length, &hello);
  // Neither version mismatch resets the connection here. The HELLO is dropped without setting the
  // received flag, so the controller does not become ready through it.
  if (result == HelloDecodeResult::kVersionBelow) {
    VANTIC_LOG(Vantic::LVL_ERROR, "%1: controller %2 version is below agent version and it is not supported", name,
               peer)
        .AddTag("errorCode:LCP00301");
    return;
  }
  if (result == HelloDecodeResult::kVersionAbove) {
    VANTIC_LOG(Vantic::LVL_ERROR,
               "%1: controller %2 version is above agent version, waiting for controller's new Hello", name, peer)
        .AddTag("errorCode:LCP00301");
    return;
  }

  // Values the HELLO leaves out keep their current setting. The exceptions are announcedMaxPktLen,
  // which stays 0, and nodeUuid, which stays all-zero; ApplyHello stores both for this controller
  // even then.
  HelloParams p;
  p.maxPktLen = pool_->GetMaxPktLen();
  p.keepAlive = pool_->GetKeepAliveInterval();
  p.msgFrequency = pool_->GetMsgFrequency(key);
  p.sliceLength = ShardingMgr::GetInstance()->GetSliceLength();
  // The TLVs in message order, so that their lines come out as they stand;
  // the first fault ends the walk and nothing of the HELLO is applied.
  for (size_t i = 0; i < hello.items.size(); ++i) {
    const HelloItem &item = hello.items[i];
    // With kShortValue the last item is the one whose value is too short. It has to be caught
    // before the switch, whose cases read 2, 4 or 16 bytes without checking the length again.
    if (result == HelloDecodeResult::kShortValue && i + 1 == hello.items.size()) {
      LogShortHelloValue(item.type, name, peer);
      return;
    }
    switch (item.type) {
      case kHelloTlvFeatures:
        for (const uint8_t *feature : item.features) {
          // App:: is needed because CoreApp's own static GetInstance hides the inherited one.
          if (!appManager_->ValidateHelloFeature(feature, hello.checkVersions, App::GetInstance())) {
            VANTIC_LOG(Vantic::LVL_ERROR, "%1: Invalid feature param data from %2", name, peer)
                .AddTag("errorCode:LCP00302");
            return;
          }
        }
        // Points into hello, which outlives the ApplyHello call below. If several containers
        // arrive, each is validated but only the last is applied.
        p.features = &item;
        break;
      case kHelloTlvMaxPktLen: {
        uint16_t v = TlvCommon::TlvGet16(item.value);
        VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Max Pkt Len of peer %2: %3", name, peer, LogArg::FromUInt(v));
        // Below 16 no fragment could carry a payload byte.
        if (v < kMinMaxPktLen) {
          VANTIC_LOG(Vantic::LVL_WARNING, "%1: Max Pkt Len %2 of peer %3 is below %4, keeping %5", name,
                     LogArg::FromUInt(v), peer, LogArg::FromUInt(kMinMaxPktLen), LogArg::FromUInt(p.maxPktLen));
        } else {
          p.maxPktLen = v;
          p.announcedMaxPktLen = v;
        }
        break;
      }
      case kHelloTlvKeepAlive: {
        uint16_t v = TlvCommon::TlvGet16(item.value);
        VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: KeepAlive Interval of peer %2: %3", name, peer, LogArg::FromUInt(v));
        // 0 would tick without pause; above 2147 s the tick overflows.
        if (v < kMinKeepAlive || v > kMaxKeepAlive) {
          VANTIC_LOG(Vantic::LVL_WARNING, "%1: KeepAlive Interval %2 of peer %3 is outside %4..%5, keeping %6", name,
                     LogArg::FromUInt(v), peer, LogArg::FromUInt(kMinKeepAlive), LogArg::FromUInt(kMaxKeepAlive),
                     LogArg::FromUInt(p.keepAlive));
        } else {
          p.keepAlive = v;
        }
        break;
      }
      case kHelloTlvMsgFrequency:
        p.msgFrequency = TlvCommon::TlvGet16(item.value);
        VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Msg Frequency of peer %2: %3", name, peer,
                   LogArg::FromUInt(p.msgFrequency));
        break;
      case kHelloTlvSliceLength:
        p.sliceLength = TlvCommon::TlvGet32(item.value);
        VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: ShardingSlice length of peer %2: %3", name, peer,
                   LogArg::FromUInt(p.sliceLength));
        break;
      case kHelloTlvNodeUuid:
        p.nodeUuid = GetUuid(item.value);
        VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Node UUID of peer %2: %3", name, peer,
                   Text(Vantic::UuidToString(p.nodeUuid)));
        break;
      // An unknown type is logged and skipped, so a controller may send TLVs this host does not
      // know without its HELLO being refused.
      default:
        VANTIC_LOG(Vantic::LVL_WARNING, "%1: Unknown data type for hello message: %2: %3", name, peer,
                   LogArg::FromUInt(item.type));
        break;
    }
  }
  // A TLV shorter than its head or running past its region: nothing of the
  // HELLO can be trusted.
  if (result == HelloDecodeResult::kMalformedTlv) {
    VANTIC_LOG(Vantic::LVL_ERROR, "%1: Malformed TLV in hello message from %2", name, peer)
        .AddTag("errorCode:LCP00302");
    return;
  }
  ApplyHello(p, key);
}

// Looks the type up in a table, so a new TLV with a fixed-size value needs a row here; a type
// without one is dropped silently.
void CoreApp::LogShortHelloValue(uint16_t type, const LogArg &name, const LogArg &peer) {
  // The slice length's line carries no error code.
  static const struct {
    uint16_t type;
    const char *text;
    const char *code;
  } kLines[] = {
      {kHelloTlvMaxPktLen, "%1: Invalid Max Pkt Len payload from %2", "errorCode:LCP00303"},
      {kHelloTlvKeepAlive, "%1: Invalid KeepAlive Interval from %2", "errorCode:LCP00304"},
      {kHelloTlvMsgFrequency, "%1: Invalid Msg Frequency from %2", "errorCode:LCP00305"},
      {kHelloTlvSliceLength, "%1: Invalid Sharding slice length payload from %2", ""},
      {kHelloTlvNodeUuid, "%1: Invalid node UUID length payload from %2", "errorCode:LCP00306"},
  };
  for (const auto &line : kLines) {
    if (line.type == type) {
      VANTIC_LOG(Vantic::LVL_ERROR, line.text, name, peer).AddTag(line.code);
      return;
    }
  }
}

// Packet length, slice length and keepalive interval are set without a key, so the latest HELLO
// decides them for every controller; the peer's packet length, message frequency and UUID are kept
// per key.
void CoreApp::ApplyHello(const HelloParams &p, const ControllerKey &key) {
  const LogArg name = Text(name_);
  pool_->SetMaxPktLen(p.maxPktLen);
  pool_->SetPeerMaxPktLen(key, p.announcedMaxPktLen);
  pool_->SetMsgFrequency(key, p.msgFrequency);
  pool_->SetControllerUUID(key, p.nodeUuid);
  ShardingMgr::GetInstance()->SetSliceLength(p.sliceLength);
  // Restarting only on a change keeps repeated HELLOs with the same interval from pushing the next
  // tick back again and again.
  if (p.keepAlive != pool_->GetKeepAliveInterval()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: reset keepAlive timer", name);
    pool_->SetKeepAliveInterval(p.keepAlive);
    // An interval of 30 seconds gives 30 * 1000000 / 4 = 7500000 microseconds per tick.
    // HandleHello's upper limit of 2147 keeps the product within 32 bits.
    checkInterval_ = p.keepAlive * kUsPerSecond / ticksPerInterval_;
    // With the timer stopped, the new tick length is only stored, and the next Start uses it.
    if (checkConnectionTimer_) {
      checkConnectionTimer_->Cancel();
      checkConnectionTimer_->Start(static_cast<int32_t>(checkInterval_));
    }
  }
  if (p.features) {
    for (const uint8_t *feature : p.features->features) {
      appManager_->ApplyHelloFeature(feature, App::GetInstance());
    }
  }
  // The values are in force before the ready event is posted, so its receivers find them set. A
  // repeated HELLO still updates the values but posts no second event.
  if (!pool_->IsHelloDone(key)) {
    pool_->AddHelloFlags(key, CtrlConn::kHelloReceived);
    OnControllerReady(key);
  } else {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: received duplicated hello from controller %2", name, Text(key.ToString()));
  }
}

void CoreApp::OnControllerReady(const ControllerKey &key) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // Receiving the controller's HELLO is not enough: if this host's own HELLO has not been marked
  // sent, the exchange is not done and no event goes out.
  if (!pool_->IsHelloDone(key)) {
    return;
  }
  boost::intrusive_ptr<Event> ready(new CtrlConnEvent(key, kCtrlConnReady));
  appManager_->PostEvent(ready);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Controller is ready: %2", Text(name_), Text(key.ToString()));
}

// Measures silence in ticks, not clock time, so a changed interval scales both limits. With 4
// ticks per interval, sending starts after about one idle interval and the reset comes after about
// three: 12 ticks of 2.5 seconds, or 30 seconds, at the starting settings.
void CoreApp::CheckKeepAlive() {
  // The timer calls this without the lock held. The mutex is recursive, so code called from here
  // may lock it again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  const uint32_t silentTicks = 3u * ticksPerInterval_;
  // Resets only post work items, so the map stays as it is; a snapshot
  // keeps the walk safe whatever a send does.
  std::vector<boost::intrusive_ptr<CtrlConn>> conns;
  for (const CtrlConnPool::ConnMap::value_type &entry : pool_->GetConnections()) {
    conns.push_back(entry.second);
  }
  for (const boost::intrusive_ptr<CtrlConn> &conn : conns) {
    // Connections that are not up are passed over with their idle counters untouched.
    if (conn->GetState() != CtrlConn::CONN_CONNECTED) {
      continue;
    }
    const std::string keyText = conn->GetKey().ToString();
    if (conn->IncRxIdle() < silentTicks) {
      // The order of the tests matters: until the HELLO exchange is done, the send counter is not
      // advanced and no keepalive goes out. Receive silence is counted regardless, so a controller
      // that never answers the HELLO is still reset.
      if (conn->IsHelloDone() && conn->IncTxIdle() >= ticksPerInterval_) {
        if (conn->SendMsg(BuildKeepAliveMsg())) {
          VANTIC_LOG(Vantic::LVL_TRIVIA, "%1: send keepAlive message to %2", Text(name_), Text(keyText));
        } else {
          VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: failed to send keepAlive message to %2", Text(name_), Text(keyText));
        }
      }
      continue;
    }
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: no KeepAlive, connection %2 is reset by agent", Text(name_), Text(keyText));
    // The reason is recorded in the pool before the reset starts.
    pool_->SetDisconnectReason(conn->GetKey(), "keep_alive_timeout");
    conn->Reset("keep_alive_timeout");
  }
  // Re-armed last and still under the lock, so ticks do not overlap and the current checkInterval_
  // is used. After Stop the pointer is null and the chain ends here.
  if (checkConnectionTimer_) {
    checkConnectionTimer_->Start(static_cast<int32_t>(checkInterval_));
  }
}

}  // namespace ORVChannel
