#include "publicCloudGateway/adapters/gwItemPlanner.h"

#include <google/protobuf/io/coded_stream.h>

#include <type_traits>
#include <unordered_set>
#include <utility>

#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwFootprint.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::l3::L3ConfigMsg;
using com::dravon::orv::l3::L3EntityUpdateMsg;
using google::protobuf::Message;
using google::protobuf::io::CodedOutputStream;

namespace {

// An index node: its link, key and value, and the hash a string key keeps.
template <typename K>
constexpr size_t NodeBytes() {
  return sizeof(void *) + sizeof(std::pair<const K, int64_t>) + (std::is_integral<K>::value ? 0 : sizeof(size_t));
}

size_t KeyHeap(uint64_t) { return 0; }
size_t KeyHeap(const std::string &key) { return key.size() > 15 ? GwAllocated(key.size() + 1) : 0; }

// L2 mappings: planned and applied on the item's entries, in the size of
// the update.
class L2Planner : public GwItemPlanner {
  static const size_t kKeptPlanItems = 1024;

 public:
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &stored) override {
    static const GwL2Entries kNone;
    const GwL2Entries &entries = stored.l2 != nullptr ? *stored.l2 : kNone;
    const auto &update = static_cast<const L2MappingUpdateMsg &>(incoming);
    entries.MakePlan(update, plan_);
    GwItemPlan plan;
    plan.entries = plan_.entries;
    plan.bytes = stored.bytes + plan_.addedBytes - plan_.removedBytes;
    // The index grows by whole steps that one entry may set off: about,
    // and the store keeps what it then takes.
    size_t heap = stored.l2 != nullptr ? stored.heap : kNone.Footprint() + GwMessageFootprint(update.vn_instance());
    size_t added = 0;
    for (size_t h : plan_.heap) {
      added += h > 0 ? 1 : 0;
    }
    heap += plan_.addedHeap + added * GwL2Entries::IndexHeapPerEntry();
    plan.heap = heap > plan_.removedHeap ? heap - plan_.removedHeap : 0;
    plan.empties = plan_.entries == 0;
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy, std::unique_ptr<GwL2Entries> &l2) override {
    if (!l2) {
      l2.reset(new GwL2Entries());
    }
    l2->Apply(static_cast<const L2MappingUpdateMsg &>(incoming), plan_);
    copy.reset();
    if (plan_.keep.capacity() > kKeptPlanItems) {
      // A large update's plan is not kept for the small ones after it.
      plan_ = GwL2Entries::Plan();
    }
  }

 private:
  GwL2Entries::Plan plan_;
};

// The encoded bytes of a length-delimited field 'number' holding 'part'
// (none when the field is not set).
size_t FieldBytes(int number, bool has, const Message &part) {
  if (!has) {
    return 0;
  }
  size_t size = part.ByteSizeLong();
  return CodedOutputStream::VarintSize32(static_cast<uint32_t>(number) << 3) + CodedOutputStream::VarintSize64(size) +
         size;
}

// Router configurations: MergeL3Configuration replaces whole parts, so the
// merged size is the stored size less each replaced part plus its
// replacement, and only the parts the update carries are sized.
class RouterPlanner : public GwItemPlanner {
 public:
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &stored) override {
    const auto &in = static_cast<const L3ConfigMsg &>(incoming);
    const L3ConfigMsg *old = static_cast<const L3ConfigMsg *>(stored.copy);
    GwItemPlan plan;
    plan.entries = 1;
    if (old == nullptr || !old->has_router_id()) {
      // The merge takes the update whole.
      plan.bytes = in.ByteSizeLong();
      plan.heap = GwMessageFootprint(in);
      plan.empties = !in.has_entity_update() && in.has_entity_uuid();
      return plan;
    }
    size_t bytes = stored.bytes;
    size_t heap = stored.heap;
    auto replace = [&bytes, &heap](int number, bool hasNew, const Message &part, bool hasOld,
                                   const Message &oldPart) {
      bytes = bytes - FieldBytes(number, hasOld, oldPart) + FieldBytes(number, hasNew, part);
      size_t gone = hasOld ? GwMessageFootprint(oldPart) : 0;
      heap = (heap > gone ? heap - gone : 0) + (hasNew ? GwMessageFootprint(part) : 0);
    };
    if (in.has_dhcp_update()) {
      replace(L3ConfigMsg::kDhcpUpdateFieldNumber, true, in.dhcp_update(), old->has_dhcp_update(), old->dhcp_update());
    }
    if (in.has_subnet_update()) {
      replace(L3ConfigMsg::kSubnetUpdateFieldNumber, true, in.subnet_update(), old->has_subnet_update(),
              old->subnet_update());
    }
    if (in.has_tunable_update()) {
      replace(L3ConfigMsg::kTunableUpdateFieldNumber, true, in.tunable_update(), old->has_tunable_update(),
              old->tunable_update());
    }
    bool entityUpdate = old->has_entity_update();
    if (in.has_entity_update() && SameL3Entity(in, *old)) {
      entityUpdate = in.entity_update().operation() == L3EntityUpdateMsg::UPDATE_OP;
      replace(L3ConfigMsg::kEntityUpdateFieldNumber, entityUpdate, in.entity_update(), old->has_entity_update(),
              old->entity_update());
    }
    plan.bytes = bytes;
    plan.heap = heap;
    plan.empties = !entityUpdate && old->has_entity_uuid();
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy, std::unique_ptr<GwL2Entries> &) override {
    if (!copy) {
      copy = std::make_shared<L3ConfigMsg>();
    }
    // In place: the plan has already said the result fits.
    MergeL3Configuration(static_cast<const L3ConfigMsg &>(incoming), static_cast<L3ConfigMsg &>(*copy));
  }
};

