// The vertical bases a program derives from: each fixes or takes the
// application name, sets the skip-first-summation-value flag, and binds its
// pure callbacks to the client in Register (or, for the logical bases, in
// RegisterAdditionalCallbacks).
#ifndef CRESTOL_PLUGIN_VERTICAL_BASES_H
#define CRESTOL_PLUGIN_VERTICAL_BASES_H

#include <memory>
#include <string>
#include <vector>

#include "crestol_bridging_msg.pb.h"
#include "crestol_l3_msg.pb.h"
#include "crestol_logical_switch_msg.pb.h"
#include "fabric_install_status.pb.h"
#include "host_node_status.pb.h"
#include "logical_port.pb.h"
#include "simple_l2.pb.h"
#include "vertical.h"

namespace Crestol {

namespace l2pb = ::com::dravon::orv::management::crestol::l2;
namespace l3pb = ::com::dravon::orv::management::crestol::l3;
namespace simplepb = ::com::dravon::orv::crestol::simple;
namespace nodepb = ::com::dravon::orv::management::crestol::node;
namespace fabricpb = ::com::dravon::orv::management::crestol::fabric_install_status;

// A transparent alias: Bind sees through it to the vector and so finds the message type of a
// callback.
template <typename T>
using MsgList = std::vector<std::shared_ptr<T>>;

using LportStatusMsgList = MsgList<l2pb::HostLogicalPortStatusMsg>;
using MacTableMsgList = MsgList<l2pb::MacTableMsg>;
using VtepTableMsgList = MsgList<l2pb::VtepTableMsg>;
using ArpTableMsgList = MsgList<l3pb::LogicalRouterPortArpTableMsg>;
using RouteTableMsgList = MsgList<l3pb::RouteTableMsg>;
using LogicalRoutersPerNodeMsgList = MsgList<l3pb::LogicalRoutersPerNodeMsg>;
using MsrRouteTableMsgList = MsgList<l3pb::MsrRouteTableMsg>;
using BgpNeighborMsgList = MsgList<l3pb::BgpNeighborMsg>;
using BridgeEndpointStatusMsgList = MsgList<l2pb::BridgeEndpointStatusMsg>;
using BridgeEndpointsOnBridgeNodeMsgList = MsgList<l2pb::BridgeEndpointsOnBridgeNodeMsg>;
using BridgeClusterStatusMsgList = MsgList<l2pb::BridgeClusterStatusMsg>;
using HostNodeStatusPropertiesMsgList = MsgList<nodepb::NodeStatusPropertiesMsg>;
using SoftwareStatusPropertiesMsgList = MsgList<fabricpb::SoftwareStatusMsg>;

// A program implements the three status callbacks here and the two statistics callbacks inherited
// from BaseLogicalVertical; the class stays abstract until all five exist.
class BaseL2Vertical : public BaseLogicalVertical {
 public:
  // The name also serves as the poll type, since the inherited poll_type() returns the application
  // name.
  BaseL2Vertical() : BaseLogicalVertical("Crestol-L2-Switching") {}

 protected:
  // A subclass that overrides this again must call it, or the status callbacks below are never
  // bound.
  void RegisterAdditionalCallbacks(spCrestolClient client) override;
  virtual void UpdateLogicalPortStatus(const PullTargetList &targets, LportStatusMsgList &out) = 0;
  virtual void UpdateMacTable(const PullTargetList &targets, MacTableMsgList &out) = 0;
  virtual void UpdateVtepTable(const PullTargetList &targets, VtepTableMsgList &out) = 0;
};

// Needs four status callbacks and the two inherited statistics ones from the program; a fifth
// status callback is optional.
class BaseL3Vertical : public BaseLogicalVertical {
 public:
  BaseL3Vertical() : BaseLogicalVertical("Crestol-Routing") {}

 protected:
  void RegisterAdditionalCallbacks(spCrestolClient client) override;
  virtual void UpdateLogicalRouterPortArpTable(const PullTargetList &targets, ArpTableMsgList &out) = 0;
  virtual void UpdateRouteTable(const PullTargetList &targets, RouteTableMsgList &out) = 0;
  // Not pure, so a program without this data still compiles; its answer is an empty list.
  virtual void UpdateLogicalRoutersPerNode(const PullTargetList &targets, LogicalRoutersPerNodeMsgList &out) {
    (void)targets;
    (void)out;
  }
  virtual void UpdateMsrRouteTable(const PullTargetList &targets, MsrRouteTableMsgList &out) = 0;
  virtual void UpdateMsrBgpNeighbor(const PullTargetList &targets, BgpNeighborMsgList &out) = 0;
};

// Takes four status callbacks and the two inherited statistics callbacks from the program, under a
// fixed application name.
class BaseBridgeVertical : public BaseLogicalVertical {
 public:
  BaseBridgeVertical() : BaseLogicalVertical("Crestol-L2-Bridging") {}

