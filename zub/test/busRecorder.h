// Records what bus callbacks receive, for tests: every record is copied and
// its frame buffer freed, as programs do.
#ifndef ZUB_TEST_BUS_RECORDER_H
#define ZUB_TEST_BUS_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lunClientMsg.h"

namespace zubtest {

struct Received {
  int type = 0;
  int cookie = 0;
  const char *appTypePtr = nullptr;
  std::string appType;
  bool hasAppId = false;
  std::string appId;
  bool hasRoutingKey = false;
  std::string routingKey;
  std::string contentType;
  std::vector<uint8_t> headers;  // the raw embedded document, if any
  bool hasPayload = false;
  std::vector<uint8_t> payload;
  int64_t payloadLen = 0;
  bool hadBuffer = false;
};

class Recorder {
 public:
  static void Callback(lunClientMessage *m) {
    Received r;
    r.type = m->messageType;
    r.cookie = m->cookieId;
    r.appTypePtr = m->appType;
    r.appType = m->appType ? m->appType : "";
    r.hasAppId = m->appId != nullptr;
    r.appId = m->appId ? m->appId : "";
    r.hasRoutingKey = m->amqpRoutingKey != nullptr;
    r.routingKey = m->amqpRoutingKey ? m->amqpRoutingKey : "";
    r.contentType = m->amqpContentType ? m->amqpContentType : "";
    if (m->amqpHeaders) {
      const uint8_t *h = static_cast<const uint8_t *>(m->amqpHeaders);
      int32_t size;
      std::memcpy(&size, h, 4);
      r.headers.assign(h, h + size);
    }
    r.hasPayload = m->amqpPayload != nullptr;
    if (m->amqpPayload) {
      r.payload.assign(m->amqpPayload, m->amqpPayload + m->amqpPayloadLen);
    }
    r.payloadLen = m->amqpPayloadLen;
    r.hadBuffer = m->msgBuffer != nullptr;
    std::free(m->msgBuffer);
    std::function<void(const Received &)> hook;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      All().push_back(r);
      hook = Hook();
    }
    Cond().notify_all();
    if (hook) {
      hook(r);
    }
  }

  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    All().clear();
  }
  static std::vector<Received> Taken() {
    std::lock_guard<std::mutex> lock(Mutex());
    return All();
  }
  // Records that satisfy 'pred', once there are at least 'n' (or after the
  // time-out).
  static std::vector<Received> WaitFor(size_t n, const std::function<bool(const Received &)> &pred,
                                       int timeoutMs = 8000) {
    std::unique_lock<std::mutex> lock(Mutex());
    std::vector<Received> hits;
    Cond().wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() {
      hits.clear();
      for (const Received &r : All()) {
        if (pred(r)) {
          hits.push_back(r);
        }
      }
      return hits.size() >= n;
    });
    return hits;
  }
  // Runs on the callback's thread after each record is stored.
  static void SetHook(std::function<void(const Received &)> hook) {
    std::lock_guard<std::mutex> lock(Mutex());
    Hook() = std::move(hook);
  }

 private:
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable &Cond() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<Received> &All() {
    static std::vector<Received> all;
    return all;
  }
  static std::function<void(const Received &)> &Hook() {
    static std::function<void(const Received &)> hook;
    return hook;
  }
};

// Each test starts with no records and no hook and ends with every client
// it kept closed again; 'Close' is the library's lunClient_CloseClient.
template <void (*Close)(COOKIE_ID)>
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    Recorder::Clear();
    Recorder::SetHook(nullptr);
  }
  void TearDown() override {
    Recorder::SetHook(nullptr);
    for (COOKIE_ID c : opened_) {
      Close(c);
    }
  }
  std::vector<COOKIE_ID> opened_;
};

}  // namespace zubtest

#endif
