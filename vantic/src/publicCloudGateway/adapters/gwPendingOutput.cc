#include "publicCloudGateway/adapters/gwPendingOutput.h"

#include <algorithm>
#include <unordered_map>

#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwFootprint.h"

namespace Vantic {
namespace PublicCloud {

using com::dravon::orv::l2::L2MappingUpdateMsg;
using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::lcp::LcpDpMsg;
using google::protobuf::Message;
using google::protobuf::RepeatedPtrField;

namespace {

// What an item costs beyond its own bytes inside a list: its tag and its
// length (at most 5 bytes for a length below 4 GiB).
const size_t kItemOverhead = 6;
// What a frame carries beyond its pieces: the section messages around them
// and the end marker.
const size_t kFrameReserve = 32;

// What a netted item's parts take apart from it, and what its place takes:
// the item itself in a list that doubles as it grows, its key's node and
// two buckets.
size_t PartsOf(const L2UpdateMappingItemMsg &item) {
  return GwL2ItemFootprint(item) - GwAllocated(sizeof(L2UpdateMappingItemMsg));
}
size_t NettedPlace() {
  return 2 * sizeof(L2UpdateMappingItemMsg) + GwAllocated(3 * sizeof(void *)) + 2 * sizeof(void *);
}

bool Nettable(const L2MappingUpdateMsg &update) {
  return update.has_vn_instance() &&
         (update.type() == L2MappingUpdateMsg::VM_MAC || update.type() == L2MappingUpdateMsg::VTEP) &&
         update.has_type();
}

uint64_t ItemKey(const L2MappingUpdateMsg &update, const L2UpdateMappingItemMsg &item) {
  return update.type() == L2MappingUpdateMsg::VM_MAC ? item.vm_mac().vm_mac().mac() : item.vtep().vtep_label().label();
}

// Shares pieces out among frames of at most a limit: a piece goes into the
// last frame while it has room, else into a new one.
class Packer {
 public:
  Packer(size_t limit, std::vector<LcpDpMsg> &frames)
      : room_(limit > kFrameReserve ? limit - kFrameReserve : 0), frames_(frames) {
    used_ = frames_.back().ByteSizeLong();
  }
  bool Fits(size_t bytes) const { return bytes + kItemOverhead <= room_; }
  LcpDpMsg &Room(size_t bytes) {
    size_t need = bytes + kItemOverhead;
    if (used_ > 0 && used_ + need > room_) {
      frames_.emplace_back();
      used_ = 0;
    }
    used_ += need;
    return frames_.back();
  }

