// Registration, the two atomic updates with their clean-up, notification,
// the whole-set reads and the dumps of the configuration table; the other
// queries and the VIF table are in stateCacheConfigQuery.cc.
#include "stateCache/stateCacheConfigTable.h"

#include <google/protobuf/unknown_field_set.h>

#include <map>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "msgPrint.h"

namespace Vantic {

using namespace configcache;
using ORVChannel::LogArg;
namespace cfg = com::dravon::orv::config;
using google::protobuf::Message;

namespace {

const uint32_t kDeleteOp = 1;
const uint32_t kUpdateOp = 2;

// Shared by getInstance and the destructor. A plain pointer has no destructor of its own, so
// leaving the process does not tear the table down through it.
StateCacheConfigTable *&InstancePointer() {
  static StateCacheConfigTable *instance = nullptr;
  return instance;
}

// Compares the encoded bytes. Two messages that mean the same but encode differently count as
// changed, which costs a new stored message and a note, while equal bytes suppress both.
bool SameEncoding(const Message &a, const Message &b) { return a.SerializeAsString() == b.SerializeAsString(); }

// The operation a delta names, for the refusal's log line: a number the
// schema does not know is parsed into the unknown fields (the getter would
// read the default, a delete); "none" when the delta names none.
template <typename Delta>
std::string OperationText(const Delta &d) {
  if (d.has_operation()) {
    return std::to_string(d.operation());
  }
  const google::protobuf::UnknownFieldSet &unknown = d.unknown_fields();
  // Goes from the back so that the last occurrence wins, as it does when protobuf parses a
  // repeated occurrence of a singular field.
  for (int i = unknown.field_count() - 1; i >= 0; --i) {
    const google::protobuf::UnknownField &f = unknown.field(i);
    if (f.number() == Delta::kOperationFieldNumber && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      // Negative enum numbers travel as 64-bit varints, so the signed cast prints -1 rather than
      // 18446744073709551615.
      return std::to_string(static_cast<int64_t>(f.varint()));
    }
  }
  return "none";
}

}  // namespace

// What differs between the remote (controller) and local (data-plane) sets.
struct StateCacheConfigTable::RemoteSide {
  typedef cfg::OrvConfigDeltaMsg Delta;
  typedef cfg::EntityPropertyMsg Item;
  typedef RemoteConfigDelta Note;
  // Property type 0 marks an entity row, so a remote item of that type is skipped, in Check and in
  // Apply alike.
  static constexpr bool kChecksItemType = true;
  static const char *InvalidEntityLine() { return "Received invalid entity from controller"; }

  static Cache &CacheOf(StateCacheConfigTable &t) { return t.remoteCache_; }
  static uint32_t &VersionOf(StateCacheConfigTable &t) { return t.remoteFullsyncVersion_; }
  static Observers &ObserversOf(StateCacheConfigTable &t) { return t.remoteObservers_; }
  static std::string Key(const Delta &d) { return d.entity_id().SerializeAsString(); }
  static const google::protobuf::RepeatedPtrField<Item> &Items(const Delta &d) { return d.property(); }
  static uint32_t ItemType(const Item &p) { return p.property_type(); }
  static Note MakeNote(uint32_t type, const Delta &d, uint32_t op, uint32_t pt,
                       const std::shared_ptr<const Message> &value) {
    return Note{type, d.entity_id(), op, pt, value};
  }
  // For rows removed by the clean-up, where no delta exists to take the id from; it is decoded
  // from the row's key instead.
  static Note NoteOfRow(const ConfigCacheEntry &r) {
    Note n{static_cast<uint32_t>(r.entityType), com::dravon::orv::UuidMsg(), kDeleteOp, r.propertyType, r.value};
    if (!n.entityId.ParseFromString(r.entityId)) {
      // A failed parse may leave the id half filled. It is emptied, and the deletion is still
      // reported.
      n.entityId.Clear();
    }
    return n;
  }
  // Property deletions first, then entity deletions, each reversed.
  static constexpr bool kEntitiesFirst = false;
  static void Call(SCConfigTableObserver *o, const std::list<Note> &notes) { o->RemoteConfigDeltaUpdate(notes); }
};

// Offers the same names as RemoteSide, so ConfigUpdate works on either. Here the id is plain text
// and serves as the key unchanged, and clean-up notes put entities before states.
struct StateCacheConfigTable::LocalSide {
  typedef cfg::OrvStateDeltaMsg Delta;
  typedef cfg::EntityStateMsg Item;
  typedef LocalStateDelta Note;
  // States of type 0 are stored like any other.
  static constexpr bool kChecksItemType = false;
  static const char *InvalidEntityLine() { return "Received invalid entity from data plane"; }

