// The daemon's controller-to-data-plane road inside the sandbox, for the
// end-to-end runs of single apps: one master controller stand-in named in
// the restored controller list (it answers the session app's Open as
// master), the orv-agent stand-in and vantic with the session and
// configuration apps plus those a run adds. Up() walks the road to a ready
// master session whose FullSync End opened the data-plane gate.
//
// Use only inside testbed/sandbox: it writes the daemon's fixed paths. One
// thread drives a road.
#ifndef TESTBED_DEMO_VANTICROAD_H
#define TESTBED_DEMO_VANTICROAD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctrlStandin.h"
#include "orvAgentStandIn.h"
#include "vanticRunner.h"

namespace Testbed {

class VanticRoad {
 public:
  static const char kMainConfig[];
  static const char kControllerInfo[];
  static const char kOrvaLink[];

  // 'apps': <app> elements besides session and configuration; 'helloTlvs':
  // what the controller's HELLO carries.
  VanticRoad(const std::string &apps, const Bytes &helloTlvs);
  ~VanticRoad();
  VanticRoad(const VanticRoad &) = delete;
  VanticRoad &operator=(const VanticRoad &) = delete;

  // Starts vantic and brings the road up: "" when every step happened in
  // 'timeoutMs' each, else the step that did not.
  std::string Up(int timeoutMs = 20000);

  ControllerStandin &Master() { return *master_; }
  orvtest::OrvAgentStandIn &Orva() { return *orva_; }
  VanticRunner &Vantic() { return *vantic_; }
  std::string MasterEndpoint() const;

  // The id of the master session, read from the session app's Open.
  uint32_t MasterSessionId();
  // Sends 'body' to vantic as an UPDATE (protocol 7) of app 'msgType' on
  // 'sessionId': header, a zero byte, the body.
  bool SendUpdate(uint16_t msgType, uint32_t sessionId, const std::string &body);
  // Sends a session control frame (protocol 4) of 'type' with 'body' after it.
  bool SendSessionCtrl(uint16_t msgType, uint32_t sessionId, uint8_t type, const std::string &body);

  // The frames of app 'msgType' and 'protocol' that vantic sent so far.
  std::vector<Frame> FramesOf(uint16_t msgType, uint16_t protocol);
  // Waits until at least 'n' of them arrived.
  bool WaitFrames(uint16_t msgType, uint16_t protocol, size_t n, int timeoutMs = 20000);

  // orv-agent's frames from index 'from' on.
  std::vector<orvtest::OrvAgentStandIn::Frame> AgentFrames(int from = 0);
  // Waits until orv-agent holds at least 'n' frames, then lets a moment pass
  // for any that should not come; false when they did not arrive.
  bool SettleAgent(int n, int timeoutMs = 20000);

 private:
  std::unique_ptr<ControllerStandin> master_;
  std::unique_ptr<orvtest::OrvAgentStandIn> orva_;
  std::unique_ptr<VanticRunner> vantic_;
  std::string apps_;
};

// A session id as the frame header carries it (bytes 5 to 8).
uint32_t FrameSessionId(const Frame &frame);
// What follows a frame's header and its zero byte (bytes 16 on).
std::string FrameBody(const Frame &frame);
// A demo step's program: brings up a road with 'apps' and 'helloTlvs',
// runs 'steps' on it and prints one line, "<name>: " and the line 'steps'
// wrote, or "<name>: FAILED " and what did not happen ('steps' returns it;
// "" when all did). Returns the process's exit status.
int RunDemo(const std::string &name, const std::string &apps, const Bytes &helloTlvs,
            const std::function<std::string(VanticRoad &road, std::string *line)> &steps);
// 'done' polled every 50 ms for up to 'timeoutMs'.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs);

}  // namespace Testbed

#endif
