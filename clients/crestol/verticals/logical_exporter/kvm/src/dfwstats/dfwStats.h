// The firewall rule-statistics vertical "DFWRuleStats" and its collector.
// The collector's poll thread reads the managed bridge's per-rule counters
// every 60 s into DFWSystemAggregator; the vertical answers summation polls,
// on the framework's receive thread, from a copy of that table.
#ifndef DFWSTATS_DFW_STATS_H
#define DFWSTATS_DFW_STATS_H

#include <string>

#include "verticalBases.h"

class DFWVerticalImpl : public Crestol::DFWVertical {
 public:
  explicit DFWVerticalImpl(const std::string &appName) : DFWVertical(appName) {}
  void GetPollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) override;
};

// The collector's entry points; each returns 0 or the failing step's
// status. dfwStatsStart starts the poll thread once and, when 'ownClient'
// is true, a thread running a framework client of its own for the
// vertical. dfwStatsStop ends the poll thread and joins every thread
// dfwStatsStart started before it returns (a later start starts them
// anew); deinit only logs.
int dfwStatsInit();
int dfwStatsStart(bool ownClient);
int dfwStatsStop();
int dfwStatsDeinit();

#endif
