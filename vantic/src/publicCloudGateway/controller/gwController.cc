/*
 * Works out which connections must hold a configuration item and queues the sends and withdrawals
 * that bring them there. A change enters through one of the controller's notify or withdraw
 * methods, updates the stored item and its dependency links, and recomputes destinations through
 * ComputeDest_. Where an item's destinations move, dependent items of the child types are
 * recomputed in turn, so a change runs down the type graph from parent to child. Jobs gather in
 * one queue, which SendQueued_ empties after the tables are settled. Types have to be registered
 * parents first, before their items arrive.
 */
#include "publicCloudGateway/controller/gwController.h"

#include <algorithm>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {
namespace PublicCloud {

using google::protobuf::Message;
using ORVChannel::LogArg;

namespace {

const char *Flag(bool v) { return v ? "true" : "false"; }

// The ids are copied, so the list stays usable after the item's own map is cleared or the item is
// erased; ReplaceDownDeps_ and RemoveConfiguration both count on that.
DepList AsList(const std::unordered_map<int, ConfigurationDependency> &deps) {
  DepList list;
  for (const auto &entry : deps) {
    list.emplace_back(entry.second.type, entry.second.ids);
  }
  return list;
}

bool Verbose() { return Logger::logLevel >= LVL_VERBOSE; }

}  // namespace

std::string ConnectionSetText(const ConnectionSet &set) {
  std::vector<uint64_t> ids(set.begin(), set.end());
  // A hash set has no defined order, so the ids are sorted to give equal sets equal text. The
  // order is numeric: {10, 2} gives "2,10,".
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (uint64_t id : ids) {
    text += std::to_string(id) + ",";
  }
  return text;
}

GWControllerConfigurationDesc::GWControllerConfigurationDesc(GWController *controller, const ConfigurationDesc &desc)
    : config_desc_(desc), controller_(controller) {}

// Links both directions at once, so the two lists cannot disagree. shared_from_this() needs this
// object to be owned by a shared_ptr already, which is why the link is made after make_shared and
// not in the constructor.
void GWControllerConfigurationDesc::AddParent(const std::shared_ptr<GWControllerConfigurationDesc> &parent) {
  parents_.push_back(parent);
  parent->children_.push_back(shared_from_this());
}

// Stricter than Knows(), which is also true for an id held only from another source, or for an
// empty entry that a parent's listing created.
bool GWControllerConfigurationDesc::HasItem(const std::string &id, uint64_t source) const {
  auto found = configurations_.find(id);
  return found != configurations_.end() && found->second.count(source) > 0;
}

// Returns a copy, which outlives the item. An empty set can mean either a missing item or one that
// currently goes nowhere; HasItem tells the two apart.
ConnectionSet GWControllerConfigurationDesc::GetDest_(const std::string &id, uint64_t source) const {
  auto found = configurations_.find(id);
  if (found == configurations_.end()) {
    return ConnectionSet();
  }
  auto item = found->second.find(source);
  return item == found->second.end() ? ConnectionSet() : item->second.dest;
}

// Hands out a copy because WithdrawSource removes items while walking the result, and each removal
// edits the indexed set through Forget_.
std::vector<std::string> GWControllerConfigurationDesc::IdsFrom(uint64_t source) const {
  auto found = bySource_.find(source);
  return found == bySource_.end() ? std::vector<std::string>()
                                  : std::vector<std::string>(found->second.begin(), found->second.end());
}

// Replaces the ids of one parent type by difference, so the parent index is touched only where
// something changed. With {a, b} stored and {b, c} given, a is erased, b is left alone and c is
// added. The entry for the type is created even when ids is empty; NotifyDownDepsChange_ relies on
// finding it.
void GWControllerConfigurationDesc::SetUpDepIds_(ControllerConfiguration &item, ConfigurationType type,
                                                 std::unordered_set<std::string> ids) {
  ConfigurationDependency &dep = item.up_deps[type];
  dep.type = type;
  // Collected first, because EraseUpDepId_ erases from dep.ids, the very set this loop is walking.
  std::vector<std::string> gone;
  for (const std::string &old : dep.ids) {
    if (ids.count(old) == 0) {
      gone.push_back(old);
    }
  }
  for (const std::string &old : gone) {
    EraseUpDepId_(item, type, old);
  }
  for (const std::string &id : ids) {
    AddUpDepId_(item, type, id);
  }
  // Marks the item even when the ids came out equal, so a reported item counts as stale until
  // ComputeDest_ has run on it.
  stale_.insert(ItemKey(item.id, item.from));
}

void GWControllerConfigurationDesc::AddUpDepId_(ControllerConfiguration &item, ConfigurationType type,
                                                const std::string &parentId) {
  // insert() reports whether the id was new, so naming the same parent twice neither touches the
  // index nor marks the item stale.
  if (item.up_deps[type].ids.insert(parentId).second) {
    ItemKey key(item.id, item.from);
    byParent_[ParentKey(type, parentId)].insert(key);
    stale_.insert(key);
  }
}

void GWControllerConfigurationDesc::EraseUpDepId_(ControllerConfiguration &item, ConfigurationType type,
                                                  const std::string &parentId) {
  if (item.up_deps[type].ids.erase(parentId) == 0) {
    return;
  }
  ItemKey key(item.id, item.from);
  auto found = byParent_.find(ParentKey(type, parentId));
  if (found != byParent_.end()) {
    found->second.erase(key);
    // Empty buckets are dropped so that parent ids no longer named do not pile up in the index.
    if (found->second.empty()) {
      byParent_.erase(found);
    }
  }
  stale_.insert(key);
}

// Clears the item from the parent index, the stale set and the source index, but leaves
// configurations_ to the caller. It reads the item's up_deps, id and source, so it has to run
// while the item still exists.
void GWControllerConfigurationDesc::Forget_(const ControllerConfiguration &item) {
  ItemKey key(item.id, item.from);
  for (const auto &dep : item.up_deps) {
    for (const std::string &parentId : dep.second.ids) {
      auto found = byParent_.find(ParentKey(dep.first, parentId));
      if (found != byParent_.end()) {
        found->second.erase(key);
        if (found->second.empty()) {
          byParent_.erase(found);
        }
      }
    }
  }
  stale_.erase(key);
  auto ids = bySource_.find(item.from);
  if (ids != bySource_.end()) {
    ids->second.erase(item.id);
    if (ids->second.empty()) {
      bySource_.erase(ids);
    }
  }
}

// Only marks; nothing is evaluated here. The marked items are picked up by the next
// ReevaluateDest_ or ReevaluateForConnection_ on the child, or when they are themselves updated.
void GWControllerConfigurationDesc::ChildrenDependentsStale_(const std::string &id) {
  for (const std::shared_ptr<GWControllerConfigurationDesc> &child : children_) {
    auto found = child->byParent_.find(ParentKey(config_desc_.type, id));
    if (found != child->byParent_.end()) {
      child->stale_.insert(found->second.begin(), found->second.end());
    }
  }
}

// hasParents lets the caller tell a type without parents from a message that named none:
// parentList is empty in both cases.
void GWControllerConfigurationDesc::GetDeps_(const Message &msg, DepList &childList, DepList &parentList,
                                             bool &hasParents) {
  if (!children_.empty()) {
    childList = ExtractDeps_(msg, children_);
  }
  hasParents = !parents_.empty();
  if (hasParents) {
    parentList = ExtractDeps_(msg, parents_);
  }
}

// Reads the ids of related types through the getter this type has for each of them. A missing
// getter, or one that returns false, leaves the type out of the result, while a getter that
// succeeds without ids yields an entry with an empty set. The difference matters: an empty entry
// clears the stored dependency in UpdateConfiguration, an absent one leaves it as it was.
DepList GWControllerConfigurationDesc::ExtractDeps_(
    const Message &msg, const std::vector<std::shared_ptr<GWControllerConfigurationDesc>> &related) {
  DepList result;
  for (const std::shared_ptr<GWControllerConfigurationDesc> &r : related) {
    ConfigurationType type = r->config_desc_.type;
    auto association = std::find_if(config_desc_.associations.begin(), config_desc_.associations.end(),
                                    [type](const auto &a) { return a.first == type; });
    if (association == config_desc_.associations.end() || !association->second.getter) {
      continue;
    }
    std::vector<std::string> ids;
    bool all = false;
    if (!association->second.getter(msg, ids, all)) {
      continue;
    }
    std::unordered_set<std::string> set(ids.begin(), ids.end());
    // "All" is stored as one more id, kVmConfigId, which CollectDest_ later expands to the whole
    // connection set. It joins the ids the getter listed rather than replacing them.
    if (all) {
      set.insert(kVmConfigId);
    }
    result.emplace_back(type, std::move(set));
  }
  return result;
}

// Covers parent types for which this type has no getter: there the parent's message lists its
// children, and the link is found by searching the parents' down_deps. Without this, an item
// arriving after its parent would miss that parent. The search walks the parent type's whole
// table, so it runs only when an item is first stored.
void GWControllerConfigurationDesc::InitUpDeps_(ControllerConfiguration &item) {
  for (const std::shared_ptr<GWControllerConfigurationDesc> &parent : parents_) {
    ConfigurationType type = parent->config_desc_.type;
    auto association = std::find_if(config_desc_.associations.begin(), config_desc_.associations.end(),
                                    [type](const auto &a) { return a.first == type; });
    if (association == config_desc_.associations.end() || association->second.getter) {
      continue;
    }
    std::unordered_set<std::string> ids;
    for (const auto &entry : parent->configurations_) {
      for (const auto &stored : entry.second) {
        auto down = stored.second.down_deps.find(config_desc_.type);
        if (down != stored.second.down_deps.end() && down->second.ids.count(item.id) > 0) {
          // Several sources may have stored the same parent id; the set keeps it once.
          ids.insert(entry.first);
        }
      }
    }
    SetUpDepIds_(item, type, std::move(ids));
  }
}

// Stores or refreshes the item, sets its parent ids and computes its destinations; added and
// removed receive the difference from before and should come in empty. Returns true when this id
// was not yet stored from this source. Nothing is queued here, that is left to
// NotifyConfigurationChange.
bool GWControllerConfigurationDesc::UpdateConfiguration(const std::string &id, uint64_t source,
                                                        const DepList &parentList, ConnectionSet &added,
                                                        ConnectionSet &removed) {
  auto &bySource = configurations_[id];
  bool isNew = false;
  auto found = bySource.find(source);
  if (found == bySource.end()) {
    ControllerConfiguration fresh;
    // id and from must be set before InitUpDeps_ runs, because the index keys are built from them.
    fresh.id = id;
    fresh.from = source;
    found = bySource.emplace(source, std::move(fresh)).first;
    bySource_[source].insert(id);
    InitUpDeps_(found->second);
    isNew = true;
    // Its source joins what the children that name the id collect.
    ChildrenDependentsStale_(id);
  }
  ControllerConfiguration &item = found->second;
  if (parents_.empty()) {
    item.depends_on_all = true;
  } else {
    for (const auto &entry : parentList) {
      // Set only when the marker is the sole id: {kVmConfigId} qualifies, {kVmConfigId, a} does
      // not. ReevaluateDest_ passes over such an item unless it names the trigger.
      if (entry.second.size() == 1 && entry.second.count(kVmConfigId) > 0) {
        item.depends_on_all = true;
      }
      SetUpDepIds_(item, entry.first, entry.second);
    }
  }
  ComputeDest_(item, added, removed);
  // An item under kInvalidId is not kept. It is stored just long enough to have destinations
  // computed, and the caller takes them from added because GetDest_ finds nothing afterwards. Both
  // item and bySource refer to freed entries once the erase is done.
  if (id == kInvalidId) {
    for (const auto &stored : configurations_[id]) {
      Forget_(stored.second);
    }
    configurations_.erase(id);
    ChildrenDependentsStale_(id);
  }
  VANTIC_LOG(LVL_VERBOSE, "GWController::%1 config type %2 id %3is updated, new=%4",
             LogArg::FromCStr("UpdateConfiguration"), LogArg::FromString(Name()), LogArg::FromString(id),
             LogArg::FromCStr(Flag(isNew)));
  return isNew;
}

// Takes out the source, which holds the item already, and the connections whose location this type
// does not go to: 0 is the control plane, 1 the host agent, larger ids are remote. With {0, 1, 5,
// 7} from 5 and a type without a host agent location, {0, 7} remains.
void GWControllerConfigurationDesc::FilterDest_(ConnectionSet &candidates, uint64_t from) const {
  candidates.erase(from);
  if (!HasLocation(LOCATION_CONTROL_PLANE)) {
    candidates.erase(0);
  }
  if (!HasLocation(LOCATION_HOST_AGENT)) {
    candidates.erase(1);
  }
  if (!HasLocation(LOCATION_REMOTE)) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      it = *it > 1 ? candidates.erase(it) : std::next(it);
    }
  }
}

