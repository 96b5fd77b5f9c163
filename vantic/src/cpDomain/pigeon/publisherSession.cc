/*
 * Tracks what one publisher has published, holding changes as pending until a barrier makes them
 * part of the committed state. Updates and deletions find the publication by id, change its
 * pending set and note the id as changed; Barrier then commits or erases just those publications
 * and empties the list. Pending changes must be read before the barrier, which uses them up, while
 * the consistent state comes from committed items alone. Closing discards what no barrier has
 * confirmed. Noted ids must exist in the publication map, since Barrier looks them up without a
 * check.
 */
#include "cpDomain/pigeon/publisherSession.h"

#include "firewall_lcp.pb.h"
#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const uint32_t kFirewallModuleId = 1;

// Process-wide: log lines name sessions by it. Used under the channel lock.
uint64_t nextSessionId = 1;

}  // namespace

Publication::Publication(uint64_t id, uint32_t receiverModuleId)
    : _receiverModuleId(receiverModuleId), _id(id), registry_(ItemRegistry::getInstance()) {}

void Publication::Update(const PigeonProto::PublicationUpdateMsg &update) {
  // An update after a deletion revives the publication, but the removals that Delete left pending
  // stay. With A and B committed and then deleted, an update adding A cancels its removal, so the
  // next commit takes out B alone.
  _deletionPending = false;
  for (const std::string &bytes : update.added_items()) {
    _pending.InsertAdded(registry_.Intern(bytes));
  }
  for (const std::string &bytes : update.removed_items()) {
    _pending.InsertRemoved(registry_.Intern(bytes));
  }
  VANTIC_LOG(LVL_TRIVIA, "Publication updated: %1", LogArg::FromString(ChangesToString()));
}

void Publication::Delete() {
  VANTIC_LOG(LVL_VERBOSE, "Deleting %1", LogArg::FromString(ToString()));
  _deletionPending = true;
  // Replaces earlier pending changes with the removal of every committed item, so that
  // GetPendingState can report the loss before the barrier. The old changes go away with the local
  // container.
  PigeonUpdateContainer removeAll(ItemMultiset(), _committed);
  _pending.Swap(removeAll);
}

void Publication::Commit() {
  if (_deletionPending) {
    VANTIC_LOG(LVL_VERBOSE, "Committing publication marked for deletion %1", LogArg::FromString(ToString()));
    _committed.clear();
    _pending.Clear();
    _deletionPending = false;
    return;
  }
  VANTIC_LOG(LVL_TRIVIA, "Committing publication %1", LogArg::FromString(ChangesToString()));
  for (const Item &item : _pending.Added()) {
    _committed.insert(item);
  }
  for (const Item &item : _pending.Removed()) {
    auto it = _committed.find(item);
    if (it != _committed.end()) {
      _committed.erase(it);
      continue;
    }
    // The sender removed what it never published here; the rest of the
    // commit still applies.
    VANTIC_LOG(LVL_ERROR,
               "A message in pending removed set is not found in committed set: _id = %1, "
               "_receiverModuleId = %2 removed = %3",
               LogArg::FromULongLong(_id), LogArg::FromUInt(_receiverModuleId), LogArg::FromString(item.GetBytes()))
        .AddTag("errorCode:LCP01209");
    // The bytes are decoded only to make the log line readable, and only for the module whose
    // message type is known here.
    if (_receiverModuleId == kFirewallModuleId) {
      com::dravon::orv::firewall::LcpFirewallMsg rule;
      rule.ParseFromString(item.GetBytes());
      VANTIC_LOG(LVL_ERROR, "Unfounded pending removed message: %1", LogArg::FromString(MaskedShortLogText(rule)))
          .AddTag("errorCode:LCP01209");
    }
  }
  // Cleared after both loops, which walk it; the added payloads live on through the handles copied
  // into _committed.
  _pending.Clear();
}

void Publication::AddItem(const google::protobuf::MessageLite &msg) {
  _pending.InsertAdded(registry_.Intern(msg.SerializeAsString()));
}

void Publication::RemoveItem(const google::protobuf::MessageLite &msg) {
  _pending.InsertRemoved(registry_.Intern(msg.SerializeAsString()));
}

// Also takes back a deletion: Delete leaves the committed items untouched, so they stand as
// before.
void Publication::ClearPending() {
  _pending.Clear();
  _deletionPending = false;
}

std::string Publication::ToString() const {
  return StringPrintf("Publication(id=%lu, receiver=%u, deletionPending=%d, committed=%s, pending=%s)",
                      static_cast<unsigned long>(_id), _receiverModuleId, _deletionPending ? 1 : 0,
                      ItemSetToString(_committed).c_str(), _pending.ToString(true).c_str());
}

// Counts the committed items instead of listing them, so the text of a small change to a large
// publication stays short.
std::string Publication::ChangesToString() const {
  return StringPrintf("Publication(id=%lu, receiver=%u, deletionPending=%d, committed=%zu items, pending=%s)",
                      static_cast<unsigned long>(_id), _receiverModuleId, _deletionPending ? 1 : 0, _committed.size(),
                      _pending.ToString(true).c_str());
}

PublisherSession::PublisherSession(const Uuid &publisher) : _publisher(publisher), sessionId_(nextSessionId++) {}

