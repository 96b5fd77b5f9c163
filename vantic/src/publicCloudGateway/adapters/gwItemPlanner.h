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
#include <memory>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace Vantic {
namespace PublicCloud {

// What the stored item comes to once an update is applied.
struct GwItemPlan {
  size_t entries = 0;  // its entries afterwards
  size_t bytes = 0;    // its encoded bytes afterwards
  // Nothing is left of it: the copy goes and the item counts as withdrawn.
  bool empties = false;
};

// The stored item an update meets: its copy (null for none, or for an item
// kept only as a record) and its counts as the store holds them.
struct GwStoredItem {
  const google::protobuf::Message *copy = nullptr;
  size_t entries = 0;
  size_t bytes = 0;
};

class GwItemPlanner {
 public:
  virtual ~GwItemPlanner() = default;
  // What storing 'incoming' over 'stored' comes to; changes nothing.
  virtual GwItemPlan Plan(const google::protobuf::Message &incoming, const GwStoredItem &stored) = 0;
  // Carries out the last Plan, made for these messages, on 'copy' (made
  // when empty). An item kept as a record has no copy and is left so.
  virtual void Apply(const google::protobuf::Message &incoming, std::shared_ptr<google::protobuf::Message> &copy) = 0;
};

// The planner of stored items of 'type' (any type: those neither cached
// nor L2 or routers are records of their size). The caller owns it.
std::unique_ptr<GwItemPlanner> NewItemPlanner(ConfigurationType type);

}  // namespace PublicCloud
}  // namespace Vantic

#endif