  static Cache &CacheOf(StateCacheConfigTable &t) { return t.localCache_; }
  static uint32_t &VersionOf(StateCacheConfigTable &t) { return t.localFullsyncVersion_; }
  static Observers &ObserversOf(StateCacheConfigTable &t) { return t.localObservers_; }
  static std::string Key(const Delta &d) { return d.entity_id(); }
  static const google::protobuf::RepeatedPtrField<Item> &Items(const Delta &d) { return d.state(); }
  static uint32_t ItemType(const Item &s) { return s.state_type(); }
  static Note MakeNote(uint32_t type, const Delta &d, uint32_t op, uint32_t st,
                       const std::shared_ptr<const Message> &value) {
    return Note{type, d.entity_id(), op, st, value};
  }
  static Note NoteOfRow(const ConfigCacheEntry &r) {
    return Note{static_cast<uint32_t>(r.entityType), r.entityId, kDeleteOp, r.propertyType, r.value};
  }
  static constexpr bool kEntitiesFirst = true;
  static void Call(SCConfigTableObserver *o, const std::list<Note> &notes) { o->LocalConfigDeltaUpdate(notes); }
};

// One atomic update of one side: checked whole first, then applied.
template <typename Side>
class ConfigUpdate {
 public:
  typedef typename Side::Delta Delta;
  typedef typename Side::Note Note;

  // Keeps references into the table, so the object must not outlive it; raising version_ raises
  // the table's own counter.
  explicit ConfigUpdate(StateCacheConfigTable &table)
      : table_(table), cache_(Side::CacheOf(table)), version_(Side::VersionOf(table)) {}

  void Run(const std::list<Delta> &deltas, bool fullSync) {
    if (deltas.empty()) {
      if (fullSync) {
        // Nothing confirmed: every row goes, the generation stays.
        std::list<Note> notes;
        CleanUp([](uint32_t) { return true; }, notes);
        Notify(notes);
      }
      return;
    }
    // Apply has no way to fail or roll back, so whatever must reject the update has to be found
    // here, before the generation or a row changes.
    if (!Check(deltas, fullSync)) {
      return;
    }
    if (fullSync) {
      // Raised before the first Apply so that confirmed rows are stamped with the new number.
      // Going from 4 to 5, the rows still at 4 after the deltas are the ones the clean-up removes.
      ++version_;
    }
    std::list<Note> notes;
    // List order matters: each delta works on the rows the earlier ones left, which is also how
    // Check counted them.
    for (const Delta &d : deltas) {
      Apply(d, fullSync, notes);
    }
    if (fullSync) {
      // Every row the full sync did not confirm goes, whatever generation
      // it was left at, so nothing stale can outlive a full sync.
      const uint32_t gen = version_;
      CleanUp([gen](uint32_t v) { return v != gen; }, notes);
    }
    // Comes last, so observers that read the table find the finished state, clean-up included.
    Notify(notes);
  }

