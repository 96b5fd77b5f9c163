/*
 * Holds elements by raw id and sessions by controller key, and keeps both in step with the slice
 * table. AddElemID records an element and joins it to its controller's session, which is created
 * for its first element; sends then go from element to session. In the other direction,
 * HandleEvent passes a connection change to the session, and OnSessionStatus spreads a status over
 * that session's elements through the hooks. UpdateSharding and TimerUpdateSessions move an
 * element by DetachElemID and then ReassignElem, which reads the table again.
 */
#include "orvChannel/multiControllerApp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

// An element that its controller reported as not existing waits this many
// ticks before it is tried again; any other unattached element one.
const uint32_t kRetryStateNonexistent = 1;
const uint32_t kNonexistentRetryTicks = 3;

LogArg Text(const std::string &s) { return LogArg::FromString(s); }

// The key text of the element's session, "NULL" without one.
std::string SessionText(const ShardingElemID &elem) {
  return elem.GetSession() ? elem.GetSession()->GetKey().ToString() : std::string("NULL");
}

std::string NameText(const std::string &name) { return name.empty() ? "NULL" : name; }

}  // namespace

MultiControllerApp::MultiControllerApp(uint16_t appType, uint32_t instance) : ExtendedApp(appType, instance) {}

MultiControllerApp::~MultiControllerApp() {}

boost::intrusive_ptr<ShardingElemID> MultiControllerApp::NewShardingElem(uint32_t) { return nullptr; }

void MultiControllerApp::OnElemSessionStatus(const boost::intrusive_ptr<ShardingElemID> &, uint8_t) {}

void MultiControllerApp::OnElemControllerChanged(const boost::intrusive_ptr<ShardingElemID> &, const ControllerKey &) {}

void MultiControllerApp::OnElemControllerRecheck(const boost::intrusive_ptr<ShardingElemID> &) {}

// A step may change the map, so the walk remembers the raw id as well as the iterator. If the step
// for 5 deletes 5 and adds 3 and 7, elemChanges_ differs and upper_bound(5) finds 7; 3 lies behind
// the walk and is not visited.
template <typename Step>
void MultiControllerApp::ForEachElem(Step step) {
  ElemMap::iterator it = elements_.begin();
  while (it != elements_.end()) {
    uint32_t rawId = it->first;
    boost::intrusive_ptr<ShardingElemID> elem = it->second;
    uint64_t changes = elemChanges_;
    step(rawId, elem);
    // A hook that added or deleted elements may have invalidated 'it'.
    it = changes == elemChanges_ ? std::next(it) : elements_.upper_bound(rawId);
  }
}

boost::intrusive_ptr<ShardingElemID> MultiControllerApp::FindElemID(uint32_t rawId) const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ElemMap::const_iterator it = elements_.find(rawId);
  return it == elements_.end() ? nullptr : it->second;
}

// A session created here has no users yet, so the caller must add one at once to keep sessions_
// free of empty sessions.
boost::intrusive_ptr<CtrlSession> MultiControllerApp::TakeSession(const std::string &name) {
  ControllerKey key(name, GetInstance());
  SessionMap::iterator it = sessions_.find(key);
  if (it != sessions_.end()) {
    return it->second;
  }
  boost::intrusive_ptr<CtrlSession> session(new CtrlSession(key, this));
  sessions_.emplace(key, session);
  return session;
}