// Firewall items replace their copy; every other item is a record of its
// size, kept by vantic's state cache or the other agents.
class WholePlanner : public GwItemPlanner {
 public:
  WholePlanner(ConfigurationType type, bool copied) : type_(type), copied_(copied) {}
  GwItemPlan Plan(const Message &incoming, const GwStoredItem &) override {
    GwItemPlan plan;
    plan.entries = 1;
    plan.bytes = incoming.ByteSizeLong();
    // A record's state is kept whole by vantic's state cache or the agents.
    plan.heap = GwMessageFootprint(incoming);
    return plan;
  }
  void Apply(const Message &incoming, std::shared_ptr<Message> &copy, std::unique_ptr<GwL2Entries> &) override {
    if (!copied_) {
      return;
    }
    // A fresh copy, the former one freed (or left to whoever still holds
    // it): copied over in place, it would keep the largest lists and texts
    // it ever held, past what its footprint counts.
    std::shared_ptr<Message> fresh(NewConfigurationMessage(type_));
    fresh->CopyFrom(incoming);
    copy = std::move(fresh);
  }

 private:
  ConfigurationType type_;
  bool copied_;
};

}  // namespace

GwL2Entries::GwL2Entries() : header_(new L2MappingUpdateMsg()) {}

GwL2Entries::~GwL2Entries() = default;

uint64_t GwL2Entries::Number(const L2UpdateMappingItemMsg &item) const {
  switch (header_->type()) {
    case L2MappingUpdateMsg::VTEP:
      return item.vtep().vtep_label().label();
    case L2MappingUpdateMsg::VM_IP:
      return item.vm_ip().vm_ip().ipv4();
    default:
      return item.vm_mac().vm_mac().mac();
  }
}

template <typename K>
void GwL2Entries::Chain<K>::Add(const K &key, int64_t at) {
  if (lower.size() <= static_cast<size_t>(at)) {
    lower.resize(static_cast<size_t>(at) + 1, -1);
  }
  auto found = last.emplace(key, at);
  if (found.second) {
    keyHeap += KeyHeap(key);
  }
  lower[static_cast<size_t>(at)] = found.second ? -1 : found.first->second;
  found.first->second = at;
}

template <typename K>
void GwL2Entries::Chain<K>::Drop(const K &key, const std::vector<std::unique_ptr<L2UpdateMappingItemMsg>> &items) {
  auto found = last.find(key);
  if (found == last.end()) {
    return;
  }
  // Each gone holder is stepped over once, when it comes up.
  int64_t at = found->second;
  while (at >= 0 && !items[static_cast<size_t>(at)]) {
    at = lower[static_cast<size_t>(at)];
  }
  if (at < 0) {
    keyHeap -= KeyHeap(found->first);
    last.erase(found);
  } else {
    found->second = at;
  }
}

template <typename K>
int64_t GwL2Entries::Chain<K>::FindLive(const K &key, const std::vector<std::unique_ptr<L2UpdateMappingItemMsg>> &items,
                                       const std::unordered_set<int64_t> &gone) const {
  auto found = last.find(key);
  int64_t at = found == last.end() ? -1 : found->second;
  while (at >= 0 && (!items[static_cast<size_t>(at)] || gone.count(at) > 0)) {
    at = lower[static_cast<size_t>(at)];
  }
  return at;
}

