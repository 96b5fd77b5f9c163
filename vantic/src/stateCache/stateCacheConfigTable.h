// The configuration part of the state cache: the remote set of logical
// entities and their properties as the controllers configure them, and the
// local set of entity states as the data plane reports them, one row per
// entity and one per property (state). Every update is applied delta by
// delta and its changes are then told, as one list of notes, to the
// observers registered for the entity types it touched.
//
// A full synchronisation raises the set's generation; every row the full
// update did not confirm is removed and reported as deleted. An update is
// checked whole before any row changes: one that stops on an error is
// rejected as a unit, so no row changes that no observer hears of.
//
// No lock of its own: every caller holds the channel lock, and observers
// are called with it held.
#ifndef VANTIC_STATECACHE_STATECACHECONFIGTABLE_H
#define VANTIC_STATECACHE_STATECACHECONFIGTABLE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "ccp_lcp_config.pb.h"
#include "core_types.pb.h"
#include "orvChannel/refCounter.h"
#include "stateCache/stateCacheObserver.h"
#include "stateCache/stateCacheRowCopy.h"

namespace Vantic {

// One row, and the record the queries hand out. An entity row (empty
// 'value') says the entity exists; property (state) rows need none.
struct ConfigCacheEntry {
  std::string entityId;  // remote: encoded UuidMsg; local: the data plane's text
  int32_t entityType = 0;
  uint32_t propertyType = 0;  // property or state type; 0 in an entity row
  // Immutable once stored: a changed property gets a new message, and
  // notes and query results share it with the row.
  std::shared_ptr<const google::protobuf::Message> value;
  uint32_t fullsyncVersion = 0;
};

// One record of the local VIF table.
struct LocalVifInfo {
  std::string key;
  std::string vifId;
  std::string info;
};

namespace configcache {

namespace bmi = boost::multi_index;

#define VANTIC_CFG_KEY(field) bmi::member<ConfigCacheEntry, decltype(ConfigCacheEntry::field), &ConfigCacheEntry::field>

struct byEntityId {};
struct byEntityIdAndType {};
struct byFullsyncVersion {};
struct byEntityType {};
struct byLogSwitchVni {};

// The VNI of a logical switch's LS_VNI row; kNoLogSwitchVni for every other
// row. Rows are immutable once stored, so the key never changes under the
// index.
const uint64_t kNoLogSwitchVni = UINT64_MAX;
uint64_t LogSwitchVniKey(const ConfigCacheEntry &row);

typedef bmi::multi_index_container<
    ConfigCacheEntry,
    bmi::indexed_by<bmi::ordered_non_unique<bmi::tag<byEntityId>, VANTIC_CFG_KEY(entityId)>,
                    bmi::ordered_non_unique<
                        bmi::tag<byEntityIdAndType>,
                        bmi::composite_key<ConfigCacheEntry, VANTIC_CFG_KEY(entityId), VANTIC_CFG_KEY(propertyType)>>,
                    bmi::ordered_non_unique<bmi::tag<byFullsyncVersion>, VANTIC_CFG_KEY(fullsyncVersion)>,
                    bmi::ordered_non_unique<bmi::tag<byEntityType>, VANTIC_CFG_KEY(entityType)>,
                    bmi::ordered_non_unique<bmi::tag<byLogSwitchVni>,
                                            bmi::global_fun<const ConfigCacheEntry &, uint64_t, &LogSwitchVniKey>>>>
    Cache;

#undef VANTIC_CFG_KEY

}  // namespace configcache

class StateCacheConfigTable : public RefCounter<StateCacheConfigTable> {
 public:
  typedef com::dravon::orv::config::OrvConfigDeltaMsg OrvConfigDeltaMsg;
  typedef com::dravon::orv::config::OrvStateDeltaMsg OrvStateDeltaMsg;
  typedef com::dravon::orv::UuidMsg UuidMsg;

  // The process-wide table, created on first use. Tests build their own.
  static boost::intrusive_ptr<StateCacheConfigTable> getInstance();
  StateCacheConfigTable() = default;
  ~StateCacheConfigTable() override;

  // Registration per entity type; false for a null observer or a pair
  // already registered on that side.
  bool RegisterRemoteCacheObserver(uint32_t entityType, SCConfigTableObserver *observer);
  bool RegisterLocalCacheObserver(uint32_t entityType, SCConfigTableObserver *observer);
  // Remove every registration of the observer on that side; false only for
  // a null observer.
  bool UnRegisterRemoteCacheObserver(SCConfigTableObserver *observer);
  bool UnRegisterLocalCacheObserver(SCConfigTableObserver *observer);

