// The agent's log lines, collected in-process through the shared logger's
// syslog sink, for the unit tests of orv-da.
#ifndef ORVDA_TEST_LOG_CAPTURE_H
#define ORVDA_TEST_LOG_CAPTURE_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvLogger.h"

namespace orvdatest {

class LogCapture {
 public:
  // Starts collecting from empty, at the verbose level.
  static void Install() {
    orv::logger_detail::SetSyslogSink(Sink);
    orv::Logger::logLevel = orv::LVL_VERBOSE;
    std::lock_guard<std::mutex> lock(Mu());
    Lines().clear();
    Hook() = nullptr;
  }
  static void Remove() {
    {
      std::lock_guard<std::mutex> lock(Mu());
      Hook() = nullptr;
    }
    orv::logger_detail::SetSyslogSink(nullptr);
  }
  static bool Logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(Mu());
    for (const std::string &l : Lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Runs 'hook' on the logging thread for every later line, outside the lock.
  static void OnLine(std::function<void(const std::string &)> hook) {
    std::lock_guard<std::mutex> lock(Mu());
    Hook() = std::move(hook);
  }

 private:
  static void Sink(int, const char *line) {
    std::function<void(const std::string &)> hook;
    {
      std::lock_guard<std::mutex> lock(Mu());
      Lines().push_back(line);
      hook = Hook();
    }
    if (hook) {
      hook(line);
    }
  }
  static std::mutex &Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::function<void(const std::string &)> &Hook() {
    static std::function<void(const std::string &)> hook;
    return hook;
  }
};

}  // namespace orvdatest

#endif
