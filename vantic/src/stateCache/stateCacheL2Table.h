// The L2 forwarding data of the host's logical switches (VNIs) and routing
// domains, twice: the remote cache as the controllers sent it and the local
// cache as the data plane reported it. Each L2UpdateMsg is applied as a whole,
// as a delta or a full synchronisation, and what really changed goes to the
// observers as a delta message: remote changes to the data-plane side, local
// ones to the control-plane side.
//
// Full synchronisation is generation-based: every row carries the generation
// that last confirmed it, and a full sync removes (or, deferred, marks stale
// for the expiry timer) the rows left at the generation before it.
//
// An update is checked whole before any row changes: one that breaks a rule
// or runs into an error is logged and rejected as a unit, so no row changes
// that no observer hears of.
//
// Threads: every operation runs under the channel lock and asserts on entry
// that the caller may take it; the expiry timer's callback arrives on an I/O
// thread and takes the lock itself.
#ifndef VANTIC_STATECACHE_STATECACHEL2TABLE_H
#define VANTIC_STATECACHE_STATECACHEL2TABLE_H

#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/ranked_index.hpp>
#include <boost/multi_index_container.hpp>

#include "ccp_lcp_l2.pb.h"
#include "orvChannel/refCounter.h"
#include "stateCache/stateCacheObserver.h"
#include "stateCache/stateCacheRecordArray.h"
#include "stateCache/stateCacheRowCopy.h"

namespace Vantic {

enum L2EntryKind : uint32_t {
  VNI_BASED = 0,
  ROUTING_DOMAIN_BASED = 1,
};

// One row. A VNI's marker (property type 0, empty value) records that the
// VNI is joined; a routing domain's marker is its row with an empty value.
struct L2CacheEntry {
  uint32_t kind = VNI_BASED;
  std::string routingDomainId;  // encoded UuidMsg (kind 1); in lists its text form
  uint32_t vni = 0;
  uint32_t switchId = 0;
  uint32_t propertyType = 0;
  std::string propertyValue;  // encoded item field (kind 0) or VTEP (kind 1)
  uint64_t propertyValueKey = 0;
  uint32_t fullsyncVersion = 0;
  // Local wall-clock time at which a deferred full sync kept the row stale;
  // not-a-date-time when unmarked.
  boost::posix_time::ptime staleSince;
};

// A row as the copies take it under the channel lock: its numbers, and its
// id and value bytes in place while they fit. Copying 100,000 rows as list
// records made a string a row and held the lock for some 15 ms; these make
// no allocation for the VNI rows (a spill, shared by the copies of a record,
// only past kInline bytes). Entry() gives the list record after the hold.
class L2RowRecord {
 public:
  static const size_t kInline = 40;

  L2RowRecord() = default;
  // Takes what the list record of 'row' keeps: the id of a routing row, the
  // value key of a VNI row; 'seq' orders rows of equal kind and VNI.
  void Assign(const L2CacheEntry &row, uint64_t seq = 0);
  void SetVersion(uint32_t version) { fullsyncVersion_ = version; }
  // The list record, its id and value still encoded.
  L2CacheEntry Entry() const;
  // Whether this record comes before 'other' in the order of the
  // full-cache queries: by kind and VNI, then as the rows were inserted.
  bool Before(const L2RowRecord &other) const {
    return kind_ != other.kind_ ? kind_ < other.kind_ : vni_ != other.vni_ ? vni_ < other.vni_ : seq_ < other.seq_;
  }

 private:
  const char *Bytes() const { return spill_ ? spill_->data() : inline_; }

