/*
 * Encodes a filled statistics collection into a response message, either as absolute values or as
 * increases over the previous collection. Both encoders descend through target type, target and
 * counter; the two upper levels add a sub-message first, fill it, and take it off again if filling
 * fails. Error marks and the timestamp go in last. The diff encoder holds two collections:
 * GetResponse compares them and may write into both, Update turns current into previous, and
 * UndoUpdate reverts one Update. Update belongs after GetResponse, because it replaces the
 * collection and the error store that GetResponse reads.
 */
#include "statsEncoder.h"

#include <sys/time.h>

#include <unordered_set>

#include "crestol.pb.h"
#include "crestolLog.h"

namespace Crestol {

namespace agg = ::com::dravon::orv::management::agg::messaging;

namespace {

void SetTypeFields(const TargetMetaData &key, TargetTypeStatsMsg *entry) {
  if (!key.GetParentType().empty()) {
    entry->set_parent_type(key.GetParentType());
  }
  // Tested before the call because mutable_parent_id() alone would already make the field present,
  // and FillUuidOrStringId logs an error for an empty id.
  if (!key.GetParentId().empty()) {
    Util::FillUuidOrStringId(key.GetParentId(), entry->mutable_parent_id());
  }
  entry->set_target_type(key.GetTargetType());
}

// The entry of 'out' for exactly these names, added when there is none.
TargetTypeStatsMsg *EntryFor(const ErrorMark &mark, StatsResponseMsg *out) {
  // Unset fields read as "", so a parent type mark, whose other two names are empty, matches only
  // an entry that has neither target type nor parent id. A type with both stats and a mark ends up
  // as one entry holding both.
  for (TargetTypeStatsMsg &e : *out->mutable_target_type_stats()) {
    if (e.target_type() == mark.targetType && e.parent_type() == mark.parentType &&
        Util::UuidOrStringIdToString(e.parent_id()) == mark.parentId) {
      return &e;
    }
  }
  TargetTypeStatsMsg *e = out->add_target_type_stats();
  if (!mark.targetType.empty()) {
    e->set_target_type(mark.targetType);
  }
  if (!mark.parentType.empty()) {
    e->set_parent_type(mark.parentType);
  }
  if (!mark.parentId.empty()) {
    Util::FillUuidOrStringId(mark.parentId, e->mutable_parent_id());
  }
  return e;
}

// A level the vertical marked as failed carries its codes in its entry's
// error field, so that a collection that failed does not read as one that
// found nothing.
void AddErrorMarks(const std::shared_ptr<ErrorStoreImpl> &errors, StatsResponseMsg *out) {
  if (!errors) {
    return;
  }
  for (const auto &m : *errors->GetMarks()) {
    TargetTypeStatsMsg *entry = EntryFor(m.second, out);
    for (int code : m.second.codes) {
      entry->add_error_code(code);
    }
    CLOG_V("Reporting errors of [%s]", m.first.c_str());
  }
}

void FinishResponse(StatsResponseMsg *outMsg) {
  outMsg->set_stats_collected_timestamp(Util::GetUtcTimeInMilliSeconds());
  // The level is tested here so that the text of a whole response is not built when it would not
  // be logged.
  if (orv::Logger::logLevel >= orv::LVL_VERBOSE) {
    std::string text = outMsg->DebugString();
    if (text.empty()) {
      CLOG_V("Response Msg is empty");
    } else {
      CLOG_V("Response Msg is %s", text.c_str());
    }
  }
}

void AddErrors(const TargetStatsMap &store, TargetStatsMsg *out) {
  for (int code : *store.GetErrors()) {
    out->add_error_code(code);
  }
  if (store.GetErrorsCount() > 0) {
    CLOG_V("Added [%zu] errors", store.GetErrorsCount());
  }
}

}  // namespace

bool Util::FillUuidOrStringId(const std::string &id, UuidOrStringId *outId) {
  if (!outId) {
    CLOG_E(10044, "Null UuidOrStringId ptr");
    return false;
  }
  if (id.empty()) {
    CLOG_E(10044, "Empty string id");
    return false;
  }
  outId->set_sid(id);
  return true;
}

std::string Util::UuidOrStringIdToString(const UuidOrStringId &uustr) {
  return uustr.has_sid() ? uustr.sid() : std::string();
}

uint64_t Util::GetUtcTimeInMilliSeconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds are widened before the multiplication so that a 32-bit time_t cannot overflow;
  // microseconds are cut, not rounded: 12 s and 345999 us give 12345.
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// True does not mean that each type was encoded: one that fails is logged and dropped, and the
// rest still go out. False is returned only before anything is written, for a null message or
// collection.
bool ProtoStoreFactoryImpl::GetResponse(StatsResponseMsg *outMsg) {
  if (!outMsg) {
    CLOG_E(10044, "StatsResponseMsg out ptr is Null");
    return false;
  }
  if (!_spTypeStatsColl) {
    CLOG_E(10038, "Current Statistic Collection is NULL");
    return false;
  }
  for (const auto &e : *_spTypeStatsColl) {
    std::string keyText = e.first.ToString();
    CLOG_V("=== Start encoding stats for targets of type [%s] ====", keyText.c_str());
    TargetTypeStatsMsg *entry = outMsg->add_target_type_stats();
    if (!FillTargetTypeStatsMsg(e.second, entry)) {
      CLOG_E(10017, "Encoding for targets of type [%s] failed.", keyText.c_str());
      // Removes the right element because 'entry' was the last one added; the pointer must not be
      // used after this.
      outMsg->mutable_target_type_stats()->RemoveLast();
    } else {
      SetTypeFields(e.first, entry);
    }
    CLOG_V("=== Finish encoding for targets of type [%s] ===", keyText.c_str());
  }
  AddErrorMarks(_spErrorStore, outMsg);
  FinishResponse(outMsg);
  return true;
}

bool ProtoStoreFactoryImpl::FillTargetTypeStatsMsg(const spITargetStoreColl &currStoreColl,
                                                   TargetTypeStatsMsg *tgtTypePbuf) {
  if (!currStoreColl || !tgtTypePbuf) {
    CLOG_E(10044, "Input arg(s) Null");
    return false;
  }
  // An empty collection still returns true, so its type is sent with names and no targets. The
  // diff encoder leaves such a type out.
  for (const auto &t : *currStoreColl) {
    const char *id = t.first.c_str();
    CLOG_V("===== Start response encoding for targetId [%s]=====", id);
    TargetStatsMsg *msg = tgtTypePbuf->add_target_stats();
    if (!FillTargetStatsMsg(t.second, msg)) {
      CLOG_E(10017, "Encoding Proto Response target [%s] failed.", id);
      tgtTypePbuf->mutable_target_stats()->RemoveLast();
    } else {
      Util::FillUuidOrStringId(t.first, msg->mutable_target_id());
      CLOG_V("Sending msg for target [%s].", id);
    }
    CLOG_V("===== Finish response encoding for targetId [%s]=====", id);
  }
  return true;
}

bool ProtoStoreFactoryImpl::FillTargetStatsMsg(const spITargetStatsStore &cMap, TargetStatsMsg *outMsg) {
  if (!cMap || !outMsg) {
    CLOG_E(10044, "Input arg(s) Null");
    return false;
  }
  // The interface can only add values; reading them back needs the concrete TargetStatsMap.
  // Another implementation of the interface would fail here and its target would be dropped.
  auto *store = dynamic_cast<TargetStatsMap *>(cMap.get());
  if (!store) {
    CLOG_E(10044, "Unable to get child class ptr for cur TargetMap");
    return false;
  }
  for (const auto &s : *store->GetStats()) {
    agg::CounterValueMsg *c = outMsg->add_stats();
    c->set_counter(s.first);
    // A double holds integers exactly only up to 2^53, so 9007199254740993 is sent as
    // 9007199254740992.
    c->set_value(static_cast<double>(s.second));
    CLOG_V("Reporting stat [%s:%ld]", s.first.c_str(), static_cast<long>(s.second));
  }
  AddErrors(*store, outMsg);
  return true;
}

// Starts with an empty previous collection rather than a null one, so GetResponse works before the
// first Update and treats each target as new.
DiffStoreFactoryImpl::DiffStoreFactoryImpl(bool skipFirstValue)
    : _spPrevTypeStatsColl(std::make_shared<spTargetTypeStatsMap::element_type>()), _isSkipFirstValue(skipFirstValue) {}

DiffStoreFactoryImpl::DiffStoreFactoryImpl(spTargetTypeStatsMap currMap, bool skipFirstValue)
    : _isSkipFirstValue(skipFirstValue) {
  if (!currMap) {
    CLOG_E(10035, "StatsMap provided for current is NULL, creating a new one");
    currMap = std::make_shared<spTargetTypeStatsMap::element_type>();
  }
  // Replaces the empty collection the base constructor made. The previous one stays null, so
  // GetResponse returns false until Update has made this collection the baseline.
  _spTypeStatsColl = currMap;
}

void DiffStoreFactoryImpl::Update() {
  CLOG_V("Diff: Update previous with current type sats collection");
  // Both pointers are saved before either is overwritten. Only one step is kept: a second Update
  // replaces the saved pair.
  _spUndoPrev = _spPrevTypeStatsColl;
  _spUndoCurr = _spTypeStatsColl;
  _spPrevTypeStatsColl = _spTypeStatsColl;
  ResetCurrent();
}

void DiffStoreFactoryImpl::UndoUpdate() {
  // Tests the saved current collection, not the saved previous one, which may rightly be null when
  // the object was built from a given map. The pair is cleared below, so a second call in a row
  // does nothing.
  if (!_spUndoCurr) {
    return;
  }
  _spPrevTypeStatsColl = _spUndoPrev;
  // The filled collection is current again, so AddStat returns -3001 for counters it already has
  // until ResetCurrent starts an empty one.
  _spTypeStatsColl = _spUndoCurr;
  _spUndoPrev.reset();
  _spUndoCurr.reset();
  // Marks are not saved by Update, so they cannot come back here; the error store starts empty.
  _spErrorStore = std::make_shared<ErrorStoreImpl>(this);
}

void DiffStoreFactoryImpl::ResetCurrent() {
  CLOG_V("Diff: Resetting current type stats collection");
  // A new map is made instead of clearing the old one, because Update has just handed that same
  // map to the previous and undo pointers.
  _spTypeStatsColl = std::make_shared<spTargetTypeStatsMap::element_type>();
  _spErrorStore = std::make_shared<ErrorStoreImpl>(this);
}

bool DiffStoreFactoryImpl::GetResponse(StatsResponseMsg *outMsg) {
  if (!outMsg) {
    CLOG_E(10036, "StatsResponseMsg out ptr is Null");
    return false;
  }
  if (!_spPrevTypeStatsColl) {
    CLOG_E(10037, "Previous Statistic store is Null");
    return false;
  }
  if (!_spTypeStatsColl) {
    CLOG_E(10038, "Current Statistic store is Null");
    return false;
  }
  std::unordered_set<std::string> seen;
  for (const auto &e : *_spTypeStatsColl) {
    std::string keyText = e.first.ToString();
    bool isNew = false;
    auto prevIt = _spPrevTypeStatsColl->find(e.first);
    if (prevIt == _spPrevTypeStatsColl->end()) {
      // Both collections now share one store for this type, which is why 'isNew' has to be passed
      // down: comparing the store with itself would give 0 for each counter.
      prevIt = _spPrevTypeStatsColl->emplace(e.first, e.second).first;
      isNew = true;
    }
    seen.insert(keyText);
    CLOG_V("=== Start diffing for targets of type [%s] ====", keyText.c_str());
    TargetTypeStatsMsg *entry = outMsg->add_target_type_stats();
    if (!DiffAndFillTargetTypeStatsMsg(prevIt->second, e.second, entry, isNew)) {
      CLOG_E(10039, "Diffing for targets of type [%s] failed.", keyText.c_str());
      outMsg->mutable_target_type_stats()->RemoveLast();
    } else if (entry->target_stats_size() > 0) {
      // Reached when at least one target has an increase or an error code. A type without news is
      // taken off below, so it costs nothing in the response.
      SetTypeFields(e.first, entry);
    } else {
      outMsg->mutable_target_type_stats()->RemoveLast();
    }
    CLOG_V("=== Finish diffing for targets of type [%s] ===", keyText.c_str());
  }
  bool allSeen = true;
  // Looks for types that were known before but not collected this time. It must run before Update,
  // which drops the marks and the old previous collection.
  for (const auto &p : *_spPrevTypeStatsColl) {
    std::string keyText = p.first.ToString();
    if (seen.count(keyText)) {
      continue;
    }
    allSeen = false;
    // A marked type keeps its old values as the baseline: with 100 before, nothing now and 140
    // next time, the next response reports 40. An unmarked type is not carried over, so after
    // Update it is forgotten and counts as new if it returns.
    if (_spErrorStore && _spErrorStore->IsMarkedForError(p.first)) {
      CLOG_V(
          "Target [%s] was not added to current stats but an error was found for it, assuming it is still "
          "in the system. Copying previous stats to current stats",
          keyText.c_str());
      (*_spTypeStatsColl)[p.first] = p.second;
    } else {
      CLOG_V("Target [%s] is not reported nor marked for error, assuming it is removed from the system",
             keyText.c_str());
    }
  }
  if (allSeen) {
    CLOG_V("All targets reported previously were reported in the current callback");
  }
  AddErrorMarks(_spErrorStore, outMsg);
  FinishResponse(outMsg);
  return true;
}

bool DiffStoreFactoryImpl::DiffAndFillTargetTypeStatsMsg(const spITargetStoreColl &prevStoreColl,
                                                         const spITargetStoreColl &currStoreColl,
                                                         TargetTypeStatsMsg *tgtTypePbuf, bool isTargetTypeNew) {
  if (!prevStoreColl || !currStoreColl || !tgtTypePbuf) {
    CLOG_E(10040, "Input arg(s) Null");
    return false;
  }
  // Walks current targets only. A target found just in the previous collection is neither reported
  // nor carried over, so it disappears with the next Update.
  for (const auto &t : *currStoreColl) {
    const char *id = t.first.c_str();
    // Targets of a new type are always found in 'prevStoreColl', since it is the same map; their
    // newness can come only from the caller.
    bool isNew = isTargetTypeNew;
    auto prevIt = prevStoreColl->find(t.first);
    if (prevIt == prevStoreColl->end()) {
      CLOG_V("New target stats added, target:[%s]", id);
      // Tracked in the previous collection in case this answer is lost
      // and the collections are not flipped.
      prevIt = prevStoreColl->emplace(t.first, t.second).first;
      CLOG_V(
          "New stats of target [%s] added to previous stats store, so we track it in case response is "
          "lost and we dont flip prev with current stats",
          id);
      isNew = true;
    }
    CLOG_V("===== Start diff calculation for targetId [%s]=====", id);
    TargetStatsMsg *msg = tgtTypePbuf->add_target_stats();
    if (!DiffAndFillTargetStatsMsg(prevIt->second, t.second, msg, isNew)) {
      CLOG_E(10039, "Diffing TargetStore of target [%s] failed.", id);
      // Removes only the message. True is still returned, so one bad target does not cost the
      // others of its type.
      tgtTypePbuf->mutable_target_stats()->RemoveLast();
    } else if (msg->stats_size() == 0 && msg->error_code_size() == 0) {
      CLOG_V("No new data for target [%s], will not send a protobuf message", id);
      tgtTypePbuf->mutable_target_stats()->RemoveLast();
    } else {
      Util::FillUuidOrStringId(t.first, msg->mutable_target_id());
      CLOG_V("Sending delta msg for target [%s].", id);
    }
    CLOG_V("===== Finish diff calculation for targetId [%s]=====", id);
  }
  return true;
}

bool DiffStoreFactoryImpl::DiffAndFillTargetStatsMsg(const spITargetStatsStore &pMap, const spITargetStatsStore &cMap,
                                                     TargetStatsMsg *outMsg, bool isTargetNew) {
  if (!pMap || !cMap || !outMsg) {
    CLOG_E(10040, "Input arg(s) Null");
    return false;
  }
  auto *prev = dynamic_cast<TargetStatsMap *>(pMap.get());
  if (!prev) {
    CLOG_E(10041, "Unable to get child class ptr for prev TargetMap");
    return false;
  }
  auto *curr = dynamic_cast<TargetStatsMap *>(cMap.get());
  if (!curr) {
    CLOG_E(10041, "Unable to get child class ptr for cur TargetMap");
    return false;
  }
  if (!prev->GetStats()) {
    CLOG_E(10037, "Previous StatsColl map is Null");
    return false;
  }
  if (!curr->GetStats()) {
    CLOG_E(10038, "Current StatsColl map is Null");
    return false;
  }
  // Only a warning, because counters are matched by name below and not by position or number.
  if (prev->GetStatsCount() != curr->GetStatsCount()) {
    CLOG_W("Previous and Current have different stats count");
  }
  auto &cStats = *curr->GetStats();
  // For a new target both stores are one map; every counter is then
  // present and nothing is inserted while it is walked.
  const auto &pStats = *prev->GetStats();
  // Driven by the previous counters: a name that exists only in the current map of a known target
  // is not reported now, and serves as a baseline once Update has run.
  for (const auto &p : pStats) {
    const char *name = p.first.c_str();
    auto c = cStats.find(p.first);
    if (c == cStats.end()) {
      CLOG_V("Stat [%s] is not present in current map, copying from previous map.", name);
      // Keeps the baseline over a gap: 100, then missing, then 150 reports 50 in the third round.
      cStats.emplace(p.first, p.second);
      continue;
    }
    int64_t d;
    // For a known target, 100 before and 130 now give 30. Across the wrap, INT64_MAX before and
    // INT64_MIN now give 1, which is still reported as an increase.
    if (!isTargetNew) {
      // Wraps instead of overflowing on counters near the int64 ends.
      d = static_cast<int64_t>(static_cast<uint64_t>(c->second) - static_cast<uint64_t>(p.second));
    } else {
      // There is no baseline yet, so the first value is either sent whole or held back: 130 gives
      // 130, or 0 with _isSkipFirstValue. In the second case the target is sent only if it has
      // error codes.
      d = _isSkipFirstValue ? 0 : c->second;
    }
    if (d > 0) {
      agg::CounterValueMsg *v = outMsg->add_stats();
      v->set_counter(p.first);
      v->set_value(static_cast<double>(d));
      CLOG_V("Reporting delta %ld] for stat [%s]", static_cast<long>(d), name);
    } else if (d < 0) {
      // Typical of a counter that restarted: 500 before and 20 now give -480, nothing is sent, and
      // after Update the next difference is taken from 20.
      CLOG_E(10042, "Skipping delta for stat as its delta [%ld] is negative[%s]", static_cast<long>(d), name);
    } else {
      CLOG_V("Skipping delta for stat as it didn't change [%s]", name);
    }
  }
  // Codes are not differenced: those in the current store are sent even if the previous store had
  // the same ones.
  AddErrors(*curr, outMsg);
  return true;
}

}  // namespace Crestol
