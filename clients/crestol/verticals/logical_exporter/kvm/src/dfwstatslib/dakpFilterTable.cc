/*
 * Turns cumulative flow records into per-rule growth. UpdateFilters brings the filter map in line
 * with the data path's list; CollectFlows then has each filter's flow table request its records,
 * compare them with those kept from earlier rounds and add the difference to the aggregator.
 * Filters have to be updated first, as collection visits just those in the map. Baselines live in
 * the flow table, so a filter that leaves the list loses them and starts afresh if it returns.
 */
#include "dakpFilterTable.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "crestolLog.h"
#include "dakpFWException.h"

namespace {

// Records of these types use their packet count as session count, where other newly started flows
// count as one session.
bool CountedWhole(uint8_t recType) { return recType >= 3 && recType <= 7; }

// The growth of a counter since 'prev'. A smaller value is a counter that
// was reset, not 2^64 minus the drop: it counts as it stands.
uint64_t Growth(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : cur; }

}  // namespace

CDakpFlowTable::CDakpFlowTable() : mAggregator(DFWSystemAggregator::Instance()) {}

CDakpFlowTable::~CDakpFlowTable() { ClearStats(); }

uint32_t CDakpFlowTable::ClearStats() {
  mFlows.clear();
  return DAKP_RC_OK;
}

void CDakpFlowTable::printFlowRecord(const dakpFlowRecord *r) {
  if (!r) {
    return;
  }
  CLOG_V("FlowRecord ==> id=%lu: vnic=%d, recType=%d, protocol=%d, ruleId=%u", (unsigned long)r->id, int(r->vnic),
         r->recType, r->protocol, r->ruleId);
}

uint32_t CDakpFlowTable::CollectFlows(IDakpFlowIoctl *access, const uuid *filter) {
  if (!access || !filter) {
    return DAKP_RC_INVALID_ARGS;
  }
  dakpFlowRecord *records = nullptr;
  uint32_t count = 0;
  uint32_t rc = access->GetFlows(filter, &records, &count);
  if (records && count > 0) {
    for (uint32_t i = 0; i < count; i++) {
      const dakpFlowRecord &r = records[i];
      DFWSystemAggregator::DfwStats_t add{0, 0, 0};
      time_t lastFetch = mAggregator->getLastStatsGetTime();
      auto prev = mFlows.find(r.id);
      // At the first collection a type-1 record only sets a baseline: its increment stays zero, so
      // traffic from before that moment is not counted.
      if (mFirstCollection) {
        if (CountedWhole(r.recType)) {
          add.packetCount = r.pktsA + r.pktsB;
          add.byteCount = r.bytesA + r.bytesB;
          add.sessionCount = add.packetCount;
        }
      } else if (prev != mFlows.end()) {
        const dakpFlowRecord &p = prev->second;
        // Each direction is compared on its own, so a reset of one does not distort the other: A
        // from 100 to 130 and B from 50 to 10 add 30 + 10 = 40 packets. The session count stays 0,
        // as the flow is not new.
        add.packetCount = Growth(r.pktsA, p.pktsA) + Growth(r.pktsB, p.pktsB);
        add.byteCount = Growth(r.bytesA, p.bytesA) + Growth(r.bytesB, p.bytesB);
        if (r.recType == 2) {
          // p refers into this map entry, so the erase must follow the last use of p.
          mFlows.erase(prev);
        }
      } else {
        // A flow without a baseline counts in full. With 4 and 3 packets it adds 7, and if it
        // started after the last fetch also one session, or 7 sessions for types 3 to 7.
        add.packetCount = r.pktsA + r.pktsB;
        add.byteCount = r.bytesA + r.bytesB;
        if (time_t(r.startTime) > lastFetch) {
          add.sessionCount = CountedWhole(r.recType) ? add.packetCount : 1;
        }
      }
      if (r.recType == 1) {
        // Stored after the comparison; done earlier, the growth would be measured against this
        // same record and come out as 0.
        mFlows[r.id] = r;
      }
      mAggregator->updateStats(r.ruleId, add);
    }
    CLOG_V("Filter processed %u records\n", count);
  }
  if (rc == DAKP_RC_OK) {
    mFirstCollection = false;
  }
  return rc;
}

CDakpFilterTable *CDakpFilterTable::mpInstance = nullptr;
Locks::Mutex CDakpFilterTable::mInstanceLock;
Locks::Mutex CDakpFilterTable::mFilterStructLock;

CDakpFilterTable *CDakpFilterTable::Instance() {
  Locks::ScopedLock lock(mInstanceLock);
  if (!mpInstance) {
    mpInstance = new (std::nothrow) CDakpFilterTable();
    // A table without its access object is dropped, and the next call tries again. Deleting under
    // the lock cannot deadlock, as the destructor takes none.
    if (!mpInstance || !mpInstance->mAccess) {
      delete mpInstance;
      mpInstance = nullptr;
      throw DakpFirewall::COutOfMemoryException(sizeof(CDakpFilterTable));
    }
  }
  return mpInstance;
}

CDakpFilterTable::CDakpFilterTable() : mAccess(new (std::nothrow) CDakpFlowIoctlKVM()) {}

