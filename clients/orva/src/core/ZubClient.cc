/*
 * Keeps the agent registered with the local bus and sends its protobuf messages to the management
 * plane. Open starts the bus thread and makes the first attempt to register; a refusal or a close
 * by the bus arms a timer on the shared I/O thread, which tries again. Connection state, cookie
 * and acknowledgement flag change together under _rwStateLock, and the timer has a lock of its
 * own, taken after it. The typed reply methods serialize their message and go through SendMsg,
 * which picks headers and routing by type name.
 */
#include "ZubClient.h"

#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "BusHeaders.h"
#include "HostConfigTask.h"
#include "LogicalSwitchFullSyncTask.h"
#include "LogicalSwitchMsgTask.h"
#include "Logger.h"
#include "OrvManager.h"
#include "OrvaUtil.h"
#include "QuardHandler.h"
#include "bson.h"
#include "lunClientLib.h"
#include "vif.pb.h"

using com::dravon::orv::switching::VifMsg;

namespace {
// These names travel in the __TypeId__ header, and SendMsg compares them to choose the kind of
// message, so a new type needs a branch there as well.
const char *const kHostConfigAck = "com.dravon.orv.switching.HostConfigAckMsg";
const char *const kTransportNodeEvent = "com.dravon.orv.switching.TransportNodeEventMsg";
const char *const kVif = "com.dravon.orv.switching.VifMsg";
const char *const kHostConfig = "com.dravon.orv.switching.HostConfigMsg";
const char *const kLsBulk = "com.dravon.orv.switching.LogicalSwitchBulkMsg";
const char *const kLs = "com.dravon.orv.switching.LogicalSwitchMsg";
const char *const kMsgType = "com.dravon.orv.customer.ClientRpcRequest";

std::once_flag ioOnce;

// What the bus library's registration codes mean.
const char *RegistrationErrorText(int code) {
  switch (code) {
    case -2001:
      return "the connection could not be made, or failed while registering";
    case -2018:
      return "the bus library is not started";
    case -2022:
      return "32 connections are already registered";
    case -2024:
      return "the bus library has no event loop";
    case -2025:
      return "the connection object could not be created";
    default:
      return "the registration failed";
  }
}
}  // namespace

// Decides whether a failed registration deserves a warning: the first of a series does, and so
// does a changed error or one that comes kEvery or more after the last warning. Three equal
// failures in quick succession give one warning and a count of two, which the next warning reports
// through 'untold'. When the answer is false, 'untold' is left as it was.
bool RegistrationWarnings::Failed(int error, Clock::time_point now, unsigned *untold) {
  bool tell = !_failing || error != _error || now - _told >= kEvery;
  if (!tell) {
    _untold++;
    return false;
  }
  *untold = _failing ? _untold : 0;
  _failing = true;
  _error = error;
  _told = now;
  _untold = 0;
  return true;
}

// Created during static initialization, before main. The constructor only makes the thread object;
// nothing is started or connected until Open.
ZubClient *ZubClient::_zubInstance = new ZubClient();
boost::asio::io_context *ZubClient::_globalIOService = nullptr;
boost::asio::executor_work_guard<boost::asio::io_context::executor_type> *ZubClient::_workQueue = nullptr;
IOServiceThread *ZubClient::_ioThread = nullptr;

void LunClientThread::Run() {
  setLoggerContext("LunClientThread");
  lunClient_NETEventLoop(nullptr);
}

void IOServiceThread::Run() {
  // Shutdown stops the service before it stops this thread, so run
  // returns by itself; a cancellation could only unwind through a log
  // record being written.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  setLoggerContext("IOServiceThread");
  ORVA_INFO("IOServiceThread started");
  _ioService.run();
  ORVA_INFO("IOServiceThread end");
}

ZubClient::ZubClient() : _lunClientThread(new LunClientThread()) {}

ZubClient *ZubClient::GetInstance() { return _zubInstance; }

