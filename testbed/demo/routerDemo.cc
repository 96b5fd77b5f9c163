// The router bridge's road end to end, inside the sandbox: vantic with the
// session, configuration and router bridge apps, the master controller
// stand-in (which owns every slice) and the orv-agent stand-in. orv-agent
// reports router 5, its session opens at the controller, and the
// controller's configuration reaches orv-agent after FullSync End. Prints
// one line; exits 0 when it all happened, 1 otherwise.
#include <string>
#include <vector>

#include "roadApps.h"

namespace {

const uint32_t kRouter = 5;

std::string Steps(Testbed::VanticRoad &road, std::string *line) {
  if (!road.SendUpdate(Testbed::kSessionAppType, road.MasterSessionId(), Testbed::ShardingToMaster(road)) ||
      road.Vantic().WaitForLog("Sharding Segment Update message: server " + road.Master().Address()) < 0) {
    return "the master's slice assignment was not applied";
  }
  road.Orva().Send(Testbed::kDpGeneral, Testbed::RouterJoinReport(kRouter));
  if (!road.WaitFrames(Testbed::kGombbAppType, 4, 1)) {
    return "no Open for router 5 at " + road.MasterEndpoint();
  }
  uint32_t session = Testbed::FrameSessionId(road.FramesOf(Testbed::kGombbAppType, 4)[0]);

  int from = road.Orva().Count();
  std::string param = Testbed::RouterSessionParam(kRouter);
  bool sent = road.SendSessionCtrl(Testbed::kGombbAppType, session, 2, param);
  for (const char *name : {"mtu", "ttl"}) {
    sent = sent && road.SendUpdate(Testbed::kGombbAppType, session,
                                   Testbed::RouterUpdate(Testbed::RouterTunable(kRouter, name, 1500)));
  }
  sent = sent && road.SendSessionCtrl(Testbed::kGombbAppType, session, 4, param);
  if (!sent) {
    return "could not write to vantic";
  }
  if (!Testbed::WaitUntil([&] { return !Testbed::AgentL3Updates(road, from).empty(); }, 20000) ||
      !road.SettleAgent(road.Orva().Count())) {
    return "no l3_update at orv-agent after FullSync End";
  }
  std::vector<com::dravon::orv::lcp::LcpDpMsg> l3 = Testbed::AgentL3Updates(road, from);
  if (l3.size() != 1 || l3[0].l3_update().cfg_msg_size() != 3) {
    return std::to_string(l3.size()) + " l3_update frames at orv-agent, not one with 3 cfg_msg";
  }
  *line = "orv-agent reported router 5 -> Open (type 1025, protocol 4) at " + road.MasterEndpoint() +
          "; Open ACK, 2 UPDATEs, FullSync End -> one l3_update frame (kind 1) with 3 cfg_msg at orv-agent";
  return "";
}

}  // namespace

int main() {
  return Testbed::RunDemo("router bridge", "<app><name>gombb</name><enabled>true</enabled><config/></app>",
                          Testbed::SliceLengthTlv(), Steps);
}
