// The logical-switching vertical: logical-port status, MAC and VTEP tables
// from orv-agent, and logical-port counters from the bridges' flows. The
// framework calls the status callbacks on this vertical's receive thread and
// the statistics callbacks on its statistics thread, each one request at a
// time; the only field is read-only after construction, and every call
// builds its own maps, so the two threads share nothing that changes.
#ifndef LOGICAL_EXPORTER_L2_EXPORTER_H
#define LOGICAL_EXPORTER_L2_EXPORTER_H

#include <string>

#include "logicalExporterUtil.h"
#include "replyParsers.h"
#include "verticalBases.h"

class L2Exporter : public Crestol::BaseL2Vertical {
 public:
  using PortStatusMap = LogicalExporter::StatusMap;
  using LogicalPortState = Crestol::l2pb::LogicalPortState;

  // 'budgetMs': how long one query or one counter collection waits for
  // its peers (orv-agent, the database, the bridges); tests make it short.
  explicit L2Exporter(const std::string &ovsRunDir, uint64_t budgetMs = LE_SWITCH_BUDGET_MS);
  ~L2Exporter() override = default;

 protected:
  void UpdateOnDemandStatistics(const Crestol::TargetContextList &targets,
                                Crestol::spIStatsStoreFactory store) override;
  void UpdatePollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) override;
  void UpdateLogicalPortStatus(const Crestol::PullTargetList &targets, Crestol::LportStatusMsgList &out) override;
  void UpdateMacTable(const Crestol::PullTargetList &targets, Crestol::MacTableMsgList &out) override;
  void UpdateVtepTable(const Crestol::PullTargetList &targets, Crestol::VtepTableMsgList &out) override;

  virtual bool GetLogicalPortStatus(PortStatusMap &status);
  virtual bool GetLogicalPortControlConnectionStatus(PortStatusMap &ctrl);
  virtual bool GetStats(StatMap &stats);
  virtual void PopulateMacTable(const std::string &lswitchId, Crestol::l2pb::MacTableMsg &msg);
  virtual void PopulateVtepTable(const std::string &lswitchId, Crestol::l2pb::VtepTableMsg &msg);

  void SetLogicalPortStatus(const PortStatusMap &status, const std::string &portId, bool ctrlUp,
                            LogicalPortState &state);
  void SetLogicalPortStats(const StatMap &stats, const std::string &portId, bool ctrlUp,
                           Crestol::spITargetStatsStore store);
  void LogLogicalPortStatus();

  LogicalExporterUtil logical_exporter_util_;

 private:
  // Steps shared by the poll and the on-demand request: false when the
  // counters or the control-connection states could not be had.
  bool Collect(StatMap &stats, PortStatusMap &ctrl);
};

#endif