// Creates the context, its work guard and its thread on first use, once per process even if
// several threads call at the same time. After StopGlobalIoThread the context is still returned,
// but no new thread is started for it.
boost::asio::io_context &ZubClient::GetGlobalIOService() {
  std::call_once(ioOnce, [] {
    _globalIOService = new boost::asio::io_context();
    // Has to exist before the thread starts: run() returns as soon as the context has no work, and
    // no timer may have been scheduled yet.
    _workQueue =
        new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(_globalIOService->get_executor());
    _ioThread = new IOServiceThread(*_globalIOService);
    _ioThread->Start();
  });
  return *_globalIOService;
}

// The context must have been stopped before this call. The thread has cancellation disabled, so
// Join would otherwise wait for a run() that the work guard keeps alive. Does nothing if the
// thread was never created or is already gone.
void ZubClient::StopGlobalIoThread() {
  const char *fn = "StopGlobalIoThread";
  if (!_ioThread) {
    return;
  }
  ORVA_VERBOSE("[%s] terminating IOServiceThread", fn);
  _ioThread->Stop();
  ORVA_VERBOSE("[%s] waiting for IOServiceThread to exit", fn);
  _ioThread->Join();
  delete _ioThread;
  _ioThread = nullptr;
  ORVA_VERBOSE("[%s] deleted IOServiceThread.", fn);
}

// The event loop's thread is started before the registration is tried. True does not mean
// connected: a refused registration is retried by the timer, and GetState tells how things stand.
bool ZubClient::Open() {
  ORVA_INFO("[%s] Starting ZUB client thread...\n", "Open");
  _lunClientThread->Start();
  ConnectZubStateTrans();
  return true;
}

ZubClient::State ZubClient::GetState() {
  boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
  return _state;
}

int32_t ZubClient::GetCookieId() {
  boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
  return _zubCookieId;
}

// Closes the registration on our own wish, so no reconnect timer is armed, unlike in HandleClose.
// With a negative cookie there is nothing to close and the call does nothing.
void ZubClient::DisconnectZub() {
  boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
  if (_zubCookieId >= 0) {
    _zubConnected = false;
    _state = STATE_INIT;
    lunClient_CloseClient(_zubCookieId);
    _zubCookieId = -1;
  }
}

// Makes one attempt to register, with the state lock held exclusively from the first check to the
// final state. STATE_CONNECTED says only that the library gave out a cookie; _zubConnected tells
// whether the bus acknowledged it. An acknowledged connection is left alone, while an
// unacknowledged one is closed and registered anew.
void ZubClient::ConnectZubStateTrans() {
  const char *fn = "ConnectZubStateTrans";
  boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
  if (_state == STATE_CONNECTED) {
    if (_zubConnected) {
      ORVA_INFO("[%s] Already connected to zub, cookie:[%d]\n", fn, _zubCookieId);
      return;
    }
    // Any cookie id, 0 included, is a registration whose acknowledgement
    // never came: close it so that it does not linger in the library.
    if (_zubCookieId >= 0) {
      ORVA_VERBOSE("[%s] Already conncted to [%d] but didn't receive LUN_CLIENT_REGISTRATION_ACK. \n", fn,
                   _zubCookieId);
      _state = STATE_INIT;
      lunClient_CloseClient(_zubCookieId);
      _zubCookieId = -1;
    }
  }
  ORVA_VERBOSE("[%s] Connecting to zub...\n", fn);
  // Cleared before the registration goes out: its acknowledgement may arrive
  // on the bus thread before the call below returns.
  _zubConnected = false;
  _zubCookieId = lunClient_InitNETClient("unused", "SwitchingVertical", 1, &ZubClient::ZubClientRxCallbackWrapper);
  // A negative value is an error code and 0 is a valid cookie. On failure the code itself stays in
  // _zubCookieId until the next attempt.
  if (_zubCookieId < 0) {
    ORVA_VERBOSE("[%s] connecting to zub return cookie [%d]\n", fn, _zubCookieId);
    unsigned untold = 0;
    if (_registrationWarnings.Failed(_zubCookieId, RegistrationWarnings::Clock::now(), &untold)) {
      std::string since = untold ? ", " + std::to_string(untold) + " more failed since the last warning" : "";
      // The interval is kept in microseconds, and the division turns it into seconds for the log.
      ORVA_WARN("[%s] The bus agent at 127.0.0.1:9002 refused the registration: error %d (%s); retrying every %u s%s",
                fn, _zubCookieId, RegistrationErrorText(_zubCookieId),
                static_cast<unsigned>(CONNECT_ZUB_INTERVAL / 1000000), since.c_str());
    }
    // Called with _rwStateLock held, so _timerLock is taken second. Code that holds _timerLock
    // must not ask for the state lock.
    StartWaitZubTimer(CONNECT_ZUB_INTERVAL);
    return;
  }
  _registrationWarnings.Succeeded();
  _state = STATE_CONNECTED;
  ORVA_INFO("[%s] Connected to zub, cookie:[%d]\n", fn, _zubCookieId);
}

