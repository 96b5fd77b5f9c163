// The process-wide table of per-rule firewall counters. The collector's
// poll thread fills it; the firewall vertical reads a copy of it.
//
// Locks: mStatsMapLock guards mStatsMap, mAggType, mFlowConfig and
// mLastStatsGetTime. Order: mStatsMapLock, then the filter table's instance
// and filter locks (ConfigFlow calls into the filter table holding it); the
// filter table's rule-id refresh runs before UpdateRuleIds takes it.
// mRuleIds belongs to the poll thread alone and takes no lock.
#ifndef DFWSTATSLIB_DFW_SYSTEM_AGGREGATOR_H
#define DFWSTATSLIB_DFW_SYSTEM_AGGREGATOR_H

#include <cstdint>
#include <ctime>
#include <map>
#include <set>

#include "locks.h"

// The flow collection a collector asks for: 0 none, 1 per-rule counters.
// Any int is a value of the type, so that a caller's unknown kind is refused,
// not undefined.
enum eDFWAggTypes : int { DFW_AGG_NONE = 0, DFW_AGG_RULE_STATS = 1 };

class DFWSystemAggregator {
 public:
  struct DfwStats_t {
    uint64_t packetCount;
    uint64_t byteCount;
    uint64_t sessionCount;
  };
  using StatsMap = std::map<uint32_t, DfwStats_t>;

  // Created on first use, never destroyed while the program runs.
  static DFWSystemAggregator *Instance();

  // Replaces 'out' by a copy of the table; unless 'keepTime', records now
  // as the time of the last read. Returns true.
  bool GetStats(StatsMap &out, bool keepTime);
  // The whole table becomes 'stats'.
  void updateStats(const StatsMap &stats);
  // Adds 'stats' to rule 'ruleId', inserting it when new.
  void updateStats(uint32_t ruleId, const DfwStats_t &stats);
  void updateRuleIds(const std::set<uint32_t> &ruleIds);
  time_t getLastStatsGetTime();

  // Collection operations, run by the poll thread. ConfigFlow maps 'type'
  // to the flow configuration word and switches collection on; false for an
  // unknown type or when nothing is configured. CollectFlows reads the
  // managed bridge's rule counters and replaces the table with them;
  // false when the dump failed (the table is then unchanged). UpdateRuleIds
  // drops rules the data path no longer reports; false when the refresh of
  // rule ids failed.
  bool ConfigFlow(eDFWAggTypes type);
  bool CollectFlows();
  bool UpdateRuleIds();

  ~DFWSystemAggregator();

 private:
  DFWSystemAggregator() = default;
  // The caller holds mStatsMapLock.
  void clearStatsMap();

  StatsMap mStatsMap;
  eDFWAggTypes mAggType = DFW_AGG_NONE;
  uint32_t mFlowConfig = 0;
  time_t mLastStatsGetTime = 0;
  std::set<uint32_t> mRuleIds;

  static DFWSystemAggregator *mpInstance;
  static Locks::Mutex mInstanceLock;
  static Locks::Mutex mStatsMapLock;
};

#endif