boost::intrusive_ptr<ShardingElemID> MultiControllerApp::AddElemID(uint32_t rawId) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  const std::string &appName = GetName();
  ElemMap::iterator it = elements_.find(rawId);
  if (it != elements_.end()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: this sharding elem exists: %2", Text(appName), LogArg::FromUInt(rawId));
    return it->second;
  }
  boost::intrusive_ptr<ShardingElemID> elem = NewShardingElem(rawId);
  VANTIC_ASSERT(elem);
  // Recorded before the table lookup, so an element whose slice has no owner is still known and
  // the periodic pass can attach it later.
  elements_.emplace(rawId, elem);
  ++elemChanges_;
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: sharding elem ID is created for %2", Text(appName), LogArg::FromUInt(rawId));
  const std::string name = ShardingMgr::GetInstance()->GetController(elem->GetShardingId());
  if (name.empty()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: sharding is not ready for ID %2", Text(appName), LogArg::FromUInt(rawId));
    return elem;
  }
  TakeSession(name)->AddUser(elem);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1:%2 add userID %3 to session %4", Text(appName), Text(GetKey().ToString()),
             LogArg::FromUInt(rawId), Text(name));
  return elem;
}

// The session is taken by value because RemoveUser clears the element's own link and the erase
// drops the map's reference; the parameter keeps the session and its key usable to the end.
void MultiControllerApp::RemoveElemFromSession(boost::intrusive_ptr<CtrlSession> session,
                                               const boost::intrusive_ptr<ShardingElemID> &elem) {
  session->RemoveUser(elem);
  const ControllerKey &key = session->GetKey();
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: delete ID %2 from session %3", Text(GetName()),
             LogArg::FromUInt(elem->GetShardingId()), Text(key.ToString()));
  if (session->HasUsers()) {
    return;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: delete session %2", Text(GetName()), Text(key.ToString()));
  sessions_.erase(key);
}

void MultiControllerApp::DetachElemID(const boost::intrusive_ptr<ShardingElemID> &elem) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // A counted copy keeps the session alive whatever the hook does, so the pointer comparison after
  // the hook cannot match a new session built at the same address.
  boost::intrusive_ptr<CtrlSession> session = elem->GetSession();
  if (!session) {
    return;
  }
  if (session->IsReady()) {
    OnElemSessionStatus(elem, kSessionDown);
  }
  // The hook may have detached the element itself.
  if (elem->GetSession() == session) {
    RemoveElemFromSession(session, elem);
  }
}

void MultiControllerApp::DeleteElemID(uint32_t rawId) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ElemMap::iterator it = elements_.find(rawId);
  if (it == elements_.end()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: can't find ID %2 for deletion", Text(GetName()), LogArg::FromUInt(rawId));
    return;
  }
  boost::intrusive_ptr<ShardingElemID> elem = it->second;
  if (elem->GetSession()) {
    RemoveElemFromSession(elem->GetSession(), elem);
  }
  elements_.erase(it);
  // Each change of elements_ must be counted, or a ForEachElem walk that led here would step on
  // from an erased iterator.
  ++elemChanges_;
}

// The buffer has one owner at each point: the early exits free it here, while from SendMsg on it
// belongs to the session, so the failure path leaves it alone. An unknown raw id fails the
// assertion.
bool MultiControllerApp::SendMsgByElemID(uint8_t *msg, uint32_t rawId, bool resetOnFail, bool stampSessionId) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  boost::intrusive_ptr<ShardingElemID> elem = FindElemID(rawId);
  VANTIC_ASSERT(elem);
  boost::intrusive_ptr<CtrlSession> session = elem->GetSession();
  if (!session) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: send msg failed, controller is not configured for ID %2", Text(GetName()),
               LogArg::FromUInt(rawId));
    CtrlMsgFree(msg);
    return false;
  }
  if (!elem->IsReady()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: send msg failed, sharding elem is not ready for ID %2", Text(GetName()),
               LogArg::FromUInt(rawId));
    CtrlMsgFree(msg);
    return false;
  }
  if (session->SendMsg(msg, stampSessionId)) {
    return true;
  }
  if (resetOnFail) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: send msg failed, need to reset controller session for ID %2", Text(GetName()),
               LogArg::FromUInt(rawId));
    session->ResetConnection();
  }
  return false;
}