void PublisherSession::UpdatePublication(const PigeonProto::PublicationUpdateMsg &update) {
  VANTIC_LOG(LVL_TRIVIA, "%1: Updating publication with %2", LogArg::FromString(ToString()),
             LogArg::FromString(PublicationUpdateToString(update)));
  auto it = _publications.find(update.pub_id());
  if (it == _publications.end()) {
    it = _publications.emplace(update.pub_id(), Publication(update.pub_id(), update.receiver_module_id())).first;
  } else if (update.has_receiver_module_id() && update.receiver_module_id() != it->second.ReceiverModuleId()) {
    // Moving items between modules would hand one module another's
    // payloads; the publication keeps its module.
    VANTIC_LOG(LVL_ERROR, "%1: Ignoring receiver module change of publication %2 from %3 to %4",
               LogArg::FromString(ToString()), LogArg::FromULongLong(update.pub_id()),
               LogArg::FromUInt(it->second.ReceiverModuleId()), LogArg::FromUInt(update.receiver_module_id()));
  }
  it->second.Update(update);
  _changedPublications.insert(update.pub_id());
}

void PublisherSession::DeletePublication(const PigeonProto::PublicationDeletionMsg &deletion) {
  VANTIC_LOG(LVL_VERBOSE, "%1: Deleting publication with %2", LogArg::FromString(ToString()),
             LogArg::FromString(MaskedShortLogText(deletion)));
  auto it = _publications.find(deletion.pub_id());
  if (it == _publications.end()) {
    VANTIC_LOG(LVL_ERROR, "%1: Ignoring deletion of unknown publication %2", LogArg::FromString(ToString()),
               LogArg::FromULongLong(deletion.pub_id()));
    // Returning before the id is noted matters: Barrier would otherwise look it up and use the end
    // iterator.
    return;
  }
  it->second.Delete();
  _changedPublications.insert(deletion.pub_id());
}

void PublisherSession::Barrier(const PigeonProto::AtomicUpdateVersionMsg &version) {
  VANTIC_LOG(LVL_TRIVIA, "%1: Processing Barrier %2", LogArg::FromString(ToString()),
             LogArg::FromString(MaskedShortLogText(version)));
  ++_numBarriers;
  _lastBarrierVersion.CopyFrom(version);
  for (uint64_t id : _changedPublications) {
    auto it = _publications.find(id);
    if (it->second.DeletionPending()) {
      // A deleted publication goes as a whole, so its own Commit is not needed. The id stays in
      // the changed list until the loop that walks the list is done.
      _publications.erase(it);
    } else {
      it->second.Commit();
    }
  }
  _changedPublications.clear();
}

PublisherSession::ChangesMap PublisherSession::GetPendingState() const {
  VANTIC_LOG(LVL_TRIVIA, "%1: Iterating over %2 changed publications", LogArg::FromString(ToString()),
             LogArg::FromULongLong(_changedPublications.size()));
  ChangesMap changes;
  for (uint64_t id : _changedPublications) {
    const Publication &publication = _publications.at(id);
    VANTIC_LOG(LVL_TRIVIA, "... changed publication %1", LogArg::FromString(publication.ToString()));
    // Publications of one module are combined, so a payload removed from one and added to another
    // cancels out. A module whose changes cancel completely still has an entry, with an empty
    // container.
    changes[publication.ReceiverModuleId()].Merge(publication.Pending());
  }
  VANTIC_LOG(LVL_TRIVIA, "%1: Returning pending state %2", LogArg::FromString(ToString()),
             LogArg::FromString(ChangesMapToString(changes)));
  return changes;
}

PublisherSession::ChangesMap PublisherSession::GetConsistentState() const {
  ChangesMap state;
  for (const auto &entry : _publications) {
    // Taken before the inner loop, so a module whose publications have nothing committed still
    // gets an empty entry. An item committed in two publications of one module counts twice.
    PigeonUpdateContainer &container = state[entry.second.ReceiverModuleId()];
    for (const Item &item : entry.second.Committed()) {
      container.InsertAdded(item);
    }
  }
  VANTIC_LOG(LVL_TRIVIA, "%1: Returning consistent state %2", LogArg::FromString(ToString()),
             LogArg::FromString(ChangesMapToString(state)));
  return state;
}

void PublisherSession::Close() {
  VANTIC_LOG(LVL_INFO, "%1: Closing self", LogArg::FromString(ToString()));
  for (uint64_t id : _changedPublications) {
    // A publication first seen since the last barrier stays in the map with nothing committed.
    _publications.at(id).ClearPending();
  }
  _changedPublications.clear();
}

std::string PublisherSession::ToString() const {
  return StringPrintf("[PublisherSession: publisher=%s, id=%lu]", UuidToString(_publisher).c_str(),
                      static_cast<unsigned long>(sessionId_));
}

std::string ChangesMapToString(const PublisherSession::ChangesMap &changes) {
  std::string out = "ChangesMap(";
  bool first = true;
  for (const auto &entry : changes) {
    if (!first) {
      out += ", ";
    }
    first = false;
    // The short form leaves payloads out: two items added for module 1 give "1 =
    // PigeonUpdateContainer(num added=2, num removed=0)".
    out += StringPrintf("%u = %s", entry.first, entry.second.ToString(false).c_str());
  }
  return out + ")";
}

}  // namespace Vantic
