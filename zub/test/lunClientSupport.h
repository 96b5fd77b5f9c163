// Helpers for the tests of the bus library: its event loop against the
// stand-in agent and registration with retries.
#ifndef ZUB_TEST_LUN_CLIENT_SUPPORT_H
#define ZUB_TEST_LUN_CLIENT_SUPPORT_H

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "busRecorder.h"
#include "lunClientLib.h"
#include "zubLib.h"

namespace zubtest {

// Registers as programs do: retries while the result is negative (the loop
// may not listen yet). Returns the last result.
inline COOKIE_ID Register(const std::string &app, const bson *headers = nullptr,
                          const NETClientInitSettings *settings = nullptr, int timeoutMs = 5000) {
  COOKIE_ID c = -1;
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    c = lunClient_InitNETClient_Custom("unused", app.c_str(), 1, headers, &Recorder::Callback, settings);
    if (c > 0 || c == -2022 || c == -2003 || c == -2010) {
      return c;
    }
    usleep(50000);
  }
  return c;
}

// Registers and waits for the agent's acknowledgement. The loop watches a new
// connection from its next select() pass, up to 5 s later.
inline COOKIE_ID RegisterAcked(const std::string &app, const bson *headers = nullptr) {
  COOKIE_ID c = Register(app, headers);
  if (c > 0) {
    Recorder::WaitFor(
        1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_REGISTRATION_ACK; }, 8000);
  }
  return c;
}

// The bus event loop on a thread of its own.
class EventLoopThread {
 public:
  EventLoopThread() : thread_(lunClient_NETEventLoop, nullptr) {}
  ~EventLoopThread() { Stop(); }
  // Waits until the loop listens (a stop before that would not reach it).
  static bool WaitListening(int timeoutMs = 30000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      WaitForBCLibReady(1);
      OrvZub::ZubLib *lib = GetLib();
      if (lib && lib->IsListening()) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  void Stop() {
    if (thread_.joinable()) {
      WaitListening();
      lunClient_StopNETEventLoop();
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

}  // namespace zubtest

#endif
