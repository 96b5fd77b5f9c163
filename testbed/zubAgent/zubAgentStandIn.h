// Test fixture around the bus-agent stand-in (zubAgent): starts it as a child
// process, scripts it over its standard input and reads its replies. The
// stand-in parses with libbson, so tests that link the bus library never load
// libbson themselves.
//
// One thread at a time drives a stand-in. Failures of the stand-in itself
// (it died, it refused a command) raise std::runtime_error.
#ifndef TESTBED_ZUB_AGENT_STAND_IN_H
#define TESTBED_ZUB_AGENT_STAND_IN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scriptedChild.h"

namespace orvtest {

class ZubAgentStandIn {
 public:
  // Starts the stand-in with the given extra arguments ("--port", "--uid",
  // "--no-ack") and waits until it listens.
  explicit ZubAgentStandIn(const std::vector<std::string> &args = {});
  ~ZubAgentStandIn() = default;
  ZubAgentStandIn(const ZubAgentStandIn &) = delete;
  ZubAgentStandIn &operator=(const ZubAgentStandIn &) = delete;

  int Port() const { return port_; }

  // Sends one command line; returns the reply line.
  std::string Command(const std::string &line) { return child_->Command(line); }
  // The same, for a command that must succeed: returns the reply after "ok".
  std::string Ok(const std::string &line) { return child_->Ok(line); }

  // The newest connection that registered 'appType', once it has.
  int ConnOf(const std::string &appType, int timeoutMs = 30000);
  int FrameCount(int conn);
  // Waits until connection 'conn' has 'n' frames; false on time-out.
  bool WaitFrames(int conn, int n, int timeoutMs = 30000);
  bool WaitClosed(int conn, int timeoutMs = 30000);
  // "PREFIX SIZE key:type ..." of a received frame.
  std::string Keys(int conn, int frame);
  // "TYPE VALUE" of one key of a received frame.
  std::string Get(int conn, int frame, const std::string &key);
  void Push(int conn, const std::string &json);
  void Raw(int conn, const std::vector<uint8_t> &bytes);
  void Drop(int conn);

  // Helpers for building what tests push.
  static std::string Base64(const std::vector<uint8_t> &bytes);
  static std::string Hex(const std::vector<uint8_t> &bytes);
  // Extended JSON of a binary value of subtype 0.
  static std::string BinaryJson(const std::vector<uint8_t> &bytes);

 private:
  std::unique_ptr<ScriptedChild> child_;
  int port_ = 0;
};

}  // namespace orvtest

#endif
