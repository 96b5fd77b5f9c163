// What the gateway stores for its peers: the stored copies of every source
// connection (the configuration cache: L2 mappings, firewall items, router
// configurations) and, for the items it passes on without a copy (VIF and
// other configuration states, which vantic's state cache keeps), a record of
// their size. Of remote agents it counts what each holds, per agent (its
// address, over all its connections) and for the gateway, in entries and in
// bytes, and refuses what would go past a bound. The copies and their counts
// change together, here only: no caller keeps a count.
//
// An entry is one L2 mapping item (a MAC, VTEP or IP, or a DEL item the merge
// keeps) or one other stored item; its bytes are its encoded size, its heap
// what it takes in memory as kept (its objects, index and record, as
// allocated; for a record, what its state takes where it is kept), about
// twenty times its bytes for an L2 item. vantic's own side (connection 0)
// and the host-agent link (1) are stored but not bounded. The gateway-wide
// counts leave out each agent's first entries, bytes and heap
// ('exemptEntries', 'exemptBytes', 'exemptHeap'), so that agents at their
// own bounds cannot lock a newcomer out of its first reports.
//
// The store has no clock and writes no line: a refusal goes back to the
// caller, which logs it at its pace.
//
// Threads: the gateway thread's own; no lock of its own. The adapter changes
// it outside the channel lock for received items and under it for
// connection changes and the controller's sends.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWAGENTSTORE_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWAGENTSTORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace Vantic {
namespace PublicCloud {

class GwItemPlanner;
class GwL2Entries;

struct GwStoreBounds {
  // L2 entries of one agent per VNI and type.
  size_t maxL2EntriesPerVni = 4096;
  // Entries and bytes of one agent, of every kind.
  size_t maxEntriesPerAgent = 32768;
  size_t maxBytesPerAgent = 8u << 20;
  // Entries and bytes of all agents, beyond each one's exempt part.
  size_t maxEntriesInAll = 262144;
  size_t maxBytesInAll = 64u << 20;
  size_t exemptEntries = 1024;
  size_t exemptBytes = 64u << 10;
  // The heap of one agent's items, and of all agents' beyond each one's
  // exempt part (which holds its exempt entries of any L2 kind). A router
  // of 600,000 subnets that its 8 MiB of bytes admits takes about 74 MiB;
  // its 32,768 MACs about 10 MiB.
  size_t maxHeapPerAgent = 128u << 20;
  size_t maxHeapInAll = 512u << 20;
  size_t exemptHeap = 512u << 10;
  // The caller writes one line of refusals a period, with the count held
  // back.
  std::chrono::milliseconds refusalLogPeriod{1000};
};

// Why an update was refused: which bound it would have gone past.
struct GwRefusal {
  std::string item;  // "L2 update of type T for VNI V" or "update of type T for id I"
  uint64_t source = 0;
  size_t count = 0;  // what the bound counts, had the update been stored
  const char *unit = "";
  std::string past;  // the bound, in words
  // "ITEM from connection N refused: COUNT UNIT, past PAST".
  std::string Text() const;
};

class GwAgentStore {
 public:
  typedef std::pair<ConfigurationType, std::string> Key;

  explicit GwAgentStore(const GwStoreBounds &bounds = GwStoreBounds());
  ~GwAgentStore();
  GwAgentStore(const GwAgentStore &) = delete;
  GwAgentStore &operator=(const GwAgentStore &) = delete;

  // Whether items of 'type' are kept as copies.
  static bool IsCached(ConfigurationType type);

  // Names the agent of remote connection 'source' (its address). A source
  // never named counts as "connection N" of its own.
  void Bind(uint64_t source, const std::string &agent);
  std::string AgentOf(uint64_t source) const;

  // Stores one received item of 'source' as the gateway's copy or record:
  // a delete removes it; an L2 or router update is merged into the stored
  // copy, a firewall item replaces it, any other item's record takes its
  // size. Returns false, with nothing changed and '*refusal' (when given)
  // saying why, when the result would put the agent or the gateway past a
  // bound (decided before anything is merged). When a merge leaves the
  // copy with nothing, the copy goes and 'info.is_delete' is set.
  bool Apply(uint64_t source, ConfigurationInfo &info, GwRefusal *refusal = nullptr);

