/*
 * Keeps a named client registered with a message bus and moves data both ways through it. Outbound
 * frames go from SendMsg into a queue, from which SendLoop takes them, wraps each in BSON headers
 * with a fresh correlation id and sends it. Inbound messages enter at OnBusMessage, are routed to
 * an instance by name and end in the configuration manager. A small state machine, driven by Open
 * and two timers, registers, waits for the acknowledgement and starts again after a time-out,
 * failure or close. The registered_ flag ties the halves together: frames are accepted only while
 * it is set.
 */
#include "framework/kelfdClient.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>

#include <boost/asio/post.hpp>

#include "framework/configMgr.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "lunNetClient.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const char kAppId[] = "orv";
const char kContentType[] = "application/protobuf";
const uint32_t kQueueCapacity = 1000;
// Both delays are in microseconds: 5 s before the next try after a failed or closed registration,
// 30 s for the bus to acknowledge one.
const int32_t kReconnectUs = 5000000;
const int32_t kAckTimeoutUs = 30000000;
// In seconds, for sleep(): SendLoop may take this long to notice an acknowledgement.
const unsigned kNotRegisteredPollS = 5;
const uint16_t kClientPayload = 3;

std::mutex registryMutex;  // guards Registry()
// The map is allocated on first use and never destroyed, so a bus or timer thread that still runs
// during process exit can look up a name. Each entry holds a reference to its client.
std::map<std::string, boost::intrusive_ptr<KelfdClient>> &Registry() {
  static auto *registry = new std::map<std::string, boost::intrusive_ptr<KelfdClient>>;
  return *registry;
}

// One value per message sent, shared by every instance.
std::atomic<uint32_t> correlationCounter{0};
std::atomic<int> busLoopStarts{0};

std::string DrawClientId() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  Uuid id;
  // Bytes 0 to 7 fill left and bytes 8 to 15 fill right, first byte most significant.
  for (int i = 0; i < 8; ++i) {
    id.left = id.left << 8 | bytes[i];
    id.right = id.right << 8 | bytes[8 + i];
  }
  return UuidToString(id);
}

// The configuration manager has to exist before the bus delivers anything, since the handlers
// below reach it through this check.
boost::intrusive_ptr<ConfigManager> Manager() {
  boost::intrusive_ptr<ConfigManager> manager = ConfigManager::GetInstance();
  VANTIC_ASSERT(manager);
  return manager;
}

// A malloc'ed copy of 'length' bytes; a failed allocation ends the process.
char *CopyOf(const void *data, size_t length) {
  // At least one byte is requested, because malloc(0) may return null and an empty payload would
  // then be taken for a failed allocation.
  char *copy = static_cast<char *>(malloc(length > 0 ? length : 1));
  if (copy == nullptr) {
    ExitOnAllocFailure();
  }
  memcpy(copy, data, length);
  return copy;
}

// The bus client's errors about frames it dropped: they reach syslog on
// their own, and here the agent's log as well, where the lost message is
// looked for.
void LogDroppedFrame(const char *text) {
  std::string line(text);
  const std::string tag = "[ERROR] ";
  // "[ERROR] bad frame\n" is logged as "bad frame"; a text without the tag keeps its start.
  if (line.compare(0, tag.size(), tag) == 0) {
    line.erase(0, tag.size());
  }
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  VANTIC_LOG(LVL_ERROR, "ZUB client: %1", LogArg::FromString(line)).AddTag("errorCode:LCP00206");
}

}  // namespace

KelfdClient::KelfdClient(const std::string &name)
    : DataplaneLink(MsgHandler(), StatusHandler(), CheckHandler()),
      name_(name),
      clientId_(DrawClientId()),
      queue_(kQueueCapacity, false, true) {}

KelfdClient::~KelfdClient() {}

void KelfdClient::CreateInstance(const std::string &name) {
  // The check and the insertion share one lock, so two threads cannot both create the same name.
  std::lock_guard<std::mutex> lock(registryMutex);
  VANTIC_ASSERT(Registry().count(name) == 0);
  Registry()[name] = new KelfdClient(name);
}

boost::intrusive_ptr<KelfdClient> KelfdClient::GetInstance(const std::string &name) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