  uint64_t propertyValueKey_ = 0;
  uint64_t seq_ = 0;
  uint32_t kind_ = VNI_BASED;
  uint32_t vni_ = 0;
  uint32_t propertyType_ = 0;
  uint32_t fullsyncVersion_ = 0;
  uint32_t idSize_ = 0;     // the id's bytes, then the value's
  uint32_t valueSize_ = 0;
  std::shared_ptr<const std::string> spill_;
  char inline_[kInline] = {};
};

namespace l2cache {

namespace bmi = boost::multi_index;

#define VANTIC_L2_KEY(field) bmi::member<L2CacheEntry, decltype(L2CacheEntry::field), &L2CacheEntry::field>

struct ByVni {};
struct ByValue {};
struct ByType {};
struct ByVniVersion {};
struct ByVersion {};
struct ByValueKey {};
struct ByRoutingVersion {};
struct ByRouting {};
struct ByRoutingValue {};

// A stored row, and where its record is in the flat array of L2Rows.
struct StoredRow : L2CacheEntry {
  explicit StoredRow(const L2CacheEntry &row) : L2CacheEntry(row) {}
  mutable size_t slot = 0;
};

// Nine ordered, non-unique indices (one of them ranked); rows with equal
// keys keep insertion order. Byte strings compare as unsigned bytes,
// shorter first.
typedef bmi::multi_index_container<
    StoredRow,
    bmi::indexed_by<
        bmi::ordered_non_unique<bmi::tag<ByVni>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(vni)>>,
        // Ranked: the rows of one VNI's property type are counted without
        // walking them (the command line refuses a reply by that count).
        bmi::ranked_non_unique<bmi::tag<ByValue>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(vni),
                                                   VANTIC_L2_KEY(propertyType), VANTIC_L2_KEY(propertyValue)>>,
        bmi::ordered_non_unique<bmi::tag<ByType>, bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind),
                                                                     VANTIC_L2_KEY(vni), VANTIC_L2_KEY(propertyType)>>,
        bmi::ordered_non_unique<
            bmi::tag<ByVniVersion>,
            bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(vni), VANTIC_L2_KEY(fullsyncVersion)>>,
        bmi::ordered_non_unique<bmi::tag<ByVersion>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(fullsyncVersion)>>,
        bmi::ordered_non_unique<bmi::tag<ByValueKey>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(vni),
                                                   VANTIC_L2_KEY(propertyType), VANTIC_L2_KEY(propertyValueKey)>>,
        bmi::ordered_non_unique<bmi::tag<ByRoutingVersion>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(routingDomainId),
                                                   VANTIC_L2_KEY(fullsyncVersion)>>,
        bmi::ordered_non_unique<bmi::tag<ByRouting>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(routingDomainId)>>,
        bmi::ordered_non_unique<bmi::tag<ByRoutingValue>,
                                bmi::composite_key<L2CacheEntry, VANTIC_L2_KEY(kind), VANTIC_L2_KEY(routingDomainId),
                                                   VANTIC_L2_KEY(propertyValue)>>>>
    Cache;

#undef VANTIC_L2_KEY

}  // namespace l2cache

// The rows of one L2 cache: the indexed set the operations look rows up in
// and, beside it, the same rows as a flat array of records, unordered, kept
// at every change. A reader shares the array in one short hold of the
// channel lock and copies its records after it: a walk of an ordered index
// is a cache miss a row (7 to 18 ms at 100,000 rows), and even a
// contiguous copy of the records grew with them (29 ms at 400,000). The
// set is given out only const, so that no change can miss the array.
// Under the channel lock, as the table.
class L2Rows {
 public:
  template <typename Tag>
  const typename l2cache::Cache::index<Tag>::type &get() const {
    return set_.get<Tag>();
  }
  const l2cache::Cache &Set() const { return set_; }
  size_t size() const { return set_.size(); }
  typedef StateCacheRecordArray<L2RowRecord> Records;
  // The records of every row, in no order (L2RowRecord::Before gives it),
  // as they are now, for reading after the hold.
  Records::Shared ShareRecords() const { return records_.Share(); }
  // Changes so far, for the copies taken a chunk a hold.
  uint64_t Changes() const { return changes_; }

  void Insert(const L2CacheEntry &row);
  // Erases the row at 'it', an iterator of any index of the set; returns
  // the next one of that index.
  template <typename Iterator>
  Iterator Erase(Iterator it) {
    Iterator next = std::next(it);
    EraseRecord(*it);
    set_.erase(set_.project<0>(it));
    return next;
  }
  // Confirms the row at 'it' at 'version' and clears its stale mark.
  template <typename Iterator>
  void SetVersion(Iterator it, uint32_t version) {
    ++changes_;
    set_.modify(set_.project<0>(it), [version](l2cache::StoredRow &e) {
      e.fullsyncVersion = version;
      e.staleSince = boost::posix_time::ptime();
    });
    records_.Mutable(it->slot).SetVersion(version);
  }
  // Marks the row at 'it' stale since 'since' (not-a-date-time: unmarked).
  template <typename Iterator>
  void SetStale(Iterator it, boost::posix_time::ptime since) {
    ++changes_;
    set_.modify(set_.project<0>(it), [since](l2cache::StoredRow &e) { e.staleSince = since; });
  }

 private:
  void EraseRecord(const l2cache::StoredRow &row);

  l2cache::Cache set_;
  Records records_;
  // The row of each record, to mend the slot of the one a removal moves;
  // a deque, so that its growth moves nothing under the writer's hold.
  std::deque<const l2cache::StoredRow *> owners_;
  uint64_t changes_ = 0;
  uint64_t inserted_ = 0;
};