// Replaces any pending attempt with one that is due after intervalUs. The timer takes a signed
// 32-bit count, so an interval has to stay below 2147483648 microseconds, or about 35 minutes.
void ZubClient::StartWaitZubTimer(uint64_t intervalUs) {
  boost::asio::io_context &io = GetGlobalIOService();
  std::unique_ptr<AsyncTimer<ZubClient>> timer(new AsyncTimer<ZubClient>(io, &ZubClient::WaitZubTimeout, this));
  std::lock_guard<std::mutex> lock(_timerLock);
  // The timer replaced is destroyed without calling back: the last
  // request wins.
  _waitZubTimer = std::move(timer);
  _waitZubTimer->ScheduleTimer(static_cast<int32_t>(intervalUs));
  ORVA_INFO("[%s] ScheduleTimer after %lu microseconds\n", "StartWaitZubTimer", static_cast<unsigned long>(intervalUs));
}

void ZubClient::WaitZubTimeout() {
  {
    // The inner block gives up _timerLock before ConnectZubStateTrans takes the state lock. That
    // method may come back to StartWaitZubTimer for _timerLock, so holding it across the call
    // would have this thread block on itself.
    std::lock_guard<std::mutex> lock(_timerLock);
    // Release only the timer that fired: a newer request installed in
    // the meantime stays armed.
    if (_waitZubTimer && _waitZubTimer->Fired()) {
      _waitZubTimer.reset();
    }
  }
  ConnectZubStateTrans();
}

// Handles a close that came from the bus: the cookie is already dead, so it is forgotten without a
// call to lunClient_CloseClient, and a reconnect is scheduled.
void ZubClient::HandleClose(int32_t cookieId) {
  const char *fn = "ZubClientRxCallback";
  boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
  // A close can arrive late. If cookie 3 was replaced by 4, a close for 3 must not tear down the
  // registration of 4.
  if (cookieId != _zubCookieId) {
    ORVA_ERROR("41516", "[%s] Message's cookieId [%d] does not match with [%d], ignored\n", fn, cookieId, _zubCookieId);
    return;
  }
  ORVA_INFO("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from ZUB\n", fn, cookieId);
  _zubConnected = false;
  _state = STATE_INIT;
  _zubCookieId = -1;
  // Reconnecting goes through the timer because ConnectZubStateTrans takes the lock held here,
  // which is not recursive.
  StartWaitZubTimer(WAIT_ZUB_INTERVAL);
}

