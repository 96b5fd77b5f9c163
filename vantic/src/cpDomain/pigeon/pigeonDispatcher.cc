/*
 * Collects the controller's updates and deletions in a publisher session and hands them to the
 * registered receivers when a barrier arrives. _currSession takes in the changes; _prevSession
 * holds the last session that reached a barrier, until the first barrier of its successor. That
 * barrier delivers the differences between the two, while later ones deliver what is pending. A
 * session must be established first, since a message without one is recorded and then ignored.
 * With deduplication on, per-module snapshots filter the deliveries.
 */
#include "cpDomain/pigeon/pigeonDispatcher.h"

#include <limits>

#include "framework/logger.h"
#include "msgPrint.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Recursive, because OnUpdate runs with the mutex held; a receiver calling back in on the same
// thread would deadlock on a plain mutex.
typedef std::lock_guard<std::recursive_mutex> Guard;

std::string DescribeSession(const std::unique_ptr<PublisherSession> &session) {
  if (!session) {
    return "none";
  }
  return StringPrintf("present:barrier=%d", session->NumBarriers() > 0 ? 1 : 0);
}

LogArg TrueFalse(bool value) { return LogArg::FromCStr(value ? "true" : "false"); }

}  // namespace

PigeonDispatcher::PigeonDispatcher() : eventFile_(false) {}

PigeonDispatcher::PigeonDispatcher(const PigeonDispatcherOptions &options)
    : eventFile_(false), deduplicate_(options.deduplicate) {}

PigeonDispatcher::PigeonDispatcher(const PigeonEventFile &eventFile) : eventFile_(eventFile) {}

void PigeonDispatcher::HandleControllerMsg(const PigeonProto::PigeonMsg &msg) {
  Guard guard(mutex_);
  VANTIC_LOG(LVL_TRIVIA, "Received pigeonMsg sequenceNum=%1 update=%2 deletion=%3 barrier=%4 reset=%5",
             LogArg::FromULongLong(msg.has_sequence_num() ? msg.sequence_num() : std::numeric_limits<uint64_t>::max()),
             TrueFalse(msg.has_update()), TrueFalse(msg.has_deletion()), TrueFalse(msg.has_barrier()),
             TrueFalse(msg.has_reset()));
  // Recorded ahead of the checks below, so a replay meets the ignored messages too.
  eventFile_.RecordMessage(msg);
  bool anyPart = msg.has_update() || msg.has_deletion() || msg.has_barrier() || msg.has_reset();
  if (!anyPart) {
    VANTIC_LOG(LVL_VERBOSE, "Ignoring received invalid PigeonMsg: %1", LogArg::FromString(PigeonMsgToString(msg)));
    return;
  }
  if (!_currSession) {
    // Only a replayed file that starts with a message gets here.
    VANTIC_LOG(LVL_ERROR, "Ignoring PigeonMsg without a publisher session: %1",
               LogArg::FromString(PigeonMsgToString(msg)));
    return;
  }
  // One part per message, by this precedence; the others are not looked
  // at.
  if (msg.has_update()) {
    _currSession->UpdatePublication(msg.update());
  } else if (msg.has_deletion()) {
    _currSession->DeletePublication(msg.deletion());
  } else if (msg.has_barrier()) {
    HandleBarrier(msg.barrier());
  } else {
    // A reset opens a new session under the same publisher. It delivers nothing itself; the
    // differences follow at the new session's first barrier.
    Uuid publisher = _currSession->Publisher();
    CreateNewSession(publisher);
  }
}

void PigeonDispatcher::OnMasterSessionEstablished(const Uuid &publisher) {
  Guard guard(mutex_);
  VANTIC_LOG(LVL_INFO, "PigeonDispatcher: Master session established to %1",
             LogArg::FromString(UuidToString(publisher)));
  eventFile_.RecordConnection(publisher);
  CreateNewSession(publisher);
}

