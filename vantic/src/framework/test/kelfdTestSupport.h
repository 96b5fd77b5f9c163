// Shared by the bus app's tests: the bus-agent stand-in on 127.0.0.1:9002,
// the channel and the configuration manager with its bus app
// "ControllerMgmtVertical" as start-up makes them, and what the stand-in
// tells of the app's frames. Used inside the sandbox only; the local links'
// test main runs the work group, the I/O service and the log capture.
#ifndef VANTIC_FRAMEWORK_TEST_KELFDTESTSUPPORT_H
#define VANTIC_FRAMEWORK_TEST_KELFDTESTSUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "configMgrTestSupport.h"
#include "framework/configMgr.h"
#include "framework/kelfdClient.h"
#include "linkTestSupport.h"
#include "mpAnswer.h"
#include "orvChannel/ioWorker.h"
#include "zubAgentStandIn.h"

namespace kelfdtest {

const char kApp[] = "ControllerMgmtVertical";
const char kListType[] = "com.dravon.orv.config.MpLcpMsg";

// The stand-in, and the manager over a private directory whose
// controller-information file holds an empty configuration.
class BusAppEnvironment : public testing::Environment {
 public:
  explicit BusAppEnvironment(std::vector<std::string> standInArgs = {}) : standInArgs_(std::move(standInArgs)) {
    instance_ = this;
  }

  void SetUp() override {
    agent_.reset(new orvtest::ZubAgentStandIn(standInArgs_));
    dir_.reset(new Vantic::test::ManagerDir);
    Vantic::test::WriteText(dir_->ControllerInfo(), "<config/>\n");
    ORVChannel::IOWorker::StartAll();
    start_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(Vantic::ConfigManager::Init(dir_->MainConfig()));
    Vantic::ConfigManager::GetInstance()->ConfigLoad();
    Vantic::ConfigManager::GetInstance()->ApplyConfig();
  }

  static BusAppEnvironment *Get() { return instance_; }

  orvtest::ZubAgentStandIn &Agent() { return *agent_; }
  const Vantic::test::ManagerDir &Dir() { return *dir_; }
  // When the manager, and with it the bus app, was made.
  std::chrono::steady_clock::time_point Start() const { return start_; }

 private:
  static inline BusAppEnvironment *instance_ = nullptr;
  std::vector<std::string> standInArgs_;
  std::unique_ptr<orvtest::ZubAgentStandIn> agent_;
  std::unique_ptr<Vantic::test::ManagerDir> dir_;
  std::chrono::steady_clock::time_point start_;
};

inline orvtest::ZubAgentStandIn &Agent() { return BusAppEnvironment::Get()->Agent(); }

// The newest connection that registered 'app' other than 'old', or -1
// after 'timeoutMs'.
inline int NewConnOf(const std::string &app, int old, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string reply = Agent().Command("conn " + app);
    if (reply.compare(0, 3, "ok ") == 0 && std::stoi(reply.substr(3)) != old) {
      return std::stoi(reply.substr(3));
    }
    usleep(50000);
  }
  return -1;
}

using orvtest::JsonString;

// A type-11 response on connection 'conn' to the bus app.
inline void PushResponse(int conn, const std::string &idKey, const std::string &id, const std::string &typeName,
                         const std::string &payload) {
  orvtest::PushRpcResponse(Agent(), conn, kApp, idKey, id, typeName, payload);
}

// A controller list of two controllers on 127.0.0.2 and 127.0.0.3.
inline std::string TwoControllers() {
  return Vantic::test::ControllerList({{0x7F000002, 6632, 0, ""}, {0x7F000003, 6633, 0, ""}});
}

}  // namespace kelfdtest

#endif
