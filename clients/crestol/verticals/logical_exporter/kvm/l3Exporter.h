// The logical-routing vertical: route tables from orv-agent, router-port
// ARP tables from ovs-rutd, router-port counters from the bridges' flows.
// Immutable after construction; every call builds its own maps, so the
// status callbacks (receive thread) and the statistics callbacks (its
// statistics thread) may run at once.
#ifndef LOGICAL_EXPORTER_L3_EXPORTER_H
#define LOGICAL_EXPORTER_L3_EXPORTER_H

#include <list>
#include <string>

#include "logicalExporterUtil.h"
#include "replyParsers.h"
#include "verticalBases.h"

class L3Exporter : public Crestol::BaseL3Vertical {
 public:
  using LifCtrlStatusMap = LogicalExporter::StatusMap;

  // 'budgetMs': how long one query or one counter collection waits for
  // its peers (orv-agent, the database, the bridges); tests make it short.
  explicit L3Exporter(const std::string &ovsRunDir, uint64_t budgetMs = LE_SWITCH_BUDGET_MS);
  ~L3Exporter() override = default;

  static int ConvertToCIDR(uint32_t mask) { return LogicalExporter::ConvertToCIDR(mask); }

 protected:
  void UpdateOnDemandStatistics(const Crestol::TargetContextList &targets,
                                Crestol::spIStatsStoreFactory store) override;
  void UpdatePollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) override;
  void UpdateLogicalRouterPortArpTable(const Crestol::PullTargetList &targets, Crestol::ArpTableMsgList &out) override;
  void UpdateRouteTable(const Crestol::PullTargetList &targets, Crestol::RouteTableMsgList &out) override;
  void UpdateMsrRouteTable(const Crestol::PullTargetList &targets, Crestol::MsrRouteTableMsgList &out) override;
  void UpdateMsrBgpNeighbor(const Crestol::PullTargetList &targets, Crestol::BgpNeighborMsgList &out) override;

  virtual bool GetLogicalRouterPortControlConnectionStatus(LifCtrlStatusMap &ctrl);
  virtual bool GetLogicalRouterPorts(std::list<std::string> &ports);
  virtual bool GetStats(StatMap &stats);
  virtual void PopulateArpMsgs(const std::string &portId, Crestol::l3pb::LogicalRouterPortArpTableMsg &msg);
  virtual void PopulateRouteMsgs(const std::string &routerId, const std::string &filter,
                                 Crestol::l3pb::RouteTableMsg &msg);

  void SetLogicalRouterPortStats(const StatMap &stats, const std::string &portId, bool ctrlUp,
                                 Crestol::spITargetStatsStore store);

  LogicalExporterUtil logical_exporter_util_;

 private:
  bool Collect(StatMap &stats, LifCtrlStatusMap &ctrl);
};

#endif
