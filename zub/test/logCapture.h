// Collects what the shared logger hands to syslog(3), for tests.
#ifndef ZUB_TEST_LOG_CAPTURE_H
#define ZUB_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvLogger.h"

namespace zubtest {

// The sink is a plain function without an object, so the lines live in statics shared by all
// instances. Keep one instance at a time: a second one clears the lines, and the first destructor
// to run removes the sink for both.
class LogCapture {
 public:
  LogCapture() {
    Clear();
    orv::logger_detail::SetSyslogSink(&LogCapture::Sink);
  }
  ~LogCapture() { orv::logger_detail::SetSyslogSink(nullptr); }

  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  static std::vector<std::pair<int, std::string>> Taken() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  // How many captured lines contain 'text'.
  static int Count(const std::string &text) {
    int n = 0;
    // Searches a copy, so the lock is not held meanwhile; a line containing the text twice counts
    // once.
    for (const auto &l : Taken()) {
      n += l.second.find(text) != std::string::npos;
    }
    return n;
  }

 private:
  static void Sink(int priority, const char *line) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(priority, line);
  }
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  // Callers hold Mutex(), since log lines may arrive on other threads.
  static std::vector<std::pair<int, std::string>> &Lines() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
  }
};

}  // namespace zubtest

#endif