// The pointer is good only until the item is erased; callers skip a null result.
GWControllerConfigurationDesc::ControllerConfiguration *GWControllerConfigurationDesc::Find_(const ItemKey &key) {
  auto found = configurations_.find(key.first);
  if (found == configurations_.end()) {
    return nullptr;
  }
  auto item = found->second.find(key.second);
  return item == found->second.end() ? nullptr : &item->second;
}

bool GWControllerConfigurationDesc::Admits(uint64_t connection) const {
  return HasLocation(connection == 0   ? LOCATION_CONTROL_PLANE
                     : connection == 1 ? LOCATION_HOST_AGENT
                                       : LOCATION_REMOTE);
}

// Computes destinations from the current state without storing them. A type without parents starts
// from the connection set; otherwise the start is the union of what CollectDest_ gives for the
// parent ids the item names, so an item naming no parent goes nowhere. The result is only as
// current as the parents' stored destinations, hence parents are evaluated first.
ConnectionSet GWControllerConfigurationDesc::Candidates_(const ControllerConfiguration &item) const {
  ConnectionSet candidates;
  if (parents_.empty() && !HasLocation(LOCATION_REMOTE)) {
    // What the filter would leave of the whole set, without copying it.
    for (uint64_t local : {0, 1}) {
      if (controller_->connections().count(local) > 0) {
        candidates.insert(local);
      }
    }
  } else if (parents_.empty()) {
    candidates = controller_->connections();
  } else {
    for (const std::shared_ptr<GWControllerConfigurationDesc> &parent : parents_) {
      auto dep = item.up_deps.find(parent->config_desc_.type);
      if (dep == item.up_deps.end()) {
        continue;
      }
      for (const std::string &x : dep->second.ids) {
        ConnectionSet more = parent->CollectDest_(x);
        candidates.insert(more.begin(), more.end());
      }
    }
  }
  FilterDest_(candidates, item.from);
  return candidates;
}

