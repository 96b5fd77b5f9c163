#include "publicCloudGateway/adapters/gwAgentStore.h"

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwFootprint.h"
#include "publicCloudGateway/adapters/gwItemPlanner.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using google::protobuf::Message;

namespace {

bool IsL2(ConfigurationType type) { return type >= CONFIG_TYPE_L2_VNI && type <= CONFIG_TYPE_L2_DLT; }
bool IsL3(ConfigurationType type) { return type == CONFIG_TYPE_L3_GOMB_JOIN || type == CONFIG_TYPE_L3_GOMB; }
bool IsRemote(uint64_t source) { return source > 1; }

}  // namespace

GwAgentStore::GwAgentStore(const GwStoreBounds &bounds) : bounds_(bounds) {}

GwAgentStore::~GwAgentStore() = default;

bool GwAgentStore::IsCached(ConfigurationType type) {
  return IsL2(type) || (type >= CONFIG_TYPE_DFW_RULE && type <= CONFIG_TYPE_DFW_SPAN) || IsL3(type);
}

void GwAgentStore::Bind(uint64_t source, const std::string &agent) {
  // Counts follow the agent: a source renamed with items stored would
  // leave them counted against the former name.
  VANTIC_ASSERT((ItemsOf(source) == 0 && pendingOf_.count(source) == 0) || AgentOf(source) == agent);
  agentOf_[source] = agent;
}

std::string GwAgentStore::AgentOf(uint64_t source) const {
  auto found = agentOf_.find(source);
  return found != agentOf_.end() ? found->second : "connection " + std::to_string(source);
}

bool GwAgentStore::Apply(uint64_t source, ConfigurationInfo &info, GwRefusal *refusal) {
  // Pass-through items without an identity are not kept by anyone.
  if (info.id == kInvalidId) {
    return true;
  }
  const bool cached = IsCached(info.type);
  if (!cached && !IsRemote(source)) {
    // vantic's own side and the host-agent link: the state cache holds
    // these, and what they send is not bounded.
    return true;
  }
  Items &items = bySource_[source];
  Key key(info.type, info.id);
  auto found = items.find(key);
  if (info.is_delete) {
    if (found != items.end()) {
      Erase(source, items, found);
    }
    if (items.empty()) {
      bySource_.erase(source);
    }
    return true;
  }
  Item none;
  const Item &before = found != items.end() ? found->second : none;
  // Planned in the size of the update before anything is copied: a
  // refused update leaves the stored copy as it was.
  GwItemPlanner &planner = PlannerFor(info.type);
  GwStoredItem stored;
  stored.copy = before.copy.get();
  stored.l2 = before.l2.get();
  stored.entries = before.entries;
  stored.bytes = before.bytes;
  const size_t record = RecordHeap(key);
  stored.heap = before.heap > record ? before.heap - record : 0;
  GwItemPlan plan = planner.Plan(*info.msg, stored);
  if (plan.empties) {
    // Nothing would be left: the copy goes and the item is withdrawn.
    return Withdraw(source, items, found, info);
  }
  if (!Fits(source, info, before, plan.entries, plan.bytes, plan.heap + record, refusal)) {
    if (items.empty()) {
      bySource_.erase(source);
    }
    return false;
  }
  if (found == items.end() && info.type == CONFIG_TYPE_L2_VNI) {
    ++declarationsOf_[source];
  }
  Item &item = items[key];
  planner.Apply(*info.msg, item.copy, item.l2);
  item.made.reset();
  // What the entries take once applied, not what the plan said of them.
  Account(source, key, item, plan.entries, plan.bytes, (item.l2 ? item.l2->Footprint() : plan.heap) + record);
  return true;
}

GwItemPlanner &GwAgentStore::PlannerFor(ConfigurationType type) {
  std::unique_ptr<GwItemPlanner> &planner = planners_[type];
  if (!planner) {
    planner = NewItemPlanner(type);
  }
  return *planner;
}

