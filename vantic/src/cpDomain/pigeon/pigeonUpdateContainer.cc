/*
 * Keeps the net effect of a series of additions and removals: an occurrence put on one side first
 * cancels an equal one on the other. Merging replays another container through that same step, and
 * a transition between two states is built by removing the present items from a copy of the wanted
 * ones.
 */
#include "cpDomain/pigeon/pigeonUpdateContainer.h"

#include "framework/logger.h"
#include "framework/textUtil.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Takes one occurrence of 'item' out of 'from' or, when none is there,
// puts one into 'to'.
void Cancel(ItemMultiset &from, ItemMultiset &to, const Item &item) {
  // Erasing by iterator takes out one occurrence, where erasing by value would drop all equal
  // ones. With A twice in 'from', one call leaves A there once and 'to' unchanged.
  auto it = from.find(item);
  if (it != from.end()) {
    from.erase(it);
  } else {
    to.insert(item);
  }
}

}  // namespace

void PigeonUpdateContainer::InsertAdded(const Item &item) {
  Cancel(_removed, _added, item);
  // The arguments are built only at trivia level: the verbose text walks
  // the whole container, which would make filling it quadratic.
  VANTIC_LOG(LVL_TRIVIA, "PigeonUpdateContainer: After InsertAdded of %1: %2", LogArg::FromString(item.GetBytes()),
             LogArg::FromString(ToString(true)));
}

void PigeonUpdateContainer::InsertRemoved(const Item &item) { Cancel(_added, _removed, item); }

void PigeonUpdateContainer::Merge(const PigeonUpdateContainer &other) {
  // Merging a container into itself would change the sets while the loops below walk them.
  VANTIC_ASSERT(&other != this);
  VANTIC_LOG(LVL_TRIVIA, "PigeonUpdateContainer: Merging %1 into %2", LogArg::FromString(other.ToString(true)),
             LogArg::FromString(ToString(true)));
  for (const Item &item : other._added) {
    InsertAdded(item);
  }
  for (const Item &item : other._removed) {
    InsertRemoved(item);
  }
  VANTIC_LOG(LVL_TRIVIA, "PigeonUpdateContainer: Merged container %1", LogArg::FromString(ToString(true)));
}

PigeonUpdateContainer PigeonUpdateContainer::GetTransitionTo(const PigeonUpdateContainer &other) const {
  if (!_removed.empty()) {
    Panic("assertion failed: _removed.empty()\n");
  }
  if (!other.Removed().empty()) {
    Panic("assertion failed: other.Removed().empty()\n");
  }
  // From {A, B} to {B, C}: the result starts with B and C added, removing A records it as removed,
  // and removing B cancels the added B, which leaves C added and A removed.
  PigeonUpdateContainer result(other._added, ItemMultiset());
  for (const Item &item : _added) {
    result.InsertRemoved(item);
  }
  return result;
}

void PigeonUpdateContainer::Clear() {
  _added.clear();
  _removed.clear();
}

void PigeonUpdateContainer::Swap(PigeonUpdateContainer &other) {
  _added.swap(other._added);
  _removed.swap(other._removed);
}

std::string PigeonUpdateContainer::ToString(bool verbose) const {
  if (verbose) {
    return "PigeonUpdateContainer(added=" + ItemSetToString(_added) + ", removed=" + ItemSetToString(_removed) + ")";
  }
  return StringPrintf("PigeonUpdateContainer(num added=%zu, num removed=%zu)", _added.size(), _removed.size());
}

}  // namespace Vantic