void PigeonDispatcher::RegisterReceiver(PigeonReceiver *receiver) {
  Guard guard(mutex_);
  uint32_t moduleId = receiver->GetReceiverModuleId();
  VANTIC_LOG(LVL_VERBOSE, "Registering receiver %1 with receiver module id %2", LogArg::FromString(receiver->GetName()),
             LogArg::FromUInt(moduleId));
  // The pointer is stored without ownership, so the receiver must live as long as the dispatcher
  // may call it. The snapshot is emptied because a replacement has received nothing yet; a
  // leftover entry would make deduplication hold back additions it needs.
  receivers_[moduleId] = receiver;
  snapshots_[moduleId].clear();
}

const Uuid &PigeonDispatcher::GetCurrentPublisherId() {
  // Static, so that the returned reference stays valid after the call when there is no session.
  static const Uuid kNone;
  Guard guard(mutex_);
  return _currSession ? _currSession->Publisher() : kNone;
}

void PigeonDispatcher::CreateNewSession(const Uuid &publisher) {
  VANTIC_LOG(LVL_INFO, "PigeonDispatcher: Creating new session for %1.Current state is prevSession=%2, currSession=%3",
             LogArg::FromString(UuidToString(publisher)), LogArg::FromString(DescribeSession(_prevSession)),
             LogArg::FromString(DescribeSession(_currSession)));
  std::unique_ptr<PublisherSession> fresh(new PublisherSession(publisher));
  // A session without a barrier cannot serve as a baseline, so _prevSession then stays as it is.
  // If A had a barrier and B none, the arrival of C drops B, and C is later compared with A. Close
  // reaches A a second time on that path.
  if (_currSession && _currSession->NumBarriers() > 0) {
    _prevSession = std::move(_currSession);
  }
  // An unfinished current session goes with everything it received: no
  // module ever saw it.
  _currSession = std::move(fresh);
  if (_prevSession) {
    _prevSession->Close();
  }
}

void PigeonDispatcher::HandleBarrier(const PigeonProto::BarrierMsg &barrier) {
  // The first session has no predecessor, so even its first barrier is handled within the session.
  if (_currSession->NumBarriers() == 0 && _prevSession) {
    BarrierAcrossSessions(barrier);
  } else {
    BarrierWithinSession(barrier);
  }
}

void PigeonDispatcher::BarrierWithinSession(const PigeonProto::BarrierMsg &barrier) {
  VANTIC_LOG(LVL_VERBOSE, "PigeonDispatcher: Handling barrier within a session %1",
             LogArg::FromString(MaskedShortLogText(barrier)));
  const PigeonProto::AtomicUpdateVersionMsg &version = barrier.version();
  PublisherSession::ChangesMap pending = _currSession->GetPendingState();
  const PigeonUpdateContainer empty;
  // A receiver may call back in and register another; walk a copy.
  boost::unordered_map<uint32_t, PigeonReceiver *> receivers(receivers_);
  // Each receiver is called, with an empty container if nothing is pending for it, and so learns
  // the version. NotifyModule looks the id up afresh, so a receiver replaced during the walk gets
  // the call in place of the old one.
  for (const auto &entry : receivers) {
    auto it = pending.find(entry.first);
    NotifyModule(entry.first, _currSession->Publisher(), version, it == pending.end() ? empty : it->second);
  }
  _currSession->Barrier(version);
}