  // Removes the rows whose generation 'drop' selects, in generation order,
  // and puts their deletion notes in front of 'notes'.
  template <typename Drop>
  void CleanUp(Drop drop, std::list<Note> &notes) {
    auto &byVersion = cache_.template get<byFullsyncVersion>();
    std::list<Note> values;
    std::list<Note> entities;
    for (auto it = byVersion.begin(); it != byVersion.end();) {
      if (!drop(it->fullsyncVersion)) {
        ++it;
        continue;
      }
      // Each put at the front as met: the front ends up reversed.
      (it->value ? values : entities).push_front(Side::NoteOfRow(*it));
      // The note is built before this line because it reads the row. Erasing hands back the next
      // position, which keeps the walk valid.
      it = byVersion.erase(it);
    }
    // The list spliced last ends up first. If rows are met as E1, P1, P2, E2, with E for entity
    // and P for value rows, the remote order is P2, P1, E2, E1 and the local order E2, E1, P2, P1,
    // each ahead of the notes from the deltas.
    if (Side::kEntitiesFirst) {
      notes.splice(notes.begin(), values);
      notes.splice(notes.begin(), entities);
    } else {
      notes.splice(notes.begin(), entities);
      notes.splice(notes.begin(), values);
    }
  }

  void Notify(const std::list<Note> &notes) {
    auto &observers = Side::ObserversOf(table_);
    // Grouping by observer gives each one a single call with its notes in their original order,
    // even when it is registered for several entity types. Observers with no matching note are not
    // called. The lists are complete before the first call, so the walk over the registrations is
    // over by then. Calls follow pointer order, not registration order.
    std::map<SCConfigTableObserver *, std::list<Note>> lists;
    for (const Note &note : notes) {
      auto range = observers.equal_range(note.entityType);
      for (auto it = range.first; it != range.second; ++it) {
        lists[it->second].push_back(note);
      }
    }
    for (const auto &entry : lists) {
      Side::Call(entry.first, entry.second);
    }
  }

 private:
  // Replays the update on row counts per (entity, type) so that an update
  // that would stop half-way is refused before any row changes.
  bool Check(const std::list<Delta> &deltas, bool fullSync) {
    std::map<std::string, std::map<uint32_t, size_t>> counts;
    // Loads an entity's counts from the cache on first use and afterwards returns the replayed
    // ones, so a later delta sees what earlier ones would have done. The entity row is counted
    // under type 0. References into a std::map survive later insertions, so the result stays
    // usable.
    auto rowsOf = [&](const std::string &key) -> std::map<uint32_t, size_t> & {
      auto it = counts.find(key);
      if (it != counts.end()) {
        return it->second;
      }
      std::map<uint32_t, size_t> &m = counts[key];
      auto range = cache_.template get<byEntityId>().equal_range(key);
      for (auto r = range.first; r != range.second; ++r) {
        ++m[r->propertyType];
      }
      return m;
    };
    for (const Delta &d : deltas) {
      // Apply skips these deltas too, so an invalid entity does not cause the rest of the update
      // to be refused, even if it names no operation.
      if (d.entity_type() == 0) {
        continue;
      }
      // Apply reads the operation without asking whether it is set, and so depends on this
      // refusal.
      if (!d.has_operation()) {
        VANTIC_LOG(LVL_ERROR, "unsupported operation %1", LogArg::FromString(OperationText(d)))
            .AddTag("errorCode:LCP00007");
        return false;
      }
      std::map<uint32_t, size_t> &rows = rowsOf(Side::Key(d));
      const uint32_t op = d.operation();
      if (Side::Items(d).empty()) {
        if (op == kDeleteOp) {
          // Forgetting the rows lets a list delete an entity and then create it again: the create
          // finds no rows and passes, though the cache still holds them at this point.
          rows.clear();
        } else if (op == kUpdateOp) {
          if (rows.empty()) {
            // Stands for the entity row Apply will insert, so a second create of the same entity
            // in an ordinary update is refused.
            rows[0] = 1;
          } else if (!fullSync) {
            // Rows of either kind make the entity exist, property rows included. In a full sync
            // the same delta is accepted, as it confirms the entity.
            VANTIC_LOG(LVL_VERBOSE, "create existing entity operation!");
            return false;
          }
        }
        continue;
      }
      for (const auto &item : Side::Items(d)) {
        const uint32_t type = Side::ItemType(item);
        if (Side::kChecksItemType && type == 0) {
          continue;
        }
        if (op == kDeleteOp) {
          rows.erase(type);
        } else if (op == kUpdateOp) {
          if (rows.count(type) == 0) {
            rows[type] = 1;
          }
        } else {
          // Apply's item loop treats whatever is not a delete as an update, so other operations
          // have to be stopped here.
          VANTIC_LOG(LVL_ERROR, "unsupported operation %1", LogArg::FromUInt(op)).AddTag("errorCode:LCP00007");
          return false;
        }
      }
    }
    return true;
  }