template <typename K>
void GwL2Entries::Chain<K>::Clear() {
  last.clear();
  lower.clear();
  keyHeap = 0;
}

template <typename K>
size_t GwL2Entries::Chain<K>::Footprint() const {
  return GwHashFootprint(last.bucket_count(), last.size(), NodeBytes<K>()) +
         GwVectorFootprint(lower.capacity(), sizeof(int64_t)) + keyHeap;
}

size_t GwL2Entries::IndexHeapPerEntry() {
  // Its slot in the items and in its key's chain, each doubled as they
  // grow, its key's node and two buckets.
  return 2 * sizeof(void *) + 2 * sizeof(int64_t) + GwAllocated(NodeBytes<uint64_t>()) + 2 * sizeof(void *);
}

size_t GwL2Entries::Footprint() const {
  return GwAllocated(sizeof(GwL2Entries)) + GwMessageFootprint(*header_) + itemHeap_ +
         GwVectorFootprint(items_.capacity(), sizeof(void *)) + numbers_.Footprint() + v6_.Footprint() +
         v6Only_.Footprint();
}

int64_t GwL2Entries::FindLive(const L2UpdateMappingItemMsg &item, const std::unordered_set<int64_t> &gone) const {
  if (header_->type() != L2MappingUpdateMsg::VM_IP) {
    return numbers_.FindLive(Number(item), items_, gone);
  }
  const com::dravon::orv::IpAddressMsg &ip = item.vm_ip().vm_ip();
  if (!ip.has_ipv4()) {
    return ip.has_ipv6() ? v6_.FindLive(ip.ipv6(), items_, gone) : -1;
  }
  int64_t byV4 = numbers_.FindLive(ip.ipv4(), items_, gone);
  int64_t byV6 = ip.has_ipv6() ? v6Only_.FindLive(ip.ipv6(), items_, gone) : -1;
  return byV4 > byV6 ? byV4 : byV6;
}

void GwL2Entries::Index(int64_t at) {
  const L2UpdateMappingItemMsg &item = *items_[static_cast<size_t>(at)];
  if (header_->type() != L2MappingUpdateMsg::VM_IP) {
    numbers_.Add(Number(item), at);
    return;
  }
  const com::dravon::orv::IpAddressMsg &ip = item.vm_ip().vm_ip();
  if (ip.has_ipv4()) {
    numbers_.Add(ip.ipv4(), at);
  }
  if (ip.has_ipv6()) {
    v6_.Add(ip.ipv6(), at);
    if (!ip.has_ipv4()) {
      v6Only_.Add(ip.ipv6(), at);
    }
  }
}

void GwL2Entries::Unindex(int64_t at) {
  std::unique_ptr<L2UpdateMappingItemMsg> item = std::move(items_[static_cast<size_t>(at)]);
  --live_;
  size_t heap = GwL2ItemFootprint(*item);
  itemHeap_ -= heap < itemHeap_ ? heap : itemHeap_;
  if (header_->type() != L2MappingUpdateMsg::VM_IP) {
    numbers_.Drop(Number(*item), items_);
    return;
  }
  const com::dravon::orv::IpAddressMsg &ip = item->vm_ip().vm_ip();
  if (ip.has_ipv4()) {
    numbers_.Drop(ip.ipv4(), items_);
  }
  if (ip.has_ipv6()) {
    v6_.Drop(ip.ipv6(), items_);
    v6Only_.Drop(ip.ipv6(), items_);
  }
}

void GwL2Entries::Load(const L2MappingUpdateMsg &stored) {
  VANTIC_ASSERT(live_ == 0 && items_.empty());
  header_->CopyFrom(stored);
  header_->clear_items();
  items_.reserve(static_cast<size_t>(stored.items_size()));
  for (int i = stored.items_size() - 1; i >= 0; --i) {
    items_.emplace_back(new L2UpdateMappingItemMsg(stored.items(i)));
    ++live_;
    itemHeap_ += GwL2ItemFootprint(*items_.back());
    Index(static_cast<int64_t>(items_.size()) - 1);
  }
}