bool GwAgentStore::Fits(uint64_t source, const ConfigurationInfo &info, const Item &item, size_t entries,
                        size_t bytes, size_t heap, GwRefusal *refusal) {
  if (!IsRemote(source)) {
    return true;
  }
  const std::string agent = AgentOf(source);
  Usage none;
  auto found = usage_.find(agent);
  const Usage &usage = found != usage_.end() ? found->second : none;
  // Counts that do not grow never refuse: an update that shrinks what an
  // agent holds always passes, also past a bound lowered meanwhile.
  size_t agentEntries = usage.entries - item.entries + entries;
  size_t agentBytes = usage.Held() - item.bytes + bytes;
  size_t allEntries = entriesInAll_ - Contribution(usage.entries, bounds_.exemptEntries) +
                      Contribution(agentEntries, bounds_.exemptEntries);
  size_t allBytes =
      bytesInAll_ - Contribution(usage.Held(), bounds_.exemptBytes) + Contribution(agentBytes, bounds_.exemptBytes);
  size_t agentHeap = usage.HeldHeap() - item.heap + heap;
  size_t allHeap =
      heapInAll_ - Contribution(usage.HeldHeap(), bounds_.exemptHeap) + Contribution(agentHeap, bounds_.exemptHeap);
  // What each bound counts afterwards and before: the first one passed,
  // in this order, is the one the refusal names.
  struct Check {
    bool applies;
    size_t after;
    size_t before;
    size_t bound;
    const char *unit;
    const char *what;
  };
  size_t vniBefore = 0;
  if (IsL2(info.type)) {
    auto vni = usage.l2PerVni.find(Key(info.type, info.id));
    vniBefore = vni != usage.l2PerVni.end() ? vni->second : 0;
  }
  const Check checks[] = {
      {IsL2(info.type), vniBefore - item.entries + entries, vniBefore, bounds_.maxL2EntriesPerVni, "entries",
       "the bound of %1 per VNI"},
      {true, agentEntries, usage.entries, bounds_.maxEntriesPerAgent, "entries in all", "the bound of %1 per agent"},
      {true, agentBytes, usage.Held(), bounds_.maxBytesPerAgent, "bytes in all", "the bound of %1 per agent"},
      {true, allEntries, entriesInAll_, bounds_.maxEntriesInAll, "entries of remote agents",
       "the gateway's bound of %1"},
      {true, allBytes, bytesInAll_, bounds_.maxBytesInAll, "bytes of remote agents", "the gateway's bound of %1"},
      {true, agentHeap, usage.HeldHeap(), bounds_.maxHeapPerAgent, "bytes of heap in all", "the bound of %1 per agent"},
      {true, allHeap, heapInAll_, bounds_.maxHeapInAll, "bytes of heap of remote agents",
       "the gateway's bound of %1"},
  };
  const Check *passed = nullptr;
  for (const Check &check : checks) {
    if (check.applies && check.after > check.before && check.after > check.bound) {
      passed = &check;
      break;
    }
  }
  if (passed == nullptr) {
    return true;
  }
  if (refusal != nullptr) {
    refusal->item = IsL2(info.type) ? "L2 update of type " + std::to_string(info.type) + " for VNI " + info.id
                                    : "update of type " + std::to_string(info.type) + " for id " + info.id;
    refusal->source = source;
    refusal->count = passed->after;
    refusal->unit = passed->unit;
    refusal->past = passed->what;
    refusal->past.replace(refusal->past.find("%1"), 2, std::to_string(passed->bound));
  }
  return false;
}

std::string GwRefusal::Text() const {
  return item + " from connection " + std::to_string(source) + " refused: " + std::to_string(count) + " " + unit +
         ", past " + past;
}

void GwAgentStore::Account(uint64_t source, const Key &key, Item &item, size_t entries, size_t bytes, size_t heap) {
  if (IsRemote(source)) {
    const std::string agent = AgentOf(source);
    Usage &usage = usage_[agent];
    entriesInAll_ -= Contribution(usage.entries, bounds_.exemptEntries);
    bytesInAll_ -= Contribution(usage.Held(), bounds_.exemptBytes);
    heapInAll_ -= Contribution(usage.HeldHeap(), bounds_.exemptHeap);
    // Each count holds the sizes it was given, so none goes below what is
    // taken from it.
    usage.entries = usage.entries - item.entries + entries;
    usage.bytes = usage.bytes - item.bytes + bytes;
    usage.heap = usage.heap - item.heap + heap;
    entriesInAll_ += Contribution(usage.entries, bounds_.exemptEntries);
    bytesInAll_ += Contribution(usage.Held(), bounds_.exemptBytes);
    heapInAll_ += Contribution(usage.HeldHeap(), bounds_.exemptHeap);
    if (IsL2(key.first)) {
      size_t &ofVni = usage.l2PerVni[key];
      ofVni = ofVni - item.entries + entries;
      if (ofVni == 0) {
        usage.l2PerVni.erase(key);
      }
    }
    if (usage.Empty()) {
      usage_.erase(agent);
    }
  }
  item.entries = entries;
  item.bytes = bytes;
  item.heap = heap;
}

void GwAgentStore::Erase(uint64_t source, Items &items, Items::iterator found) {
  if (found->first.first == CONFIG_TYPE_L2_VNI) {
    auto declared = declarationsOf_.find(source);
    if (declared != declarationsOf_.end() && --declared->second == 0) {
      declarationsOf_.erase(declared);
    }
  }
  Account(source, found->first, found->second, 0, 0, 0);
  items.erase(found);
}

bool GwAgentStore::Withdraw(uint64_t source, Items &items, Items::iterator found, ConfigurationInfo &info) {
  if (found != items.end()) {
    Erase(source, items, found);
  }
  if (items.empty()) {
    bySource_.erase(source);
  }
  info.is_delete = true;
  return true;
}

std::shared_ptr<Message> GwAgentStore::Find(uint64_t source, ConfigurationType type, const std::string &id) const {
  auto ofSource = bySource_.find(source);
  if (ofSource == bySource_.end()) {
    return nullptr;
  }
  auto found = ofSource->second.find(Key(type, id));
  return found == ofSource->second.end() ? nullptr : CopyOf(found->second);
}