  void Apply(const Delta &d, bool fullSync, std::list<Note> &notes) {
    const uint32_t type = d.entity_type();
    if (type == 0) {
      VANTIC_LOG(LVL_VERBOSE, Side::InvalidEntityLine());
      return;
    }
    const std::string key = Side::Key(d);
    const uint32_t op = d.operation();
    const uint32_t gen = version_;
    if (Side::Items(d).empty()) {
      auto &byId = cache_.template get<byEntityId>();
      auto range = byId.equal_range(key);
      if (op == kDeleteOp) {
        // Takes the property rows along with the entity row. The entity row makes no note in this
        // loop, since the one after it speaks for the entity.
        while (range.first != range.second) {
          if (range.first->value) {
            notes.push_back(Side::MakeNote(type, d, kDeleteOp, range.first->propertyType, range.first->value));
          }
          range.first = byId.erase(range.first);
        }
        // Sent even if nothing was stored. An entity with properties 3 and 7 yields three notes:
        // one for each property with its last value, then this one with type 0 and no value.
        notes.push_back(Side::MakeNote(type, d, kDeleteOp, 0, nullptr));
      } else if (op == kUpdateOp) {
        // An entity row is added only if the entity has no rows at all; property rows alone
        // already make it exist.
        if (range.first == range.second) {
          cache_.insert(ConfigCacheEntry{key, static_cast<int32_t>(type), 0, nullptr, gen});
          notes.push_back(Side::MakeNote(type, d, kUpdateOp, 0, nullptr));
        } else if (fullSync) {
          // Confirming an entity confirms its entity row and nothing else. Its property rows keep
          // the old generation and are removed by the clean-up unless deltas with those properties
          // confirm them.
          std::vector<Cache::iterator> entityRows;
          for (auto it = range.first; it != range.second; ++it) {
            if (!it->value) {
              // The cache's own modify takes iterators of its first index, so the position is
              // projected to that index.
              entityRows.push_back(cache_.template project<0>(it));
            }
          }
          for (Cache::iterator it : entityRows) {
            // The generation is an index key, so it has to change through modify, which moves the
            // row to its new place in that index.
            cache_.modify(it, [gen](ConfigCacheEntry &e) { e.fullsyncVersion = gen; });
          }
        }
      }
      return;
    }
    auto &byIdType = cache_.template get<byEntityIdAndType>();
    for (const auto &item : Side::Items(d)) {
      const uint32_t pt = Side::ItemType(item);
      if (Side::kChecksItemType && pt == 0) {
        VANTIC_LOG(LVL_VERBOSE, "Received invalid property from controller");
        continue;
      }
      // Looked up anew for each item, so a type that occurs twice in one delta finds the row its
      // first occurrence stored.
      auto range = byIdType.equal_range(boost::make_tuple(key, pt));
      if (op == kDeleteOp) {
        while (range.first != range.second) {
          // One note per row removed. Deleting a property that is not stored makes no note, unlike
          // the delete of a whole entity, and the entity row stays.
          notes.push_back(Side::MakeNote(type, d, kDeleteOp, pt, range.first->value));
          range.first = byIdType.erase(range.first);
        }
        continue;
      }
      // A copy on the heap, as the delta belongs to the caller. The row and its note share it, so
      // a note's value outlives a later change of the row.
      std::shared_ptr<const Message> value = std::make_shared<const typename Side::Item>(item);
      if (range.first == range.second) {
        // No entity row is required or created: a property may be the first thing stored for an
        // entity.
        cache_.insert(ConfigCacheEntry{key, static_cast<int32_t>(type), pt, value, gen});
        notes.push_back(Side::MakeNote(type, d, kUpdateOp, pt, value));
        continue;
      }
      // Only the first row counts; an unchanged encoding keeps the stored
      // message and makes no note.
      Cache::iterator row = cache_.template project<0>(range.first);
      // The null test guards the comparison, since a local state of type 0 can meet an entity row,
      // which has no message.
      bool changed = !row->value || !SameEncoding(*row->value, *value);
      if (changed) {
        notes.push_back(Side::MakeNote(type, d, kUpdateOp, pt, value));
      }
      // The indexes are brought up to date after this change, so a new VNI moves the row in the
      // VNI index. An ordinary update leaves the generation alone: it is already the current one,
      // because each full sync removes the rows that lack it.
      cache_.modify(row, [&](ConfigCacheEntry &e) {
        if (changed) {
          e.value = value;
        }
        if (fullSync) {
          e.fullsyncVersion = gen;
        }
      });
    }
  }