// Returns true even if the first registration fails: RegisterLocked has then set the reconnect
// timer, and the retry goes on without the caller.
bool KelfdClient::Open() {
  boost::intrusive_ptr<KelfdClient> self(this);
  // Messages reach the registered instance of a name only: another one
  // would register a client whose every message is dropped.
  if (GetInstance(name_) != self) {
    return true;
  }
  std::shared_ptr<ORVChannel::WorkGroup> group = ORVChannel::WorkGroup::GetInstance();
  // SendLoop does not return, so it needs a thread of its own; run on the caller's thread, it
  // would keep the transition below from being reached.
  group->Post(std::make_shared<ORVChannel::WorkItemImpl<KelfdClient>>(&KelfdClient::SendLoop, self));
  group->Post(std::make_shared<ORVChannel::WorkItemImpl<KelfdClient>>(&KelfdClient::RunBusLoop, self));
  ConnectKelfdStateTrans();
  return true;
}

void KelfdClient::Close() {
  // Must come before the lock: Disconnect takes stateMu_ itself, and a std::mutex cannot be taken
  // twice by one thread.
  Disconnect();
  std::lock_guard<std::mutex> lock(stateMu_);
  for (std::shared_ptr<Timer> *timer : {&reconnectTimer_, &ackTimer_}) {
    if (*timer) {
      (*timer)->Stop();
      timer->reset();
    }
  }
}

void KelfdClient::ScheduleReopen() {}

bool KelfdClient::SendMsg(unsigned char *msg, int) {
  // Only a snapshot: registered_ can turn false right after this test, and the frame is then
  // queued all the same.
  if (!registered_) {
    VANTIC_LOG(LVL_WARNING, "%1 not connected to ZUB", LogArg::FromString(name_));
    free(msg);
    return false;
  }
  if (!queue_.Push(msg)) {
    VANTIC_LOG(LVL_ERROR, "%1 failed to put  message into queue", LogArg::FromString(name_))
        .AddTag("errorCode:LCP00008");
    free(msg);
    return false;
  }
  return true;
}

void KelfdClient::ConnectKelfdStateTrans() {
  // Code that already holds stateMu_ calls TransitionLocked instead; coming through here it would
  // block on its own lock.
  std::lock_guard<std::mutex> lock(stateMu_);
  TransitionLocked();
}

int32_t KelfdClient::RegisterLocked() {
  // Every registration is a new connection: closes of the old one that are
  // still on their way must not touch it.
  ++generation_;
  // OnBusMessage finds the instance by the message's appType, so the name registered here has to
  // be the registry key.
  int32_t cookie = lunClient_InitNETClient(kAppId, name_.c_str(), 1, &KelfdClient::OnBusMessage);
  // Stored even when negative, so that cookieId_ no longer names the connection before it.
  cookieId_ = cookie;
  if (cookie < 0) {
    VANTIC_LOG(LVL_INFO, "[%1] error [%2] connecting to ZUB.", LogArg::FromCStr("ConnectKelfdStateTrans"),
               LogArg::FromInt(cookie));
    // Each failure schedules its own retry here, so callers only have to set connectState_.
    StartReconnectTimerLocked();
  }
  return cookie;
}

// One step of the state machine. For example, a registration sent at 0 s and still unanswered at
// 30 s is closed and sent again; if that attempt fails, the state drops to 0 and the reconnect
// timer tries at 35 s.
void KelfdClient::TransitionLocked() {
  if (connectState_ == 0) {
    if (RegisterLocked() >= 0) {
      connectState_ = 1;
      VANTIC_LOG(LVL_INFO, "Connected to ZUB. Cookie id is %1", LogArg::FromInt(cookieId_));
      StartAckTimerLocked();
    }
    return;
  }
  if (connectState_ != 1) {
    return;
  }
  int32_t cookie = cookieId_;
  VANTIC_LOG(LVL_INFO, "Already connected to ZUB. Cookie id is %1", LogArg::FromInt(cookie));
  VANTIC_ASSERT(cookie >= 1);
  // The acknowledgement does not stop the ack timer. The timer fires once more, finds registered_
  // set and ends here without starting another.
  if (registered_) {
    return;
  }
  VANTIC_LOG(LVL_WARNING, "Did not get ACK response from ZUB. Cookie id is %1", LogArg::FromInt(cookie));
  lunClient_CloseClient(cookie);
  // An acknowledgement of the old connection may have come in while the
  // close waited for the bus client; the new one starts unacknowledged.
  registered_ = false;
  if (RegisterLocked() < 0) {
    connectState_ = 0;
  } else {
    StartAckTimerLocked();
  }
}