 private:
  size_t room_;
  size_t used_ = 0;
  std::vector<LcpDpMsg> &frames_;
};

template <typename T, typename Field>
void Share(RepeatedPtrField<T> &items, Field field, Packer &packer, size_t &dropped) {
  for (T &item : items) {
    size_t bytes = item.ByteSizeLong();
    if (!packer.Fits(bytes)) {
      ++dropped;
      continue;
    }
    *field(packer.Room(bytes))->Add() = std::move(item);
  }
}

RepeatedPtrField<L2MappingUpdateMsg> *L2Of(LcpDpMsg &m) { return m.mutable_l2_update()->mutable_mapping_update(); }

// An L2 update too long for a frame goes in runs of its items, each under
// the update's own type and VNI.
void ShareL2(RepeatedPtrField<L2MappingUpdateMsg> &updates, Packer &packer, size_t &dropped) {
  for (L2MappingUpdateMsg &update : updates) {
    size_t bytes = update.ByteSizeLong();
    if (packer.Fits(bytes)) {
      *L2Of(packer.Room(bytes))->Add() = std::move(update);
      continue;
    }
    L2MappingUpdateMsg header;
    if (update.has_type()) {
      header.set_type(update.type());
    }
    if (update.has_vn_instance()) {
      *header.mutable_vn_instance() = update.vn_instance();
    }
    const size_t headerBytes = header.ByteSizeLong();
    L2MappingUpdateMsg run = header;
    size_t runBytes = headerBytes;
    auto emit = [&] {
      if (run.items_size() > 0) {
        *L2Of(packer.Room(runBytes))->Add() = std::move(run);
      }
      run = header;
      runBytes = headerBytes;
    };
    for (L2UpdateMappingItemMsg &item : *update.mutable_items()) {
      size_t itemBytes = item.ByteSizeLong() + kItemOverhead;
      if (!packer.Fits(headerBytes + itemBytes)) {
        ++dropped;
        continue;
      }
      if (!packer.Fits(runBytes + itemBytes)) {
        emit();
      }
      *run.add_items() = std::move(item);
      runBytes += itemBytes;
    }
    emit();
  }
}

}  // namespace

struct GwPendingOutput::Netted {
  L2MappingUpdateMsg header;
  std::vector<L2UpdateMappingItemMsg> items;
  std::unordered_map<uint64_t, size_t> at;
  size_t place = 0;  // before L2 update 'place' of the message
};

namespace {

size_t L2Count(const LcpDpMsg &msg) { return msg.has_l2_update() ? msg.l2_update().mapping_update_size() : 0; }

bool IsLeave(const L2MappingUpdateMsg &update) {
  return !update.has_type() && update.items_size() > 0 &&
         update.items(0).op() == L2UpdateMappingItemMsg::DEL;
}

// What a VNI's place among the netted updates takes: its node of each
// type, and its own node in the table of VNIs.
size_t SlotPlace() { return GwAllocated(6 * sizeof(void *)) + GwAllocated(12 * sizeof(void *)) + 4 * sizeof(void *); }

}  // namespace

GwPendingOutput::GwPendingOutput() : msg_(new LcpDpMsg()) {}

GwPendingOutput::~GwPendingOutput() = default;

void GwPendingOutput::Add(const Message &config, bool remove) {
  if (config.GetDescriptor() == LcpDpMsg::descriptor()) {
    // It replaces the whole message, as EncodeConfiguration_ has it.
    left_.clear();
    netted_.clear();
    slotOf_.clear();
    // Into a fresh message: what the former one held is freed, not kept
    // behind a smaller one.
    msg_.reset(new LcpDpMsg());
    EncodeConfiguration_(config, *msg_, remove);
    bytes_ = msg_->ByteSizeLong();
    heap_ = GwMessageFootprint(*msg_);
    return;
  }
  if (config.GetDescriptor() != L2MappingUpdateMsg::descriptor() ||
      !Nettable(static_cast<const L2MappingUpdateMsg &>(config))) {
    const auto *l2 = config.GetDescriptor() == L2MappingUpdateMsg::descriptor()
                         ? static_cast<const L2MappingUpdateMsg *>(&config)
                         : nullptr;
    if (l2 != nullptr && !l2->has_type() && l2->items_size() > 0) {
      // The VNI's join or leave: what comes of it after goes after it.
      const uint32_t vni = l2->vn_instance().vni();
      auto open = slotOf_.find(vni);
      if (IsLeave(*l2)) {
        Left &left = left_[vni];
        left = Left();
        left.at = L2Count(*msg_);
        if (open != slotOf_.end()) {
          left.before.swap(open->second);
        }
        heap_ += GwAllocated(12 * sizeof(void *));
      } else {
        left_.erase(vni);
      }
      if (open != slotOf_.end()) {
        slotOf_.erase(open);
      }
    }
    if (EncodeConfiguration_(config, *msg_, remove)) {
      bytes_ += config.ByteSizeLong() + kItemOverhead;
      // Its copy, and its place in a list that doubles as it grows.
      heap_ += GwMessageFootprint(config) + 2 * sizeof(void *);
    }
    return;
  }
  const auto &update = static_cast<const L2MappingUpdateMsg &>(config);
  const int type = static_cast<int>(update.type());
  const uint32_t vni = update.vn_instance().vni();
  auto left = left_.find(vni);
  for (const L2UpdateMappingItemMsg &item : update.items()) {
    Netted *slot = nullptr;
    if (left != left_.end() && item.op() == L2UpdateMappingItemMsg::DEL) {
      // After the VNI's leave the reader holds nothing of it: what was
      // added since goes, an add before the leave goes as well (the leave
      // takes it), and else the deletion stands before the leave, where the
      // reader may still hold what it deletes.
      const uint64_t key = ItemKey(update, item);
      auto open = slotOf_.find(vni);
      if (open != slotOf_.end() && open->second.count(type) > 0 && Drop(*netted_[open->second[type]], key, false)) {
        continue;
      }
      auto before = left->second.before.find(type);
      if (before != left->second.before.end() && Drop(*netted_[before->second], key, true)) {
        continue;
      }
      slot = &SlotAt(left->second.before, type, update, left->second.at);
    } else {
      slot = &SlotAt(slotOf_[vni], type, update, L2Count(*msg_));
    }
    Netted &netted = *slot;
    auto at = netted.at.emplace(ItemKey(update, item), netted.items.size());
    if (at.second) {
      netted.items.push_back(item);
      heap_ += NettedPlace();
    } else {
      // The last change of a key is what the destination is to hold.
      L2UpdateMappingItemMsg &waiting = netted.items[at.first->second];
      bytes_ -= waiting.ByteSizeLong() + kItemOverhead;
      heap_ -= PartsOf(waiting);
      // Swapped with a fresh copy, which frees the former parts as it
      // goes: assigned over, a large item's parts would stay behind a
      // small one's.
      L2UpdateMappingItemMsg fresh(item);
      waiting.Swap(&fresh);
    }
    heap_ += PartsOf(item);
    bytes_ += item.ByteSizeLong() + kItemOverhead;
  }
}

GwPendingOutput::Netted &GwPendingOutput::SlotAt(std::map<int, size_t> &slots, int type,
                                                  const L2MappingUpdateMsg &update, size_t at) {
  auto found = slots.find(type);
  if (found != slots.end()) {
    return *netted_[found->second];
  }
  std::unique_ptr<Netted> fresh(new Netted());
  fresh->header.set_type(update.type());
  *fresh->header.mutable_vn_instance() = update.vn_instance();
  fresh->place = at;
  bytes_ += fresh->header.ByteSizeLong() + kItemOverhead;
  heap_ += GwAllocated(sizeof(Netted)) + GwMessageFootprint(fresh->header) - GwAllocated(sizeof(fresh->header)) +
           SlotPlace();
  slots.emplace(type, netted_.size());
  netted_.push_back(std::move(fresh));
  return *netted_.back();
}

bool GwPendingOutput::Drop(Netted &netted, uint64_t key, bool addsOnly) {
  auto found = netted.at.find(key);
  if (found == netted.at.end()) {
    return false;
  }
  size_t at = found->second;
  if (addsOnly && netted.items[at].op() == L2UpdateMappingItemMsg::DEL) {
    // The deletion that waits already says it.
    return true;
  }
  // The last item takes its place: the order within one netted update does
  // not matter, each key has one item.
  netted.at.erase(found);
  bytes_ -= netted.items[at].ByteSizeLong() + kItemOverhead;
  heap_ -= PartsOf(netted.items[at]);
  if (at + 1 != netted.items.size()) {
    netted.items[at].Swap(&netted.items.back());
    netted.at[ItemKey(netted.header, netted.items[at])] = at;
  }
  netted.items.pop_back();
  return true;
}

void GwPendingOutput::Take(LcpDpMsg &out) {
  out.Clear();
  out.Swap(msg_.get());
  if (!netted_.empty()) {
    // Each netted update goes before the L2 update it stands before; those
    // at one place in the order they were made.
    RepeatedPtrField<L2MappingUpdateMsg> plain;
    plain.Swap(L2Of(out));
    std::vector<Netted *> order;
    for (std::unique_ptr<Netted> &netted : netted_) {
      order.push_back(netted.get());
    }
    std::stable_sort(order.begin(), order.end(), [](const Netted *a, const Netted *b) { return a->place < b->place; });
    RepeatedPtrField<L2MappingUpdateMsg> &updates = *L2Of(out);
    updates.Reserve(plain.size() + static_cast<int>(order.size()));
    int next = 0;
    for (Netted *netted : order) {
      for (; next < plain.size() && static_cast<size_t>(next) < netted->place; ++next) {
        updates.Add(std::move(*plain.Mutable(next)));
      }
      if (netted->items.empty()) {
        continue;
      }
      L2MappingUpdateMsg *update = updates.Add();
      update->Swap(&netted->header);
      update->mutable_items()->Reserve(static_cast<int>(netted->items.size()));
      for (L2UpdateMappingItemMsg &item : netted->items) {
        *update->add_items() = std::move(item);
      }
    }
    for (; next < plain.size(); ++next) {
      updates.Add(std::move(*plain.Mutable(next)));
    }
  }
  netted_.clear();
  slotOf_.clear();
  left_.clear();
  bytes_ = 0;
  heap_ = 0;
}

size_t SplitForFrames(LcpDpMsg &msg, size_t limit, std::vector<LcpDpMsg> &frames) {
  frames.clear();
  if (msg.ByteSizeLong() <= limit) {
    frames.emplace_back();
    frames.back().Swap(&msg);
    return 0;
  }
  // The lists come out; what is left starts the first frame.
  RepeatedPtrField<L2MappingUpdateMsg> l2;
  RepeatedPtrField<com::dravon::orv::firewall::LcpFirewallMsg> deleted;
  RepeatedPtrField<com::dravon::orv::firewall::LcpFirewallMsg> added;
  RepeatedPtrField<com::dravon::orv::l3::L3ConfigMsg> l3;
  RepeatedPtrField<com::dravon::orv::config::OrvStateDeltaMsg> local;
  RepeatedPtrField<com::dravon::orv::config::OrvConfigDeltaMsg> remote;
  if (msg.has_l2_update()) {
    l2.Swap(L2Of(msg));
  }
  if (msg.has_dfw_update()) {
    deleted.Swap(msg.mutable_dfw_update()->mutable_deleted());
    added.Swap(msg.mutable_dfw_update()->mutable_added());
  }
  if (msg.has_l3_update()) {
    l3.Swap(msg.mutable_l3_update()->mutable_cfg_msg());
  }
  local.Swap(msg.mutable_local_config_update());
  remote.Swap(msg.mutable_remote_config_update());
  frames.emplace_back();
  frames.back().Swap(&msg);
  Packer packer(limit, frames);
  size_t dropped = 0;
  // In the order a receiver reads the sections.
  ShareL2(l2, packer, dropped);
  Share(deleted, [](LcpDpMsg &m) { return m.mutable_dfw_update()->mutable_deleted(); }, packer, dropped);
  Share(added, [](LcpDpMsg &m) { return m.mutable_dfw_update()->mutable_added(); }, packer, dropped);
  Share(l3, [](LcpDpMsg &m) { return m.mutable_l3_update()->mutable_cfg_msg(); }, packer, dropped);
  Share(local, [](LcpDpMsg &m) { return m.mutable_local_config_update(); }, packer, dropped);
  Share(remote, [](LcpDpMsg &m) { return m.mutable_remote_config_update(); }, packer, dropped);
  return dropped;
}

}  // namespace PublicCloud
}  // namespace Vantic