std::shared_ptr<Message> GwAgentStore::CopyOf(const Item &item) {
  if (!item.l2) {
    return item.copy;
  }
  std::shared_ptr<Message> made = item.made.lock();
  if (!made) {
    // Made when it is to be sent, shared by the callers of one change and
    // gone with the last of them: kept, it would double what the item
    // takes, for a send that may never come again.
    // Not made_shared: the weak pointer would keep its object's memory.
    std::shared_ptr<L2MappingUpdateMsg> copy(new L2MappingUpdateMsg());
    item.l2->Materialize(*copy);
    made = std::move(copy);
    item.made = made;
  }
  return made;
}

size_t GwAgentStore::RecordHeap(const Key &key) {
  // Its node in the source's items, with its hash, and its buckets: up to
  // two an item, as they double when the items pass their count; and its
  // copy's shared count.
  size_t heap = GwHashFootprint(0, 1, sizeof(void *) + sizeof(Items::value_type) + sizeof(size_t)) +
                2 * sizeof(void *) + GwAllocated(3 * sizeof(void *)) +
                (key.second.size() > 15 ? GwAllocated(key.second.size() + 1) : 0);
  // An L2 item's count in its agent's entries per VNI.
  return heap + (IsL2(key.first) ? GwAllocated(4 * sizeof(void *) + sizeof(std::pair<const Key, size_t>)) : 0);
}

void GwAgentStore::SetPending(uint64_t source, size_t bytes, size_t heap) {
  auto found = pendingOf_.find(source);
  const std::pair<size_t, size_t> none(0, 0);
  const std::pair<size_t, size_t> before = found != pendingOf_.end() ? found->second : none;
  if (!IsRemote(source) || before == std::make_pair(bytes, heap)) {
    return;
  }
  const std::string agent = AgentOf(source);
  Usage &usage = usage_[agent];
  bytesInAll_ -= Contribution(usage.Held(), bounds_.exemptBytes);
  heapInAll_ -= Contribution(usage.HeldHeap(), bounds_.exemptHeap);
  usage.pending = usage.pending - before.first + bytes;
  usage.pendingHeap = usage.pendingHeap - before.second + heap;
  bytesInAll_ += Contribution(usage.Held(), bounds_.exemptBytes);
  heapInAll_ += Contribution(usage.HeldHeap(), bounds_.exemptHeap);
  if (bytes == 0 && heap == 0) {
    pendingOf_.erase(found);
  } else {
    pendingOf_[source] = std::make_pair(bytes, heap);
  }
  if (usage.Empty()) {
    usage_.erase(agent);
  }
}

void GwAgentStore::DropSource(uint64_t source) {
  SetPending(source, 0, 0);
  auto ofSource = bySource_.find(source);
  if (ofSource != bySource_.end()) {
    Items &items = ofSource->second;
    while (!items.empty()) {
      Erase(source, items, items.begin());
    }
    bySource_.erase(ofSource);
  }
  agentOf_.erase(source);
}

size_t GwAgentStore::ItemsOf(uint64_t source) const {
  auto found = bySource_.find(source);
  return found == bySource_.end() ? 0 : found->second.size();
}

size_t GwAgentStore::ReportsOf(uint64_t source) const {
  auto declared = declarationsOf_.find(source);
  return ItemsOf(source) - (declared == declarationsOf_.end() ? 0 : declared->second);
}

size_t GwAgentStore::CountL2Entries(uint64_t source) const {
  size_t n = 0;
  auto found = bySource_.find(source);
  if (found != bySource_.end()) {
    for (const auto &entry : found->second) {
      if (IsL2(entry.first.first) && entry.second.l2) {
        n += entry.second.l2->Size();
      }
    }
  }
  return n;
}

size_t GwAgentStore::CountEntries(uint64_t source) const {
  size_t n = CountL2Entries(source);
  auto found = bySource_.find(source);
  if (found != bySource_.end()) {
    for (const auto &entry : found->second) {
      n += IsL2(entry.first.first) ? 0 : 1;
    }
  }
  return n;
}

size_t GwAgentStore::EntriesOfAgent(const std::string &agent) const {
  auto found = usage_.find(agent);
  return found == usage_.end() ? 0 : found->second.entries;
}

size_t GwAgentStore::BytesOfAgent(const std::string &agent) const {
  auto found = usage_.find(agent);
  return found == usage_.end() ? 0 : found->second.bytes;
}

size_t GwAgentStore::HeapOfAgent(const std::string &agent) const {
  auto found = usage_.find(agent);
  return found == usage_.end() ? 0 : found->second.heap;
}

size_t GwAgentStore::L2EntriesOfAgentVni(const std::string &agent, ConfigurationType type,
                                         const std::string &vni) const {
  auto found = usage_.find(agent);
  if (found == usage_.end()) {
    return 0;
  }
  auto entry = found->second.l2PerVni.find(Key(type, vni));
  return entry == found->second.l2PerVni.end() ? 0 : entry->second;
}

}  // namespace PublicCloud
}  // namespace Vantic
