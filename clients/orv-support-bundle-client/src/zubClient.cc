/*
 * Keeps one registration with the local bus agent and passes messages between the bus and the
 * client. Open starts the library's event loop and then registers; _zubConnected becomes true when
 * the acknowledgement reaches ZubClientRxCallback. A failed registration, a close message for the
 * current cookie or an unknown message type arms a timer that leads back to ConnectZubStateTrans.
 * State, cookie and timer change under the exclusive _rwStateLock, while SendMsg takes it shared
 * to read the cookie.
 */
#include "zubClient.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "busHeaders.h"
#include "ioService.h"
#include "lunClientLib.h"
#include "sbLog.h"

namespace OrvSb {

namespace {

const char *const kStatusTypeName = "com.dravon.orv.support_bundle.SupportBundle.BundleStatusResponseMsg";

// The headers document the library found inside the frame: its own length
// was checked against the frame by the library.
size_t HeadersSize(const void *headers) {
  // A BSON document starts with its total length as a 32-bit integer. It is copied out because the
  // pointer need not be aligned, and a length of 0 or below becomes 0 instead of a huge size_t.
  int32_t size;
  std::memcpy(&size, headers, 4);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

}  // namespace

void LunClientThread::Run() { lunClient_NETEventLoop(nullptr); }

ZubClient::ZubClient() : _lunClientThread(new LunClientThread) {}

ZubClient::~ZubClient() { delete _lunClientThread; }

bool ZubClient::Open() {
  SB_INFO("[%s] Starting ZUB client thread...\n", "Open");
  // Cleared before the thread starts, because the receive callback drops messages while it is set.
  _shuttingDown = false;
  _lunClientThread->Start();
  ConnectZubStateTrans();
  return true;
}

void ZubClient::Close() {
  DisconnectZub();
  _shuttingDown = true;
}

bool RefusalWarnings::Refused(int64_t now) {
  // The first refusal warns at once. Later ones stay silent until kEverySeconds have passed since
  // the last warning; silent ones do not move _last, so steady retries cannot put the next warning
  // off.
  if (_warned && now - _last < kEverySeconds) {
    return false;
  }
  _warned = true;
  _last = now;
  return true;
}

const char *RegistrationError(int result) {
  switch (result) {
    case -1:
      return "no listening socket of root there";
    case -2001:  // the library's socket could not connect
    case -2008:
      return "the connection failed";
    default:
      return "the bus library refused it";
  }
}

void ZubClient::ConnectZubStateTrans() {
  const char *fn = "ConnectZubStateTrans";
  std::unique_lock<std::shared_mutex> lock(_rwStateLock);
  // Both are needed: _state says that the registration call succeeded, _zubConnected that the bus
  // has acknowledged it.
  if (_state == STATE_CONNECTED && _zubConnected) {
    SB_INFO("[%s] Already connected to zub, cookie:[%d]\n", fn, _zubCookieId);
    return;
  }
  // Registered but not acknowledged: the old cookie is closed before a new registration is made,
  // as its number would be lost below.
  if (_state == STATE_CONNECTED && _zubCookieId > 0) {
    SB_VERBOSE("[%s] Already conncted to [%d] but didn't receive LUN_CLIENT_REGISTRATION_ACK. \n", fn, _zubCookieId);
    _state = STATE_INIT;
    lunClient_CloseClient(_zubCookieId);
    _zubCookieId = -1;
  }
  SB_VERBOSE("[%s] Connecting to zub...\n", fn);
  // Cleared before the registration goes out: its acknowledgement may arrive
  // on the bus thread before the call below returns.
  _zubConnected = false;
  _zubCookieId = lunClient_InitNETClient("unused", "SupportBundle", 1, GetCallbackWrapper());
  // A negative cookie is the library's error code, which the warning below shows with its meaning.
  if (_zubCookieId < 0) {
    SB_VERBOSE("[%s] connecting to zub return cookie [%d]\n", fn, _zubCookieId);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (_refusals.Refused(now)) {
      SB_WARN("[%s] Cannot register with the bus agent on 127.0.0.1:9002: error %d (%s); retrying every 5 s\n", fn,
              _zubCookieId, RegistrationError(_zubCookieId));
    }
    // 5000000 microseconds are the 5 s named in the warning. _state is still not STATE_CONNECTED,
    // so the next attempt registers anew.
    StartWaitZubTimer(5000000);
    return;
  }
  _state = STATE_CONNECTED;
  _refusals.Accepted();
  SB_INFO("[%s] Connected to zub, cookie:[%d]\n", fn, _zubCookieId);
}

void ZubClient::StartWaitZubTimer(uint64_t microseconds) {
  // Callers hold _rwStateLock exclusively, since this replaces _waitZubTimer; it must not take the
  // lock itself.
  _waitZubTimer.reset(new AsyncTimer<ZubClient>(GetGlobalIOService(), &ZubClient::WaitZubTimeout, this));
  _waitZubTimer->ScheduleTimer(microseconds);
  SB_INFO("[%s] ScheduleTimer after %lu microseconds\n", "StartWaitZubTimer", static_cast<unsigned long>(microseconds));
}

void ZubClient::WaitZubTimeout() {
  {
    std::unique_lock<std::shared_mutex> lock(_rwStateLock);
    _waitZubTimer.reset();
  }
  // Called after the scope above has released the lock, because it takes the same lock and a
  // shared_mutex cannot be locked again by its holder.
  ConnectZubStateTrans();
}

void ZubClient::DisconnectZub() {
  std::unique_lock<std::shared_mutex> lock(_rwStateLock);
  // A retry that is still waiting is dropped whether or not there is a connection to close.
  _waitZubTimer.reset();
  if (_zubConnected) {
    _zubConnected = false;
    _state = STATE_INIT;
    lunClient_CloseClient(_zubCookieId);
    _zubCookieId = -1;
  }
}

// Owns msg->msgBuffer and frees it on each way out: at shutdown, after a close message and at the
// end. A new early return must free it too.
void ZubClient::ZubClientRxCallback(lunClientMessage *msg) {
  const char *fn = "ZubClientRxCallback";
  if (_shuttingDown) {
    SB_INFO("[%s] ignore messages, shutting down\n", fn);
    std::free(msg->msgBuffer);
    return;
  }
  SB_INFO("[%s] Received Message from ZUB [%d]\n", fn, static_cast<int>(msg->messageType));
  if (msg->messageType == LUN_CLIENT_CLOSE) {
    std::unique_lock<std::shared_mutex> lock(_rwStateLock);
    // The cookie is compared so that a late close for an earlier registration does not take down
    // the current one.
    if (msg->cookieId == _zubCookieId) {
      SB_INFO("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from ZUB\n", fn, msg->cookieId);
      _zubConnected = false;
      if (_state == STATE_CONNECTED) {
        _state = STATE_INIT;
      } else {
        SB_ERROR(60002, "[%s] Got CLOSE Message in state %d\n", fn, _state);
      }
      _zubCookieId = -1;
      StartWaitZubTimer(1000000);
    } else {
      SB_ERROR(60002, "[%s] Message's cookieId [%d] does not match with [%d], ignored\n", fn, msg->cookieId,
               _zubCookieId);
    }
    lock.unlock();
    std::free(msg->msgBuffer);
    return;
  }

  // These fields may be null, which %s does not allow, so an empty text stands in.
  SB_INFO("[%s] Got Message in app_type:[%s] app_id:[%s]\n", fn, msg->appType ? msg->appType : "",
          msg->appId ? msg->appId : "");
  if (msg->amqpRoutingKey) {
    SB_VERBOSE("[%s] Message Routing Key %s\n", fn, msg->amqpRoutingKey);
  }
  if (msg->amqpContentType) {
    SB_VERBOSE("[%s] Message Content Type %s\n", fn, msg->amqpContentType);
  }
  BusHeaders headers;
  if (msg->amqpHeaders) {
    SB_VERBOSE("[%s] Iterating headers ...\n", fn);
    const uint8_t *doc = static_cast<const uint8_t *>(msg->amqpHeaders);
    ReadBusHeaders(doc, HeadersSize(doc), headers);
    for (const auto &kv : headers.strings) {
      SB_VERBOSE("BSON_STRING key:[%s] value:[%s]\n", kv.first.c_str(), kv.second.c_str());
    }
    for (int t : headers.otherTypes) {
      SB_VERBOSE("BSON Type [%d]\n", t);
    }
    SB_VERBOSE("Iterating headers done\n");
  }

  switch (msg->messageType) {
    case LUN_CLIENT_REGISTRATION_ACK: {
      SB_INFO("Received client registration ACK from ZUB, sending/receiving messages is enabled\n");
      // ConnectZubStateTrans holds this lock during the registration call, so an early
      // acknowledgement waits here until the new cookie and state are stored.
      std::unique_lock<std::shared_mutex> lock(_rwStateLock);
      _zubConnected = true;
      break;
    }
    case LUN_CLIENT_PAYLOAD:
    case LUN_MP_RPC_REQUEST:
    case LUN_MP_RPC_RESPONSE:
    case LUN_CLIENT_RPC_RESPONSE:
    case LUN_MP_PUBLISH: {
      // A missing payload or a length of 0 or below is passed on as 0, so that a negative length
      // does not become a huge size_t.
      size_t len = msg->amqpPayload && msg->amqpPayloadLen > 0 ? static_cast<size_t>(msg->amqpPayloadLen) : 0;
      ProcessReceiveMessages(headers.correlationId, headers.replyTo, headers.typeId, msg->amqpPayload, len);
      break;
    }
    default: {
      SB_ERROR(60002,
               "[%s] Unrecognized messageType [%d] from ZUB. Disconnect from zub due to unrecognized message. "
               "CookieId :%d\n",
               fn, static_cast<int>(msg->messageType), msg->cookieId);
      // Takes the lock itself, so it must run before the lock below is taken. It also drops the
      // waiting timer, so the new one has to be armed after it.
      DisconnectZub();
      std::unique_lock<std::shared_mutex> lock(_rwStateLock);
      StartWaitZubTimer(1000000);
      break;
    }
  }
  std::free(msg->msgBuffer);
}

bool ZubClient::SendMsg(const google::protobuf::Message &msg, const std::string &correlationId,
                        const std::string &replyTo, std::string &output) {
  std::string payload;
  if (!msg.SerializeToString(&payload)) {
    SB_ERROR(60003, "Could not serialize msg %s", msg.DebugString().c_str());
    return false;
  }
  // Messages sent through this overload carry the status response type name, whatever their own
  // type; another type needs the overload that takes a name.
  return SendMsg(kStatusTypeName, payload, correlationId, replyTo, output);
}

bool ZubClient::SendMsg(const std::string &typeName, const std::string &payload, const std::string &correlationId,
                        const std::string &replyTo, std::string & /*output*/) {
  const char *fn = "SendMsg";
  SB_VERBOSE("[%s] Sending message (type:%s, len:%d)\n", fn, typeName.c_str(), static_cast<int>(payload.size()));
  int cookie;
  {
    std::shared_lock<std::shared_mutex> lock(_rwStateLock);
    if (_state == STATE_INIT && _zubCookieId == -1) {
      SB_INFO("[%s] Not connected, do nothing\n", fn);
      return false;
    }
    // Only the cookie is copied under the lock; the send itself runs without it and so does not
    // hold up a state change.
    cookie = _zubCookieId;
  }
  // The library copies what it needs during the call; our copies live on
  // the stack until it returns.
  std::string copy = payload;
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "__TypeId__", typeName.c_str());
  // An empty correlation id is left out of the headers instead of being sent as an empty string.
  if (!correlationId.empty()) {
    bson_append_string(&headers, "amqp_correlationId", correlationId.c_str());
  }
  bson_finish(&headers);
  lunClientMessage m;
  // Fields that are not set below then read as null or 0.
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_RPC_RESPONSE;
  m.cookieId = cookie;
  m.amqpPayload = reinterpret_cast<const uint8_t *>(copy.data());
  m.amqpPayloadLen = static_cast<int64_t>(copy.size());
  m.amqpContentType = "application/protobuf";
  m.amqpHeaders = &headers;
  m.amqpRoutingKey = replyTo.c_str();
  int rc = lunClient_SendToYOM(&m);
  // Destroyed only after the send, because the message points to these headers.
  bson_destroy(&headers);
  if (rc == 0) {
    SB_VERBOSE("[%s] sent a message (type:%s) to zub\n", fn, typeName.c_str());
    return true;
  }
  SB_ERROR(60004, "[%s] failed to send message (type:%s) to zub\n", fn, typeName.c_str());
  return false;
}

}  // namespace OrvSb