// Recomputes and compares without storing, so neither the stale marks nor the evaluation count
// change.
bool GWControllerConfigurationDesc::AllCurrent() const {
  for (const auto &entry : configurations_) {
    for (const auto &stored : entry.second) {
      if (Candidates_(stored.second) != stored.second.dest) {
        return false;
      }
    }
  }
  return true;
}

// Stores the new destinations and reports the difference: from {1, 5} to {5, 7}, added is {7} and
// removed is {1}. When nothing changed, both sets are left untouched, so callers pass them in
// empty.
void GWControllerConfigurationDesc::ComputeDest_(ControllerConfiguration &item, ConnectionSet &added,
                                                 ConnectionSet &removed) {
  ++evaluations_;
  stale_.erase(ItemKey(item.id, item.from));
  ConnectionSet candidates = Candidates_(item);
  if (candidates == item.dest) {
    return;
  }
  if (item.dest.empty()) {
    added = candidates;
  } else if (candidates.empty()) {
    removed = item.dest;
  } else {
    for (uint64_t c : candidates) {
      if (item.dest.count(c) == 0) {
        added.insert(c);
      }
    }
    for (uint64_t d : item.dest) {
      if (candidates.count(d) == 0) {
        removed.insert(d);
      }
    }
  }
  VANTIC_LOG(LVL_VERBOSE, "GWController::%1 new dest type=%2, id=%3, from=%4, new=%5, old=%6",
             LogArg::FromCStr("ComputeDest_"), LogArg::FromString(Name()), LogArg::FromString(item.id),
             LogArg::FromULongLong(item.from), LogArg::FromString(ConnectionSetText(candidates)),
             LogArg::FromString(ConnectionSetText(item.dest)));
  item.dest = std::move(candidates);
  // Runs only on a real change, which keeps unchanged items from waking their dependents. It
  // follows the assignment so that the dependents marked here will read the new set.
  ChildrenDependentsStale_(item.id);
}