class StateCacheL2Table : public RefCounter<StateCacheL2Table> {
 public:
  typedef com::dravon::orv::l2::L2UpdateMsg L2UpdateMsg;
  typedef com::dravon::orv::l2::L2UpdateMappingItemMsg MappingItem;
  typedef com::dravon::orv::l2::L2UpdateVtepMsg VtepMsg;

  // What the table needs of the outside world: the local wall clock for
  // stale marks, and the expiry timer. Empty members take the agent's own
  // (local time; a timer on the shared I/O service that calls
  // L2RemoteCacheTimeout), so that tests can run the clock and fire the
  // timer themselves.
  struct Environment {
    std::function<boost::posix_time::ptime()> now;
    std::function<void(int32_t intervalUs)> startExpiryTimer;
  };

  // The wait of the expiry timer; a row goes when its mark is at least
  // kStaleAgeUs old, so a firing right on the interval keeps it once more.
  static constexpr int32_t kExpiryIntervalUs = 600000000;
  static constexpr int64_t kStaleAgeUs = 600001000;

  // The process-wide table, created on first use with the agent's
  // environment. Tests build their own.
  static boost::intrusive_ptr<StateCacheL2Table> getInstance();
  explicit StateCacheL2Table(Environment environment = Environment());
  ~StateCacheL2Table() override;
  StateCacheL2Table(const StateCacheL2Table &) = delete;
  StateCacheL2Table &operator=(const StateCacheL2Table &) = delete;

