// The per-vNIC side of the firewall counters: one filter per vNIC the data
// path protects, each with a flow table that turns the data path's flow
// records into per-rule increments of DFWSystemAggregator.
//
// Locks: mFilterStructLock guards the filter map and everything reached
// through it; requests inside take the access object's mutex after it. The
// flow tables take the aggregator's statistics lock under it, while the
// aggregator's ConfigFlow calls in here holding the statistics lock: the
// collector therefore never runs CollectFlows of this table, and a caller
// that does must not run it beside ConfigFlow.
#ifndef DFWSTATSLIB_DAKP_FILTER_TABLE_H
#define DFWSTATSLIB_DAKP_FILTER_TABLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dakpFlowIoctl.h"
#include "dfwSystemAggregator.h"
#include "locks.h"

class CDakpFlowTable {
 public:
  CDakpFlowTable();
  ~CDakpFlowTable();
  // Counts the flows of 'filter' into the aggregator: the first successful
  // collection sets baselines, later ones count the growth. Returns the
  // access object's result code, or 3 for a null argument.
  uint32_t CollectFlows(IDakpFlowIoctl *access, const uuid *filter);
  uint32_t ClearStats();
  void printFlowRecord(const dakpFlowRecord *record);

 private:
  DFWSystemAggregator *mAggregator;
  std::map<uint64_t, dakpFlowRecord> mFlows;  // the last type-1 record of each flow
  bool mFirstCollection = true;
};

class CDakpFilterTable {
 public:
  struct FilterStruct_t {
    uint8_t stale;
    char name[128];
    uuid id;
    CDakpFlowTable *flowTable;
  };

  // Created on first use; throws COutOfMemoryException when it cannot be.
  static CDakpFilterTable *Instance();

  // Each returns 0 or the result code of the failing step.
  uint32_t UpdateFilters();
  uint32_t ConfigFlowCollection(bool enable);
  uint32_t ClearStats();
  uint32_t CollectFlows();
  uint32_t UpdateRuleIds();

  // The number of filters held.
  size_t FilterCount();

  ~CDakpFilterTable();

 private:
  CDakpFilterTable();
  void invalidateFiltersMap();
  bool updateFilter(const uuid &id);
  bool getFilterName(char *dst, size_t len, const uuid *id);
  void cleanupFiltersMap();

  std::map<std::string, FilterStruct_t *> mFilters;
  bool mFlowCollection = false;
  std::unique_ptr<IDakpFlowIoctl> mAccess;

  static CDakpFilterTable *mpInstance;
  static Locks::Mutex mInstanceLock;
  static Locks::Mutex mFilterStructLock;
};

#endif