 protected:
  void RegisterAdditionalCallbacks(spCrestolClient client) override;
  virtual void UpdateBridgeEndpointStatus(const PullTargetList &targets, BridgeEndpointStatusMsgList &out) = 0;
  virtual void UpdateBridgeEndpointList(const PullTargetList &targets, BridgeEndpointsOnBridgeNodeMsgList &out) = 0;
  virtual void UpdateBridgeClusterStatus(const PullTargetList &targets, BridgeClusterStatusMsgList &out) = 0;
  // The same message type as BaseL2Vertical's callback of this name, though the two classes are
  // unrelated below BaseLogicalVertical.
  virtual void UpdateLogicalPortStatus(const PullTargetList &targets, LportStatusMsgList &out) = 0;
};

// Status only: it derives from Vertical directly, so no statistics handler is bound for it.
class L2Vertical : public Vertical {
 public:
  using HostLogicalPortStatusMsgList = LportStatusMsgList;
  explicit L2Vertical(const std::string &name) : Vertical(name, true) {}
  // Fixed, whatever name the program passes to the constructor.
  const char *poll_type() override { return "L2"; }
  void Register(spCrestolClient client) override;
  virtual void GetStatus(const PullTargetList &targets, HostLogicalPortStatusMsgList &out) = 0;
};

// Unlike L2Vertical it serves poll and on-demand statistics too. Its list alias has the same name
// as the one there but holds the simplepb message, so the two lists are not interchangeable.
class SimpleL2Vertical : public Vertical {
 public:
  using HostLogicalPortStatusMsgList = MsgList<simplepb::HostLogicalPortStatusMsg>;
  // The one base here that leaves the skip flag to the program; the others fix it.
  SimpleL2Vertical(const std::string &name, bool skipFirstValue) : Vertical(name, skipFirstValue) {}
  const char *poll_type() override { return "L2"; }
  void Register(spCrestolClient client) override;
  virtual void GetStatus(const PullTargetList &targets, HostLogicalPortStatusMsgList &out) = 0;
  // 'type' can hold a value other than OVERWRITE and SUMMATION, so an override should have a
  // branch for kinds it does not know.
  virtual void GetPollStatistics(PollStatType type, spIStatsStoreFactory store) = 0;
  virtual void GetOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) = 0;
};

// Reports the node's status and its interface statistics, the latter both polled and on demand.
// All three callbacks are pure, so a program must supply each.
class HostNodeStatusVertical : public Vertical {
 public:
  explicit HostNodeStatusVertical(const std::string &name) : Vertical(name, true) {}
  const char *poll_type() override { return "HostNode"; }
  void Register(spCrestolClient client) override;
  virtual void GetHostNodeStatus(const PullTargetList &targets, HostNodeStatusPropertiesMsgList &out) = 0;
  virtual void GetHostNodeInterfaceStatistics(PollStatType type, spIStatsStoreFactory store) = 0;
  virtual void GetOnDemandHostNodeInterfaceStatistics(const TargetContextList &targets, spIStatsStoreFactory store) = 0;
};

// Poll statistics only: neither status pulls nor on-demand requests are bound. The skip flag is
// false, unlike in the logical bases.
class DFWVertical : public Vertical {
 public:
  explicit DFWVertical(const std::string &name) : Vertical(name, false) {}
  // The pointer leads into the vertical's own constant name and is valid only while the vertical
  // lives.
  const char *poll_type() override { return GetAppName().c_str(); }
  void Register(spCrestolClient client) override;
  virtual void GetPollStatistics(PollStatType type, spIStatsStoreFactory store) = 0;
};

// Has the same shape as DFWVertical: one poll callback, the skip flag false and the name as poll
// type.
class QenVertical : public Vertical {
 public:
  explicit QenVertical(const std::string &name) : Vertical(name, false) {}
  const char *poll_type() override { return GetAppName().c_str(); }
  void Register(spCrestolClient client) override;
  virtual void GetPollStatistics(PollStatType type, spIStatsStoreFactory store) = 0;
};

// Status only, with a single callback for software status. The skip flag is set to true although
// no statistics handler is bound here.
class FabricVertical : public Vertical {
 public:
  explicit FabricVertical(const std::string &name) : Vertical(name, true) {}
  const char *poll_type() override { return GetAppName().c_str(); }
  void Register(spCrestolClient client) override;
  virtual void GetSoftwareStatus(const PullTargetList &targets, SoftwareStatusPropertiesMsgList &out) = 0;
};

}  // namespace Crestol

#endif
