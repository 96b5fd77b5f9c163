// The base of the vertical that reports a transport node's connectivity. It
// answers the control-connection pull itself from the host tool's controller
// listing; the program supplies the NIC, tunnel summary and tunnel pulls.
#ifndef CRESTOL_PLUGIN_TRANSPORT_NODE_STATUS_VERTICAL_H
#define CRESTOL_PLUGIN_TRANSPORT_NODE_STATUS_VERTICAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controllerListing.h"
#include "transport_node_status.pb.h"
#include "vertical.h"

namespace Crestol {

namespace tnpb = ::com::dravon::orv::management::crestol::transport_node_status;

class TransportNodeStatusVertical : public Vertical {
 public:
  TransportNodeStatusVertical() : Vertical("TransportNodeStatusVertical", true) {}
  const char *poll_type() override { return "TransportNodeStatus"; }
  void Register(spCrestolClient client) override;

 protected:
  struct BFDStatusCount {
    int32_t num_admin_down = 0;
    int32_t num_down = 0;
    int32_t num_init = 0;
    int32_t num_up = 0;
  };
  struct BFDDiagnosticCount {
    int32_t num_no_diagnostic = 0;
    int32_t num_control_detection_time_expired = 0;
    int32_t num_echo_function_failed = 0;
    int32_t num_neighbor_signaled_session_down = 0;
    int32_t num_forwarding_plane_reset = 0;
    int32_t num_path_down = 0;
    int32_t num_concatenated_path_down = 0;
    int32_t num_administratively_down = 0;
    int32_t num_reverse_concatenated_path_down = 0;
  };

  using ControllerStatusMap = Crestol::ControllerStatusMap;
  using spControlConnStatusesMsg = std::shared_ptr<tnpb::ControlConnStatusesMsg>;
  using ControlConnStatusesMsgList = std::vector<std::shared_ptr<tnpb::ControlConnStatusesMsg>>;
  using PnicBondsMsgList = std::vector<std::shared_ptr<tnpb::PnicBondsMsg>>;
  using TunnelsSummaryMsgList = std::vector<std::shared_ptr<tnpb::TunnelsSummaryMsg>>;
  using TunnelsMsgList = std::vector<std::shared_ptr<tnpb::TunnelsMsg>>;

  // The controller-listing command. It is fixed text: nothing a request
  // carries ever joins it, and it runs without a shell.
  static const char *const GET_CTRL_CMD;

  virtual void GetControlConnectionsStatus(const PullTargetList &targets, ControlConnStatusesMsgList &out);
  virtual void SetControlConnectionsStatus(ControllerStatusMap &map, spControlConnStatusesMsg &msg);
  virtual void GetPnicBondsStatus(const PullTargetList &targets, PnicBondsMsgList &out) = 0;
  virtual void GetTunnelsSummary(const PullTargetList &targets, TunnelsSummaryMsgList &out) = 0;
  virtual void GetTunnelsStatus(const PullTargetList &targets, TunnelsMsgList &out) = 0;
  virtual void QueryControllerInfo(ControllerStatusMap *map);

  static void SetStatusSummaryMsg(int32_t up, int32_t down, int32_t degraded, tnpb::StatusSummaryMsg *summary);
  static void SetTunnelStatusSummaryMsg(int32_t up, int32_t down, const BFDStatusCount &states,
                                        const BFDDiagnosticCount &diags, tnpb::TunnelStatusSummaryMsg *summary);

  // The program and arguments GET_CTRL_CMD stands for.
  static std::vector<std::string> ControllerListingArgv();
};

}  // namespace Crestol

#endif
