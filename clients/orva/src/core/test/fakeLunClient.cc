/*
 * Plays the bus library inside the test process: the client under test calls the extern "C"
 * functions, while the test steers and inspects them through the fakebus ones. Registering stores
 * the client's callback and takes its result from a script or a counter; sending turns the message
 * into a plain record. Registrations, closes and successful sends are kept in lists under one
 * mutex, and each wakes a waiting test. Received records go the other way, to the stored callback
 * on the caller's thread, so a client must have registered before anything is delivered.
 */
#include "fakeLunClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "Logger.h"
#include "bson.h"
#include "lunClientLib.h"

namespace {
std::mutex mu;
std::condition_variable cv;
std::deque<int> script;
int nextCookie = 1;
bool failSends = false;
// The callback of the latest registration, whatever result that registration returned. Reset
// leaves it in place.
LUNNETCLIENT_CALLBACK_FN callback = nullptr;
std::vector<fakebus::Registration> registrations;
std::vector<int> closed;
std::vector<fakebus::Sent> sent;

// The predicate runs with mu held, so it reads the lists directly; calling a getter such as
// SentMessages from it would lock mu twice. On time-out the result is the predicate's last value.
template <typename Pred>
bool WaitFor(int ms, Pred pred) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}
}  // namespace

namespace fakebus {

void Reset() {
  std::lock_guard<std::mutex> lock(mu);
  script.clear();
  nextCookie = 1;
  failSends = false;
  registrations.clear();
  closed.clear();
  sent.clear();
}

void ScriptInit(const std::vector<int> &results) {
  std::lock_guard<std::mutex> lock(mu);
  script.assign(results.begin(), results.end());
}

void FailSends(bool fail) {
  std::lock_guard<std::mutex> lock(mu);
  failSends = fail;
}

std::vector<Registration> Registrations() {
  std::lock_guard<std::mutex> lock(mu);
  return registrations;
}

std::vector<int> Closed() {
  std::lock_guard<std::mutex> lock(mu);
  return closed;
}

std::vector<Sent> SentMessages() {
  std::lock_guard<std::mutex> lock(mu);
  return sent;
}

bool WaitRegistrations(size_t n, int ms) {
  return WaitFor(ms, [n] { return registrations.size() >= n; });
}

bool WaitSent(size_t n, int ms) {
  return WaitFor(ms, [n] { return sent.size() >= n; });
}

void Deliver(int type, const std::vector<std::pair<std::string, std::string>> &headers, const std::string &payload,
             bool withHeaders) {
  bson doc;
  bson_init(&doc);
  for (const auto &h : headers) {
    bson_append_string(&doc, h.first.c_str(), h.second.c_str());
  }
  bson_finish(&doc);
  size_t docLen = static_cast<size_t>(bson_size(&doc));
  // One buffer like a received frame: headers, then the payload.
  uint8_t *frame = static_cast<uint8_t *>(malloc(docLen + payload.size() + 1));
  // Both parts are copied into the frame, so the bson document can be destroyed before the
  // callback runs. The frame itself is not freed here; it leaves with the record as msgBuffer.
  std::memcpy(frame, bson_data(&doc), docLen);
  std::memcpy(frame + docLen, payload.data(), payload.size());
  bson_destroy(&doc);
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = static_cast<lunClientMsgType>(type);
  m.appType = "SwitchingVertical";
  m.appId = "orv";
  m.amqpHeaders = withHeaders ? frame : nullptr;
  m.amqpPayload = payload.empty() ? nullptr : frame + docLen;
  m.amqpPayloadLen = static_cast<int64_t>(payload.size());
  m.msgBuffer = frame;
  LUNNETCLIENT_CALLBACK_FN cb;
  {
    // Only the pointer is read under the lock. The callback runs after its release, because a
    // client that sends or closes from inside it locks mu again.
    std::lock_guard<std::mutex> lock(mu);
    cb = callback;
  }
  cb(&m);
}

void DeliverClose(int cookie) {
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_CLOSE;
  m.cookieId = cookie;
  LUNNETCLIENT_CALLBACK_FN cb;
  {
    std::lock_guard<std::mutex> lock(mu);
    cb = callback;
  }
  cb(&m);
}

}  // namespace fakebus

extern "C" {

void *lunClient_NETEventLoop(void *) {
  // The event loop of the fake never ends; the process does. It waits on
  // a lock and condition of its own that are never destroyed, so the
  // exit handlers do not wait for it.
  static std::mutex *loopMu = new std::mutex;
  static std::condition_variable *loopCv = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*loopMu);
  loopCv->wait(lock, [] { return false; });
  return nullptr;
}

COOKIE_ID lunClient_InitNETClient(const char *, const char *app_type, CLIENT_TYPE client_type,
                                  LUNNETCLIENT_CALLBACK_FN fnCallback) {
  std::lock_guard<std::mutex> lock(mu);
  int result;
  // A scripted result does not advance the counter: with a script of -1, the first registration
  // returns -1 and the second 1.
  if (!script.empty()) {
    result = script.front();
    script.pop_front();
  } else {
    result = nextCookie++;
  }
  callback = fnCallback;
  registrations.push_back({app_type ? app_type : "", client_type, result, CurrentThreadNumber()});
  cv.notify_all();
  return result;
}

void lunClient_CloseClient(COOKIE_ID idx) {
  std::lock_guard<std::mutex> lock(mu);
  closed.push_back(idx);
  cv.notify_all();
}

ZUB_STATUS lunClient_SendToMp(const LUNCLIENT_Message *m, char *msgId) {
  fakebus::Sent s;
  s.type = m->messageType;
  s.cookie = m->cookieId;
  // Here the headers are a bson object, unlike in Deliver, which hands over the raw document
  // bytes.
  if (m->amqpHeaders) {
    const bson *b = static_cast<const bson *>(m->amqpHeaders);
    DecodeBusHeaders(reinterpret_cast<const uint8_t *>(bson_data(b)), static_cast<size_t>(bson_size(b)), s.headers);
  }
  // False for a null key as well as an empty one; routingKey is "" in both cases.
  s.hasRoutingKey = m->amqpRoutingKey && *m->amqpRoutingKey;
  s.routingKey = m->amqpRoutingKey ? m->amqpRoutingKey : "";
  s.contentType = m->amqpContentType ? m->amqpContentType : "";
  s.payload.assign(reinterpret_cast<const char *>(m->amqpPayload), static_cast<size_t>(m->amqpPayloadLen));
  s.thread = CurrentThreadNumber();
  bool fail;
  LUNNETCLIENT_CALLBACK_FN cb;
  {
    std::lock_guard<std::mutex> lock(mu);
    fail = failSends;
    cb = callback;
    // A failed send leaves no record and no message id. The id counts the sends kept since Reset,
    // the new one included, so the first is "sess:1"; msgId must have room for 64 bytes.
    if (!fail) {
      sent.push_back(s);
      std::snprintf(msgId, 64, "sess:%zu", sent.size());
      cv.notify_all();
    }
  }
  if (fail) {
    // As the library does: the client is closed and its close record
    // arrives on this thread before the call returns.
    lunClientMessage close;
    std::memset(&close, 0, sizeof close);
    close.messageType = LUN_CLIENT_CLOSE;
    close.cookieId = m->cookieId;
    cb(&close);
    return -2101;
  }
  return 0;
}

}  // extern "C"
