// Test fixture around the remote host agent stand-in (remoteAgent): starts it
// as a child process aimed at a gateway port, scripts it over its standard
// input and reads the frames it received. One thread at a time drives a
// stand-in; one that died or refused a command raises std::runtime_error.
#ifndef TESTBED_REMOTE_AGENT_STAND_IN_H
#define TESTBED_REMOTE_AGENT_STAND_IN_H

#include <cstdint>
#include <memory>
#include <string>

#include "scriptedChild.h"

namespace orvtest {

class RemoteAgentStandIn {
 public:
  struct Frame {
    uint32_t length = 0;
    std::string header;  // the 6 header bytes
    std::string payload;
  };

  // 'bindAddress' is the local address to connect from ("" any).
  explicit RemoteAgentStandIn(unsigned short port, const std::string &bindAddress = "");
  RemoteAgentStandIn(const RemoteAgentStandIn &) = delete;
  RemoteAgentStandIn &operator=(const RemoteAgentStandIn &) = delete;

  std::string Command(const std::string &line) { return child_->Command(line); }
  std::string Ok(const std::string &line) { return child_->Ok(line); }

  void Connect() { Ok("connect"); }
  // Sends one frame (header 00 00) around 'payload'.
  void Send(const std::string &payload, size_t piece = 0);
  void Raw(const std::string &bytes, size_t piece = 0);
  int Count() { return std::stoi(Ok("count")); }
  bool WaitCount(int n, int timeoutMs = 30000);
  bool WaitClosed(int timeoutMs = 30000);
  size_t Received() { return std::stoul(Ok("received")); }
  Frame Get(int index);
  void Close() { Ok("close"); }

 private:
  std::unique_ptr<ScriptedChild> child_;
};

}  // namespace orvtest

#endif