  StateCacheConfigTable &table_;
  Cache &cache_;
  uint32_t &version_;
};

boost::intrusive_ptr<StateCacheConfigTable> StateCacheConfigTable::getInstance() {
  StateCacheConfigTable *&instance = InstancePointer();
  if (instance == nullptr) {
    instance = new StateCacheConfigTable;
    intrusive_ptr_add_ref(instance);  // kept for the life of the process
  }
  return instance;
}

StateCacheConfigTable::~StateCacheConfigTable() {
  // Tables can be built directly as well, and destroying one of those must not clear the pointer
  // to the shared table.
  if (InstancePointer() == this) {
    InstancePointer() = nullptr;
  }
}

namespace {

// The two texts come from the caller, so the log names the right side; 'exists' takes the entity
// type as its argument.
bool RegisterIn(std::multimap<uint32_t, SCConfigTableObserver *> &observers, uint32_t entityType,
                SCConfigTableObserver *observer, const char *null, const char *exists) {
  if (observer == nullptr) {
    VANTIC_LOG(LVL_VERBOSE, null);
    return false;
  }
  // The multimap would accept the same pair twice, and Notify would then put every matching note
  // into the observer's list twice.
  auto range = observers.equal_range(entityType);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == observer) {
      VANTIC_LOG(LVL_VERBOSE, exists, LogArg::FromUInt(entityType));
      return false;
    }
  }
  observers.emplace(entityType, observer);
  return true;
}

void RemoveAll(std::multimap<uint32_t, SCConfigTableObserver *> &observers, SCConfigTableObserver *observer) {
  // The map is ordered by entity type, so finding an observer's registrations takes a walk over
  // the whole of it.
  for (auto it = observers.begin(); it != observers.end();) {
    it = it->second == observer ? observers.erase(it) : std::next(it);
  }
}

}  // namespace

bool StateCacheConfigTable::RegisterRemoteCacheObserver(uint32_t entityType, SCConfigTableObserver *observer) {
  return RegisterIn(remoteObservers_, entityType, observer, "In RegisterRemoteCacheObserver, observer is NULL!",
                    "In RegisterRemoteCacheObserver, observer exist for entityType %1 !");
}

bool StateCacheConfigTable::RegisterLocalCacheObserver(uint32_t entityType, SCConfigTableObserver *observer) {
  return RegisterIn(localObservers_, entityType, observer, "In RegisterLocalCacheObserver, observer is NULL!",
                    "In RegisterLocalCacheObserver, observer exist for entityType %1 !");
}

bool StateCacheConfigTable::UnRegisterRemoteCacheObserver(SCConfigTableObserver *observer) {
  if (observer == nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "In UnRegisterRemoteCacheObserver, observer is NULL!");
    return false;
  }
  RemoveAll(remoteObservers_, observer);
  return true;
}

