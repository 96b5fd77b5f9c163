// The gateway controller: one descriptor per configuration type, the graph
// of parent and child types between them, and under each descriptor every
// item seen with its source, the connections it went to and the ids it
// depends on. From these it decides which connections an item must reach
// and hands send and withdrawal jobs to the adapter.
//
// A change costs what it concerns: each descriptor indexes its items by the
// parent ids they depend on and by their sources, and keeps the items whose
// inputs changed since they were last evaluated (stale). A connection change
// evaluates the items that go to every connection, the stale ones and what
// their changes reach; a parent item's change, the items that name it and
// the stale ones. Any other item would come out as it is, so the routing is
// that of evaluating every item on every change (which a test can ask for,
// to compare).
//
// Threads: every entry point takes the channel lock (recursive; the adapter
// already holds it). Descriptors are never freed (parents and children hold
// each other); the controller lives as long as the process.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_CONTROLLER_GWCONTROLLER_H
#define VANTIC_PUBLICCLOUDGATEWAY_CONTROLLER_GWCONTROLLER_H

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace Vantic {
namespace PublicCloud {

class GWController;

struct ConfigurationDependency {
  ConfigurationType type = CONFIG_TYPE_INVALID;
  std::unordered_set<std::string> ids;
};

typedef std::unordered_set<uint64_t> ConnectionSet;
// (related type, ids) pairs read from one message.
typedef std::vector<std::pair<ConfigurationType, std::unordered_set<std::string>>> DepList;

class GWControllerConfigurationDesc : public std::enable_shared_from_this<GWControllerConfigurationDesc> {
 public:
  struct ControllerConfiguration {
    std::string id;
    uint64_t from = 0;
    ConnectionSet dest;
    std::unordered_map<int, ConfigurationDependency> up_deps;
    std::unordered_map<int, ConfigurationDependency> down_deps;
    bool depends_on_all = false;
  };
  typedef std::unordered_map<std::string, std::unordered_map<uint64_t, ControllerConfiguration>> Configurations;

  GWControllerConfigurationDesc(GWController *controller, const ConfigurationDesc &desc);

  void AddParent(const std::shared_ptr<GWControllerConfigurationDesc> &parent);

  const ConfigurationDesc &config_desc() const { return config_desc_; }
  const std::vector<std::shared_ptr<GWControllerConfigurationDesc>> &parents() const { return parents_; }
  const std::vector<std::shared_ptr<GWControllerConfigurationDesc>> &children() const { return children_; }
  const Configurations &configurations() const { return configurations_; }

  // The routing steps; the owning controller calls them under its lock.
  void GetDeps_(const google::protobuf::Message &msg, DepList &childList, DepList &parentList, bool &hasParents);
  DepList ExtractDeps_(const google::protobuf::Message &msg,
                       const std::vector<std::shared_ptr<GWControllerConfigurationDesc>> &related);
  bool UpdateConfiguration(const std::string &id, uint64_t source, const DepList &parentList, ConnectionSet &added,
                           ConnectionSet &removed);
  void ComputeDest_(ControllerConfiguration &item, ConnectionSet &added, ConnectionSet &removed);
  ConnectionSet CollectDest_(const std::string &id) const;
  ConnectionSet GetDest_(const std::string &id, uint64_t source) const;
  bool HasItem(const std::string &id, uint64_t source) const;
  bool Knows(const std::string &id) const { return configurations_.count(id) > 0; }
  void ReplaceDownDeps_(const std::string &id, uint64_t source, const DepList &newList, DepList &oldList);
  void NotifyChildren_(GWControllerConfigurationDesc &child, const std::string &id, const DepList &newList,
                       const DepList &oldList);
  void NotifyDownDepsChange_(ConfigurationType parentType, const std::string &parentId, const DepList &lists,
                             bool withdraw);
  void ReevaluateDest_(ConfigurationType triggerType, const std::string &triggerId);
  void RemoveConfiguration(const std::string &id, uint64_t source);
  // Ids of every item from 'source'.
  std::vector<std::string> IdsFrom(uint64_t source) const;
  // Evaluates what a change of connection 'id' may change, as a
  // re-evaluation of every item would: items whose destinations come from
  // the connection set (when this type may go to 'id'), and stale ones.
  void ReevaluateForConnection_(uint64_t id);
  // Items evaluated so far (ComputeDest_ calls), and whether every stored
  // item's destinations are what its dependencies give now; for tests.
  uint64_t Evaluations() const { return evaluations_; }
  bool AllCurrent() const;

 private:
  typedef std::pair<std::string, uint64_t> ItemKey;
  struct ItemKeyHash {
    size_t operator()(const ItemKey &key) const {
      return std::hash<std::string>()(key.first) * 31 + std::hash<uint64_t>()(key.second);
    }
  };
  typedef std::unordered_set<ItemKey, ItemKeyHash> ItemKeys;
  typedef std::pair<int, std::string> ParentKey;
  struct ParentKeyHash {
    size_t operator()(const ParentKey &key) const {
      return std::hash<std::string>()(key.second) * 31 + static_cast<size_t>(key.first);
    }
  };

  void InitUpDeps_(ControllerConfiguration &item);
  // Every change of an item's up_deps goes through these, which keep the
  // index by parent id and mark the item stale.
  void SetUpDepIds_(ControllerConfiguration &item, ConfigurationType type, std::unordered_set<std::string> ids);
  void AddUpDepId_(ControllerConfiguration &item, ConfigurationType type, const std::string &parentId);
  void EraseUpDepId_(ControllerConfiguration &item, ConfigurationType type, const std::string &parentId);
  // Before an item is erased.
  void Forget_(const ControllerConfiguration &item);
  // The items of the children that depend on this type's id 'id': what
  // CollectDest_ gives for it has changed.
  void ChildrenDependentsStale_(const std::string &id);
  ControllerConfiguration *Find_(const ItemKey &key);
  ConnectionSet Candidates_(const ControllerConfiguration &item) const;
  void Evaluate_(ControllerConfiguration &item);
  bool Admits(uint64_t connection) const;
  void FilterDest_(ConnectionSet &candidates, uint64_t from) const;
  bool HasLocation(ConfigLocation location) const { return config_desc_.dest.count(location) > 0; }
  const std::string &Name() const { return ConfigurationTypeName(config_desc_.type); }

  ConfigurationDesc config_desc_;
  std::vector<std::shared_ptr<GWControllerConfigurationDesc>> parents_;
  std::vector<std::shared_ptr<GWControllerConfigurationDesc>> children_;
  GWController *controller_;
  Configurations configurations_;
  std::unordered_map<ParentKey, ItemKeys, ParentKeyHash> byParent_;
  std::unordered_map<uint64_t, std::unordered_set<std::string>> bySource_;
  ItemKeys stale_;
  uint64_t evaluations_ = 0;
};

class GWController {
 public:
  struct SendJob {
    const google::protobuf::Message *message = nullptr;
    ConfigurationType type = CONFIG_TYPE_INVALID;
    std::string id;
    uint64_t from = 0;
    std::list<uint64_t> dests;
    bool remove = false;
  };

  // The process-wide controller, made on the first call (start-up).
  static GWController *GetInstance();

  // A controller of its own, for tests; holds connection 0.
  GWController();

  void RegisterAdapter(const std::shared_ptr<GWAdapter> &adapter);
  void DumpDescriptors();
  void NotifyConfigurationChange(const google::protobuf::Message *msg, ConfigurationType type, const std::string &id,
                                 uint64_t source, bool remove, bool is_complete);
  void NotifyConnectionChange(uint64_t id, bool up);
  // Withdraws every item 'source' reported, as if it had withdrawn each
  // itself: what a lost agent reported must not stay delivered.
  void WithdrawSource(uint64_t source);

  const ConnectionSet &connections() const { return connections_; }
  // For tests: every change evaluates every item it may reach, as the
  // routing is defined; the indexes are kept all the same.
  void EvaluateEverything(bool on) { everything_ = on; }
  bool EvaluatesEverything() const { return everything_; }
  std::shared_ptr<GWControllerConfigurationDesc> Desc(ConfigurationType type) const;
  // The text DumpDescriptors logs.
  std::string DescriptorDump() const;

  void QueueSend_(ConfigurationType type, const std::string &id, uint64_t source, const ConnectionSet &dests,
                  bool remove);
  void QueueSendMessage_(const google::protobuf::Message *msg, ConfigurationType type, uint64_t source,
                         const ConnectionSet &dests, bool remove);

 private:
  void Withdraw_(GWControllerConfigurationDesc &desc, const google::protobuf::Message *msg, ConfigurationType type,
                 const std::string &id, uint64_t source);
  void Queue_(const google::protobuf::Message *msg, ConfigurationType type, const std::string &id, uint64_t source,
              const ConnectionSet &dests, bool remove);
  void SendQueued_();

  std::recursive_mutex &lock_;
  std::unordered_map<int, std::shared_ptr<GWAdapter>> adapters_;
  ConnectionSet connections_;
  // Registration order, which the dump and connection changes walk.
  std::vector<std::shared_ptr<GWControllerConfigurationDesc>> order_;
  std::unordered_map<int, std::shared_ptr<GWControllerConfigurationDesc>> descs_;
  std::list<SendJob> send_queue_;
  bool everything_ = false;
};

// "1,2," for {1, 2}: every id followed by a comma.
std::string ConnectionSetText(const ConnectionSet &set);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
