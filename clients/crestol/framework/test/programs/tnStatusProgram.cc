// A single-vertical program with a transport node status vertical: the
// control connections come from the host tool, the other three pulls answer
// with one empty message each. Runs until SIGTERM.
#include <iostream>
#include <memory>

#include "crestolClient.h"
#include "transportNodeStatusVertical.h"

namespace {

class TnStatus : public Crestol::TransportNodeStatusVertical {
 protected:
  void GetPnicBondsStatus(const Crestol::PullTargetList &, PnicBondsMsgList &out) override {
    out.push_back(std::make_shared<Crestol::tnpb::PnicBondsMsg>());
  }
  void GetTunnelsSummary(const Crestol::PullTargetList &, TunnelsSummaryMsgList &out) override {
    out.push_back(std::make_shared<Crestol::tnpb::TunnelsSummaryMsg>());
  }
  void GetTunnelsStatus(const Crestol::PullTargetList &, TunnelsMsgList &out) override {
    out.push_back(std::make_shared<Crestol::tnpb::TunnelsMsg>());
  }
};

}  // namespace

int main() {
  auto vertical = std::make_shared<TnStatus>();
  auto client = std::make_shared<Crestol::CrestolClient>(vertical);
  vertical->Register(client);
  int rc = client->Start();
  std::cout << "Start returned " << rc << std::endl;
  return rc;
}