  // Updates. The remote one comes from the controllers (deferStaleRemoval
  // keeps rows a full sync did not confirm for the expiry timer), the local
  // one from the data plane. The remote one returns false when it refused
  // the update (logged), which then changed nothing.
  bool AtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync, bool deferStaleRemoval);
  void AtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync);

  // Observer lists, in registration order; false for a pointer already in
  // (or, to unregister, not in) the list.
  bool RegisterRemoteCacheObserver(SCL2TableObserver *observer);
  bool RegisterLocalCacheObserver(SCL2TableObserver *observer);
  bool UnRegisterRemoteCacheObserver(SCL2TableObserver *observer);
  bool UnRegisterLocalCacheObserver(SCL2TableObserver *observer);

  // Copies the host's own VTEP for routing domains into 'vtep'; false, and
  // 'vtep' untouched, while it has no vtep_ip.
  bool GetDrVtep(VtepMsg &vtep) const;

  // The expiry timer's callback: removes remote rows stale for long enough
  // and re-arms the timer while marked rows stay. Takes the channel lock.
  void L2RemoteCacheTimeout();
  // Clears the stale marks of the VNI's remote rows.
  void CancelL2Timeout(uint32_t vni);
  // Remove every remote row of a VNI or routing domain (encoded UuidMsg) and
  // tell the remote observers.
  void RemoveRemoteL2ByVNI(uint32_t vni);
  void RemoveRemoteL2ByRoutingDomain(const std::string &routingDomainId);

  // Queries: they fill or append to what the caller passes and change
  // nothing; false (with a verbose line) when nothing matches.
  bool QueryRemoteL2FullCache(L2UpdateMsg &msg) const;
  bool QueryLocalL2FullCache(L2UpdateMsg &msg, bool skipDrVtep) const;
  bool QueryRemoteRoutingDomainFullCache(L2UpdateMsg &msg) const;
  bool QueryLocalL2FullCacheByVNI(uint32_t vni, L2UpdateMsg &msg) const;
  bool QueryRemoteL2FullCacheByVNI(uint32_t vni, L2UpdateMsg &msg) const;
  bool QueryRemoteL2PropertyValues(uint32_t vni, uint32_t type, std::list<std::string> &values) const;
  bool QueryLocalL2PropertyValues(uint32_t vni, uint32_t type, std::list<std::string> &values) const;
  bool QueryRemoteL2PropertyMsg(uint32_t vni, uint32_t type, std::list<MappingItem> &items) const;
  bool QueryLocalL2PropertyMsg(uint32_t vni, uint32_t type, std::list<MappingItem> &items) const;
  bool GetLocalL2SwitchId(uint32_t vni, uint32_t type, uint32_t &switchId) const;
  bool QueryRemoteL2PropertyByValueKey(uint32_t vni, uint32_t type, uint64_t valueKey, MappingItem &item) const;
  bool QueryRemoteRoutingDomainL2(const std::string &routingDomainIdText, std::list<VtepMsg> &vteps) const;
  // List records: ids and values in text form, switch id 0, no stale mark.
  bool GetLocalL2Entries(std::list<L2CacheEntry> &entries) const;
  bool GetRemoteL2Entries(std::list<L2CacheEntry> &entries) const;
  // The same records with ids and values still encoded: quick enough to copy
  // under the channel lock, and given their list form by RenderL2Entries
  // after it has been released.
  bool CopyLocalL2Entries(std::vector<L2CacheEntry> &entries) const;
  bool CopyRemoteL2Entries(std::vector<L2CacheEntry> &entries) const;
  static void RenderL2Entries(std::vector<L2CacheEntry> &entries);
  // The same records as L2RowRecord, in no order, as one state of the
  // cache, the host's own VTEP last: shared in one short hold of the
  // channel lock and copied after it, or copied at once (both under the
  // hold). False, and nothing shared or copied, when the cache holds more
  // than 'bound' rows. SortL2Records, after the hold, gives them the order
  // of the full-cache queries.
  class SharedL2Records {
   public:
    size_t size() const { return rows_.size() + (hasDrVtep_ ? 1 : 0); }
    // Replaces 'rows' by the records; any thread, without the lock.
    void CopyTo(std::vector<L2RowRecord> &rows) const;

   private:
    friend class StateCacheL2Table;
    L2Rows::Records::Shared rows_;
    bool hasDrVtep_ = false;
    L2RowRecord drVtep_;
  };
  bool ShareLocalL2Records(SharedL2Records &shared, size_t bound) const;
  bool ShareRemoteL2Records(SharedL2Records &shared, size_t bound) const;
  bool CopyLocalL2Records(std::vector<L2RowRecord> &rows, size_t bound) const;
  bool CopyRemoteL2Records(std::vector<L2RowRecord> &rows, size_t bound) const;
  static void SortL2Records(std::vector<L2RowRecord> &rows);
  // The records the two copies above give, counted without copying them.
  size_t LocalL2EntryCount() const;
  size_t RemoteL2EntryCount() const;
  // The stored rows of one VNI's property type, in the order of the
  // property queries, counted, and copied a chunk of at most 'max' a call
  // as above (ids and values still encoded).
  typedef StateCacheRowCopy<l2cache::Cache::index<l2cache::ByValue>::type, L2RowRecord> PropertyRowCopy;
  size_t CountLocalL2Property(uint32_t vni, uint32_t type) const;
  size_t CountRemoteL2Property(uint32_t vni, uint32_t type) const;
  bool CopyLocalL2PropertyChunk(uint32_t vni, uint32_t type, PropertyRowCopy &copy, size_t max) const;
  bool CopyRemoteL2PropertyChunk(uint32_t vni, uint32_t type, PropertyRowCopy &copy, size_t max) const;

  void DumpLocalCache() const;
  void DumpRemoteCache() const;

 private:
  struct VniPlan;
  struct RoutingPlan;

  bool CheckRemoteVni(const L2UpdateMsg &update, bool fullSync, VniPlan *plan) const;
  void VNIBaseAtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update, const VniPlan &plan, bool fullSync,
                                               bool deferStaleRemoval, L2UpdateMsg *delta);
  bool CheckRemoteRouting(const L2UpdateMsg &update, bool fullSync, RoutingPlan *plan) const;
  void RoutingDomainBaseAtomicUpdateRemoteL2CacheByOrvL2(const L2UpdateMsg &update, const RoutingPlan &plan,
                                                         bool fullSync, L2UpdateMsg *delta);
  bool CheckLocalVni(const L2UpdateMsg &update, bool fullSync, VniPlan *plan) const;
  void VNIBaseAtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, const VniPlan &plan, bool fullSync,
                                              L2UpdateMsg *delta);
  bool CheckLocalRouting(const L2UpdateMsg &update, bool fullSync) const;
  void RoutingDomainBaseAtomicUpdateLocalL2CacheByOrvL2(const L2UpdateMsg &update, bool fullSync, L2UpdateMsg *delta);

  void AppendFullCache(const L2Rows &cache, bool local, bool routingOnly, L2UpdateMsg &msg) const;
  bool AppendVniRows(const L2Rows &cache, uint32_t vni, bool local, L2UpdateMsg &msg) const;
  bool PropertyRows(const L2Rows &cache, uint32_t vni, uint32_t type,
                    const std::function<void(const L2CacheEntry &)> &each) const;
  void AppendEntries(const L2Rows &cache, std::vector<L2CacheEntry> &entries) const;
  bool DrVtepRecord(L2CacheEntry *record) const;
  static void Notify(const std::vector<SCL2TableObserver *> &observers, bool remote, const L2UpdateMsg &delta);

  L2Rows localCache_;
  L2Rows remoteCache_;
  VtepMsg drVtep_;
  std::vector<SCL2TableObserver *> localObservers_;
  std::vector<SCL2TableObserver *> remoteObservers_;
  Environment env_;
  // The local full-sync generation.
  uint32_t localFullsyncVersion_ = 0;
};

}  // namespace Vantic

#endif