// Replaces a timer that is still set, so at most one reconnect is pending. The timer is given a
// reference to this client for its callback.
void KelfdClient::StartReconnectTimerLocked() {
  if (reconnectTimer_) {
    reconnectTimer_->Stop();
  }
  reconnectTimer_ = std::make_shared<Timer>(ORVChannel::IOWorker::GetIoService(), &KelfdClient::ConnectKelfdStateTrans,
                                            boost::intrusive_ptr<KelfdClient>(this));
  reconnectTimer_->Start(kReconnectUs);
}

void KelfdClient::StartAckTimerLocked() {
  if (ackTimer_) {
    ackTimer_->Stop();
  }
  ackTimer_ = std::make_shared<Timer>(ORVChannel::IOWorker::GetIoService(), &KelfdClient::OnAckTimer,
                                      boost::intrusive_ptr<KelfdClient>(this));
  ackTimer_->Start(kAckTimeoutUs);
}

void KelfdClient::OnAckTimer() {
  std::lock_guard<std::mutex> lock(stateMu_);
  // Emptied first, so that StartAckTimerLocked finds no timer to stop when the transition below,
  // running inside this timer's own callback, sets the next one.
  ackTimer_.reset();
  TransitionLocked();
}

void KelfdClient::Disconnect() {
  std::lock_guard<std::mutex> lock(stateMu_);
  if (!registered_) {
    return;
  }
  // Cleared before the close, so that SendMsg refuses new frames while the connection goes down.
  registered_ = false;
  connectState_ = 0;
  lunClient_CloseClient(cookieId_);
  // A close message already posted with the old generation no longer matches in OnClosed, so a
  // deliberate disconnect is not followed by a reconnect from it.
  ++generation_;
}

// Takes over msgBuffer: it is freed here when no instance matches, and otherwise by
// HandleBusMessage, once on each path.
void KelfdClient::OnBusMessage(lunClientMessage *message) {
  boost::intrusive_ptr<KelfdClient> instance;
  if (message->appType != nullptr) {
    instance = GetInstance(message->appType);
  }
  if (!instance) {
    VANTIC_LOG(LVL_ERROR, "No callback function for app type %1",
               LogArg::FromCStr(message->appType ? message->appType : ""))
        .AddTag("errorCode:LCP00206");
    free(message->msgBuffer);
    return;
  }
  instance->HandleBusMessage(message);
}

