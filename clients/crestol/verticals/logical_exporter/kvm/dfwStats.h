// The firewall rule-statistics vertical and its collector. The collector's
// poll thread comes with the firewall data-path code; until then the
// vertical registers and answers polls with nothing, and the collector
// starts nothing.
#ifndef LOGICAL_EXPORTER_DFW_STATS_H
#define LOGICAL_EXPORTER_DFW_STATS_H

#include <string>

#include "verticalBases.h"

class DFWVerticalImpl : public Crestol::DFWVertical {
 public:
  explicit DFWVerticalImpl(const std::string &appName) : DFWVertical(appName) {}
  void GetPollStatistics(Crestol::PollStatType type, Crestol::spIStatsStoreFactory store) override;
};

// Both return 0 on success, or the failing step's status.
int dfwStatsInit();
int dfwStatsStart(bool ownClient);

#endif