  // The deltas of one controller (data-plane) update, in order.
  void AtomicUpdateRemoteConfigCache(const std::list<OrvConfigDeltaMsg> &deltas, bool fullSync);
  void AtomicUpdateLocalConfigCache(const std::list<OrvStateDeltaMsg> &deltas, bool fullSync);
  // Removes the remote rows of the current generation and reports them.
  void DeleteTransportNode();

  // Append a copy of every row (values shared) in entity-id order; true.
  bool GetAllRemoteEntries(std::list<ConfigCacheEntry> &entries) const;
  bool GetAllLocalEntries(std::list<ConfigCacheEntry> &entries) const;
  // The same rows into a vector, in one allocation: what a caller copies
  // under the channel lock to render after it.
  void CopyAllRemoteEntries(std::vector<ConfigCacheEntry> &entries) const;
  void CopyAllLocalEntries(std::vector<ConfigCacheEntry> &entries) const;
  // The same rows a chunk of at most 'max' a call, each call under its own
  // hold of the channel lock (stateCacheRowCopy.h); true once 'copy' holds
  // them all.
  typedef StateCacheRowCopy<configcache::Cache::index<configcache::byEntityId>::type, ConfigCacheEntry> RowCopy;
  bool CopyRemoteEntriesChunk(RowCopy &copy, size_t max) const;
  bool CopyLocalEntriesChunk(RowCopy &copy, size_t max) const;
  // The rows the copies above give, counted without copying them.
  size_t RemoteEntryCount() const { return remoteCache_.size(); }
  size_t LocalEntryCount() const { return localCache_.size(); }

  void DumpLocalCache() const;
  void DumpRemoteCache() const;

  // Queries; they change nothing and leave the out arguments alone when
  // they find nothing. Handed-out messages belong to their row.
  bool QueryRemoteEntity(const UuidMsg &id, std::list<ConfigCacheEntry> &entries) const;
  bool QueryRemoteEntityProperties(const UuidMsg &id, std::list<ConfigCacheEntry> &entries) const;
  bool QueryRemoteEntityProperty(const UuidMsg &id, uint32_t propertyType,
                                 const google::protobuf::Message *&value) const;
  bool QueryLocalEntityState(const std::string &id, uint32_t stateType, const google::protobuf::Message *&value) const;
  bool QueryRemoteLogSwitchByVni(uint32_t vni, UuidMsg &id) const;
  bool QueryRemoteLogSwitchByVlan(uint32_t vlan, UuidMsg &id) const;
  bool QueryRemoteLogSwitchVni(const UuidMsg &id, uint32_t &vni) const;
  bool QueryRemoteLogSwitchVlan(const UuidMsg &id, uint32_t &vlan) const;
  bool QueryRemoteLogSwitchPortByVifId(const std::string &vifId, uint64_t &left, uint64_t &right) const;

  // The local VIF table.
  void UpdateLocalVifInfoTable(const std::list<LocalVifInfo> &records, uint32_t operation, bool fullSync);
  void GetLocalVifIds(std::vector<std::string> &vifIds) const;
  bool QueryLocalVifInfo(const std::string &vifId, std::string &info) const;
  void GetAllLocalVifInfo(std::list<LocalVifInfo> &records) const;

  uint32_t remoteFullsyncVersion() const { return remoteFullsyncVersion_; }
  uint32_t localFullsyncVersion() const { return localFullsyncVersion_; }

 private:
  typedef std::multimap<uint32_t, SCConfigTableObserver *> Observers;
  struct RemoteSide;
  struct LocalSide;
  template <typename Side>
  friend class ConfigUpdate;

  uint32_t localFullsyncVersion_ = 0;
  uint32_t remoteFullsyncVersion_ = 0;
  // Changes of the local and the remote rows, for the chunked copies.
  uint64_t localChanges_ = 0;
  uint64_t remoteChanges_ = 0;
  configcache::Cache localCache_;
  std::map<std::string, LocalVifInfo> localVifInfoTable_;
  configcache::Cache remoteCache_;
  Observers remoteObservers_;
  Observers localObservers_;
};

}  // namespace Vantic

#endif