void KelfdClient::HandleBusMessage(lunClientMessage *message) {
  VANTIC_LOG(LVL_INFO, "Got Message in Function Callback Type %1 for %2", LogArg::FromInt(message->messageType),
             LogArg::FromString(name_));
  if (message->messageType == LUN_CLIENT_CLOSE) {
    VANTIC_LOG(LVL_INFO, "Got CLIENT CLOSE Message in CookieId %1 for %2", LogArg::FromInt(message->cookieId),
               LogArg::FromString(name_));
    // This runs under the bus client's table lock, which the transition
    // takes inside the state lock: the close is handled elsewhere.
    boost::intrusive_ptr<KelfdClient> self(this);
    int32_t cookie = message->cookieId;
    // Read now and not in the posted handler: by the time that runs, a new registration may have
    // raised the counter, and the old close would pass for a close of the new connection.
    uint64_t generation = generation_;
    boost::asio::post(ORVChannel::IOWorker::GetIoService(),
                      [self, cookie, generation] { self->OnClosed(cookie, generation); });
    free(message->msgBuffer);
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "Got Message in App Id %1 Type %2", LogArg::FromCStr(message->appId ? message->appId : ""),
             LogArg::FromCStr(message->appType ? message->appType : ""));
  if (message->amqpRoutingKey != nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "Routing Key %1", LogArg::FromCStr(message->amqpRoutingKey));
  }
  if (message->amqpContentType != nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "Content Type %1", LogArg::FromCStr(message->amqpContentType));
  }
  if (message->amqpPayload != nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "Payload Len %1", LogArg::FromLongLong(message->amqpPayloadLen));
  }

  std::string typeName;
  std::string correlationId;
  std::string replyTo;
  // Only string headers are kept; 64-bit integers are just logged. If a key occurs twice the last
  // value wins here, while GetHeaderString returns the first.
  if (message->amqpHeaders != nullptr) {
    bson_iterator it;
    bson_iterator_from_buffer(&it, static_cast<const char *>(message->amqpHeaders));
    for (bson_type t = bson_iterator_next(&it); t != BSON_EOO; t = bson_iterator_next(&it)) {
      VANTIC_LOG(LVL_VERBOSE, std::string("Iterating HEADER BSON Type"));
      const char *key = bson_iterator_key(&it);
      if (t == BSON_LONG) {
        VANTIC_LOG(LVL_VERBOSE, "Iterating HEADER BSON Type %1 Key %2 Value %3", LogArg::FromInt(t),
                   LogArg::FromCStr(key), LogArg::FromLongLong(bson_iterator_long(&it)));
      }
      if (t != BSON_STRING) {
        continue;
      }
      const char *value = bson_iterator_string(&it);
      VANTIC_LOG(LVL_VERBOSE, "Iterating HEADER BSON Type %1 Key %2 Value %3", LogArg::FromInt(t),
                 LogArg::FromCStr(key), LogArg::FromCStr(value));
      if (strcmp(key, "__TypeId__") == 0) {
        typeName = value;
      } else if (strcmp(key, "amqp_correlationId") == 0) {
        correlationId = value;
      } else if (strcmp(key, "amqp_replyTo") == 0) {
        replyTo = value;
      }
    }
  }

  // Stays false for acknowledgements, unknown types and responses to requests that this client did
  // not send.
  bool deliver = false;
  switch (message->messageType) {
    case LUN_CLIENT_REGISTRATION_ACK:
      // The line says sending may start: by the time it is read, it may.
      registered_ = true;
      VANTIC_LOG(LVL_INFO, "Received Registration ACK for %1, can Start Sending Messages", LogArg::FromString(name_));
      // Comes after registered_ is set, so that a request sent in reaction to this call is not
      // refused by SendMsg.
      Manager()->SetBusConnected(true);
      break;
    case LUN_CLIENT_RPC_RESPONSE: {
      // A missing header gives an empty id, which is rejected too, since each recorded id ends in
      // a counter digit.
      std::string id = GetHeaderString(message->amqpHeaders, "amqp_correlationId");
      if (!SentCorrelationId(id)) {
        VANTIC_LOG(LVL_ERROR, "Recevied RPC correlation %1 doesn't match request", LogArg::FromString(id))
            .AddTag("errorCode:LCP00206");
        break;
      }
      deliver = true;
      break;
    }
    case LUN_CLIENT_PAYLOAD:
    case LUN_MP_RPC_REQUEST:
    case LUN_MP_PUBLISH:
      deliver = true;
      break;
    default:
      break;
  }
  if (deliver) {
    Manager()->HandleMpMessage(typeName, correlationId, replyTo, message->amqpPayload,
                               static_cast<uint32_t>(message->amqpPayloadLen));
  }
  // Freed last, after the manager has returned, because headers and payload are read through the
  // message until then.
  free(message->msgBuffer);
}

void KelfdClient::OnClosed(int32_t cookieId, uint64_t generation) {
  std::lock_guard<std::mutex> lock(stateMu_);
  // Both values are needed. If cookie 7 of generation 1 is replaced by a connection that also gets
  // 7, generation 2 tells them apart and the late close of the first is ignored.
  if (cookieId != cookieId_ || generation != generation_) {
    VANTIC_LOG(LVL_ERROR, "No match my cookie id %1, ignored", LogArg::FromInt(cookieId_)).AddTag("errorCode:LCP00201");
    return;
  }
  registered_ = false;
  Manager()->SetBusConnected(false);
  // Back to 0, so that the reconnect timer's transition registers afresh; in state 1 it would
  // first close a cookie that is already gone.
  if (connectState_ == 1) {
    connectState_ = 0;
  } else {
    VANTIC_LOG(LVL_INFO, "Got CLOSE Message in state %1 for %2", LogArg::FromUInt(connectState_),
               LogArg::FromString(name_));
  }
  for (std::shared_ptr<Timer> *timer : {&ackTimer_, &reconnectTimer_}) {
    if (*timer) {
      (*timer)->Cancel();
    }
  }
  // A closed connection is registered again after the reconnect delay, as
  // a failed registration is; the acknowledgement time-out is for a
  // registration that stands unanswered.
  StartReconnectTimerLocked();
}