CDakpFilterTable::~CDakpFilterTable() {
  for (auto &f : mFilters) {
    delete f.second->flowTable;
    delete f.second;
  }
  mFilters.clear();
  mAccess.reset();
  mpInstance = nullptr;
}

size_t CDakpFilterTable::FilterCount() {
  Locks::ScopedLock lock(mFilterStructLock);
  return mFilters.size();
}

bool CDakpFilterTable::getFilterName(char *dst, size_t len, const uuid *id) {
  if (!dst || !id || len == 0) {
    return false;
  }
  snprintf(dst, len, "%s", uuidToString(id));
  return true;
}

// Marks the filters stale; updateFilter clears the mark of those still listed and
// cleanupFiltersMap removes the rest. The caller holds mFilterStructLock across all three.
void CDakpFilterTable::invalidateFiltersMap() {
  for (auto &f : mFilters) {
    f.second->stale = 1;
  }
}

bool CDakpFilterTable::updateFilter(const uuid &id) {
  char name[128];
  if (!getFilterName(name, sizeof name, &id)) {
    return false;
  }
  auto it = mFilters.find(name);
  if (it != mFilters.end()) {
    // A known filter keeps its flow table and with it the baselines; an id listed twice also ends
    // here the second time.
    it->second->stale = 0;
    return true;
  }
  auto *f = new (std::nothrow) FilterStruct_t();
  CDakpFlowTable *table = f ? new (std::nothrow) CDakpFlowTable() : nullptr;
  if (!table) {
    delete f;
    CLOG_E(11008, "Out of memory");
    return false;
  }
  f->stale = 0;
  memcpy(f->name, name, sizeof name);
  f->id = id;
  f->flowTable = table;
  mFilters.emplace(name, f);
  CLOG_I("Added new filter %s, rc=%d", name, 1);
  return true;
}

void CDakpFilterTable::cleanupFiltersMap() {
  int removed = 0;
  for (auto it = mFilters.begin(); it != mFilters.end();) {
    if (it->second->stale) {
      delete it->second->flowTable;
      delete it->second;
      it = mFilters.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    CLOG_I("Cleaned up %d staled filters.\n", removed);
  }
}

uint32_t CDakpFilterTable::UpdateFilters() {
  Locks::ScopedLock lock(mFilterStructLock);
  uuid *filters = nullptr;
  uint32_t count = 0;
  uint32_t rc = mAccess->GetFilters(&filters, &count);
  // Nothing is marked stale yet, so a failed request leaves filters and baselines untouched.
  if (rc != DAKP_RC_OK) {
    return rc;
  }
  invalidateFiltersMap();
  for (uint32_t i = 0; i < count; i++) {
    if (!updateFilter(filters[i])) {
      CLOG_V("Failed to update filter.\n");
    }
  }
  cleanupFiltersMap();
  CLOG_V("Updated %d filters.\n", int(count));
  return DAKP_RC_OK;
}

uint32_t CDakpFilterTable::ConfigFlowCollection(bool enable) {
  Locks::ScopedLock lock(mFilterStructLock);
  mFlowCollection = enable;
  return DAKP_RC_OK;
}

uint32_t CDakpFilterTable::ClearStats() {
  Locks::ScopedLock lock(mFilterStructLock);
  uint32_t result = DAKP_RC_OK;
  for (auto &f : mFilters) {
    uint32_t rc = f.second->flowTable->ClearStats();
    if (rc != DAKP_RC_OK) {
      CLOG_E(11006, "Unable to clear stats for filter %s", f.second->name);
      result = rc;
    }
  }
  return result;
}

uint32_t CDakpFilterTable::CollectFlows() {
  // Held over the whole loop: GetFlows releases the access object's own lock on return while its
  // records are still to be read, so this lock keeps another request from overwriting them.
  Locks::ScopedLock lock(mFilterStructLock);
  uint32_t rc = DAKP_RC_OK;
  for (auto &f : mFilters) {
    if (!f.second->flowTable) {
      continue;
    }
    CLOG_V("Collecting for filter: %s\n", f.second->name);
    rc = f.second->flowTable->CollectFlows(mAccess.get(), &f.second->id);
    if (rc != DAKP_RC_OK) {
      CLOG_E(11006, "Unable to collect flows for filter %s", f.second->name);
    }
  }
  return rc;
}

uint32_t CDakpFilterTable::UpdateRuleIds() {
  Locks::ScopedLock lock(mFilterStructLock);
  uint32_t rc = DAKP_RC_OK;
  std::set<uint32_t> ruleIds;
  for (auto &f : mFilters) {
    if (!f.second->flowTable) {
      continue;
    }
    // Without this, the ids of one filter would be passed on again with the next.
    ruleIds.clear();
    CLOG_V("Updating rule IDs for filter: %s\n", f.second->name);
    rc = mAccess->GetRuleIds(&f.second->id, ruleIds);
    if (rc == DAKP_RC_OK) {
      DFWSystemAggregator::Instance()->updateRuleIds(ruleIds);
    } else {
      CLOG_E(11006, "Unable to Updating rule IDs for filter %s", f.second->name);
    }
  }
  return rc;
}