// Gives the connections that hold an id, merged over the sources that reported it. An id that is
// not stored gives an empty set.
ConnectionSet GWControllerConfigurationDesc::CollectDest_(const std::string &id) const {
  if (id == kVmConfigId) {
    return controller_->connections();
  }
  ConnectionSet result;
  auto found = configurations_.find(id);
  if (found != configurations_.end()) {
    for (const auto &entry : found->second) {
      result.insert(entry.second.dest.begin(), entry.second.dest.end());
      // A source is left out of its own item's destinations by FilterDest_ yet does hold the item,
      // so dependents must be able to reach it: an item from 7 with destinations {1, 5} yields {1,
      // 5, 7}.
      result.insert(entry.second.from);
    }
  }
  return result;
}

// Swaps in the child ids of the latest message and hands back the former ones, which the caller
// needs to withdraw the links they made. The item must be stored already, so UpdateConfiguration
// comes first.
void GWControllerConfigurationDesc::ReplaceDownDeps_(const std::string &id, uint64_t source, const DepList &newList,
                                                     DepList &oldList) {
  auto found = configurations_.find(id);
  if (found == configurations_.end() || found->second.count(source) == 0) {
    Panic("%s:%d: ReplaceDownDeps_ for a missing item\n", __FILE__, __LINE__);
  }
  ControllerConfiguration &item = found->second.at(source);
  oldList = AsList(item.down_deps);
  item.down_deps.clear();
  for (const auto &entry : newList) {
    ConfigurationDependency &dep = item.down_deps[entry.first];
    dep.type = entry.first;
    dep.ids.insert(entry.second.begin(), entry.second.end());
  }
}

// The old links are withdrawn before the new ones are added. A child id in both lists is dropped
// and named again; the other way round it would end up unlinked.
void GWControllerConfigurationDesc::NotifyChildren_(GWControllerConfigurationDesc &child, const std::string &id,
                                                    const DepList &newList, const DepList &oldList) {
  child.NotifyDownDepsChange_(config_desc_.type, id, oldList, true);
  child.NotifyDownDepsChange_(config_desc_.type, id, newList, false);
}

