// The public cloud gateway end to end, inside the sandbox: vantic in gateway
// mode with allowedAgents 127.0.0.1, the orv-agent stand-in on the link
// path and remote-agent stand-ins on port 5555. Each agent is greeted; a
// VM_MAC update of agent A reaches vantic's own side and agent B, never A;
// a transport-node configuration reaches each agent with its own VTEP
// label; an agent connecting from 127.0.0.3 is closed without a byte.
// Prints one line and exits 0 when every step happened in time, 1 otherwise.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "lcp_dp.pb.h"
#include "orvAgentStandIn.h"
#include "remoteAgentStandIn.h"
#include "vanticRunner.h"

namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using orvtest::OrvAgentStandIn;
using orvtest::RemoteAgentStandIn;
using Testbed::VanticRunner;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kLinkPath[] = "/var/run/dravon/orv-agent/orva_link";
// Compared with the hex of header and payload together, so the whole greeting frame must match.
const char kGreeting[] = "00000000000c080142004a00";

struct Failed : std::exception {
  explicit Failed(std::string w) : what_(std::move(w)) {}
  const char *what() const noexcept override { return what_.c_str(); }
  std::string what_;
};

void Check(bool ok, const std::string &step) {
  if (!ok) {
    throw Failed(step);
  }
}

LcpDpMsg Decode(const std::string &payload) {
  LcpDpMsg msg;
  Check(msg.ParseFromString(payload), "a frame from the gateway does not parse");
  return msg;
}

// Adds VNI 5001 without naming a MAC. Both agents send it before agent A sends a MAC update for
// the same VNI.
std::string VniUpdate() {
  LcpDpMsg msg;
  auto *update = msg.mutable_l2_update()->add_mapping_update();
  update->mutable_vn_instance()->set_vni(5001);
  update->add_items()->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  msg.set_atomic_update_end(true);
  return msg.SerializeAsString();
}

// The VM_MAC type set here is what the search at agent B and the log search in Run look for. The
// address is the number's low 48 bits, 00:50:56:aa:bb:cc.
std::string MacUpdate() {
  LcpDpMsg msg;
  auto *update = msg.mutable_l2_update()->add_mapping_update();
  update->set_type(com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC);
  update->mutable_vn_instance()->set_vni(5001);
  auto *item = update->add_items();
  item->set_op(com::dravon::orv::l2::L2UpdateMappingItemMsg::ADD);
  item->mutable_vm_mac()->mutable_vm_mac()->set_mac(0x005056aabbccull);
  msg.set_atomic_update_end(true);
  return msg.SerializeAsString();
}

// The label goes in as 1 on uplink1. Run expects 2 and 3 on orv-vtep0.0 at the agents, so a
// configuration passed through unchanged would fail the check.
std::string TransportNode() {
  LcpDpMsg msg;
  auto *tn = msg.add_remote_config_update();
  tn->set_operation(com::dravon::orv::config::OrvConfigDeltaMsg::UPDATE_OP);
  tn->mutable_entity_id()->set_right(42);
  tn->set_entity_type(com::dravon::orv::config::TRANSPORT_NODE);
  auto *property = tn->add_property();
  property->set_property_type(com::dravon::orv::config::EntityPropertyMsg::TN_TRANSPORT_SWITCHES);
  auto *label = property->add_tn_transport_switches()->add_vtep_labels();
  label->set_dev_name("uplink1");
  label->set_label(1);
  msg.set_atomic_update_end(true);
  return msg.SerializeAsString();
}

// The first frame at or after 'from' whose message 'match' accepts, waiting
// for more frames up to 10 s; -1 when none came.
template <typename Match>
int FindFrame(RemoteAgentStandIn &agent, int from, Match match) {
  // Frame i exists once i + 1 frames have arrived. The wait starts anew for each frame, so
  // unrelated traffic can stretch the whole search beyond one wait. Frames passed over are decoded
  // too, and one that does not parse fails the demo.
  for (int i = from;; ++i) {
    if (!agent.WaitCount(i + 1)) {
      return -1;
    }
    if (match(Decode(agent.Get(i).payload))) {
      return i;
    }
  }
}

std::string Hex(const RemoteAgentStandIn::Frame &f) { return OrvAgentStandIn::Hex(f.header + f.payload); }

