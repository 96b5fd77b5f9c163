// The two main roads end to end, inside the sandbox: the bus-agent
// stand-in, two controller stand-ins, the orv-agent stand-in and vantic with
// the session and configuration apps. vantic registers with the bus agent,
// asks for its controller list, is answered with the two controllers,
// rewrites its controller-information file and connects to the one it
// chooses, exchanging HELLOs. Then the data-plane road: orv-agent's first
// frame is the local full sync, the session app opens the master session
// (Open, Open ACK, MASTER_CONTROLLER: READY), the master's FullSync End lets
// the whole remote state reach orv-agent in one frame and each later change
// in one more; when orv-agent closes its socket vantic ends by SIGTERM.
// Prints one line per step and exits 0 when every step happened in time, 1
// otherwise.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "ccp_lcp_l2.pb.h"
#include "ctrlStandin.h"
#include "lcp_dp.pb.h"
#include "mp_lcp_config.pb.h"
#include "mpAnswer.h"
#include "orvAgentStandIn.h"
#include "vanticRoad.h"
#include "vanticRunner.h"
#include "zubAgentStandIn.h"

namespace {

using orvtest::JsonString;
using Testbed::ControllerStandin;
using Testbed::VanticRunner;

const char kApp[] = "ControllerMgmtVertical";
const char kListType[] = "com.dravon.orv.config.MpLcpMsg";
const char kMainConfig[] = "/etc/dravon/orv/vantic.xml";
const char kControllerInfo[] = "/etc/dravon/orv/controller-info.xml";
const char kOrvaLink[] = "/var/run/dravon/orv-agent/orva_link";
// The limit for a single wait, not for the whole run; several steps wait more than once.
const int kStepMs = 60000;

uint32_t Ipv4(const std::string &dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

std::string Endpoint(const ControllerStandin &c) { return c.Address() + ":" + std::to_string(c.Port()); }

// Looks for message type 0 with protocol 1 anywhere among the controller's received frames, so
// other traffic before or after the HELLO does not matter.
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

// Prints the outcome of each step. Failed also returns the exit status 1, so a step can report and
// end the run in one return statement.
class Account {
 public:
  void Passed(const char *step, const std::string &what) {
    std::printf("  %-13s ok      %s\n", step, what.c_str());
    // Flushed at once because stdout is block-buffered when it is not a terminal, and the next
    // step may wait a long time.
    std::fflush(stdout);
  }
  int Failed(const char *step, const std::string &what) {
    std::printf("  %-13s FAILED  %s\n", step, what.c_str());
    std::fflush(stdout);
    return 1;
  }
};

int DataPlaneRoad(Account &account, VanticRunner &vantic, orvtest::OrvAgentStandIn &orva, ControllerStandin &master);

int Run() {
  Account account;
  std::printf("== vantic: management plane -> vantic -> controllers ==\n");

  Testbed::Bytes hello = Testbed::HelloFrame(1, Testbed::Bytes());
  std::vector<std::unique_ptr<ControllerStandin>> controllers;
  for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
    ControllerStandin::Options options;
    options.address = address;
    options.onAccept = hello;
    options.answerSessionOpen = true;
    // Held by pointer, so a controller's address stays the same while the vector grows; 'chosen'
    // below relies on such a pointer.
    controllers.emplace_back(new ControllerStandin(options));
  }
  orvtest::ZubAgentStandIn agent;
  std::filesystem::create_directories(std::filesystem::path(kOrvaLink).parent_path());
  orvtest::OrvAgentStandIn orva(kOrvaLink);
  VanticRunner vantic;
  VanticRunner::WriteFile(kMainConfig,
                          VanticRunner::MainConfig(5,
                                                   "<app><name>session</name><enabled>true</enabled><config/></app>"
                                                   "<app><name>config</name><enabled>true</enabled><config/></app>"
                                                   "<app><name>vxlan</name><enabled>true</enabled><config/></app>"));
  // Starts without any controller, so the addresses looked for later in this file can only come
  // from the list that the bus agent pushes.
  VanticRunner::WriteFile(kControllerInfo, "<config/>\n");
  vantic.Start({"-c", kMainConfig});

  int conn = -1;
  // ConnOf reports a missing registration by throwing. Catching it here names the step that
  // failed, instead of leaving it to the general message in main.
  try {
    conn = agent.ConnOf(kApp, kStepMs);
  } catch (const std::exception &) {
    return account.Failed("registration", std::string("vantic did not register as ") + kApp);
  }
  // Document 0 of the connection is the registration. Values read back carry their type in front,
  // as in "int64 1", so the comparisons check type and value together.
  std::string keys = agent.Keys(conn, 0);
  if (agent.Get(conn, 0, "msg_type") != "int64 1" || agent.Get(conn, 0, "app_id") != "utf8 orv" ||
      keys.find("amqp_headers") != std::string::npos) {
    return account.Failed("registration", "unexpected registration document: " + keys);
  }
  if (vantic.WaitForLog(std::string("Received Registration ACK for ") + kApp, 0, kStepMs) < 0) {
    return account.Failed("registration", "vantic did not take the acknowledgement");
  }
  account.Passed("registration", std::string(kApp) +
                                     " registered with the bus agent (msg_type 1, app_id orv), "
                                     "acknowledged");

  // Counts from the start of the connection: the registration is the first frame, so two frames
  // mean that the request is there, at index 1.
  if (!agent.WaitFrames(conn, 2, kStepMs)) {
    return account.Failed("request", "no controller-information request");
  }
  std::string headers = agent.Get(conn, 1, "amqp_headers");
  // Kept for the answer: PushRpcResponse sends the same id back, which ties the response to this
  // request.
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
  // The file is read again on each poll until both controllers are in it. Address and port are
  // searched for separately, so their order and the surrounding XML do not matter.
  bool rewritten = Testbed::WaitUntil(
      [&] {
        std::string file = VanticRunner::ReadFile(kControllerInfo);
        for (const auto &c : controllers) {
          if (file.find("<server>" + c->Address() + "</server>") == std::string::npos ||
              file.find("<port>" + std::to_string(c->Port()) + "</port>") == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      kStepMs);
  // Both signs are needed: the log line shows that the message was taken with two entries, the
  // file that it was written out.
  if (vantic.WaitForLog("Received controller info message numConn 2", 0, kStepMs) < 0 || !rewritten) {
    return account.Failed("list", "vantic did not apply the two-controller list");
  }
  account.Passed("list",
                 "answered with 2 controllers (" + endpoints + "); vantic applied it and rewrote " + kControllerInfo);

  // The session app keeps one session, to the controller it chose.
  ControllerStandin *chosen = nullptr;
  // The result of the wait is not used, because 'chosen' stays null when time runs out.
  Testbed::WaitUntil(
      [&] {
        for (const auto &c : controllers) {
          // A zero timeout makes this a mere look, so the two controllers are checked in turn and
          // waiting for one does not hide the other. Had both accepted, the first in the list
          // would be taken.
          if (c->WaitForAccepts(1, std::chrono::milliseconds(0))) {
            chosen = c.get();
            return true;
          }
        }
        return false;
      },
      kStepMs);
  if (chosen == nullptr) {
    return account.Failed("connections", "vantic connected to neither of " + endpoints);
  }
  account.Passed("connections", "vantic connected to " + Endpoint(*chosen) + ", its chosen candidate");

  if (!SentHello(*chosen)) {
    return account.Failed("HELLOs", "no HELLO from vantic on " + Endpoint(*chosen));
  }
  // SentHello covers only the direction from vantic to the controller; this log line shows that
  // the controller's own HELLO, sent on accept, was taken too.
  if (!Testbed::WaitUntil([&] { return vantic.CountLogs("Controller is ready: " + chosen->Address()) > 0; }, kStepMs)) {
    return account.Failed("HELLOs", "vantic did not take the controller's HELLO");
  }
  account.Passed("HELLOs", "HELLO sent and received; " + chosen->Address() + " ready");

  return DataPlaneRoad(account, vantic, orva, *chosen);
}

// Frames of 'type' and 'protocol' among 'frames'.
size_t CountFrames(const std::vector<Testbed::Frame> &frames, uint16_t type, uint16_t protocol) {
  size_t n = 0;
  for (const Testbed::Frame &f : frames) {
    // The comparison adds 1 for a match and 0 otherwise.
    n += f.MsgType() == type && f.ProtocolId() == protocol;
  }
  return n;
}

// Follows one master session from orv-agent's local state to the loss of its link. The steps
// depend on each other: the local sync and the master's FullSync End come before the first frame
// at orv-agent, and later checks address frames by index, so an extra step that causes a frame
// would shift them. Returns 0, or 1 at the first failed step.
int DataPlaneRoad(Account &account, VanticRunner &vantic, orvtest::OrvAgentStandIn &orva, ControllerStandin &master) {
  std::printf("== vantic: controller -> vantic -> orv-agent ==\n");
  if (!orva.WaitConns(1, kStepMs)) {
    return account.Failed("orv-agent", "vantic did not connect to " + std::string(kOrvaLink));
  }
  // orv-agent's first frame: its local state, two VIFs.
  com::dravon::orv::lcp::LcpDpMsg local;
  for (const char *vif : {"vif-1", "vif-2"}) {
    com::dravon::orv::config::OrvStateDeltaMsg *d = local.add_local_config_update();
    d->set_operation(com::dravon::orv::config::OrvStateDeltaMsg::UPDATE_OP);
    d->set_entity_id(vif);
    d->set_entity_type(com::dravon::orv::config::VIF);
    // Only the type of the state is set, without an address.
    d->add_state()->set_state_type(com::dravon::orv::config::EntityStateMsg::VIF_IP);
  }
  // And its logical switch: VNI 5000 joined on host switch 7.
  com::dravon::orv::l2::L2MappingUpdateMsg *join = local.mutable_l2_update()->add_mapping_update();
  // 'join' points into 'local' and is used again below for the master's L2 update, so 'local' must
  // stay alive and unchanged until then.
  join->mutable_vn_instance()->set_vni(5000);
  join->mutable_vn_instance()->set_transport_switch_id(7);
  join->add_items()->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  orva.Send(1, local.SerializeAsString());
  if (vantic.WaitForLog("ProcessDPInitialSyncDone", 0, kStepMs) < 0) {
    return account.Failed("local sync", "vantic did not apply orv-agent's first frame");
  }
  account.Passed("local sync", "orv-agent's first frame (2 VIF states) applied as the local full sync");

  if (!master.WaitFor([&](const std::vector<Testbed::Frame> &frames) { return CountFrames(frames, 257, 4) > 0; },
                      std::chrono::milliseconds(kStepMs))) {
    return account.Failed("Open", "no session Open at " + Endpoint(master));
  }
  account.Passed("Open", "session Open to " + Endpoint(master) +
                             ", answered with Open ACK and "
                             "MASTER_CONTROLLER naming itself");
  // Two separate signs: the session's own change of state, and the announcement that the master
  // session is up.
  if (vantic.WaitForLog("Session state transmits from OPEN to OPEN_ACK", 0, kStepMs) < 0 ||
      vantic.WaitForLog("Get physical master session status change to up", 0, kStepMs) < 0) {
    return account.Failed("READY", "the master session did not come up");
  }
  account.Passed("READY", "master session READY and announced up");

  if (vantic.WaitForLog("Done dataplane initial full sync after CCP full sync is done", 0, kStepMs) < 0) {
    return account.Failed("FullSync End", "vantic did not apply the master's FullSync End");
  }
  account.Passed("FullSync End", "the master's FullSync End applied; the data-plane gate is open");

  if (!orva.WaitCount(1, kStepMs)) {
    return account.Failed("full sync", "no full-sync frame at orv-agent");
  }
  // WaitCount is content with one frame or more. The pause gives an unwanted second frame time to
  // arrive, so that the exact count below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (orva.Count() != 1) {
    return account.Failed("full sync", "orv-agent got " + std::to_string(orva.Count()) + " frames, not one");
  }
  account.Passed("full sync", "full-sync frame of " + std::to_string(orva.Get(0).length) + " bytes at orv-agent");

  // A later change from the master: one more frame.
  com::dravon::orv::config::CcpLcpOrvConfigMsg update;
  // A single entity property, for the logical switch whose id has left 1 and right 2.
  update.set_type(com::dravon::orv::config::CcpLcpOrvConfigMsg::ENTITY_PROPERTY);
  com::dravon::orv::config::OrvConfigDeltaMsg *d = update.add_entity_property();
  d->set_operation(com::dravon::orv::config::OrvConfigDeltaMsg::UPDATE_OP);
  d->mutable_entity_id()->set_left(1);
  d->mutable_entity_id()->set_right(2);
  d->set_entity_type(com::dravon::orv::config::LOG_SWITCH);
  std::string body = update.SerializeAsString();
  Testbed::FrameFields f;
  f.msgType = 256;
  f.protocolId = 7;
  // A starting value; the loop below replaces it with the id from the session Open that was
  // awaited above.
  f.sessionId = 1;
  for (const Testbed::Frame &got : master.Frames()) {
    if (got.MsgType() == 257 && got.ProtocolId() == 4) {
      // The session id is big-endian in bytes 5 to 8: 00 00 01 02 gives 258. The top byte is cast
      // first because, as a signed int, a value of 0x80 or more would be shifted into the sign
      // bit.
      f.sessionId = static_cast<uint32_t>(got.bytes[5]) << 24 | got.bytes[6] << 16 | got.bytes[7] << 8 | got.bytes[8];
    }
  }
  // A zero byte goes before the serialized body, here and in the L2 update below.
  f.payload = {0};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  master.Send(Testbed::BuildFrame(f));
  // The count is a total: the full-sync frame is number one, so the change is the second frame, at
  // index 1.
  if (!orva.WaitCount(2, kStepMs)) {
    return account.Failed("change", "the master's change did not reach orv-agent");
  }
  account.Passed("change", "one more frame (" + std::to_string(orva.Get(1).length) + " bytes) for the master's change");

  // The master's L2 full sync of VNI 5000: its VNI entry, then a VM_MAC.
  com::dravon::orv::l2::L2UpdateMsg l2;
  *l2.add_mapping_update() = *join;
  com::dravon::orv::l2::L2MappingUpdateMsg *mac = l2.add_mapping_update();
  mac->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
  *mac->mutable_vn_instance() = join->vn_instance();
  com::dravon::orv::l2::L2UpdateMappingItemMsg *item = mac->add_items();
  item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  // The MAC is one number with the first octet on top: 0x0050568a0001 stands for
  // 00:50:56:8a:00:01.
  item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x0050568a0001ULL);
  body = l2.SerializeAsString();
  // The frame fields are reused: protocol 7 and the session id stay, and only the message type and
  // the payload change.
  f.msgType = 64;
  f.payload = {0};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  master.Send(Testbed::BuildFrame(f));
  int l2Frame = -1;
  uint32_t l2Vni = 0;
  Testbed::WaitUntil(
      [&] {
        // Starts after the full-sync frame and the change frame, so a mapping update in either of
        // those cannot be taken for this one. Frames without a mapping update are passed over.
        for (int i = 2; i < orva.Count(); ++i) {
          com::dravon::orv::lcp::LcpDpMsg got;
          if (got.ParseFromString(orva.Get(i).payload) && got.l2_update().mapping_update_size() > 0) {
            l2Frame = i;
            // Kept only for the printed line.
            l2Vni = got.l2_update().mapping_update(0).vn_instance().vni();
            return true;
          }
        }
        return false;
      },
      kStepMs);
  if (l2Frame < 0) {
    return account.Failed("L2 update", "the master's L2 update did not reach orv-agent");
  }
  account.Passed("L2 update", "one more frame (" + std::to_string(orva.Get(l2Frame).length) +
                                  " bytes) for the master's L2 update of VNI " + std::to_string(l2Vni));

  // This has to be the last step, since vantic ends when the link closes and nothing can be
  // checked on it afterwards.
  orva.Close();
  int status = vantic.Wait(kStepMs);
  // A negative status means that no end was seen in time. WIFSIGNALED holds only when the signal
  // itself ended the process, so a normal exit fails this step, even one with status 0.
  if (status < 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
    return account.Failed("link loss", "vantic did not end by SIGTERM when orv-agent left");
  }
  account.Passed("link loss", "orv-agent closed its socket; vantic ended by SIGTERM");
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
