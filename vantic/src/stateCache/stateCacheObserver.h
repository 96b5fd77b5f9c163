// The interfaces through which the state-cache tables tell the rest of the
// agent of each change, and the note records they hand over.
//
// Calling convention of all three tables: rows change first, completely, and
// only then are the observers called, one after the other, on the thread
// that made the change and with the channel lock held by it (a remote
// session about to be removed is the one exception: its observers are told
// while the row is still there). An observer must not block, and must not
// register or unregister observers of the table that is calling it. The
// arguments are valid during the call only. Tables never own or delete an
// observer, hence no virtual destructor here.
#ifndef VANTIC_STATECACHE_STATECACHEOBSERVER_H
#define VANTIC_STATECACHE_STATECACHEOBSERVER_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "ccp_lcp_l2.pb.h"
#include "core_types.pb.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Vantic {

// One note of a remote configuration change. 'value' is the stored
// EntityPropertyMsg (shared with the row, never copied); empty for a note
// about the entity itself, whose 'propertyType' is then 0.
struct RemoteConfigDelta {
  uint32_t entityType = 0;
  com::dravon::orv::UuidMsg entityId;
  uint32_t operation = 0;  // DELETE_OP 1, UPDATE_OP 2
  uint32_t propertyType = 0;
  std::shared_ptr<const google::protobuf::Message> value;
};

// One note of a local (data-plane) state change; 'value' is the stored
// EntityStateMsg, empty for a note about the entity itself.
struct LocalStateDelta {
  uint32_t entityType = 0;
  std::string entityId;
  uint32_t operation = 0;  // DELETE_OP 1, UPDATE_OP 2
  uint32_t stateType = 0;
  std::shared_ptr<const google::protobuf::Message> value;
};

// One controller session as its owning app reports it.
struct RemoteSessionEntry {
  uint32_t sessionType = 0;  // 1 configuration, 2 L2, 3 L3
  uint32_t index = 0;        // VNI, router id, or 0 for the configuration session
  uint32_t sessionState = 0;
  std::string controllerIP;  // dotted IPv4; empty until reported
};

class SCConfigTableObserver {
 public:
  // The notes of one change of the remote configuration, in update order,
  // only of the entity types this observer registered for.
  virtual void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &deltas) = 0;
  // The same for the local (data-plane) state.
  virtual void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &deltas) = 0;

 protected:
  ~SCConfigTableObserver() = default;
};

class SCL2TableObserver {
 public:
  // What one change of the remote L2 cache really changed.
  virtual void RemoteL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) = 0;
  // The same for the local L2 cache.
  virtual void LocalL2AtomicUpdate(const com::dravon::orv::l2::L2UpdateMsg &delta) = 0;

 protected:
  ~SCL2TableObserver() = default;
};

class SCRemoteSessionTableObserver {
 public:
  // A copy of the row that was added or changed, or is about to be removed.
  virtual void RemoteSessionUpdate(const RemoteSessionEntry &entry) = 0;

 protected:
  ~SCRemoteSessionTableObserver() = default;
};

}  // namespace Vantic

#endif