void Run() {
  // Has to be on disk before vantic starts, as its path is handed over with -c.
  VanticRunner::WriteFile(
      kMain, VanticRunner::MainConfig(5, "<app><name>vxlan</name><enabled>true</enabled><config></config></app>",
                                      "<is_gw>true</is_gw><gw><allowedAgents><agent>127.0.0.1</agent>"
                                      "</allowedAgents></gw>\n"));
  // Created ahead of vantic, which connects to this path after it starts.
  OrvAgentStandIn orv(kLinkPath);
  VanticRunner run;
  run.Start({"-c", kMain});
  Check(run.WaitForLog("Vantic daemon is looping...") >= 0, "vantic did not start: " + run.Stderr());
  Check(orv.WaitConns(1), "the gateway did not connect the host-agent link");

  RemoteAgentStandIn a(5555, "127.0.0.1");
  RemoteAgentStandIn b(5555, "127.0.0.1");
  // Agent A is greeted before B connects, which fixes their order; the label check further down
  // expects 2 for A and 3 for B.
  a.Connect();
  Check(a.WaitCount(1) && Hex(a.Get(0)) == kGreeting, "agent A was not greeted");
  b.Connect();
  Check(b.WaitCount(1) && Hex(b.Get(0)) == kGreeting, "agent B was not greeted");

  a.Send(VniUpdate());
  b.Send(VniUpdate());
  // Taken before the MAC update is sent, so that the log searches below skip older lines and
  // cannot miss one written at once.
  size_t mark = run.LogCount();
  a.Send(MacUpdate());
  // The search starts at 1 because frame 0 is the greeting checked above.
  int toB = FindFrame(b, 1, [](const LcpDpMsg &m) {
    return m.l2_update().mapping_update_size() == 1 &&
           m.l2_update().mapping_update(0).type() == com::dravon::orv::l2::L2MappingUpdateMsg::VM_MAC;
  });
  Check(toB >= 0, "the VM_MAC update did not reach agent B");
  bool atZero = false;
  // Other messages can produce the same log line, so the loop goes from match to match until one
  // names VM_MAC. Moving 'from' past the match keeps it from finding the same line again.
  for (size_t from = mark; !atZero;) {
    int i = run.WaitForLog("DpPacketHandler, and the dump message is", from, 10000);
    Check(i >= 0, "the VM_MAC update did not reach vantic's own side");
    atZero = run.Log(i).find("VM_MAC") != std::string::npos;
    from = static_cast<size_t>(i) + 1;
  }

  orv.Send(1, TransportNode());
  auto isTn = [](const LcpDpMsg &m) { return m.remote_config_update_size() == 1; };
  int tnA = FindFrame(a, 1, isTn);
  // B's search resumes behind the MAC update it already received, while A's starts right after its
  // greeting.
  int tnB = FindFrame(b, toB + 1, isTn);
  Check(tnA >= 0 && tnB >= 0, "the transport-node configuration did not reach both agents");
  // Joins label and device name into one text, such as 2/orv-vtep0.0, used both for the check and
  // for the final line.
  auto labelOf = [](RemoteAgentStandIn &agent, int index) {
    const LcpDpMsg m = Decode(agent.Get(index).payload);
    const auto &label = m.remote_config_update(0).property(0).tn_transport_switches(0).vtep_labels(0);
    return std::to_string(label.label()) + "/" + label.dev_name();
  };
  std::string labelA = labelOf(a, tnA);
  std::string labelB = labelOf(b, tnB);
  Check(labelA == "2/orv-vtep0.0" && labelB == "3/orv-vtep0.0", "VTEP labels " + labelA + " and " + labelB);
  // A never got its own VM_MAC update back.
  for (int i = 0; i < a.Count(); ++i) {
    // Runs after A has received the configuration, which was sent later than the MAC update, so an
    // echo has had time to arrive. The test is wider than VM_MAC: a mapping update of another type
    // fails it too.
    const LcpDpMsg m = Decode(a.Get(i).payload);
    Check(m.l2_update().mapping_update_size() == 0, "agent A got an L2 update echoed");
  }

  // Same port as the accepted agents but a source address that the allowedAgents list written
  // above does not hold.
  RemoteAgentStandIn stranger(5555, "127.0.0.3");
  stranger.Connect();
  // Both halves matter: a greeting sent before the close would also end in a closed connection,
  // but with bytes received.
  Check(stranger.WaitClosed() && stranger.Received() == 0, "the agent from 127.0.0.3 was not closed at once");
  Check(run.WaitForLog("GW: refused remote agent 127.0.0.3: not in allowedAgents", mark) >= 0,
        "no refusal line for 127.0.0.3");
  // Vantic is stopped and waited for before the result is printed; its exit status is not examined
  // here.
  run.Signal(SIGTERM);
  run.Wait();
  std::printf(
      "gateway: 2 remote agents greeted on port 5555; VM_MAC from agent 2 reached vantic and agent 3, not agent 2; "
      "transport node labelled %s and %s; 127.0.0.3 refused without a byte\n",
      labelA.c_str(), labelB.c_str());
}

}  // namespace

// Catching the base class covers Failed as well as standard exceptions thrown by the helpers, so
// these end in one printed line and status 1.
int main() {
  try {
    Run();
  } catch (const std::exception &e) {
    std::printf("gateway: demo failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