// Adds or takes back one parent id on the listed items of this type, whatever source they came
// from. It changes links and stale marks only; destinations move at the next evaluation.
void GWControllerConfigurationDesc::NotifyDownDepsChange_(ConfigurationType parentType, const std::string &parentId,
                                                          const DepList &lists, bool withdraw) {
  VANTIC_LOG(LVL_TRIVIA, "GWController::%1, this_type %2, from_type %3, from_id %4",
             LogArg::FromCStr("NotifyDownDepsChange_"), LogArg::FromString(Name()),
             LogArg::FromString(ConfigurationTypeName(parentType)), LogArg::FromString(parentId));
  for (const auto &entry : lists) {
    // The caller passes the same lists to its different child types, so entries meant for the
    // others are skipped.
    if (entry.first != config_desc_.type) {
      continue;
    }
    for (const std::string &childId : entry.second) {
      auto found = configurations_.find(childId);
      if (found == configurations_.end()) {
        if (withdraw) {
          continue;
        }
        // A parent may name a child before the child is reported. The entry holds no item, so the
        // loop below does nothing, and the link is made by InitUpDeps_ when the item arrives.
        found = configurations_.emplace(childId, Configurations::mapped_type()).first;
      }
      for (auto &stored : found->second) {
        auto dep = stored.second.up_deps.find(parentType);
        // InitUpDeps_ creates this entry, even if empty, for parent types without a getter. Its
        // absence means the associations of the two types do not agree.
        if (dep == stored.second.up_deps.end()) {
          Panic("%s:%d: %s item without dependency on %s\n", __FILE__, __LINE__, Name().c_str(),
                ConfigurationTypeName(parentType).c_str());
        }
        if (withdraw) {
          EraseUpDepId_(stored.second, parentType, parentId);
        } else {
          AddUpDepId_(stored.second, parentType, parentId);
        }
      }
      // An id that only a parent named goes with that parent's listing: a
      // peer naming ever new ids must not grow the table for good. Nothing
      // asks whether such an id is known (its type has no control-plane
      // location), and a stored item finds the parents that name it afresh.
      if (withdraw && found->second.empty()) {
        configurations_.erase(found);
      }
    }
  }
}

// Evaluates what a change of one parent item can affect, using the parent index. With kVmConfigId
// as trigger, or when full evaluation is switched on, it walks the whole table instead.
void GWControllerConfigurationDesc::ReevaluateDest_(ConfigurationType triggerType, const std::string &triggerId) {
  if (triggerId != kVmConfigId && !controller_->EvaluatesEverything()) {
    // An item that neither names the trigger nor is stale would come out
    // as it is; a stale one is evaluated as it would be in a full walk.
    ItemKeys keys = stale_;
    auto naming = byParent_.find(ParentKey(triggerType, triggerId));
    if (naming != byParent_.end()) {
      keys.insert(naming->second.begin(), naming->second.end());
    }
    for (const ItemKey &key : keys) {
      ControllerConfiguration *item = Find_(key);
      if (item == nullptr) {
        continue;
      }
      // Such an item follows the connection set, so a single parent's change concerns it only if
      // it names that parent. When passed over, it keeps its stale mark.
      if (item->depends_on_all) {
        auto dep = item->up_deps.find(triggerType);
        if (dep == item->up_deps.end() || dep->second.ids.count(triggerId) == 0) {
          continue;
        }
      }
      Evaluate_(*item);
    }
    return;
  }
  for (auto &entry : configurations_) {
    for (auto &stored : entry.second) {
      ControllerConfiguration &item = stored.second;
      if (item.depends_on_all && triggerId != kVmConfigId) {
        auto dep = item.up_deps.find(triggerType);
        if (dep == item.up_deps.end() || dep->second.ids.count(triggerId) == 0) {
          continue;
        }
      }
      Evaluate_(item);
    }
  }
}

// Recomputes one item, queues what changed and goes down into the child types. The item's own jobs
// are queued before those of its dependents. These jobs carry the id and no message, since no
// incoming message belongs to them.
void GWControllerConfigurationDesc::Evaluate_(ControllerConfiguration &item) {
  ConnectionSet added;
  ConnectionSet removed;
  ComputeDest_(item, added, removed);
  if (!added.empty()) {
    controller_->QueueSend_(config_desc_.type, item.id, item.from, added, false);
  }
  if (!removed.empty()) {
    controller_->QueueSend_(config_desc_.type, item.id, item.from, removed, true);
  }
  if (!added.empty() || !removed.empty()) {
    for (const std::shared_ptr<GWControllerConfigurationDesc> &child : children_) {
      child->ReevaluateDest_(config_desc_.type, item.id);
    }
  }
}

void GWControllerConfigurationDesc::ReevaluateForConnection_(uint64_t id) {
  // Any other item would come out as it is: its inputs are unchanged and
  // the connection set is not among them, or the type never goes to 'id'.
  if (parents_.empty()) {
    if (!Admits(id)) {
      return;
    }
    for (auto &entry : configurations_) {
      for (auto &stored : entry.second) {
        Evaluate_(stored.second);
      }
    }
    return;
  }
  // Copied for the same reason as in ReevaluateDest_: evaluating an item edits stale_. Stale items
  // are included even if this type does not go to the connection, because their parents may have
  // changed.
  ItemKeys keys = stale_;
  if (Admits(id)) {
    for (const std::shared_ptr<GWControllerConfigurationDesc> &parent : parents_) {
      auto all = byParent_.find(ParentKey(parent->config_desc_.type, kVmConfigId));
      if (all != byParent_.end()) {
        keys.insert(all->second.begin(), all->second.end());
      }
    }
  }
  for (const ItemKey &key : keys) {
    ControllerConfiguration *item = Find_(key);
    if (item != nullptr) {
      Evaluate_(*item);
    }
  }
}