namespace {

// The items an update keeps so far, by the keys MergeL2Mapping matches
// them on, so that a later item of the same update finds its key's latest
// holder among them: by label, MAC or IPv4; for IP items also by IPv6, and
// by IPv6 among those without IPv4. An IP key may have several holders
// (an item matches by IPv4 or by IPv6, not by both), in the order they
// came.
class KeptItems {
 public:
  explicit KeptItems(L2MappingUpdateMsg::Type type) : ip_(type == L2MappingUpdateMsg::VM_IP), type_(type) {}

  // The latest kept item that 'item' matches, or -1.
  int64_t Find(const L2UpdateMappingItemMsg &item) const {
    if (!ip_) {
      return Latest(numbers_, Number(item));
    }
    const com::dravon::orv::IpAddressMsg &ip = item.vm_ip().vm_ip();
    if (!ip.has_ipv4()) {
      return ip.has_ipv6() ? Latest(v6_, ip.ipv6()) : -1;
    }
    int64_t byV4 = Latest(numbers_, static_cast<uint64_t>(ip.ipv4()));
    int64_t byV6 = ip.has_ipv6() ? Latest(v6Only_, ip.ipv6()) : -1;
    return byV4 > byV6 ? byV4 : byV6;
  }
  void Add(const L2UpdateMappingItemMsg &item, int64_t at) { Each(item, [at](std::vector<int64_t> &held) { held.push_back(at); }); }
  void Remove(const L2UpdateMappingItemMsg &item, int64_t at) {
    Each(item, [at](std::vector<int64_t> &held) {
      for (size_t i = held.size(); i-- > 0;) {
        if (held[i] == at) {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          return;
        }
      }
    });
  }

 private:
  uint64_t Number(const L2UpdateMappingItemMsg &item) const {
    return type_ == L2MappingUpdateMsg::VTEP ? item.vtep().vtep_label().label() : item.vm_mac().vm_mac().mac();
  }
  // 'change' on every list of holders 'item' is in.
  template <typename Change>
  void Each(const L2UpdateMappingItemMsg &item, Change change) {
    if (!ip_) {
      change(numbers_[Number(item)]);
      return;
    }
    const com::dravon::orv::IpAddressMsg &ip = item.vm_ip().vm_ip();
    if (ip.has_ipv4()) {
      change(numbers_[ip.ipv4()]);
    }
    if (ip.has_ipv6()) {
      change(v6_[ip.ipv6()]);
      if (!ip.has_ipv4()) {
        change(v6Only_[ip.ipv6()]);
      }
    }
  }
  template <typename Map, typename K>
  static int64_t Latest(const Map &map, const K &key) {
    auto found = map.find(key);
    return found == map.end() || found->second.empty() ? -1 : found->second.back();
  }

  bool ip_;
  L2MappingUpdateMsg::Type type_;
  std::unordered_map<uint64_t, std::vector<int64_t>> numbers_;
  std::unordered_map<std::string, std::vector<int64_t>> v6_;
  std::unordered_map<std::string, std::vector<int64_t>> v6Only_;
};

}  // namespace

void GwL2Entries::MakePlan(const L2MappingUpdateMsg &incoming, Plan &plan) const {
  const size_t n = static_cast<size_t>(incoming.items_size());
  plan.keep.assign(n, 0);
  plan.heap.assign(n, 0);
  plan.matched.clear();
  plan.entries = live_;
  plan.addedBytes = 0;
  plan.removedBytes = 0;
  plan.addedHeap = 0;
  plan.removedHeap = 0;
  const bool untyped = !incoming.has_type();
  // The stored items an earlier item of the update has taken the place of.
  std::unordered_set<int64_t> gone;
  auto takeStored = [&](int64_t at) {
    if (at < 0 || !gone.insert(at).second) {
      return;
    }
    const L2UpdateMappingItemMsg &held = *items_[static_cast<size_t>(at)];
    plan.matched.push_back(at);
    --plan.entries;
    plan.removedBytes += held.ByteSizeLong();
    plan.removedHeap += GwL2ItemFootprint(held);
  };
  // The type the entries match by: the update's, or the stored one's.
  L2MappingUpdateMsg::Type type = incoming.has_type() ? incoming.type() : header_->type();
  KeptItems kept(type);
  for (size_t j = 0; j < n; ++j) {
    const L2UpdateMappingItemMsg &item = incoming.items(static_cast<int>(j));
    if (untyped) {
      // Every item of a VNI's own update is about the VNI: it takes the
      // place of the first stored item, as it stood before the update.
      takeStored(live_ == 0 ? -1 : static_cast<int64_t>(items_.size()) - 1);
    } else {
      int64_t earlier = kept.Find(item);
      if (earlier >= 0) {
        // The last change of a key holds: the earlier item goes.
        const L2UpdateMappingItemMsg &was = incoming.items(static_cast<int>(earlier));
        kept.Remove(was, earlier);
        plan.keep[static_cast<size_t>(earlier)] = 0;
        --plan.entries;
        plan.addedBytes -= was.ByteSizeLong();
        plan.addedHeap -= plan.heap[static_cast<size_t>(earlier)];
        plan.heap[static_cast<size_t>(earlier)] = 0;
      } else if (live_ > 0) {
        takeStored(FindLive(item, gone));
      }
    }
    if (item.op() == L2UpdateMappingItemMsg::DEL) {
      // What it deleted is gone; a DEL of what is not held changes nothing.
      continue;
    }
    plan.keep[j] = 1;
    if (!untyped) {
      kept.Add(item, static_cast<int64_t>(j));
    }
    ++plan.entries;
    plan.addedBytes += item.ByteSizeLong();
    plan.heap[j] = GwL2ItemFootprint(item);
    plan.addedHeap += plan.heap[j];
  }
}