// Builds the headers and routing key that fit the type name and hands the message to the library.
// An empty or negative length is sent as a null payload of length 0. True means that the library
// accepted the message, not that the management plane answered it.
bool ZubClient::SendMsg(const char *TypeId, const char *msg, int32_t len, const char *correlationId,
                        const char *replyTo, std::string *messageId) {
  const char *fn = "SendMsg";
  ORVA_VERBOSE("[%s] Sending message (type:%s, len:%d) replyTo: %s correlationId:%s\n", fn, TypeId, len,
               replyTo ? replyTo : "EMPTY", correlationId ? correlationId : "EMPTY");
  {
    boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
    if (_state == STATE_INIT && _zubCookieId == -1) {
      ORVA_ERROR("41518", "[%s] Not connected to ZUB, dropped message to ZUB\n", fn);
      return false;
    }
  }
  int32_t cookie = GetCookieId();

  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.cookieId = cookie;
  // m only points to its data, so the payload, the headers and the routing key must all outlive
  // lunClient_SendToMp.
  std::vector<uint8_t> payload(msg, msg + (len > 0 ? len : 0));
  m.amqpPayload = payload.empty() ? nullptr : payload.data();
  m.amqpPayloadLen = len > 0 ? len : 0;
  m.amqpContentType = "application/protobuf";

  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "__TypeId__", TypeId);
  bson_append_string(&headers, "msg_type", kMsgType);
  std::string routingKey;
  // Acks and events go out as requests with a fixed correlation id; the caller's correlationId is
  // not used for them.
  bool isRequest = std::strcmp(TypeId, kHostConfigAck) == 0 || std::strcmp(TypeId, kTransportNodeEvent) == 0;
  bool isResponse = std::strcmp(TypeId, kHostConfig) == 0 || std::strcmp(TypeId, kLsBulk) == 0;
  if (isRequest) {
    m.messageType = LUN_CLIENT_RPC_REQUEST;
    bson_append_string(&headers, "amqp_correlationId", "mp_rpc_correlation_id");
    if (replyTo) {
      routingKey = replyTo;
    }
  } else if (std::strcmp(TypeId, kVif) == 0) {
    // A VIF request is sent with an empty routing key; replyTo is ignored for this type.
    m.messageType = LUN_CLIENT_RPC_REQUEST;
    bson_append_string(&headers, "amqp_correlationId", "vif_msg_rpc_correlation_id");
  } else if (isResponse) {
    // A response carries the caller's correlation id, so that the requester can match it to its
    // request, and is routed to the reply address.
    m.messageType = LUN_CLIENT_RPC_RESPONSE;
    if (correlationId) {
      bson_append_string(&headers, "amqp_correlationId", correlationId);
    }
    if (replyTo) {
      routingKey = replyTo;
    }
  } else if (std::strcmp(TypeId, kLs) == 0) {
    // Logical-switch replies share one constant correlation id, whatever the caller passes.
    m.messageType = LUN_CLIENT_RPC_RESPONSE;
    bson_append_string(&headers, "amqp_correlationId", "LogicalSwitchACK");
    if (replyTo) {
      routingKey = replyTo;
    }
  } else {
    ORVA_ERROR("41522", "[%s] Unsupported message type %s to ZUB\n", fn, TypeId);
    bson_destroy(&headers);
    return false;
  }
  // The BSON document has to be finished before the library reads it, so each header must be
  // appended above this line.
  bson_finish(&headers);
  m.amqpHeaders = &headers;
  // Taken only after the branches have set the string, since an assignment could move its buffer.
  m.amqpRoutingKey = routingKey.c_str();
  char idBuf[64];
  std::memset(idBuf, 0, sizeof idBuf);
  int rc = lunClient_SendToMp(&m, idBuf);
  bson_destroy(&headers);
  if (rc != 0) {
    ORVA_ERROR("41515", "[%s] failed to send message (type:%s) to zub\n", fn, TypeId);
    return false;
  }
  // Ends the id even if the library filled the whole buffer.
  idBuf[sizeof idBuf - 1] = '\0';
  ORVA_VERBOSE("[%s] sent a message (id:[%s] type:[%s]) to zub\n", fn, idBuf, TypeId);
  // Written on success only; after a false return the caller's string is unchanged.
  if (messageId) {
    *messageId = idBuf;
  }
  return true;
}

// Serializes the message and passes both strings as non-null pointers, so an empty correlation id
// still reaches SendMsg as an empty string, not as an absent one.
bool ZubClient::SendTyped(const char *, const char *typeId, const google::protobuf::Message &m,
                          const std::string &correlationId, const std::string &replyTo) {
  std::string bytes;
  m.SerializeToString(&bytes);
  // SendMsg has logged why a message did not leave.
  return SendMsg(typeId, bytes.data(), static_cast<int32_t>(bytes.size()), correlationId.c_str(), replyTo.c_str(),
                 nullptr);
}