// Drops the item and lets its dependents lose what they had through it. The item's own
// destinations get no withdrawal from here; Withdraw_ reads them beforehand and queues it.
void GWControllerConfigurationDesc::RemoveConfiguration(const std::string &id, uint64_t source) {
  auto found = configurations_.find(id);
  if (found == configurations_.end() || found->second.count(source) == 0) {
    VANTIC_LOG(LVL_VERBOSE, "GWController::%1 remove config type=%2, id=%3, from=%4 not found",
               LogArg::FromCStr("RemoveConfiguration"), LogArg::FromString(Name()), LogArg::FromString(id),
               LogArg::FromULongLong(source));
    return;
  }
  const ControllerConfiguration &item = found->second.at(source);
  if (!item.down_deps.empty()) {
    DepList lists = AsList(item.down_deps);
    for (const std::shared_ptr<GWControllerConfigurationDesc> &child : children_) {
      child->NotifyDownDepsChange_(config_desc_.type, id, lists, true);
    }
  }
  // The item reference dies with the erase below, so the indexes are cleaned first.
  Forget_(item);
  found->second.erase(source);
  if (found->second.empty()) {
    configurations_.erase(found);
  }
  ChildrenDependentsStale_(id);
  // Runs after the erase so that CollectDest_ no longer counts the item. Children that were linked
  // by its down_deps have already lost the id, and are found through their stale marks instead.
  for (const std::shared_ptr<GWControllerConfigurationDesc> &child : children_) {
    child->ReevaluateDest_(config_desc_.type, id);
  }
}

// The static pointer is set up once, even with several threads calling, and is not deleted, so no
// destructor runs at exit.
GWController *GWController::GetInstance() {
  static GWController *instance = new GWController();
  return instance;
}

// The lock is the channel worker's own mutex, held by reference. Connection 0, the control plane,
// counts as present from the start, without a connection notification.
GWController::GWController() : lock_(ORVChannel::IOWorker::GetMutex()) { connections_.insert(0); }

std::shared_ptr<GWControllerConfigurationDesc> GWController::Desc(ConfigurationType type) const {
  auto found = descs_.find(type);
  return found == descs_.end() ? nullptr : found->second;
}

// Creates a descriptor for each type the adapter offers and links it to its parents. A type
// belongs to one adapter, and a parent has to be registered earlier, by a previous adapter or
// earlier in the same list; a breach of either panics.
void GWController::RegisterAdapter(const std::shared_ptr<GWAdapter> &adapter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const ConfigurationDesc &record : adapter->GetConfigurationDescs()) {
    if (adapters_.count(record.type) > 0) {
      Panic("%s:%d: configuration type %d registered twice\n", __FILE__, __LINE__, static_cast<int>(record.type));
    }
    adapters_[record.type] = adapter;
    auto desc = std::make_shared<GWControllerConfigurationDesc>(this, record);
    descs_[record.type] = desc;
    order_.push_back(desc);
    for (const auto &association : record.associations) {
      // The edge is made from the child's side when the child registers, since the child's
      // descriptor may not exist yet.
      if (association.second.is_child) {
        continue;
      }
      std::shared_ptr<GWControllerConfigurationDesc> parent = Desc(association.second.type);
      if (!parent) {
        Panic("%s:%d: parent type %d of type %d is not registered\n", __FILE__, __LINE__,
              static_cast<int>(association.second.type), static_cast<int>(record.type));
      }
      desc->AddParent(parent);
    }
  }
  DumpDescriptors();
}

std::string GWController::DescriptorDump() const {
  std::string text = "Known Configuration Descriptors\n";
  for (const std::shared_ptr<GWControllerConfigurationDesc> &desc : order_) {
    const ConfigurationDesc &d = desc->config_desc();
    // Sorted so that the text does not depend on the container's order.
    std::vector<int> locations(d.dest.begin(), d.dest.end());
    std::sort(locations.begin(), locations.end());
    text += "type=" + ConfigurationTypeName(d.type) + " is_local=" + (d.is_local ? "1" : "0") + " dest=";
    for (int location : locations) {
      text += std::to_string(location) + ",";
    }
    text += " parent=";
    for (const auto &parent : desc->parents()) {
      text += ConfigurationTypeName(parent->config_desc().type) + ",";
    }
    text += " children=";
    for (const auto &child : desc->children()) {
      text += ConfigurationTypeName(child->config_desc().type) + ",";
    }
    text += "\n";
  }
  return text;
}

