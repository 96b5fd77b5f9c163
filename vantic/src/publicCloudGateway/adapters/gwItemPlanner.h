// How one received item changes what the gateway stores of it, said before
// anything is copied: one planner per kind of item (L2 mappings, router
// configurations, firewall items, states kept only as a record of their
// size). A plan costs about the size of the change, not of what is stored:
// a one-tunable update of a router that holds 600,000 subnets sizes the
// tunable, never the subnets.
//
// Threads: the gateway thread's own, like the store that owns the planners.
// A planner keeps what its last Plan worked out for the Apply after it.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWITEMPLANNER_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWITEMPLANNER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace com {
namespace dravon {
namespace orv {
namespace l2 {
class L2MappingUpdateMsg;
class L2UpdateMappingItemMsg;
}  // namespace l2
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {
namespace PublicCloud {

// The items of one stored L2 mapping update, kept so that an update costs
// its own size: MergeL2Mapping puts an update's items before the stored
// ones, so they are held last first, where an update's items are appended;
// an item that goes leaves a hole, and the holes are closed once they
// outnumber the items. Each key's holders are chained from its highest
// one. The message itself is made only when asked for (Materialize).
class GwL2Entries {
 public:
  // What merging 'incoming' would do. Its items apply in their order, each
  // to what the items before it left: an item takes the place of the
  // holder of its key (the latest of the update's own items that holds it,
  // else the first stored one), and a DEL leaves the key without one. A
  // DEL of what is not held changes nothing and is not kept. The plan
  // holds per incoming item whether it is kept, the distinct stored items
  // that go, and the items and encoded item bytes of the result.
  struct Plan {
    std::vector<uint8_t> keep;
    std::vector<int64_t> matched;
    size_t entries = 0;
    size_t addedBytes = 0;
    size_t removedBytes = 0;
    // The heap of the items added and of those that go, as stored copies.
    size_t addedHeap = 0;
    size_t removedHeap = 0;
    // Per incoming item its heap as a stored copy (0: not stored).
    std::vector<size_t> heap;
  };

  GwL2Entries();
  ~GwL2Entries();
  GwL2Entries(const GwL2Entries &) = delete;
  GwL2Entries &operator=(const GwL2Entries &) = delete;

  // Takes the items of 'stored' (on entries that hold none).
  void Load(const com::dravon::orv::l2::L2MappingUpdateMsg &stored);
  void MakePlan(const com::dravon::orv::l2::L2MappingUpdateMsg &incoming, Plan &plan) const;
  // Carries out 'plan', made for 'incoming' against these entries.
  void Apply(const com::dravon::orv::l2::L2MappingUpdateMsg &incoming, const Plan &plan);
  size_t Size() const { return live_; }
  // The heap these entries take: the items, their index and the header.
  size_t Footprint() const;
  // At most what one entry added costs the index beyond its item.
  static size_t IndexHeapPerEntry();
  // The stored copy as MergeL2Mapping would have left it.
  void Materialize(com::dravon::orv::l2::L2MappingUpdateMsg &out) const;

 private:
  // The holders of each key, as a chain: the highest live holder of the
  // key, and per index the next lower holder of its key (which may have
  // gone since; it is stepped over once it comes up).
  template <typename K>
  struct Chain {
    std::unordered_map<K, int64_t> last;
    std::vector<int64_t> lower;
    void Add(const K &key, int64_t at);
    void Drop(const K &key, const std::vector<std::unique_ptr<com::dravon::orv::l2::L2UpdateMappingItemMsg>> &items);
    // The highest live holder of 'key' that is not in 'gone', or -1.
    int64_t FindLive(const K &key, const std::vector<std::unique_ptr<com::dravon::orv::l2::L2UpdateMappingItemMsg>> &items,
                     const std::unordered_set<int64_t> &gone) const;
    void Clear();
    size_t Footprint() const;
    // The heap of keys that hold their characters apart.
    size_t keyHeap = 0;
  };
  // The stored item of the key of 'item' that MergeL2Mapping would match
  // first (the highest index), of those not in 'gone', or -1.
  int64_t FindLive(const com::dravon::orv::l2::L2UpdateMappingItemMsg &item,
                   const std::unordered_set<int64_t> &gone) const;
  void Index(int64_t at);
  void Unindex(int64_t at);
  uint64_t Number(const com::dravon::orv::l2::L2UpdateMappingItemMsg &item) const;

  std::unique_ptr<com::dravon::orv::l2::L2MappingUpdateMsg> header_;  // all but the items
  std::vector<std::unique_ptr<com::dravon::orv::l2::L2UpdateMappingItemMsg>> items_;  // last first; null: a hole
  size_t live_ = 0;
  size_t itemHeap_ = 0;  // of the live items
  // By label, MAC or IPv4; by IPv6; by IPv6 among those without IPv4 (an IP
  // matches by IPv4 when both have one, else by IPv6).
  Chain<uint64_t> numbers_;
  Chain<std::string> v6_;
  Chain<std::string> v6Only_;
};

// What the stored item comes to once an update is applied.
struct GwItemPlan {
  size_t entries = 0;  // its entries afterwards
  size_t bytes = 0;    // its encoded bytes afterwards
  // About the heap its copy takes afterwards (never less, for an L2 item);
  // for a record, what its state takes where it is kept.
  size_t heap = 0;
  // Nothing is left of it: the copy goes and the item counts as withdrawn.
  bool empties = false;
};

// The stored item an update meets: its copy (null for none, or for an item
// kept only as a record) and its counts as the store holds them.
struct GwStoredItem {
  const google::protobuf::Message *copy = nullptr;
  const GwL2Entries *l2 = nullptr;  // an L2 item's entries
  size_t entries = 0;
  size_t bytes = 0;
  size_t heap = 0;
};

class GwItemPlanner {
 public:
  virtual ~GwItemPlanner() = default;
  // What storing 'incoming' over 'stored' comes to; changes nothing.
  virtual GwItemPlan Plan(const google::protobuf::Message &incoming, const GwStoredItem &stored) = 0;
  // Carries out the last Plan, made for these messages, on 'copy' (made
  // when empty), or for an L2 item on 'l2' (made when empty; 'copy', made
  // from it when asked for, is dropped). An item kept as a record has no
  // copy and is left so.
  virtual void Apply(const google::protobuf::Message &incoming, std::shared_ptr<google::protobuf::Message> &copy,
                     std::unique_ptr<GwL2Entries> &l2) = 0;
};

// The planner of stored items of 'type' (any type: those neither cached
// nor L2 or routers are records of their size). The caller owns it.
std::unique_ptr<GwItemPlanner> NewItemPlanner(ConfigurationType type);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