bool MultiControllerApp::BroadcastMsg(uint8_t *msg) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  const uint16_t length = CtrlMsgGetLength(msg);
  bool allSent = true;
  // SendMsg takes its buffer over, so each session needs a copy of its own. The loop steps on from
  // the current map entry, so nothing called in the body may erase that session.
  for (const SessionMap::value_type &entry : sessions_) {
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(length));
    if (copy == nullptr) {
      Vantic::ExitOnAllocFailure();
    }
    std::memcpy(copy, msg, length);
    if (!entry.second->SendMsg(copy, true)) {
      allSent = false;
      entry.second->ResetConnection();
    }
  }
  CtrlMsgFree(msg);
  return allSent;
}

void MultiControllerApp::HandleEvent(const boost::intrusive_ptr<Event> &event) {
  if (event->Category != kEventCtrlConn) {
    return;
  }
  const CtrlConnEvent *conn = dynamic_cast<const CtrlConnEvent *>(event.get());
  if (conn == nullptr) {
    return;
  }
  const std::string keyText = conn->ctrlKey.ToString();
  SessionMap::iterator it = sessions_.find(conn->ctrlKey);
  if (it == sessions_.end()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: controller session %2 is not found when receiving CtrlConnEvent",
               Text(GetName()), Text(keyText));
    return;
  }
  // A counted copy, as hooks run during the call may detach the session's last element and so
  // erase it from the map.
  boost::intrusive_ptr<CtrlSession> session = it->second;
  if (conn->status == kCtrlConnReady) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: connection ready %2", Text(GetName()), Text(keyText));
    session->OnConnected();
  } else if (conn->status == kCtrlConnDown) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: ctrl connection %2 down", Text(GetName()), Text(keyText));
    session->OnDisconnected();
  }
}

void MultiControllerApp::OnSessionStatus(const ControllerKey &key, uint32_t status) {
  SessionMap::iterator it = sessions_.find(key);
  VANTIC_ASSERT(it != sessions_.end());
  // A copy: the hook may detach elements from this very session.
  std::vector<boost::intrusive_ptr<ShardingElemID>> users(it->second->GetUsers().begin(), it->second->GetUsers().end());
  for (const boost::intrusive_ptr<ShardingElemID> &elem : users) {
    OnElemSessionStatus(elem, static_cast<uint8_t>(status));
  }
}

// Attaches the element to the controller that the table names now. It does not take the element
// out of a former session; callers detach it first.
void MultiControllerApp::ReassignElem(const boost::intrusive_ptr<ShardingElemID> &elem) {
  const std::string name = ShardingMgr::GetInstance()->GetController(elem->GetShardingId());
  if (elem->OnController(name)) {
    return;
  }
  ControllerKey key(name, GetInstance());
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: Change sid %2 to controller %3", Text(GetName()),
             LogArg::FromUInt(elem->GetShardingId()), Text(name.empty() ? std::string("NULL") : key.ToString()));
  if (!name.empty()) {
    boost::intrusive_ptr<CtrlSession> session = TakeSession(name);
    session->AddUser(elem);
    // An element that joins a session already up has missed its connection event, so the up status
    // is announced here. On a session not yet ready, the element hears it later through
    // OnSessionStatus.
    if (session->IsReady()) {
      OnElemSessionStatus(elem, kSessionUp);
    }
  }
  OnElemControllerChanged(elem, key);
}