std::string KelfdClient::GetHeaderString(const void *headers, const std::string &key) {
  if (headers == nullptr) {
    return std::string();
  }
  bson_iterator it;
  bson_iterator_from_buffer(&it, static_cast<const char *>(headers));
  for (bson_type t = bson_iterator_next(&it); t != BSON_EOO; t = bson_iterator_next(&it)) {
    // The whole key, not a prefix: "amqp_correlationIdX" is another header.
    if (t == BSON_STRING && key == bson_iterator_key(&it)) {
      return bson_iterator_string(&it);
    }
  }
  return std::string();
}

// Compares against the ids recorded by SendFrame. It runs on the bus thread while SendLoop may be
// adding one, hence the lock.
bool KelfdClient::SentCorrelationId(const std::string &id) {
  std::lock_guard<std::mutex> lock(correlationMu_);
  for (const std::string &sent : sentCorrelationIds_) {
    if (sent == id) {
      return true;
    }
  }
  return false;
}

void KelfdClient::SendLoop() {
  while (running_) {
    while (!registered_) {
      sleep(kNotRegisteredPollS);
    }
    // May wait here across a reconnect. A null result is no frame, and the loop goes back to test
    // registered_ again.
    unsigned char *frame = queue_.Pop();
    if (frame == nullptr) {
      continue;
    }
    SendFrame(frame);
    // The frame is freed whether or not the send worked; a failed request is logged and not queued
    // again.
    free(frame);
  }
}

void KelfdClient::SendFrame(const unsigned char *frame) {
  // Big-endian fields: a frame starting 00 03 00 0a has type 3 and total length 10, which leaves a
  // payload of 6 bytes after the 4-byte header.
  uint16_t type = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
  uint16_t total = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
  VANTIC_LOG(LVL_VERBOSE, "Got a message from ZUB: type %1, len %2", LogArg::FromUInt(type), LogArg::FromUInt(total));
  // A total below 4 gives an empty payload; the plain subtraction would wrap to a huge size.
  size_t payloadLen = total > 4 ? total - 4u : 0;
  // sizeof counts the terminating zero, so the copy is still a C string.
  char *contentType = CopyOf(kContentType, sizeof kContentType);
  char *payload = CopyOf(frame + 4, payloadLen);
  // The instance's random prefix plus a process-wide number, such as "<prefix>0" and then
  // "<prefix>1", so no two requests share an id.
  std::string correlationId = clientId_ + std::to_string(correlationCounter++);
  {
    std::lock_guard<std::mutex> lock(correlationMu_);
    // Recorded before the send: the response arrives on another thread and could otherwise be
    // checked before its id is in the list.
    sentCorrelationIds_.push_back(correlationId);
  }
  bson headers;
  bson_init(&headers);
  bson_append_string(&headers, "amqp_correlationId", correlationId.c_str());

  if (type == kClientPayload) {
    bson_append_string(&headers, "__TypeId__", ConfigManager::kControllerListType);
    bson_finish(&headers);
    lunClientMessage message;
    memset(&message, 0, sizeof message);
    message.messageType = LUN_CLIENT_RPC_REQUEST;
    // Read at send time, so a frame that was queued before a reconnect goes out on the new
    // connection.
    message.cookieId = cookieId_;
    // Points at the local document, which therefore has to be finished before the send and
    // destroyed only after it.
    message.amqpHeaders = &headers;
    message.amqpContentType = contentType;
    message.amqpRoutingKey = "";
    message.amqpPayload = reinterpret_cast<const uint8_t *>(payload);
    message.amqpPayloadLen = static_cast<int64_t>(payloadLen);
    if (lunClient_SendToMp(&message) == 0) {
      VANTIC_LOG(LVL_VERBOSE, "%1 sent message to ZUB", LogArg::FromString(name_));
    } else {
      VANTIC_LOG(LVL_ERROR, "%1 failed to send message to ZUB", LogArg::FromString(name_)).AddTag("errorCode:LCP00203");
    }
  } else {
    VANTIC_LOG(LVL_ERROR, "Message from ZUB with unsupported message type %1", LogArg::FromUInt(type))
        .AddTag("errorCode:LCP00204");
  }
  free(contentType);
  free(payload);
  bson_destroy(&headers);
}

void KelfdClient::RunBusLoop() {
  // The first start reads 0 and enters the loop; a second instance reads 1 and returns, giving its
  // worker thread back.
  if (busLoopStarts++ < 1) {
    // Set before the loop starts, so that frames dropped at its very beginning are logged too.
    lunnet_detail::SetDroppedFrameHook(&LogDroppedFrame);
    lunClient_NETEventLoop(nullptr);
  }
}

}  // namespace Vantic
