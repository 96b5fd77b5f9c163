// Support for the state-cache tests: the log lines the code under test
// writes (the logger copies every line to standard output), recording
// observers of the three tables, and messages written in protobuf text form.
#ifndef VANTIC_STATECACHE_TEST_STATECACHETESTSUPPORT_H
#define VANTIC_STATECACHE_TEST_STATECACHETESTSUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "framework/logger.h"
#include "stateCache/stateCacheObserver.h"

namespace sctest {

// One logged line: its level name, its error code (or ""), its message.
struct LogLine {
  std::string level;
  std::string errorCode;
  std::string message;
};

// Collects the lines logged between construction and Lines(). Verbose lines
// are built while it exists.
class LogCapture {
 public:
  LogCapture() : level_(Vantic::Logger::logLevel) {
    Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
    Vantic::Logger::outputToConsole = true;
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!done_) {
      testing::internal::GetCapturedStdout();
    }
    Vantic::Logger::logLevel = level_;
  }

  std::vector<LogLine> Lines() {
    done_ = true;
    std::string text = testing::internal::GetCapturedStdout();
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(start, end - start);
      start = end + 1;
      size_t close = line.find("] ");
      if (line.find("[orv@") == std::string::npos || close == std::string::npos) {
        continue;
      }
      std::string sd = line.substr(0, close);
      lines.push_back({Param(sd, "level"), Param(sd, "errorCode"), line.substr(close + 2)});
    }
    return lines;
  }

  // The messages of the lines at 'level', in order.
  std::vector<std::string> Messages(const std::string &level) {
    std::vector<std::string> out;
    for (const LogLine &l : Lines()) {
      if (l.level == level) {
        out.push_back(l.message);
      }
    }
    return out;
  }

 private:
  static std::string Param(const std::string &sd, const std::string &name) {
    size_t at = sd.find(" " + name + "=\"");
    if (at == std::string::npos) {
      return "";
    }
    at += name.size() + 3;
    return sd.substr(at, sd.find('"', at) - at);
  }
  int32_t level_;
  bool done_ = false;
};

template <typename M>
M Parse(const std::string &text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// The normalised text form of a message written in text form, to compare
// with what an observer got.
template <typename M>
std::string Canon(const std::string &text) {
  return Parse<M>(text).ShortDebugString();
}

// Records every call it gets, as text; 'onRemote' runs inside the remote
// call (to query the table from there).
class L2Recorder : public Vantic::SCL2TableObserver {
 public:
  void RemoteL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override {
    remote.push_back(delta.ShortDebugString());
    if (onRemote) {
      onRemote();
    }
  }
  void LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) override {
    local.push_back(delta.ShortDebugString());
  }
  std::vector<std::string> remote;
  std::vector<std::string> local;
  std::function<void()> onRemote;
};

class ConfigRecorder : public Vantic::SCConfigTableObserver {
 public:
  void RemoteConfigDeltaUpdate(const std::list<Vantic::RemoteConfigDelta> &deltas) override {
    remote.emplace_back(deltas.begin(), deltas.end());
  }
  void LocalConfigDeltaUpdate(const std::list<Vantic::LocalStateDelta> &deltas) override {
    local.emplace_back(deltas.begin(), deltas.end());
  }
  std::vector<std::vector<Vantic::RemoteConfigDelta>> remote;
  std::vector<std::vector<Vantic::LocalStateDelta>> local;
};

class SessionRecorder : public Vantic::SCRemoteSessionTableObserver {
 public:
  void RemoteSessionUpdate(const Vantic::RemoteSessionEntry &entry) override {
    calls.push_back(entry);
    if (onCall) {
      onCall(entry);
    }
  }
  std::vector<Vantic::RemoteSessionEntry> calls;
  std::function<void(const Vantic::RemoteSessionEntry &)> onCall;
};

}  // namespace sctest

#endif
