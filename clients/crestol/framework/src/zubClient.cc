/*
 * Links applications to ZUB through the lunClient library. The library hands received records to
 * one static callback, which finds the channel by the record's appType and queues a copy; the
 * channel's own receive thread then handles closes and acknowledgements and passes payloads to the
 * registered CrestolClient. Sending runs on the caller's thread under a shared hold of the state
 * lock. Init must come before Open, because the callback drops records whose application is not in
 * the map. Cleanup takes the channel down and ends the shared event loop when the map is left
 * empty.
 */
#include "zubClient.h"

#include <boost/thread/locks.hpp>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "amqpHeaders.h"
#include "bson.h"
#include "crestolClient.h"
#include "crestolLog.h"
#include "lunClientLib.h"

namespace Crestol {

std::map<std::string, std::shared_ptr<ZubClient>> ZubClient::_appToZubClientMap;
std::mutex ZubClient::_appToZubClientMapMutex;
// Guards the creation and deletion of the event loop thread. The callback reads the atomic flag
// below instead of taking this mutex, which Terminate holds while it joins the loop thread.
std::mutex ZubClient::_loopMutex;
LunClientEventLoopThread *ZubClient::_lunClientEventLoopThread = nullptr;
std::atomic<bool> ZubClient::_lunClientEventLoopThreadStarted{false};

namespace {

const char *const kTypeIdKey = "__TypeId__";
const char *const kCorrIdKey = "amqp_correlationId";
const char *const kReplyToKey = "amqp_replyTo";

// A received record and the texts it names. The library's close records
// point their texts into its own client object, which it frees once the
// callback returns; the receive thread reads them later, so they are
// copied. Headers and payload point into the frame buffer, which the copy
// owns and frees.
struct OwnedRecord {
  // After CopyRecord its text pointers lead into the strings below. An OwnedRecord must therefore
  // not be copied: the copy would point into the first one's strings, and both destructors would
  // free the same buffer.
  lunClientMessage rec;
  std::string appType, appId, routingKey, contentType;
  ~OwnedRecord() {
    if (rec.msgBuffer) {
      std::free(rec.msgBuffer);
      CLOG_V("[%s] Freed LUNCLIENT_Message->msgBuffer\n", "FreeZubMsg");
    }
  }
};

// Null stays null, so later checks can still tell a missing text from an empty one. The result is
// valid as long as the store is neither changed nor moved.
const char *Keep(const char *text, std::string &store) {
  if (!text) {
    return nullptr;
  }
  store = text;
  return store.c_str();
}

// Takes over msgBuffer from the source record, so the caller must not free it afterwards.
std::shared_ptr<lunClientMessage> CopyRecord(const lunClientMessage &m) {
  auto owner = std::make_shared<OwnedRecord>();
  owner->rec = m;
  owner->rec.appType = Keep(m.appType, owner->appType);
  owner->rec.appId = Keep(m.appId, owner->appId);
  owner->rec.amqpRoutingKey = Keep(m.amqpRoutingKey, owner->routingKey);
  owner->rec.amqpContentType = Keep(m.amqpContentType, owner->contentType);
  // The returned pointer leads to the inner record but shares ownership of the whole OwnedRecord,
  // so buffer and texts live until the last reference goes.
  return std::shared_ptr<lunClientMessage>(owner, &owner->rec);
}

}  // namespace

void LunClientEventLoopThread::Run() { lunClient_NETEventLoop(nullptr); }

// Asks the library to end its loop instead of cancelling the thread as the base does, then waits
// for it. It must not be called from the loop thread, which would be joining itself.
int LunClientEventLoopThread::Stop() {
  lunClient_StopNETEventLoop();
  return Join();
}

// For records made with new. One from CopyRecord must not come here, as its owner frees the same
// buffer.
void FreeZubMsg(lunClientMessage *msg) {
  if (!msg) {
    return;
  }
  if (msg->msgBuffer) {
    std::free(msg->msgBuffer);
    msg->msgBuffer = nullptr;
    CLOG_V("[%s] Freed LUNCLIENT_Message->msgBuffer\n", "FreeZubMsg");
  }
  CLOG_V("[%s] Deleting LUNCLIENT_Message\n", "FreeZubMsg");
  delete msg;
}

// Stops at zero, where plain unsigned subtraction would wrap: 5 and 3 give 2, 3 and 5 give 0.
unsigned positiveDiff(unsigned a, unsigned b) { return a < b ? 0 : a - b; }

// Logs 16 bytes a line, as hex and as text. 20 bytes make two lines, the second with 4 bytes and
// blanks up to the full width; a size of 0 logs nothing.
void Log_HexDump(const char *prefix, char *addr, int size) {
  static const char kHex[] = "0123456789abcdef";
  for (int off = 0; off < size; off += 16) {
    char hex[49];
    char chars[17];
    std::memset(hex, ' ', 48);
    std::memset(chars, ' ', 16);
    hex[48] = chars[16] = '\0';
    for (int i = 0; i < 16 && off + i < size; ++i) {
      // A plain char may be negative and would then give a negative index into kHex. The byte 0x4a
      // becomes "4a" and the character J.
      unsigned char c = static_cast<unsigned char>(addr[off + i]);
      hex[i * 3] = kHex[c >> 4];
      hex[i * 3 + 1] = kHex[c & 0xf];
      chars[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    CLOG_V("%s: %s %s\n", prefix, hex, chars);
  }
}

ZubClient::ZubClient(const std::string &appName)
    : _appName(appName), _msgFromZubQ(std::make_shared<MsgQueue>(kQueueCapacity, false)) {}

// Covers a channel whose receive thread was not joined by Cleanup. The thread works on this
// object's members, so they have to outlive it; unlike StopRxThread, this join has no time limit.
ZubClient::~ZubClient() {
  if (_rxThread.joinable()) {
    _keepRxThreadAlive = false;
    _rxThread.interrupt();
    _rxThread.join();
  }
}

std::shared_ptr<ZubClient> ZubClient::Init(const std::string &appName) {
  // Held until the channel is in the map, so two Inits for one name cannot both pass the check
  // below.
  std::lock_guard<std::mutex> lock(_appToZubClientMapMutex);
  assert(_appToZubClientMap.count(appName) == 0 && "one channel per application");
  auto client = std::make_shared<ZubClient>(appName);
  if (!client->StartRxThread()) {
    CLOG_E(10051, "[%s] Failed to start ZubClient's RxThread", appName.c_str());
    // The map has no entry yet, so dropping the local pointer destroys the channel, and its
    // destructor ends a thread that was started too late.
    return nullptr;
  }
  _appToZubClientMap[appName] = client;
  return client;
}

std::shared_ptr<ZubClient> ZubClient::GetInstance(const std::string &appName) {
  std::lock_guard<std::mutex> lock(_appToZubClientMapMutex);
  auto it = _appToZubClientMap.find(appName);
  if (it == _appToZubClientMap.end()) {
    CLOG_E(10050, "[%s][%s] Missing ZubClient in map", "GetInstance", appName.c_str());
    return nullptr;
  }
  return it->second;
}

// Returns a copy, so the caller can walk it without the lock; its pointers keep the channels alive
// even if Cleanup erases them meanwhile.
std::map<std::string, std::shared_ptr<ZubClient>> ZubClient::GetAppToZubClientMap() {
  std::lock_guard<std::mutex> lock(_appToZubClientMapMutex);
  return _appToZubClientMap;
}

bool ZubClient::IsEventLoopRunning() { return _lunClientEventLoopThreadStarted; }

void ZubClient::Terminate() {
  // Held until the loop thread is joined, so that Open cannot start a second loop while the first
  // is ending. A later Open may start a new one.
  std::lock_guard<std::mutex> lock(_loopMutex);
  if (!_lunClientEventLoopThreadStarted || !_lunClientEventLoopThread) {
    return;
  }
  CLOG_I("Terminating ZUBClient's event loop thread");
  // Cleared before the loop is stopped, so that callbacks still arriving free their buffers and
  // return instead of queueing.
  _lunClientEventLoopThreadStarted = false;
  _lunClientEventLoopThread->Stop();
  delete _lunClientEventLoopThread;
  _lunClientEventLoopThread = nullptr;
}

// The reference is weak, so the channel does not keep its client alive; ProcessRxCallbackMsg locks
// it anew for each record.
void ZubClient::RegisterAggClient(std::weak_ptr<CrestolClient> client) { _aggStub = client; }

bool ZubClient::Open() {
  CLOG_V("entry: ZubClient::Open()\n");
  {
    std::lock_guard<std::mutex> lock(_loopMutex);
    if (!_lunClientEventLoopThreadStarted) {
      // Set before the thread starts, because the callback drops records while the flag is false.
      _lunClientEventLoopThreadStarted = true;
      _lunClientEventLoopThread = new LunClientEventLoopThread();
      _lunClientEventLoopThread->Start();
      CLOG_I("Started lunClientThread\n");
    }
  }
  // Runs outside _loopMutex: registration may retry for a long time and would otherwise hold up
  // Terminate and the Open of other channels.
  return ConnectZubStateTrans();
}

void ZubClient::Close() { DisconnectZub(); }

ZubClient::State ZubClient::GetState() {
  boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
  return _state;
}

// Registers with the library, retrying without a limit on attempts until it succeeds or
// PauseUnlessShutdown returns false. Open calls it on the caller's thread and HandleCloseMsg on
// the receive thread, and either is blocked for as long as it takes. The result is false when
// registration was given up.
bool ZubClient::ConnectZubStateTrans() {
  const char *op = "ConnectZubStateTrans";
  unsigned backoff = CONNECT_ZUB_BACKOFF_MIN_SECS;
  bool going = PauseUnlessShutdown(1);
  bool connected;
  {
    // The shared hold ends with this block; the loop below needs the same lock exclusively and
    // would otherwise wait for itself.
    boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
    connected = _state == STATE_CONNECTED;
  }
  if (connected) {
    CLOG_W("[%s] App:%s already connected to zub. Cookie id is %d\n", op, _appName.c_str(),
           static_cast<int>(_zubCookieId));
    // A channel that is already registered counts as success even if the first pause was cut
    // short.
    going = true;
  } else if (going) {
    CLOG_I("[%s] App:%s connecting to zub\n", op, _appName.c_str());
    for (;;) {
      COOKIE_ID cookie = lunClient_InitNETClient("orv", _appName.c_str(), 1, &ZubClientRxCallbackWrapper);
      if (cookie >= 0) {
        // Stored before the state changes, so that a sender who finds STATE_CONNECTED under the
        // lock uses the new cookie.
        _zubCookieId = cookie;
        CLOG_I("[%s] App:%s connected to zub. Cookie id is %d\n", op, _appName.c_str(), cookie);
        boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
        _state = STATE_CONNECTED;
        break;
      }
      // Doubled before the first wait, so from a minimum of m the waits run 2m, 4m, 8m and so on
      // up to the maximum. Once the maximum is reached the warning stops, which keeps a long
      // outage from filling the log.
      backoff = std::min(backoff * 2, CONNECT_ZUB_BACKOFF_MAX_SECS);
      if (backoff < CONNECT_ZUB_BACKOFF_MAX_SECS) {
        CLOG_W("[%s] ERROR[%d] connecting to ZUB, retry in %d secs...", op, cookie, static_cast<int>(backoff));
      }
      if (!PauseUnlessShutdown(backoff)) {
        going = false;
        break;
      }
    }
  }
  if (!going) {
    CLOG_I("[%s] App:%s stopping, registration with zub given up\n", op, _appName.c_str());
  }
  CLOG_V("[%s] End of ZUB connection function\n", op);
  return going;
}

// Depends on _zubConnected, which the registration acknowledgement sets, and not on _state, which
// changes as soon as the library returns a cookie. The exclusive lock waits for sends in progress,
// so the cookie is not closed under them.
void ZubClient::DisconnectZub() {
  boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
  if (_zubConnected) {
    _zubConnected = false;
    _state = STATE_INIT;
    lunClient_CloseClient(_zubCookieId);
  }
}

void ZubClient::Cleanup() {
  CLOG_I("Removing ZubClient for app: %s", _appName.c_str());
  // The receive thread goes first because it could answer a close record by registering again. If
  // it does not stop in time, that is logged and the rest of the clean-up still runs.
  if (!StopRxThread(ZUB_CALLBACK_THREAD_STOP_WAIT_SECS)) {
    CLOG_E(10052, "[%s] Failed to stop ZubClient's RxThread", _appName.c_str());
  }
  {
    // The library client would otherwise stay registered (and keep
    // receiving) after its channel is gone.
    boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
    // Tests _state, so a client that is registered but not yet acknowledged is closed as well.
    if (_state == STATE_CONNECTED && _lunClientEventLoopThreadStarted) {
      lunClient_CloseClient(_zubCookieId);
    }
    _state = STATE_INIT;
    _zubConnected = false;
  }
  bool empty;
  {
    std::lock_guard<std::mutex> lock(_appToZubClientMapMutex);
    if (_appToZubClientMap.erase(_appName) == 0) {
      CLOG_E(10053, "[%s] Remove failed in AppToZubClientMap", _appName.c_str());
    }
    empty = _appToZubClientMap.empty();
  }
  if (empty) {
    // Called after the map mutex is released. Terminate waits for the event loop, and a callback
    // waiting for that mutex could keep the loop from ending.
    Terminate();
  }
}

// Passes data and size, so a serialized message may contain zero bytes.
bool ZubClient::SendMsgToZubWrapper(const std::string &message, const std::string &typeId,
                                    const std::string &correlationId, const std::string &replyTo) {
  CLOG_V("[%s] Sending message to ZUB\n", "SendMsgToZubWrapper");
  return SendMsg(reinterpret_cast<const unsigned char *>(message.data()), static_cast<int>(message.size()), typeId,
                 correlationId, replyTo);
}

// Builds a record around the payload and hands it to the library on the calling thread. The shared
// lock is held to the end: several threads may send at once, while closing or re-registering waits
// for them.
bool ZubClient::SendMsg(const unsigned char *msg, int msgLen, const std::string &typeId, const std::string &corrId,
                        const std::string &replyTo) {
  const char *op = "SendMsg";
  CLOG_V("[%s] Sending message to ZUB (payloadType:%s, msgLen:%d)\n", op, typeId.c_str(), msgLen);
  boost::shared_lock<boost::shared_mutex> lock(_rwStateLock);
  // While re-registering the old cookie may already name another
  // connection of this process: send nothing until registered again.
  if (_state == STATE_INIT) {
    CLOG_E(10066, "[%s] zub is not connected, do nothing\n", op);
    return false;
  }
  lunClientMessage rec;
  // Fields not set below reach the library as zero or null.
  std::memset(&rec, 0, sizeof rec);
  rec.cookieId = _zubCookieId;
  // A negative length gives an empty payload.
  std::vector<uint8_t> payload(msg, msg + (msgLen > 0 ? msgLen : 0));
  rec.amqpPayload = payload.data();
  rec.amqpPayloadLen = static_cast<int64_t>(payload.size());
  CLOG_V("[%s] Sending msg to zub with payload of length %ld\n", op, static_cast<long>(rec.amqpPayloadLen));
  rec.amqpContentType = "application/protobuf";
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, kTypeIdKey, typeId.c_str());
  if (!corrId.empty()) {
    bson_append_string(&headers, kCorrIdKey, corrId.c_str());
    CLOG_V("[%s] Appended correlation id: %s\n", op, corrId.c_str());
  }
  // The document must be finished before the record refers to it, and is destroyed only after the
  // send.
  bson_finish(&headers);
  rec.amqpHeaders = &headers;
  // A reply is routed by the replyTo of its request; without one the key is an empty string.
  rec.amqpRoutingKey = replyTo.c_str();
  CLOG_V("[%s] Appended routing key: %s\n", op, replyTo.c_str());
  // Both texts are needed for an RPC response. With correlation id "42" and an empty replyTo the
  // message goes out as LUN_YOM_PAYLOAD, still carrying the id in its headers.
  bool rpc = !corrId.empty() && !replyTo.empty();
  rec.messageType = rpc ? LUN_CLIENT_RPC_RESPONSE : LUN_YOM_PAYLOAD;
  CLOG_V("[%s] MsgType RPC/PUBLISH: %s\n", op, rpc ? "LUN_CLIENT_RPC_RESPONSE" : "LUN_YOM_PAYLOAD");
  CLOG_V("[%s] Invoking lunClient_SendToYOM\n", op);
  bool ok = SendToORVWrapper(&rec);
  if (ok) {
    CLOG_I("[%s] Sent message to ZUB for app (%s)", op, _appName.c_str());
  } else {
    CLOG_E(10067, "[%s] failed to send message to zub\n", op);
  }
  bson_destroy(&headers);
  return ok;
}

bool ZubClient::SendToORVWrapper(lunClientMessage *msg) {
  ZUB_STATUS rc = lunClient_SendToYOM(msg);
  if (rc != 0) {
    CLOG_E(10054, "[%s][%s] lunClient_SendToYOM failed with err: %d", "SendToORVWrapper", _appName.c_str(), rc);
    return false;
  }
  return true;
}

// The one callback registered for every channel. On the paths that drop a record nothing else
// takes over its frame buffer, so it is freed here and the pointer cleared; the record itself is
// left to the library.
void ZubClient::ZubClientRxCallbackWrapper(lunClientMessage *msg) {
  const char *op = "ZubClientRxCallbackWrapper";
  if (!msg) {
    CLOG_E(10055, "[%s] NULL LUNCLIENT_Message received from ZUB\n", op);
    return;
  }
  if (!_lunClientEventLoopThreadStarted) {
    CLOG_E(10057, "[%s] ZUB event loop thread has terminated,  we cannot process any incoming message\n", op);
    std::free(msg->msgBuffer);
    msg->msgBuffer = nullptr;
    return;
  }
  // Held through the enqueue below, so Cleanup cannot erase the channel and drop the map's
  // reference while the callback uses it. A record without an appType matches no channel.
  std::lock_guard<std::mutex> lock(_appToZubClientMapMutex);
  auto it = msg->appType ? _appToZubClientMap.find(msg->appType) : _appToZubClientMap.end();
  if (it == _appToZubClientMap.end()) {
    CLOG_E(10056, "[%s] No callback function available for app: %s\n", op, msg->appType ? msg->appType : "");
    std::free(msg->msgBuffer);
    msg->msgBuffer = nullptr;
    return;
  }
  it->second->ZubClientRxCallback(msg);
}

void ZubClient::ZubClientRxCallback(lunClientMessage *msg) {
  const char *op = "ZubClientRxCallback";
  if (!msg) {
    CLOG_E(10055, "[%s][%s] Received NULL message from ZUB", op, _appName.c_str());
    return;
  }
  // The time is taken before queueing, so waiting in the queue counts towards a request's age: one
  // stamped 5000 and dequeued at 5300 still carries 5000.
  RxRecord copy{CopyRecord(*msg), MonotonicNowMs()};
  CLOG_V("[%s][%s] Callback enqueueing msg", op, _appName.c_str());
  // If the queue refuses the record, the local copy holds the last reference and frees the frame
  // buffer on return.
  if (!_msgFromZubQ->Enqueue(copy)) {
    CLOG_E(10058, "[%s][%s] Unable to enqueue msg, dropping it", op, _appName.c_str());
  } else {
    CLOG_V("[%s][%s] Successfully enqueued msg", op, _appName.c_str());
  }
}

// Flag and state are set before the thread exists. Set afterwards, INIT could overwrite the RDY
// that the thread has already signalled.
bool ZubClient::StartRxThread() {
  _keepRxThreadAlive = true;
  {
    boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
    _rxThreadState = INIT;
  }
  _rxThread = boost::thread(&ZubClient::DequeueRxCallbackMsg, this);
  return WaitForStartCompletion(ZUB_CALLBACK_THREAD_START_WAIT_SECS);
}

bool ZubClient::WaitForStartCompletion(unsigned seconds) {
  // The state is read under the mutex before waiting, because a condition variable does not
  // remember a notification that came earlier. FIN here means that the thread has already ended.
  boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
  if (_rxThreadState == FIN) {
    return false;
  }
  if (_rxThreadState == RDY) {
    return true;
  }
  if (_rxThreadStartedCV.wait_for(lock, boost::chrono::seconds(seconds)) == boost::cv_status::timeout &&
      _rxThreadState != RDY) {
    CLOG_E(10063, "[%s] Failed to start DequeueRxCallbackMsg thread", "WaitForStartCompletion");
    return false;
  }
  return true;
}

void ZubClient::SignalStartCompletion() {
  boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
  _rxThreadState = RDY;
  _rxThreadStartedCV.notify_one();
  CLOG_V("[%s] Signaled RxThread start completion", _appName.c_str());
}

void ZubClient::SignalRxThreadTermination() {
  boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
  _rxThreadState = FIN;
  _rxThreadTermCV.notify_one();
  CLOG_V("[%s] Signaled RxThread termination", _appName.c_str());
}

bool ZubClient::IsRxThreadStopped() {
  boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
  return _rxThreadState == FIN;
}

// Asks the receive thread to end and waits at most about the given number of seconds, shared by
// both waits. On a timeout it returns false and the thread may still be running. The receive
// thread must not call this, as it would be waiting for itself.
bool ZubClient::StopRxThread(unsigned seconds) {
  time_t start = std::time(nullptr);
  _keepRxThreadAlive = false;
  // The flag is seen between two records; the interrupt also wakes the thread from an
  // interruptible wait.
  _rxThread.interrupt();
  {
    boost::unique_lock<boost::mutex> lock(_rxThreadMutex);
    if (_rxThreadState == RDY) {
      // The state is checked again after each wake-up, so a
      // notification that came first is not waited for in vain.
      bool ended =
          _rxThreadTermCV.wait_for(lock, boost::chrono::seconds(seconds), [this] { return _rxThreadState == FIN; });
      if (!ended) {
        CLOG_E(10061, "[%s] Timeout waiting for dequeue thread to end", _appName.c_str());
        return false;
      }
    }
  }
  if (_rxThread.joinable()) {
    unsigned elapsed = static_cast<unsigned>(std::time(nullptr) - start);
    // The join gets what is left of the time: with 10 seconds allowed and 4 used it waits up to 6,
    // and with none left it just tries once.
    if (!_rxThread.try_join_for(boost::chrono::seconds(positiveDiff(seconds, elapsed)))) {
      CLOG_E(10062, "[%s] Timeout waiting for dequeue thread to join", _appName.c_str());
      return false;
    }
  }
  CLOG_I("[%s] Successfully stopped dequeue thread", _appName.c_str());
  return IsRxThreadStopped();
}

// Body of the receive thread. It handles the channel's records one at a time in the order the
// queue yields them, and a slow record holds up those behind it. Records still queued when it ends
// are not processed.
void ZubClient::DequeueRxCallbackMsg() {
  CLOG_I("[%s][%s] Started DequeueRxCallbackMsg thread", "DequeueRxCallbackMsg", _appName.c_str());
  SignalStartCompletion();
  try {
    while (_keepRxThreadAlive) {
      // Throws if an interrupt is pending, so a stop takes effect even while the queue keeps
      // delivering.
      boost::this_thread::interruption_point();
      RxRecord record = _msgFromZubQ->Dequeue();
      CLOG_V("[%s][%s] Dequeued msg from _msgFromZubQ. Total msgs in queue: %zu", "DequeueRxCallbackMsg",
             _appName.c_str(), _msgFromZubQ->GetSize());
      // A failed record is logged and the loop goes on, so one bad message does not end the
      // channel.
      if (!ProcessRxCallbackMsg(record.msg, record.arrivalMs)) {
        CLOG_E(10059, "[%s] ProcessRxCallbackMsg failed for app [%s]", "DequeueRxCallbackMsg", _appName.c_str());
      }
    }
  } catch (boost::thread_interrupted &) {
    CLOG_W("[%s][%s] DequeueRxCallbackMsg thread interrupted", "DequeueRxCallbackMsg", _appName.c_str());
    _keepRxThreadAlive = false;
  }
  // Reached both when the flag ends the loop and after an interrupt, so StopRxThread finds FIN
  // either way.
  SignalRxThreadTermination();
  CLOG_I("[%s][%s] DequeueRxCallbackMsg thread exiting", "DequeueRxCallbackMsg", _appName.c_str());
}

void ZubClient::LogBasicMsgHeaders(const lunClientMessage &msg) {
  CLOG_V("Received message of type [%d] from ZUB for cookieId %d\n", static_cast<int>(msg.messageType), msg.cookieId);
  if (msg.appType) {
    CLOG_I("Got Message for App Name %s\n", msg.appType);
  }
  if (msg.amqpRoutingKey) {
    CLOG_V("Routing Key %s\n", msg.amqpRoutingKey);
  }
  if (msg.amqpContentType) {
    CLOG_V("Content Type %s\n", msg.amqpContentType);
  }
  if (msg.amqpPayloadLen != 0) {
    CLOG_V("Payload Len %ld\n", static_cast<long>(msg.amqpPayloadLen));
  }
}

// Texts whose header is missing are left as passed in, so the caller starts with empty strings. If
// a key occurs twice the later value wins, and a value that is not a string is logged but not
// used.
void ZubClient::GetAmqpHeaders(const lunClientMessage &msg, std::string &typeId, std::string &corrId,
                               std::string &replyTo) {
  if (!msg.amqpHeaders) {
    return;
  }
  const char *op = "GetAmqpHeaders";
  const uint8_t *doc = static_cast<const uint8_t *>(msg.amqpHeaders);
  std::vector<HeaderElement> elements;
  CLOG_V("[%s] Iterating headers ...\n", op);
  // The library checked the whole frame; the walk checks the headers
  // document on its own all the same.
  DecodeHeaderElements(doc, AnnouncedDocumentLength(doc), elements);
  for (const HeaderElement &e : elements) {
    if (e.type == kBsonString) {
      CLOG_V("BSON_STRING key:[%s] value:[%s]\n", e.key.c_str(), e.text.c_str());
      if (e.key == kTypeIdKey) {
        typeId = e.text;
      } else if (e.key == kCorrIdKey) {
        corrId = e.text;
      } else if (e.key == kReplyToKey) {
        replyTo = e.text;
      }
    } else if (e.type == kBsonInt64) {
      CLOG_V("BSON_LONG key:[%s] value:[%ld]\n", e.key.c_str(), static_cast<long>(e.number));
    } else {
      CLOG_V("BSON Type [%d]\n", e.type);
    }
  }
  CLOG_V("[%s] Iterating headers done\n", op);
}

void ZubClient::HandleCloseMsg(int cookieId) {
  // A close record for another cookie, such as one from before a re-registration, must not take
  // down the present connection.
  if (cookieId != _zubCookieId) {
    CLOG_E(10064, "No match for client's cookieId %d, ignored", static_cast<int>(_zubCookieId));
    return;
  }
  _zubConnected = false;
  {
    boost::unique_lock<boost::shared_mutex> lock(_rwStateLock);
    if (_state == STATE_CONNECTED) {
      // Must happen before the reconnect below, which would otherwise find the channel connected
      // and return without registering. Until it succeeds, SendMsg refuses to send.
      _state = STATE_INIT;
      CLOG_V("Changed connection state to STATE_INIT\n");
    } else {
      CLOG_E(10065, "Got CLOSE Message in state %d\n", static_cast<int>(_state));
    }
  }
  // Called with the state lock released, since it takes that lock itself. It blocks the receive
  // thread, so later records stay queued until registration succeeds or is given up.
  ConnectZubStateTrans();
}

// Handles one record on the receive thread; the caller only logs a false result. Without a
// registered client no record is handled, not even a close.
bool ZubClient::ProcessRxCallbackMsg(const std::shared_ptr<lunClientMessage> &msg, uint64_t arrivalMs) {
  const char *op = "ProcessRxCallbackMsg";
  if (!msg) {
    CLOG_E(10055, "[%s] Received NULL message from ZUB\n", op);
    return false;
  }
  CLOG_V("[%s][%s] Invoked process msg cb\n", op, _appName.c_str());
  std::shared_ptr<CrestolClient> client;
  try {
    // The strong reference lasts until this method returns, so the client cannot be destroyed
    // while it processes the message.
    client = LockWeakPtr(_aggStub);
  } catch (Exception &e) {
    CLOG_E(10060, "[%s] No CrestolClient registered: %s\n", op, e.GetMsg().c_str());
    return false;
  }
  LogBasicMsgHeaders(*msg);
  bool ok = false;
  switch (msg->messageType) {
    case LUN_CLIENT_CLOSE:
      CLOG_I("[%s][%s] Got LUN_CLIENT_CLOSE msg for cookieId %d\n", op, _appName.c_str(), msg->cookieId);
      HandleCloseMsg(msg->cookieId);
      CLOG_V("[%s] Completed handling close msg", _appName.c_str());
      ok = true;
      break;
    case LUN_CLIENT_REGISTRATION_ACK:
      CLOG_I("Received REGISTRATION_ACK, can start sending messages\n");
      // From here on DisconnectZub will actually close the connection.
      _zubConnected = true;
      ok = true;
      break;
    case LUN_CLIENT_PAYLOAD:
    case LUN_MP_RPC_REQUEST:
    case LUN_MP_RPC_RESPONSE:
    case LUN_MP_PUBLISH:
    case LUN_CLIENT_RPC_RESPONSE: {
      std::string typeId, corrId, replyTo;
      // The five kinds above are treated alike, and the kind itself is not passed on. The client
      // gets the payload with the type, correlation id and reply address found in the headers,
      // each empty if absent.
      GetAmqpHeaders(*msg, typeId, corrId, replyTo);
      MsgMetadata meta(typeId, corrId, replyTo, arrivalMs);
      int rc = client->ProcessReceivedMessage(reinterpret_cast<const char *>(msg->amqpPayload),
                                              static_cast<int>(msg->amqpPayloadLen), meta);
      // Zero and positive results count as handled; a negative one is an error code.
      if (rc >= 0) {
        ok = true;
      } else {
        CLOG_E(10059, "[%s] Process message failed with error: %d\n", op, rc);
      }
      break;
    }
    default:
      CLOG_E(10006, "Unrecognized messageType [%d] from ZUB\n", static_cast<int>(msg->messageType));
      break;
  }
  CLOG_V("[%s] End of ProcessRxCallbackMsg\n", op);
  return ok;
}

}  // namespace Crestol
