/*
 * Keeps one shared map from rule id to counters, which writers replace or add to and readers copy.
 * The two static mutexes are separate: one covers creating the instance, the other the map and the
 * time of the last read.
 */
#include "dfwSystemAggregator.h"

#include "crestolLog.h"

DFWSystemAggregator *DFWSystemAggregator::mpInstance = nullptr;
Locks::Mutex DFWSystemAggregator::mInstanceLock;
Locks::Mutex DFWSystemAggregator::mStatsMapLock;

DFWSystemAggregator *DFWSystemAggregator::Instance() {
  // The test and the creation share one hold of the lock, so two first callers cannot both create
  // an instance.
  Locks::ScopedLock lock(mInstanceLock);
  if (!mpInstance) {
    mpInstance = new DFWSystemAggregator();
  }
  return mpInstance;
}

DFWSystemAggregator::~DFWSystemAggregator() {
  clearStatsMap();
  mFlowConfig = 0;
  mLastStatsGetTime = 0;
  mpInstance = nullptr;
}

bool DFWSystemAggregator::GetStats(StatsMap &out, bool keepTime) {
  Locks::ScopedLock lock(mStatsMapLock);
  // Copied under the lock, so the caller can walk its copy while the table changes.
  out = mStatsMap;
  if (!keepTime) {
    mLastStatsGetTime = time(nullptr);
  }
  return true;
}

void DFWSystemAggregator::updateStats(const StatsMap &stats) {
  Locks::ScopedLock lock(mStatsMapLock);
  mStatsMap = stats;
}

void DFWSystemAggregator::updateStats(uint32_t ruleId, const DfwStats_t &stats) {
  Locks::ScopedLock lock(mStatsMapLock);
  // A new rule starts with the given counters; a known one grows: 10 packets stored and 5 passed
  // in give 15.
  auto it = mStatsMap.find(ruleId);
  if (it == mStatsMap.end()) {
    mStatsMap.emplace(ruleId, stats);
  } else {
    it->second.packetCount += stats.packetCount;
    it->second.byteCount += stats.byteCount;
    it->second.sessionCount += stats.sessionCount;
  }
  if (stats.packetCount != 0) {
    CLOG_V("updateStats: [rule-%u], pkt=%lu, byte=%lu, ses=%lu", ruleId, (unsigned long)stats.packetCount,
           (unsigned long)stats.byteCount, (unsigned long)stats.sessionCount);
  }
}

void DFWSystemAggregator::updateRuleIds(const std::set<uint32_t> &ruleIds) {
  // Only adds: ids already present are ignored, and ids absent from the argument stay.
  mRuleIds.insert(ruleIds.begin(), ruleIds.end());
}

time_t DFWSystemAggregator::getLastStatsGetTime() {
  Locks::ScopedLock lock(mStatsMapLock);
  return mLastStatsGetTime;
}

void DFWSystemAggregator::clearStatsMap() {
  mStatsMap.clear();
  // Clearing counts as a read, so the destructor zeroes the time after this call, not before.
  mLastStatsGetTime = time(nullptr);
}