// Removes the registrations for real: its callers unregister an observer
// that is about to go away and expect no further call.
bool StateCacheConfigTable::UnRegisterLocalCacheObserver(SCConfigTableObserver *observer) {
  if (observer == nullptr) {
    VANTIC_LOG(LVL_VERBOSE, "In UnRegisterLocalCacheObserver, observer is NULL!");
    return false;
  }
  RemoveAll(localObservers_, observer);
  return true;
}

// Every change of the rows goes through these three, which count it for
// the chunked copies.
void StateCacheConfigTable::AtomicUpdateRemoteConfigCache(const std::list<OrvConfigDeltaMsg> &deltas, bool fullSync) {
  // Counted before the update is checked, so the number also rises for an update that is refused
  // or changes nothing.
  ++remoteChanges_;
  ConfigUpdate<RemoteSide>(*this).Run(deltas, fullSync);
}

void StateCacheConfigTable::AtomicUpdateLocalConfigCache(const std::list<OrvStateDeltaMsg> &deltas, bool fullSync) {
  ++localChanges_;
  ConfigUpdate<LocalSide>(*this).Run(deltas, fullSync);
}

void StateCacheConfigTable::DeleteTransportNode() {
  ++remoteChanges_;
  VANTIC_LOG(LVL_INFO, "Deleting transport node");
  ConfigUpdate<RemoteSide> update(*this);
  std::list<RemoteConfigDelta> notes;
  // Rows are stamped with the current generation when stored, and a full sync removes those that
  // lack it, so this selects the whole remote set. The generation itself is not raised.
  const uint32_t gen = remoteFullsyncVersion_;
  update.CleanUp([gen](uint32_t v) { return v == gen; }, notes);
  // Bypasses Run, so the notes must be sent from here; they are deletions alone, properties ahead
  // of entities.
  update.Notify(notes);
}

bool StateCacheConfigTable::GetAllRemoteEntries(std::list<ConfigCacheEntry> &entries) const {
  for (const ConfigCacheEntry &row : remoteCache_.get<byEntityId>()) {
    entries.push_back(row);
  }
  // True for an empty set as well, so the result does not tell whether rows were added.
  return true;
}

bool StateCacheConfigTable::GetAllLocalEntries(std::list<ConfigCacheEntry> &entries) const {
  for (const ConfigCacheEntry &row : localCache_.get<byEntityId>()) {
    entries.push_back(row);
  }
  return true;
}

namespace {

std::string ValueText(const ConfigCacheEntry &row) {
  // Entity rows have no message and print an empty value.
  return row.value ? MaskedShortLogText(*row.value) : std::string();
}

}  // namespace

void StateCacheConfigTable::DumpLocalCache() const {
  VANTIC_LOG(LVL_VERBOSE, "Dump config local StateCache");
  for (const ConfigCacheEntry &row : localCache_.get<byEntityId>()) {
    VANTIC_LOG(LVL_VERBOSE,
               "EntityType is : %1, EntityId is : %2, StateType is %3,FullsyncVersion is %4, "
               "PropertyValue is %5",
               LogArg::FromInt(row.entityType), LogArg::FromString(row.entityId), LogArg::FromUInt(row.propertyType),
               LogArg::FromUInt(row.fullsyncVersion), LogArg::FromString(ValueText(row)));
  }
}

void StateCacheConfigTable::DumpRemoteCache() const {
  VANTIC_LOG(LVL_VERBOSE, "Dump config remote StateCache");
  for (const ConfigCacheEntry &row : remoteCache_.get<byEntityId>()) {
    com::dravon::orv::UuidMsg id;
    if (!id.ParseFromString(row.entityId)) {
      // A row whose id does not parse is still logged, with an empty id.
      id.Clear();
    }
    VANTIC_LOG(LVL_VERBOSE,
               "EntityType is : %1, EntityId is : %2, PropertyType is %3,FullsyncVersion is %4, "
               "PropertyValue is %5",
               LogArg::FromInt(row.entityType), LogArg::FromString(MaskedShortLogText(id)),
               LogArg::FromUInt(row.propertyType), LogArg::FromUInt(row.fullsyncVersion),
               LogArg::FromString(ValueText(row)));
  }
}

}  // namespace Vantic
