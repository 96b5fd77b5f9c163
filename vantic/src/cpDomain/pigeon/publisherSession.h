// Publications and publisher sessions: a controller's publications (item
// multisets per receiver module), whose changes wait as pending until a
// barrier commits all of them together.
//
// No lock of their own: the dispatcher and the local publisher call them
// under the channel lock and their own mutex.
#ifndef VANTIC_CPDOMAIN_PIGEON_PUBLISHERSESSION_H
#define VANTIC_CPDOMAIN_PIGEON_PUBLISHERSESSION_H

#include <cstdint>
#include <string>

#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <google/protobuf/message_lite.h>

#include "cpDomain/pigeon/pigeonUpdateContainer.h"
#include "framework/textUtil.h"

namespace Vantic {

class Publication {
 public:
  Publication(uint64_t id, uint32_t receiverModuleId);

  void Update(const PigeonProto::PublicationUpdateMsg &update);
  // Marks the publication for deletion: its pending change becomes the
  // removal of everything committed.
  void Delete();
  void Commit();
  void AddItem(const google::protobuf::MessageLite &msg);
  void RemoveItem(const google::protobuf::MessageLite &msg);
  void ClearPending();

  uint64_t Id() const { return _id; }
  uint32_t ReceiverModuleId() const { return _receiverModuleId; }
  bool DeletionPending() const { return _deletionPending; }
  const ItemMultiset &Committed() const { return _committed; }
  const PigeonUpdateContainer &Pending() const { return _pending; }
  std::string ToString() const;
  // What an update or a commit changes: the pending container, and the
  // committed set by its size only, so that a record about one change does
  // not grow with everything published before it.
  std::string ChangesToString() const;

 private:
  bool _deletionPending = false;
  uint32_t _receiverModuleId;
  uint64_t _id;
  ItemMultiset _committed;
  PigeonUpdateContainer _pending;
  ItemRegistry &registry_;
};

class PublisherSession {
 public:
  typedef boost::unordered_map<uint32_t, PigeonUpdateContainer> ChangesMap;

  explicit PublisherSession(const Uuid &publisher);
  PublisherSession(const PublisherSession &) = delete;
  PublisherSession &operator=(const PublisherSession &) = delete;

  void UpdatePublication(const PigeonProto::PublicationUpdateMsg &update);
  void DeletePublication(const PigeonProto::PublicationDeletionMsg &deletion);
  void Barrier(const PigeonProto::AtomicUpdateVersionMsg &version);
  // What changes at the next barrier, per receiver module.
  ChangesMap GetPendingState() const;
  // Everything committed, per receiver module, as states.
  ChangesMap GetConsistentState() const;
  // Drops every change since the last barrier.
  void Close();

  const Uuid &Publisher() const { return _publisher; }
  uint64_t NumBarriers() const { return _numBarriers; }
  uint64_t SessionId() const { return sessionId_; }
  const PigeonProto::AtomicUpdateVersionMsg &LastBarrierVersion() const { return _lastBarrierVersion; }
  const boost::unordered_map<uint64_t, Publication> &Publications() const { return _publications; }
  std::string ToString() const;

 private:
  boost::unordered_map<uint64_t, Publication> _publications;
  boost::unordered_set<uint64_t> _changedPublications;
  Uuid _publisher;
  PigeonProto::AtomicUpdateVersionMsg _lastBarrierVersion;
  uint64_t _numBarriers = 0;
  uint64_t sessionId_;
};

std::string ChangesMapToString(const PublisherSession::ChangesMap &changes);

}  // namespace Vantic

#endif