  // The stored copy (type, id) of 'source', shared; empty when none. An
  // L2 item's copy is made from its entries and lives as long as its
  // callers hold it: the entries are what is kept.
  std::shared_ptr<google::protobuf::Message> Find(uint64_t source, ConfigurationType type,
                                                  const std::string &id) const;
  // Everything 'source' stored goes, and its agent name.
  void DropSource(uint64_t source);
  // What waits to be sent for 'source' until its update ends, its bytes
  // and its heap: counted with what its agent stores, against the same
  // bounds. Replaces the former counts; a source that is not remote is not
  // counted.
  void SetPending(uint64_t source, size_t bytes, size_t heap);

  // Items (copies and records) stored of 'source'; and those of them that
  // are reports, not bare VNI declarations: any agent declares the VNIs it
  // joins, so a declaration alone says nothing of what closing it withdraws.
  size_t ItemsOf(uint64_t source) const;
  size_t ReportsOf(uint64_t source) const;
  // L2 entries stored of 'source', counted afresh from the copies; and its
  // entries of every kind (an L2 copy by its items, any other item as one).
  size_t CountL2Entries(uint64_t source) const;
  size_t CountEntries(uint64_t source) const;
  size_t EntriesOfAgent(const std::string &agent) const;
  size_t BytesOfAgent(const std::string &agent) const;
  size_t HeapOfAgent(const std::string &agent) const;
  size_t L2EntriesOfAgentVni(const std::string &agent, ConfigurationType type, const std::string &vni) const;
  // What the gateway-wide bounds count.
  size_t EntriesInAll() const { return entriesInAll_; }
  size_t BytesInAll() const { return bytesInAll_; }
  size_t HeapInAll() const { return heapInAll_; }
  const GwStoreBounds &Bounds() const { return bounds_; }

 private:
  struct Item {
    // Empty for a record and for an L2 item.
    std::shared_ptr<google::protobuf::Message> copy;
    std::unique_ptr<GwL2Entries> l2;
    // An L2 item's copy while a caller holds it: made once for the
    // destinations of one change, not kept beside the entries.
    mutable std::weak_ptr<google::protobuf::Message> made;
    size_t entries = 0;
    size_t bytes = 0;
    size_t heap = 0;  // with its record
  };
  // The stored copy of 'item', made for an L2 item.
  static std::shared_ptr<google::protobuf::Message> CopyOf(const Item &item);
  // The heap an item's record takes in the store beside its copy.
  static size_t RecordHeap(const Key &key);
  struct Usage {
    size_t entries = 0;
    size_t bytes = 0;
    size_t heap = 0;
    size_t pending = 0;  // of its sources' unfinished updates
    size_t pendingHeap = 0;
    std::map<Key, size_t> l2PerVni;
    size_t Held() const { return bytes + pending; }
    size_t HeldHeap() const { return heap + pendingHeap; }
    bool Empty() const { return entries == 0 && Held() == 0 && HeldHeap() == 0; }
  };
  typedef std::unordered_map<Key, Item, ConfigKeyHash> Items;

  // Whether (type, id) of 'source' may go from 'item' to 'entries' and
  // 'bytes'; fills '*refusal' (when given) otherwise.
  bool Fits(uint64_t source, const ConfigurationInfo &info, const Item &item, size_t entries, size_t bytes,
            size_t heap, GwRefusal *refusal);
  // Moves the counts of 'item' (under 'key' of 'source') to 'entries',
  // 'bytes' and 'heap'.
  void Account(uint64_t source, const Key &key, Item &item, size_t entries, size_t bytes, size_t heap);
  void Erase(uint64_t source, Items &items, Items::iterator found);
  // Drops the stored copy (if any) and turns 'info' into its withdrawal;
  // true, as an admitted item.
  bool Withdraw(uint64_t source, Items &items, Items::iterator found, ConfigurationInfo &info);
  size_t Contribution(size_t value, size_t exempt) const { return value > exempt ? value - exempt : 0; }
  GwItemPlanner &PlannerFor(ConfigurationType type);

  GwStoreBounds bounds_;
  std::unordered_map<uint64_t, Items> bySource_;
  std::unordered_map<uint64_t, std::string> agentOf_;
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> pendingOf_;  // bytes, heap
  // Stored VNI declarations per source.
  std::unordered_map<uint64_t, size_t> declarationsOf_;
  std::unordered_map<std::string, Usage> usage_;
  size_t entriesInAll_ = 0;
  size_t bytesInAll_ = 0;
  size_t heapInAll_ = 0;
  std::map<ConfigurationType, std::unique_ptr<GwItemPlanner>> planners_;
};

}  // namespace PublicCloud
}  // namespace Vantic

#endif
