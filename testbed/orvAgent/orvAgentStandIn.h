// Test fixture around the orv-agent stand-in (orvAgent): starts it as a child
// process on a link socket path, scripts it over its standard input and
// reads its replies. One thread at a time drives a stand-in; a stand-in that
// died or refused a command raises std::runtime_error.
#ifndef TESTBED_ORV_AGENT_STAND_IN_H
#define TESTBED_ORV_AGENT_STAND_IN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scriptedChild.h"

namespace orvtest {

class OrvAgentStandIn {
 public:
  // One frame the stand-in received; 'conn' counts connections from 1.
  struct Frame {
    int conn = 0;
    int flags = 0;
    int kind = 0;
    uint32_t length = 0;
    std::string payload;
  };

  // Starts the stand-in on 'path' with the extra arguments ("--no-listen",
  // "--uid", UID) and waits until it is ready (listening unless told not).
  explicit OrvAgentStandIn(const std::string &path, const std::vector<std::string> &args = {});
  ~OrvAgentStandIn() = default;
  OrvAgentStandIn(const OrvAgentStandIn &) = delete;
  OrvAgentStandIn &operator=(const OrvAgentStandIn &) = delete;

  // Sends one command line and returns the reply line.
  std::string Command(const std::string &line) { return child_->Command(line); }
  // The same for a command that must succeed: returns what follows "ok".
  std::string Ok(const std::string &line) { return child_->Ok(line); }

  void Listen() { Ok("listen"); }
  void Unlisten() { Ok("unlisten"); }
  int Conns();
  bool WaitConns(int n, int timeoutMs = 30000);
  int Count();
  bool WaitCount(int n, int timeoutMs = 30000);
  Frame Get(int index);
  // Frames whose length field the stand-in refused.
  int Bad();
  // Sends a frame of 'kind' around 'payload'; 'piece' > 0 writes it in
  // pieces of that many bytes, a moment apart.
  void Send(int kind, const std::string &payload, size_t piece = 0);
  // Writes 'bytes' as they are.
  void Raw(const std::string &bytes, size_t piece = 0);
  // Stops reading the current connection, so that the client's writes back
  // up; a new connection is read again.
  void Hold() { Ok("hold"); }
  // Closes the current connection.
  void Close() { Ok("close"); }
  bool WaitClosed(int timeoutMs = 30000);

  static std::string Hex(const std::string &bytes);

 private:
  bool Waited(const std::string &line);

  std::unique_ptr<ScriptedChild> child_;
};

}  // namespace orvtest

#endif
