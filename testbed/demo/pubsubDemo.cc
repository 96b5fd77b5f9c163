// The publish/subscribe road end to end, inside the sandbox: vantic with the
// session, configuration and publish/subscribe apps, the master controller
// stand-in and the orv-agent stand-in. Once the master session is ready the
// publisher's session start reaches the master; the master's firewall rule
// reaches orv-agent at its barrier. Prints one line; exits 0 when it all
// happened, 1 otherwise.
#include <string>
#include <vector>

#include "firewall_lcp.pb.h"
#include "roadApps.h"

namespace {

std::string Steps(Testbed::VanticRoad &road, std::string *line) {
  if (!road.WaitFrames(Testbed::kPigeonAppType, 7, 4)) {
    return "no publisher session start at " + road.MasterEndpoint();
  }
  std::vector<Testbed::Frame> start = road.FramesOf(Testbed::kPigeonAppType, 7);
  std::string sequence;
  for (const Testbed::Frame &f : start) {
    com::dravon::orv::proto::pigeon::PigeonMsg m;
    m.ParseFromString(Testbed::FrameBody(f));
    sequence += (sequence.empty() ? "" : ",") + std::to_string(m.sequence_num());
  }

  com::dravon::orv::firewall::LcpFirewallMsg rule;
  rule.mutable_rule()->set_id(1001);
  rule.mutable_rule()->set_tag("web");
  Testbed::MasterPublisher master(road, road.MasterSessionId());
  int from = road.Orva().Count();
  if (!master.Reset() || !master.Publish(7, 1, rule.SerializeAsString()) || !master.Barrier(1)) {
    return "could not write to vantic";
  }
  if (!Testbed::WaitAgentKinds(road, from, {Testbed::kDpFirewall, Testbed::kDpServices}) ||
      !road.SettleAgent(road.Orva().Count())) {
    return "the barrier reached no firewall update at orv-agent";
  }
  std::vector<com::dravon::orv::lcp::LcpDpMsg> dfw = Testbed::AgentMsgs(road, from, Testbed::kDpFirewall);
  if (dfw.size() != 1 || dfw[0].dfw_update().added_size() != 1 ||
      dfw[0].dfw_update().added(0).SerializeAsString() != rule.SerializeAsString()) {
    return std::to_string(dfw.size()) + " firewall frames at orv-agent, not one with the rule";
  }
  *line = "master " + road.MasterEndpoint() + " READY, publisher session start (" + std::to_string(start.size()) +
          " frames, sequence " + sequence +
          "); reset + firewall rule 1001 + barrier -> one dfw_update frame (kind 2) at orv-agent with the rule added";
  return "";
}

}  // namespace

int main() {
  return Testbed::RunDemo("pubsub", "<app><name>pigeon</name><enabled>true</enabled><config/></app>", Testbed::Bytes(),
                          Steps);
}