void GWController::DumpDescriptors() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Checked first because building the text walks the whole type graph.
  if (Verbose()) {
    VANTIC_LOG(LVL_VERBOSE, "GWController: %1", LogArg::FromString(DescriptorDump()));
  }
}

// Queues a job by id, with a null message; SendQueued_ passes it to GWAdapterSend.
void GWController::QueueSend_(ConfigurationType type, const std::string &id, uint64_t source,
                              const ConnectionSet &dests, bool remove) {
  Queue_(nullptr, type, id, source, dests, remove);
}

// Queues a job that forwards the message as it came. It carries no id, so the log lines in
// SendQueued_ show none for it.
void GWController::QueueSendMessage_(const Message *msg, ConfigurationType type, uint64_t source,
                                     const ConnectionSet &dests, bool remove) {
  Queue_(msg, type, std::string(), source, dests, remove);
}

void GWController::Queue_(const Message *msg, ConfigurationType type, const std::string &id, uint64_t source,
                          const ConnectionSet &dests, bool remove) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SendJob job;
  // Only the pointer is kept, so the message must stay alive until SendQueued_ has delivered the
  // job.
  job.message = msg;
  job.type = type;
  job.id = id;
  job.from = source;
  job.dests.assign(dests.begin(), dests.end());
  job.remove = remove;
  send_queue_.push_back(std::move(job));
}

// Removes one source's item and queues its withdrawal from where it went. RemoveConfiguration
// queues the dependents' changes first, so those go out ahead of the item's own withdrawal. The
// caller flushes the queue.
void GWController::Withdraw_(GWControllerConfigurationDesc &desc, const Message *msg, ConfigurationType type,
                             const std::string &id, uint64_t source) {
  if (!desc.HasItem(id, source)) {
    desc.RemoveConfiguration(id, source);
    return;
  }
  // Read before the removal, after which the destinations are gone.
  ConnectionSet copy = desc.GetDest_(id, source);
  desc.RemoveConfiguration(id, source);
  // While the id is still known, the control plane keeps it. If 5 and 7 both reported an id and 5
  // withdraws it with destinations {0, 7}, only 7 is told.
  if (desc.Knows(id) && desc.config_desc().dest.count(LOCATION_CONTROL_PLANE) > 0) {
    copy.erase(0);
  }
  if (copy.empty()) {
    return;
  }
  if (msg != nullptr) {
    QueueSendMessage_(msg, type, source, copy, true);
  } else {
    QueueSend_(type, id, source, copy, true);
  }
}

