/*
 * Holds the counters and error codes gathered in one collection, grouped by target type under an
 * optional parent. A caller asks the factory for a target's store and adds counters to it;
 * failures go through the error store. An error for one target is kept in that target's own store,
 * while errors for a type, parent id or parent type become marks. The factory consults these marks
 * before it hands out a store, so a mark closes its level for later requests but leaves stores
 * already handed out untouched. The two objects point at each other: the factory owns the error
 * store, which calls back into the factory.
 */
#include "statsStore.h"

#include "crestolLog.h"
#include "threads.h"

namespace Crestol {

namespace {

const char *const kParentBothText =
    "ParentType and ParentId should both be,           empty or both should be non-empty";

bool ExactlyOneEmpty(const std::string &a, const std::string &b) { return a.empty() != b.empty(); }

// Codes of -5000 and below are the verticals' own and pass at every level.
bool InRange(ErrorType code, int high, int low) { return (code <= high && code >= low) || code <= -5000; }

}  // namespace

// The parent id comes before the parent type in the arguments, but after it in the key text. Both
// are strings, so a swapped call compiles and silently makes a different key.
TargetMetaData::TargetMetaData(const std::string &targetType, const std::string &parentId,
                               const std::string &parentType)
    : _targetType(targetType), _parentType(parentType), _parentId(parentId) {
  // A target type without a parent passes, with both names empty. The factory's methods check the
  // names before they build a key, so their callers get a null pointer and not this exception.
  if (ExactlyOneEmpty(parentType, parentId)) {
    CLOG_E(10044, "%s", kParentBothText);
    throw Exception(kParentBothText, 0);
  }
  if (targetType.empty()) {
    CLOG_E(10044, "TargetType should not be empty");
    throw Exception("TargetType field cant be empty", 0);
  }
}

// TargetMetaDataHash hashes this text, and the diff encoder uses it to recognise types already
// seen. A type "disk" under parent "n1" of type "node" gives "node:n1:disk"; without a parent it
// gives "::disk".
std::string TargetMetaData::ToString() const { return _parentType + ":" + _parentId + ":" + _targetType; }

// Both containers are created here and never replaced, so the methods use the pointers without a
// null check.
TargetStatsMap::TargetStatsMap()
    : _spStats(std::make_shared<std::unordered_map<std::string, int64_t>>()),
      _spErrors(std::make_shared<std::set<int>>()) {}

int TargetStatsMap::AddStat(const std::string &statKey, int64_t value) {
  if (statKey.empty()) {
    CLOG_E(10044, "Stat Key cannot be empty");
    return -3000;
  }
  // emplace leaves an existing entry alone and returns an iterator to it: after ("reads", 5),
  // adding ("reads", 7) returns -3001 and logs the 5 that stays.
  auto ins = _spStats->emplace(statKey, value);
  if (!ins.second) {
    CLOG_E(10069, "Statistic %s already inserted with value %ld", statKey.c_str(),
           static_cast<long>(ins.first->second));
    return -3001;
  }
  CLOG_V("Inserted new valid statkey,value: (%s, %ld)", statKey.c_str(), static_cast<long>(value));
  return 0;
}

// Does not check the range of the code; ErrorStoreImpl::AddTargetError does that before it calls
// this.
int TargetStatsMap::AddError(ErrorType errorCode) {
  if (!_spErrors->insert(errorCode).second) {
    CLOG_W("Error code %d is already inserted, ignoring it", errorCode);
    // Positive, unlike the negative failure codes: the code is already in the set, so nothing is
    // lost.
    return 5001;
  }
  return 0;
}

// Only stores the owner's address. AddTargetError calls through it, so an error store that a
// caller still holds may be used for that only while the factory exists.
ErrorStoreImpl::ErrorStoreImpl(StatsStoreFactoryImpl *owner)
    : _errorsMap(std::make_shared<spErrorsColl::element_type>()), _ptrSFImpl(owner) {}

std::string ErrorStoreImpl::GetKey(const std::string &targetType, const std::string &parentId,
                                   const std::string &parentType) {
  // Must build the same text when marking and when looking up. Empty names keep their colons,
  // which tells the levels apart: "node::" is a parent type, "node:n1:" a parent id and
  // "node:n1:disk" a target type.
  return parentType + ":" + parentId + ":" + targetType;
}

void ErrorStoreImpl::Mark(const std::string &targetType, const std::string &parentId, const std::string &parentType,
                          ErrorType error) {
  // One mark per level: the names are set when it is first made, and later calls only add to its
  // codes. Since 'codes' is a set, a repeated code has no effect.
  auto ins = _errorsMap->emplace(GetKey(targetType, parentId, parentType), ErrorMark{});
  if (ins.second) {
    ins.first->second.targetType = targetType;
    ins.first->second.parentId = parentId;
    ins.first->second.parentType = parentType;
  }
  ins.first->second.codes.insert(error);
}

int ErrorStoreImpl::AddTargetError(const std::string &targetId, const std::string &targetType,
                                   const std::string &parentId, const std::string &parentType, ErrorType error) {
  const char *op = "AddTargetError";
  // -1500 passes, and so does -5000 as a vertical's own code; -2000 and -4999 return -3007.
  if (!InRange(error, -1000, -1999)) {
    CLOG_E(10043, "[%s]: Error code %d out of valid range [%d, %d] and is not a custom error code.", op, error, -1000,
           -1999);
    return -3007;
  }
  CLOG_V("[%s]: Trying to locate targetStatsStore of target [%s:%s:%s:%s] to report error [%d]", op, parentType.c_str(),
         parentId.c_str(), targetType.c_str(), targetId.c_str(), error);
  // Creates the store when the target has none, so a target with an error and no counters still
  // appears in the collection. A null result means bad names or a mark that already covers the
  // target; both return -1006.
  spITargetStatsStore store = _ptrSFImpl->GetTargetStatsStore(targetId, targetType, parentId, parentType);
  if (!store) {
    CLOG_E(10044, "[%s]: Getting Target store failed, check arguments", op);
    return -1006;
  }
  CLOG_I("[%s]: Adding target error [%d] for [%s:%s:%s:%s]", op, error, parentType.c_str(), parentId.c_str(),
         targetType.c_str(), targetId.c_str());
  return store->AddError(error);
}

// Works for a type that has no store yet, because the mark is kept apart from the collection.
// Counters collected for the type before the mark stay and are still encoded.
int ErrorStoreImpl::AddTargetTypeError(const std::string &targetType, const std::string &parentId,
                                       const std::string &parentType, ErrorType error) {
  const char *op = "AddTargetTypeError";
  if (targetType.empty()) {
    CLOG_E(10044, "[%s]: Input targetType is empty", op);
    return -1006;
  }
  // Checked here because the mark is made from plain strings, without the TargetMetaData
  // constructor that would refuse such names.
  if (ExactlyOneEmpty(parentId, parentType)) {
    CLOG_E(10044, "[%s]: ParentType and ParentId either both should beempty or both should be non-empty", op);
    return -1006;
  }
  if (!InRange(error, -2000, -2999)) {
    CLOG_E(10043, "[%s]: Error code %d out of valid range [%d, %d]", op, error, -2000, -2999);
    return -3007;
  }
  Mark(targetType, parentId, parentType, error);
  CLOG_V("[%s]: Adding target type level error [%d] for [%s]", op, error,
         GetKey(targetType, parentId, parentType).c_str());
  return 0;
}

int ErrorStoreImpl::AddParentIdError(const std::string &parentId, const std::string &parentType, ErrorType error) {
  const char *op = "AddParentIdError";
  if (parentId.empty() || parentType.empty()) {
    CLOG_E(10044, "[%s]: ParentType or ParentId is empty", op);
    return -1006;
  }
  if (!InRange(error, -3000, -3999)) {
    CLOG_E(10043, "[%s]: Error code %d out of valid range [%d, %d]\n", op, error, -3000, -3999);
    return -3007;
  }
  // The empty target type makes the mark cover each type under this parent: ("n1", "node") is kept
  // as "node:n1:" and closes "node:n1:disk", but not "node:n2:disk".
  Mark("", parentId, parentType, error);
  CLOG_V("[%s]: Adding parentId level error [%d] for [%s]", op, error, GetKey("", parentId, parentType).c_str());
  return 0;
}

int ErrorStoreImpl::AddParentTypeError(const std::string &parentType, ErrorType error) {
  const char *op = "AddParentTypeError";
  // Also keeps the key "::" out of the map. IsMarkedForError looks that key up for types without a
  // parent, so such a mark would close them all.
  if (parentType.empty()) {
    CLOG_E(10044, "[%s]: ParentType is empty", op);
    return -1006;
  }
  if (!InRange(error, -4000, -4999)) {
    CLOG_E(10043, "[%s]: Error code %d out of valid range [%d, %d]\n", op, error, -4000, -4999);
    return -3007;
  }
  // Kept as "node::", which covers each parent id and target type below the parent type "node".
  Mark("", "", parentType, error);
  return 0;
}

bool ErrorStoreImpl::IsMarkedForError(const TargetMetaData &key) const {
  const char *op = "IsMarkedForError";
  std::string text = key.ToString();
  // Goes from the narrowest level to the widest and stops at the first hit. For "node:n1:disk" the
  // keys tried are "node:n1:disk", "node:n1:" and "node::".
  if (_errorsMap->count(GetKey(key.GetTargetType(), key.GetParentId(), key.GetParentType()))) {
    CLOG_V("[%s]: Target [%s] marked for error at target type level", op, text.c_str());
    return true;
  }
  if (_errorsMap->count(GetKey("", key.GetParentId(), key.GetParentType()))) {
    CLOG_V("[%s]: Target [%s] marked for error at parent Id level", op, text.c_str());
    return true;
  }
  if (_errorsMap->count(GetKey("", "", key.GetParentType()))) {
    CLOG_V("[%s]: Target [%s] marked for error at parent type level", op, text.c_str());
    return true;
  }
  CLOG_V("[%s]: Target [%s] was not marked for error at any level", op, text.c_str());
  return false;
}

// Passing 'this' before construction has finished is fine as long as the ErrorStoreImpl
// constructor does no more than keep the pointer.
StatsStoreFactoryImpl::StatsStoreFactoryImpl()
    : _spTypeStatsColl(std::make_shared<spTargetTypeStatsMap::element_type>()),
      _spErrorStore(std::make_shared<ErrorStoreImpl>(this)) {}

spITargetStatsStore StatsStoreFactoryImpl::GetTargetStatsStore(const std::string &targetId,
                                                               const std::string &targetType,
                                                               const std::string &parentId,
                                                               const std::string &parentType) {
  // Names are checked before the key is built, since TargetMetaData throws on a bad combination
  // and callers expect a null pointer.
  if (targetId.empty() || targetType.empty()) {
    CLOG_E(10044, "Input targetId/targetType is empty");
    return nullptr;
  }
  if (ExactlyOneEmpty(parentId, parentType)) {
    CLOG_E(10044, "ParentType and ParentId either both should be empty or both should be non-empty");
    return nullptr;
  }
  if (!_spErrorStore) {
    CLOG_E(10068, "ErrorStore is not initialized, this should not happen");
    return nullptr;
  }
  TargetMetaData key(targetType, parentId, parentType);
  // Must come before the map access below, which would add an entry for the marked type. The diff
  // encoder would then take the type as reported and not carry its previous values forward.
  if (_spErrorStore->IsMarkedForError(key)) {
    CLOG_P(10025,
           "Target [%s] or its parenttype/parentId/targetType was marked for error before, stats cannot be "
           "added. Returning Null store",
           key.ToString().c_str());
    return nullptr;
  }
  // operator[] inserts a null pointer for a new key; the reference lets the lines below fill it in
  // place, so no null collection is left behind.
  spITargetStoreColl &coll = (*_spTypeStatsColl)[key];
  if (!coll) {
    CLOG_V("Creating and returning a new target stats store collection for [%s:%s:%s]", parentType.c_str(),
           parentId.c_str(), targetType.c_str());
    coll = std::make_shared<spITargetStoreColl::element_type>();
    CLOG_V("Returning new stats store collection for [%s:%s:%s]", parentType.c_str(), parentId.c_str(),
           targetType.c_str());
  } else {
    CLOG_V("Returned existing stats store collection for [%s:%s:%s]", parentType.c_str(), parentId.c_str(),
           targetType.c_str());
  }
  // Same pattern one level down. Repeated calls with the same names return the same store, so a
  // target's counters can be added in several steps.
  spITargetStatsStore &store = (*coll)[targetId];
  if (!store) {
    CLOG_V("Creating and returning a new stats store object for target [%s]", targetId.c_str());
    store = std::make_shared<TargetStatsMap>();
    CLOG_V("Returing a new stats store object for target [%s]", targetId.c_str());
  }
  return store;
}

// Gives the error store of the moment. The diff factory replaces it in Update, UndoUpdate and
// ResetCurrent, and marks made on a pointer fetched earlier then no longer count.
spIErrorStore StatsStoreFactoryImpl::GetErrorStore() { return _spErrorStore; }

// Unlike GetTargetStatsStore this creates nothing and ignores error marks. A null result means
// either bad names or no such collection; only the log tells them apart.
spITargetStoreColl StatsStoreFactoryImpl::FindTargetStoreColl(const std::string &targetType,
                                                              const std::string &parentId,
                                                              const std::string &parentType) const {
  if (targetType.empty()) {
    CLOG_E(10044, "Input targetType is empty");
    return nullptr;
  }
  if (ExactlyOneEmpty(parentId, parentType)) {
    CLOG_E(10044, "ParentType and ParentId either both should be empty or both should be non-empty");
    return nullptr;
  }
  return FindTargetStoreColl(TargetMetaData(targetType, parentId, parentType));
}

spITargetStoreColl StatsStoreFactoryImpl::FindTargetStoreColl(const TargetMetaData &key) const {
  auto it = _spTypeStatsColl->find(key);
  if (it == _spTypeStatsColl->end()) {
    CLOG_V("No Target Store Coll found for [%s]", key.ToString().c_str());
    return nullptr;
  }
  CLOG_V("Returning existing Target Store Coll for [%s]", key.ToString().c_str());
  return it->second;
}

// Searches the collection it is given, not the factory's own, so it also works on one taken from a
// previous collection.
spITargetStatsStore StatsStoreFactoryImpl::FindTargetStatsStoreFromColl(const std::string &targetId,
                                                                        const spITargetStoreColl &coll) const {
  if (targetId.empty()) {
    CLOG_E(10044, "Input targetId is empty");
    return nullptr;
  }
  if (!coll) {
    CLOG_E(10044, "Input store colln object is empty");
    return nullptr;
  }
  auto it = coll->find(targetId);
  if (it == coll->end()) {
    CLOG_V("No stats store object for target [%s]", targetId.c_str());
    return nullptr;
  }
  CLOG_V("Returned existing stats store object for target [%s]", targetId.c_str());
  return it->second;
}

// Counts targets, not types or counters: two types with 3 and 1 targets give 4. A target that
// holds only error codes counts too.
size_t StatsStoreFactoryImpl::GetTargetStatsStoreCount() const {
  size_t n = 0;
  for (const auto &e : *_spTypeStatsColl) {
    n += e.second ? e.second->size() : 0;
  }
  return n;
}

}  // namespace Crestol
