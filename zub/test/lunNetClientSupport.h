// Helpers for the tests of the agent's own bus client: its syslog lines, its
// event loop, registration with retries, and documents built byte for byte.
#ifndef ZUB_TEST_LUN_NET_CLIENT_SUPPORT_H
#define ZUB_TEST_LUN_NET_CLIENT_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "busRecorder.h"
#include "lunNetClient.h"

namespace netclienttest {

// Collects what the client hands to syslog(3).
class SyslogCapture {
 public:
  SyslogCapture() { lunnet_detail::SetSyslogSink(&SyslogCapture::Sink); }
  ~SyslogCapture() { lunnet_detail::SetSyslogSink(nullptr); }

  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  // How many lines of 'priority' equal 'text' exactly.
  static int Count(int priority, const std::string &text) {
    int n = 0;
    for (const auto &l : Taken()) {
      n += l.first == priority && l.second == text;
    }
    return n;
  }
  // How many lines contain 'text'.
  static int CountHaving(const std::string &text) {
    int n = 0;
    for (const auto &l : Taken()) {
      n += l.second.find(text) != std::string::npos;
    }
    return n;
  }
  // Waits until a line equals 'text'.
  static bool WaitFor(int priority, const std::string &text, int timeoutMs = 8000) {
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
      if (Count(priority, text) > 0) {
        return true;
      }
      usleep(5000);
    }
    return false;
  }
  static std::vector<std::pair<int, std::string>> Taken() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }

 private:
  static void Sink(int priority, const char *text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(priority, text);
  }
  // Never destroyed: the event loop outlives main() and may still log.
  static std::mutex &Mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
  }
  static std::vector<std::pair<int, std::string>> &Lines() {
    static auto *lines = new std::vector<std::pair<int, std::string>>;
    return *lines;
  }
};

// Starts the event loop on a thread of its own, for the rest of the process
// (the loop has no stop).
inline void StartEventLoop() { std::thread(lunClient_NETEventLoop, nullptr).detach(); }

// Registers, retrying while the loop has not made its table yet. Returns the
// last result.
inline COOKIE_ID Register(const std::string &app, CLIENT_TYPE type = 1, const bson *headers = nullptr,
                          const netClientInitSettings_t *settings = nullptr) {
  COOKIE_ID c = -2024;
  for (int waited = 0; c == -2024 && waited < 5000; waited += 20) {
    c = lunClient_InitNETClient_Custom("unused", app.c_str(), type, headers, &zubtest::Recorder::Callback, settings);
    if (c == -2024) {
      usleep(20000);
    }
  }
  return c;
}

// Waits for the registration acknowledgement of 'cookie'. The loop watches
// a new client from its next select() pass, up to 5 s later.
inline bool WaitAck(COOKIE_ID cookie) {
  return !zubtest::Recorder::WaitFor(
              1,
              [cookie](const zubtest::Received &r) {
                return r.cookie == cookie && r.type == LUN_CLIENT_REGISTRATION_ACK;
              },
              8000)
              .empty();
}

// The messages of one type that 'cookie' received, once there are 'n'.
inline std::vector<zubtest::Received> WaitReceived(COOKIE_ID cookie, int type, size_t n, int timeoutMs = 8000) {
  return zubtest::Recorder::WaitFor(
      n, [cookie, type](const zubtest::Received &r) { return r.cookie == cookie && r.type == type; }, timeoutMs);
}

// A document built with the client's own BSON functions.
class Doc {
 public:
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;

  Doc &Long(const char *key, int64_t v) {
    bson_append_long(&b_, key, v);
    return *this;
  }
  Doc &Int(const char *key, int v) {
    bson_append_int(&b_, key, v);
    return *this;
  }
  Doc &Str(const char *key, const char *v) {
    bson_append_string(&b_, key, v);
    return *this;
  }
  Doc &Bin(const char *key, const std::vector<uint8_t> &v) {
    bson_append_binary(&b_, key, 0, reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
    return *this;
  }
  Doc &Sub(const char *key, Doc &sub) {
    bson_append_bson(&b_, key, sub.Finished());
    return *this;
  }
  const bson *Finished() {
    bson_finish(&b_);
    return &b_;
  }
  // The document as one frame: its size big-endian, then its bytes.
  std::vector<uint8_t> Frame() {
    const bson *b = Finished();
    int n = bson_size(b);
    std::vector<uint8_t> f = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    f.insert(f.end(), bson_data(b), bson_data(b) + n);
    return f;
  }

 private:
  bson b_;
};

// The open descriptors of this process.
inline int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) {
    n++;
  }
  if (d) {
    closedir(d);
  }
  return n;
}

// The process id of the one process named 'comm' (inside the sandbox's pid
// namespace), or -1.
inline pid_t PidOf(const std::string &comm) {
  pid_t found = -1;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    char *end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) {
      continue;
    }
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) {
      found = static_cast<pid_t>(pid);
    }
  }
  if (d) {
    closedir(d);
  }
  return found;
}

inline lunClientMessage Message(COOKIE_ID cookie, LUNCLIENT_MsgType type = LUN_CLIENT_RPC_REQUEST) {
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.cookieId = cookie;
  m.messageType = type;
  return m;
}

}  // namespace netclienttest

#endif