// Takes in one reported item or withdrawal: links first, then destinations, then children, and one
// flush at the end. msg must be non-null and the type registered, also for a removal.
void GWController::NotifyConfigurationChange(const Message *msg, ConfigurationType type, const std::string &id,
                                             uint64_t source, bool remove, bool is_complete) {
  if (Verbose()) {
    VANTIC_LOG(LVL_VERBOSE, "GWController::%1 rcv config type=%2, id=%3 from=%4, delete=%5",
               LogArg::FromCStr("NotifyConfigurationChange"), LogArg::FromString(ConfigurationTypeName(type)),
               LogArg::FromString(id), LogArg::FromULongLong(source), LogArg::FromCStr(Flag(remove)));
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::shared_ptr<GWControllerConfigurationDesc> d = Desc(type);
  // The entry points flush before they return, so jobs still waiting here would mix two changes.
  if (!send_queue_.empty() || !d || msg == nullptr) {
    Panic("%s:%d: configuration change of type %d out of order\n", __FILE__, __LINE__, static_cast<int>(type));
  }
  if (remove) {
    Withdraw_(*d, msg, type, id, source);
    SendQueued_();
    return;
  }
  // Decided before UpdateConfiguration, which would itself make the id known. A complete item
  // whose id is already stored, from whatever source, is not sent to the control plane again.
  bool suppressed = is_complete && d->Knows(id) && d->config_desc().dest.count(LOCATION_CONTROL_PLANE) > 0;
  if (suppressed) {
    VANTIC_LOG(LVL_VERBOSE, "GWController suppress config type=%1, id=%2, from=%3",
               LogArg::FromString(ConfigurationTypeName(type)), LogArg::FromString(id), LogArg::FromULongLong(source));
  }
  DepList childList;
  DepList parentList;
  bool hasParents = false;
  d->GetDeps_(*msg, childList, parentList, hasParents);
  ConnectionSet added;
  ConnectionSet removed;
  bool isNew = d->UpdateConfiguration(id, source, parentList, added, removed);
  // A message that yields no child list leaves the stored child links as they are.
  if (!childList.empty()) {
    DepList newList;
    DepList oldList;
    d->ReplaceDownDeps_(id, source, childList, oldList);
    newList = childList;
    if (!newList.empty() || !oldList.empty()) {
      for (const auto &child : d->children()) {
        d->NotifyChildren_(*child, id, newList, oldList);
      }
    }
  }
  if (parentList.empty()) {
    if (isNew && hasParents) {
      return;
    }
    // No parent ids came with the message, so it goes to the item's full current destinations, not
    // just to the new ones. Setting isNew below makes that happen and leaves holders empty. For
    // kInvalidId the item is already gone, and added from UpdateConfiguration is used as it
    // stands.
    if (id != kInvalidId) {
      added = d->GetDest_(id, source);
    }
    if (added.empty()) {
      send_queue_.clear();
      return;
    }
    isNew = true;
    for (const auto &child : d->children()) {
      child->ReevaluateDest_(type, id);
    }
  } else if (!added.empty() || !removed.empty()) {
    for (const auto &child : d->children()) {
      child->ReevaluateDest_(type, id);
    }
  }
  // The destinations that already hold the item get the change as it came,
  // what it adds and withdraws; those it newly reaches get the whole item.
  ConnectionSet holders;
  // If destinations went from {1, 5} to {5, 7}, 7 gets the item by id, 5 gets the message as it
  // came, and 1 gets a withdrawal.
  if (!isNew) {
    holders = d->GetDest_(id, source);
    for (uint64_t fresh : added) {
      holders.erase(fresh);
    }
  }
  // Affects only this delivery; the stored destinations still include 0, so dependents are routed
  // as before.
  if (suppressed) {
    added.erase(0);
    holders.erase(0);
  }
  if (!added.empty()) {
    if (isNew) {
      QueueSendMessage_(msg, type, source, added, false);
    } else {
      QueueSend_(type, id, source, added, false);
    }
  }
  if (!holders.empty()) {
    QueueSendMessage_(msg, type, source, holders, false);
  }
  if (!removed.empty()) {
    QueueSend_(type, id, source, removed, true);
  }
  SendQueued_();
}

// Updates the connection set, then re-evaluates the types in registration order, which puts
// parents ahead of their children. Repeating a known state changes nothing in the set. When a
// connection goes down, the items it reported stay stored; WithdrawSource removes those.
void GWController::NotifyConnectionChange(uint64_t id, bool up) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  VANTIC_LOG(LVL_VERBOSE, "GWController connection notification for conn %1, state %2", LogArg::FromULongLong(id),
             LogArg::FromCStr(Flag(up)));
  if (up) {
    connections_.insert(id);
  } else {
    connections_.erase(id);
  }
  for (const auto &desc : order_) {
    if (everything_) {
      desc->ReevaluateDest_(CONFIG_TYPE_INVALID, kVmConfigId);
    } else {
      desc->ReevaluateForConnection_(id);
    }
  }
  SendQueued_();
}

// No message exists for these withdrawals, so the null passed on makes Withdraw_ queue them by id.
// The jobs of the whole source are flushed together at the end.
void GWController::WithdrawSource(uint64_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto &desc : order_) {
    for (const std::string &id : desc->IdsFrom(source)) {
      Withdraw_(*desc, nullptr, desc->config_desc().type, id, source);
    }
  }
  SendQueued_();
}

// Delivers the waiting jobs in the order they were queued, as one adapter call per job with the
// destinations that are still connected.
void GWController::SendQueued_() {
  std::list<SendJob> jobs;
  // Taken out before sending, so the member queue is empty while the adapters run; a job queued
  // during a send waits for the next flush.
  jobs.swap(send_queue_);
  for (SendJob &job : jobs) {
    const std::string &name = ConfigurationTypeName(job.type);
    std::list<uint64_t> kept;
    for (uint64_t dest : job.dests) {
      // Checked at delivery, because routing may still name a lost connection: the withdrawal
      // produced by a connection going down is addressed to that very connection and ends here.
      if (connections_.count(dest) > 0) {
        kept.push_back(dest);
      } else {
        VANTIC_LOG(LVL_VERBOSE, "GWController send config type=%1, id=%2 to dest=%3 not present",
                   LogArg::FromString(name), LogArg::FromString(job.id), LogArg::FromULongLong(dest));
      }
    }
    if (kept.empty()) {
      continue;
    }
    if (Verbose()) {
      std::string keptText;
      for (uint64_t dest : kept) {
        keptText += std::to_string(dest) + ",";
      }
      VANTIC_LOG(LVL_VERBOSE, "GWController send config type=%1, id=%2 to dest=%3 from=%4, delete=%5",
                 LogArg::FromString(name), LogArg::FromString(job.id), LogArg::FromString(keptText),
                 LogArg::FromULongLong(job.from), LogArg::FromCStr(Flag(job.remove)));
    }
    auto adapter = adapters_.find(job.type);
    if (adapter == adapters_.end()) {
      continue;
    }
    if (job.message != nullptr) {
      adapter->second->SendConfiguration(job.type, *job.message, kept, job.remove);
    } else {
      adapter->second->GWAdapterSend(job.type, job.id, job.from, kept, job.remove);
    }
  }
}

}  // namespace PublicCloud
}  // namespace Vantic