void MultiControllerApp::UpdateSharding(const ShardingSegmentList &segments, const ControllerKey &sender,
                                        uint32_t mode) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(mode == kShardingUpdateMode || mode == kShardingRevocationMode);
  ShardingMgr &mgr = *ShardingMgr::GetInstance();
  ForEachElem([&](uint32_t rawId, const boost::intrusive_ptr<ShardingElemID> &elem) {
    const std::string name = mgr.GetController(elem->GetShardingId());
    // Both tests must precede the detach: without a session OnController only asks whether the
    // name is empty, so a later test could give another answer.
    bool same = elem->OnController(name);
    bool onSender = elem->OnController(sender.address);
    // Say A sends the update. An element ready on B stays, even if the table now names A; one on B
    // that is not ready moves to A; one on A whose slice went to B moves at once, ready or not. An
    // unattached element is attached if its slice has an owner.
    if (mode == kShardingUpdateMode) {
      // Elements ready elsewhere keep their session until the periodic
      // pass moves them.
      if ((!onSender && elem->IsReady()) || same) {
        return;
      }
      VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: ID %2's controller is changed from %3 to %4", Text(GetName()),
                 LogArg::FromUInt(rawId), Text(SessionText(*elem)), Text(NameText(name)));
      DetachElemID(elem);
      ReassignElem(elem);
      return;
    }
    // Only attached elements can be revoked (a sender without an address
    // would otherwise match every unattached one).
    if (!onSender || !elem->GetSession() || !mgr.InSegments(segments, *elem)) {
      return;
    }
    // If A revokes slices 4 to 7, an element on A in slice 5 is detached here, and goes on to B at
    // once only if the table already names B.
    DetachElemID(elem);
    // When the table still names the sender the element stays unattached
    // until the next tick attaches it again.
    if (!same) {
      ReassignElem(elem);
    }
  });
}

// Called for attached elements only, since the readiness test follows the session pointer. On a
// move between two ready sessions the hooks run in the order recheck, down, up, changed.
void MultiControllerApp::RecheckElem(const boost::intrusive_ptr<ShardingElemID> &elem) {
  const std::string name = ShardingMgr::GetInstance()->GetController(elem->GetShardingId());
  if (elem->OnController(name)) {
    return;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: check ID %2's controller: changed from %3 to %4", Text(GetName()),
             LogArg::FromUInt(elem->GetShardingId()), Text(SessionText(*elem)), Text(NameText(name)));
  if (elem->GetSession()->IsReady()) {
    OnElemControllerRecheck(elem);
  }
  DetachElemID(elem);
  ReassignElem(elem);
}

void MultiControllerApp::TimerUpdateSessions() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ForEachElem([&](uint32_t, const boost::intrusive_ptr<ShardingElemID> &elem) {
    if (elem->GetSession()) {
      RecheckElem(elem);
      return;
    }
    uint32_t ticks = elem->GetRetryTicks() + 1;
    // Stored before the tests so that a skipped pass counts as well: with state 1 and a count from
    // 0, two passes store 1 and 2 and return, and the third retries and sets the count back to 0.
    elem->SetRetryTicks(ticks);
    // Any tick, not only the first: ticks are not cleared when a sharding
    // message attaches the element, so one detached again later may start
    // from a count left over from waiting as not existing, and must still
    // be retried.
    if (elem->GetRetryState() != kRetryStateNonexistent) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: timer update session for sid %2", Text(GetName()),
                 LogArg::FromUInt(elem->GetShardingId()));
    } else if (ticks == kNonexistentRetryTicks) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: timer update session for nonexist sid %2", Text(GetName()),
                 LogArg::FromUInt(elem->GetShardingId()));
    } else {
      return;
    }
    // Cleared before the attempt, because the up hook inside ReassignElem may detach the element
    // and set a new retry state, which clearing afterwards would wipe out. If no controller owns
    // the slice, state 0 lets the next pass try again.
    elem->SetRetryState(0);
    elem->SetRetryTicks(0);
    ReassignElem(elem);
  });
}

void MultiControllerApp::DeleteAllElemIDs() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  for (const SessionMap::value_type &entry : sessions_) {
    // Elements and sessions hold counted references to each other; clearing the maps alone would
    // leave these cycles alive, so the links are cut first.
    entry.second->RemoveAllUsers();
    VANTIC_LOG(Vantic::LVL_VERBOSE, "%1: delete all IDs from session %2:%3", Text(GetName()), Text(entry.first.address),
               LogArg::FromUInt(entry.first.instance));
    VANTIC_ASSERT(!entry.second->HasUsers());
  }
  sessions_.clear();
  elements_.clear();
  ++elemChanges_;
}

}  // namespace ORVChannel
