// The first main road end to end, inside the sandbox: the bus-agent
// stand-in, two controller stand-ins and vantic with the session app.
// vantic registers with the bus agent, asks for its controller list, is
// answered with the two controllers, rewrites its controller-information
// file and connects to both, exchanging HELLOs. Prints one line per step
// and exits 0 when every step happened in time, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctrlStandin.h"
#include "mp_lcp_config.pb.h"
#include "mpAnswer.h"
#include "vanticRunner.h"
#include "zubAgentStandIn.h"

namespace {

using Testbed::ControllerStandin;
using orvtest::JsonString;
using Testbed::VanticRunner;

const char kApp[] = "ControllerMgmtVertical";
const char kListType[] = "com.dravon.orv.config.MpLcpMsg";
const char kMainConfig[] = "/etc/dravon/orv/vantic.xml";
const char kControllerInfo[] = "/etc/dravon/orv/controller-info.xml";
const int kStepMs = 60000;

bool WaitUntil(const std::function<bool()> &done, int timeoutMs = kStepMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

uint32_t Ipv4(const std::string &dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

std::string Endpoint(const ControllerStandin &c) {
  return c.Address() + ":" + std::to_string(c.Port());
}

bool SentHello(ControllerStandin &c) {
  return c.WaitFor(
      [](const std::vector<Testbed::Frame> &frames) {
        for (const Testbed::Frame &f : frames) {
          if (f.MsgType() == 0 && f.ProtocolId() == 1) {
            return true;
          }
        }
        return false;
      },
      std::chrono::milliseconds(kStepMs));
}

class Account {
 public:
  void Passed(const char *step, const std::string &what) {
    std::printf("  %-13s ok      %s\n", step, what.c_str());
    std::fflush(stdout);
  }
  int Failed(const char *step, const std::string &what) {
    std::printf("  %-13s FAILED  %s\n", step, what.c_str());
    std::fflush(stdout);
    return 1;
  }
};

int Run() {
  Account account;
  std::printf("== vantic: management plane -> vantic -> controllers ==\n");

  Testbed::Bytes hello = Testbed::HelloFrame(1, Testbed::Bytes());
  std::vector<std::unique_ptr<ControllerStandin>> controllers;
  for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
    ControllerStandin::Options options;
    options.address = address;
    options.onAccept = hello;
    controllers.emplace_back(new ControllerStandin(options));
  }
  orvtest::ZubAgentStandIn agent;
  VanticRunner vantic;
  VanticRunner::WriteFile(kMainConfig,
                          VanticRunner::MainConfig(
                              5, "<app><name>session</name><enabled>true</enabled><config/></app>"));
  VanticRunner::WriteFile(kControllerInfo, "<config/>\n");
  vantic.Start({"-c", kMainConfig});

  int conn = -1;
  try {
    conn = agent.ConnOf(kApp, kStepMs);
  } catch (const std::exception &) {
    return account.Failed("registration", std::string("vantic did not register as ") + kApp);
  }
  std::string keys = agent.Keys(conn, 0);
  if (agent.Get(conn, 0, "msg_type") != "int64 1" || agent.Get(conn, 0, "app_id") != "utf8 orv" ||
      keys.find("amqp_headers") != std::string::npos) {
    return account.Failed("registration", "unexpected registration document: " + keys);
  }
  if (vantic.WaitForLog(std::string("Received Registration ACK for ") + kApp, 0, kStepMs) < 0) {
    return account.Failed("registration", "vantic did not take the acknowledgement");
  }
  account.Passed("registration", std::string(kApp) + " registered with the bus agent (msg_type 1, app_id orv), "
                                 "acknowledged");

  if (!agent.WaitFrames(conn, 2, kStepMs)) {
    return account.Failed("request", "no controller-information request");
  }
  std::string headers = agent.Get(conn, 1, "amqp_headers");
  std::string id = JsonString(headers, "amqp_correlationId");
  if (agent.Get(conn, 1, "msg_type") != "int64 10" || JsonString(headers, "__TypeId__") != kListType ||
      agent.Get(conn, 1, "amqp_payload") != "binary 01:0a00") {
    return account.Failed("request", "unexpected request: " + agent.Get(conn, 1, "amqp_headers"));
  }
  account.Passed("request", "controller-information request (msg_type 10, " + std::string(kListType) +
                                " sync request), correlation id " + id);

  com::dravon::orv::config::MpLcpMsg list;
  for (const auto &c : controllers) {
    com::dravon::orv::config::ControllerInfoMsg *info = list.mutable_update()->add_controller_list();
    info->mutable_ip()->set_ipv4(Ipv4(c->Address()));
    info->set_port(c->Port());
    info->set_ssl_enabled(false);
  }
  orvtest::PushRpcResponse(agent, conn, kApp, "amqp_correlationId", id, kListType, list.SerializeAsString());
  std::string endpoints = Endpoint(*controllers[0]) + " and " + Endpoint(*controllers[1]);
  bool rewritten = WaitUntil([&] {
    std::string file = VanticRunner::ReadFile(kControllerInfo);
    for (const auto &c : controllers) {
      if (file.find("<server>" + c->Address() + "</server>") == std::string::npos ||
          file.find("<port>" + std::to_string(c->Port()) + "</port>") == std::string::npos) {
        return false;
      }
    }
    return true;
  });
  if (vantic.WaitForLog("Received controller info message numConn 2", 0, kStepMs) < 0 || !rewritten) {
    return account.Failed("list", "vantic did not apply the two-controller list");
  }
  account.Passed("list", "answered with 2 controllers (" + endpoints + "); vantic applied it and rewrote " +
                             kControllerInfo);

  for (const auto &c : controllers) {
    if (!c->WaitForAccepts(1, std::chrono::milliseconds(kStepMs))) {
      return account.Failed("connections", "vantic did not connect to " + Endpoint(*c));
    }
  }
  account.Passed("connections", "vantic connected to " + endpoints);

  for (const auto &c : controllers) {
    if (!SentHello(*c)) {
      return account.Failed("HELLOs", "no HELLO from vantic on " + Endpoint(*c));
    }
  }
  bool ready = WaitUntil([&] {
    for (const auto &c : controllers) {
      if (vantic.CountLogs("Controller is ready: " + c->Address()) == 0) {
        return false;
      }
    }
    return true;
  });
  if (!ready) {
    return account.Failed("HELLOs", "vantic did not take the controllers' HELLOs");
  }
  account.Passed("HELLOs", "HELLO sent and received on both connections; both controllers ready");
  std::printf("== all steps passed ==\n");
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception &e) {
    std::printf("  stand-in failure: %s\n", e.what());
    return 1;
  }
}