void GwL2Entries::Apply(const L2MappingUpdateMsg &incoming, const Plan &plan) {
  if (!header_->has_vn_instance()) {
    *header_->mutable_vn_instance() = incoming.vn_instance();
  }
  if (incoming.has_type() && !header_->has_type()) {
    header_->set_type(incoming.type());
  }
  VANTIC_ASSERT(incoming.has_type() == header_->has_type() && incoming.type() == header_->type());
  VANTIC_ASSERT(!incoming.has_type() || incoming.type() == L2MappingUpdateMsg::VTEP ||
                incoming.type() == L2MappingUpdateMsg::VM_MAC || incoming.type() == L2MappingUpdateMsg::VM_IP);
  VANTIC_ASSERT(plan.keep.size() == static_cast<size_t>(incoming.items_size()));
  for (int64_t at : plan.matched) {
    Unindex(at);
  }
  // Holes at the end are in no key's holders (each key's last holder is
  // live): they go, and the next items take their place.
  while (!items_.empty() && !items_.back()) {
    items_.pop_back();
  }
  for (int j = incoming.items_size() - 1; j >= 0; --j) {
    const L2UpdateMappingItemMsg &item = incoming.items(j);
    if (!plan.keep[static_cast<size_t>(j)]) {
      continue;
    }
    items_.emplace_back(new L2UpdateMappingItemMsg(item));
    ++live_;
    itemHeap_ += plan.heap[static_cast<size_t>(j)];
    Index(static_cast<int64_t>(items_.size()) - 1);
  }
  if (items_.size() - live_ > live_ + 64) {
    // More holes than items: closed in one pass, which the removals that
    // made them have paid for.
    std::vector<std::unique_ptr<L2UpdateMappingItemMsg>> kept;
    kept.reserve(live_);
    for (std::unique_ptr<L2UpdateMappingItemMsg> &held : items_) {
      if (held) {
        kept.push_back(std::move(held));
      }
    }
    items_.swap(kept);
    numbers_.Clear();
    v6_.Clear();
    v6Only_.Clear();
    for (size_t at = 0; at < items_.size(); ++at) {
      Index(static_cast<int64_t>(at));
    }
  }
}

void GwL2Entries::Materialize(L2MappingUpdateMsg &out) const {
  out = *header_;
  out.mutable_items()->Reserve(static_cast<int>(live_));
  for (size_t at = items_.size(); at-- > 0;) {
    if (items_[at]) {
      *out.add_items() = *items_[at];
    }
  }
}

std::unique_ptr<GwItemPlanner> NewItemPlanner(ConfigurationType type) {
  if (type >= CONFIG_TYPE_L2_VNI && type <= CONFIG_TYPE_L2_DLT) {
    return std::unique_ptr<GwItemPlanner>(new L2Planner());
  }
  if (type == CONFIG_TYPE_L3_GOMB_JOIN || type == CONFIG_TYPE_L3_GOMB) {
    return std::unique_ptr<GwItemPlanner>(new RouterPlanner());
  }
  bool firewall = type >= CONFIG_TYPE_DFW_RULE && type <= CONFIG_TYPE_DFW_SPAN;
  return std::unique_ptr<GwItemPlanner>(new WholePlanner(type, firewall));
}

}  // namespace PublicCloud
}  // namespace Vantic