void ZubClient::SendHostConfigAckMsg(const std::string &replyTo, const HostConfigAckMsg &ack) {
  const char *fn = "SendHostConfigAckMsg";
  ORVA_VERBOSE("[%s] sending HostConfig ack message...:\n", fn);
  if (SendTyped(fn, kHostConfigAck, ack, "", replyTo)) {
    ORVA_INFO("[%s] sent HostConfig ack message.\n", fn);
  }
}

// Answers a host-configuration request: both the correlation id and the reply address come from
// that request and must be passed on unchanged.
void ZubClient::HostConfigReply(const std::string &correlationId, const std::string &replyTo,
                                const HostConfigMsg &reply) {
  const char *fn = "HostConfigReply";
  ORVA_VERBOSE("[%s] sending HostConfig RPC reply...:\n%s\n", fn, reply.DebugString().c_str());
  if (SendTyped(fn, kHostConfig, reply, correlationId, replyTo)) {
    ORVA_INFO("[%s] sent HostConfig RPC reply.\n", fn);
  }
}

void ZubClient::LogicalSwitchFullSyncReply(const std::string &correlationId, const std::string &replyTo,
                                           const LogicalSwitchBulkMsg &reply) {
  const char *fn = "LogicalSwitchFullSyncReply";
  ORVA_VERBOSE("[%s] sending LogicalSwitch full-sync RPC reply...:\n%s\n", fn, reply.DebugString().c_str());
  if (SendTyped(fn, kLsBulk, reply, correlationId, replyTo)) {
    ORVA_INFO("[%s] sent LogicalSwitch full-sync RPC reply.\n", fn);
  }
}

void ZubClient::SendTransportNodeEventMsg(const std::string &replyTo, const TransportNodeEventMsg &event) {
  const char *fn = "SendTransportNodeEventMsg";
  ORVA_VERBOSE("[%s] sending TransportNodeEventMsg...:%s\n", fn, event.DebugString().c_str());
  if (SendTyped(fn, kTransportNodeEvent, event, "", replyTo)) {
    ORVA_INFO("[%s] sent TransportNodeEventMsg.\n", fn);
  }
}

// The correlation id given here matches the constant that SendMsg sets for this type by itself.
void ZubClient::LogicalSwitchReply(const std::string &replyTo, const LogicalSwitchMsg &reply) {
  const char *fn = "LogicalSwitchReply";
  ORVA_VERBOSE("[%s] sending LogicalSwitch reply: %s\n", fn, reply.DebugString().c_str());
  if (SendTyped(fn, kLs, reply, "LogicalSwitchACK", replyTo)) {
    ORVA_INFO("[%s] sent LogicalSwitch reply.\n", fn);
  }
}

// Sends an attach or detach request for one VIF and gives back the id that the library assigned to
// the message. No reply address or correlation id is passed, as SendMsg uses neither for this
// type. On false, messageId is not set and no answer can be expected.
bool ZubClient::SendVIFAttachmentInfo(bool attach, const std::string &opId, const std::string &vifUuid,
                                      const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                      const std::string &hostid, const std::string &jexPath, std::string &messageId) {
  VifMsg m;
  m.set_operation(attach ? VifMsg::ATTACH_VIF_TO_PORT : VifMsg::DETACH_VIF_FROM_PORT);
  m.set_type(VifMsg::REQUEST);
  VifMsg::VifAttachmentInfo *a = m.mutable_vif_attachment();
  a->set_vif_uuid(vifUuid);
  a->set_logical_switch_uuid(logicalSwitchUuid);
  a->set_logical_port_uuid(logicalPortUuid);
  a->set_host_id(hostid);
  a->set_jex_path(jexPath);
  a->set_host_operation_id(opId);
  std::string bytes;
  m.SerializeToString(&bytes);
  return SendMsg(kVif, bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, nullptr, &messageId);
}