void PigeonDispatcher::BarrierAcrossSessions(const PigeonProto::BarrierMsg &barrier) {
  VANTIC_LOG(LVL_VERBOSE, "PigeonDispatcher: Handling barrier across sessions %1",
             LogArg::FromString(MaskedShortLogText(barrier)));
  const PigeonProto::AtomicUpdateVersionMsg &version = barrier.version();
  // Barrier comes before the reading here, unlike within a session: the comparison needs the new
  // session's consistent state, not its pending changes.
  _currSession->Barrier(version);
  PublisherSession::ChangesMap current = _currSession->GetConsistentState();
  PublisherSession::ChangesMap previous = _prevSession->GetConsistentState();
  const Uuid publisher = _currSession->Publisher();
  // Suppose the old session has state for modules 1 and 2, and the new one for 2 and 3. Module 1
  // gets the inverse of its old state, 2 the transition from old to new, and 3, in the second
  // loop, its whole new state. A module in neither is not called.
  for (const auto &entry : previous) {
    auto it = current.find(entry.first);
    if (it != current.end()) {
      VANTIC_LOG(LVL_VERBOSE, "PigeonDispatcher: Dispatching intersession differences to module %1",
                 LogArg::FromUInt(entry.first));
      NotifyModule(entry.first, publisher, version, entry.second.GetTransitionTo(it->second));
    } else {
      VANTIC_LOG(LVL_VERBOSE, "PigeonDispatcher: Module %1 does not have any state in new session",
                 LogArg::FromUInt(entry.first));
      NotifyModule(entry.first, publisher, version, entry.second.GetInverse());
    }
  }
  for (const auto &entry : current) {
    if (previous.find(entry.first) == previous.end()) {
      VANTIC_LOG(LVL_VERBOSE, "PigeonDispatcher: Dispatching its first data to module %1",
                 LogArg::FromUInt(entry.first));
      NotifyModule(entry.first, publisher, version, entry.second);
    }
  }
  _prevSession.reset();
}

void PigeonDispatcher::NotifyModule(uint32_t moduleId, const Uuid &publisher,
                                    const PigeonProto::AtomicUpdateVersionMsg &version,
                                    const PigeonUpdateContainer &container) {
  auto it = receivers_.find(moduleId);
  // Returning before deduplication leaves the snapshot unaware of changes that reached no
  // receiver.
  if (it == receivers_.end()) {
    VANTIC_LOG(LVL_ERROR, "Failed to find module %1 to be notified about %2 from %3", LogArg::FromUInt(moduleId),
               LogArg::FromString(AtomicUpdateToString(version)), LogArg::FromString(UuidToString(publisher)))
        .AddTag("errorCode:LCP01201");
    return;
  }
  const PigeonUpdateContainer *deliver = &container;
  PigeonUpdateContainer deduplicated;
  if (deduplicate_) {
    DeduplicateInto(moduleId, container, &deduplicated);
    deliver = &deduplicated;
  }
  VANTIC_LOG(LVL_VERBOSE, "Notifying module %1 about %2 %3 from %4", LogArg::FromUInt(moduleId),
             LogArg::FromString(AtomicUpdateToString(version)), LogArg::FromString(deliver->ToString(false)),
             LogArg::FromString(UuidToString(publisher)));
  it->second->OnUpdate(publisher, version, *deliver);
}

// The snapshot counts copies of an item, and the module hears of the first copy arriving and the
// last one leaving. Two additions of x followed by two removals take the count through 1, 2, 1, 0;
// the module gets one addition, at 1, and one removal, at 0. Additions are counted first, so a
// container that adds and removes an item held once goes to 2, then back to 1, and delivers
// neither.
void PigeonDispatcher::DeduplicateInto(uint32_t moduleId, const PigeonUpdateContainer &in, PigeonUpdateContainer *out) {
  ItemMultiset &snapshot = snapshots_[moduleId];
  for (const Item &item : in.Added()) {
    if (snapshot.find(item) == snapshot.end()) {
      out->InsertAdded(item);
    }
    snapshot.insert(item);
  }
  for (const Item &item : in.Removed()) {
    auto it = snapshot.find(item);
    // An item the module never got is not taken back from it.
    if (it == snapshot.end()) {
      continue;
    }
    // Erasing by iterator takes out one copy; erasing by value would drop all equal ones and
    // report the removal too early.
    snapshot.erase(it);
    if (snapshot.find(item) == snapshot.end()) {
      out->InsertRemoved(item);
    }
  }
}

}  // namespace Vantic
