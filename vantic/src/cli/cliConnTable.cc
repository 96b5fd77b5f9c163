/*
 * Does the bookkeeping for client connections: who waits, who is served, which one gives way, and
 * when one is due to be closed. Add puts a connection among the waiting, Received and Whole record
 * how far its request has come, and Admit moves waiting ones into served slots. From there
 * RequestRead, Building, Queued and Unsent follow the request and its reply, and Check and
 * Deadline turn those times into a reason to close or a time to wake. Nothing here touches a
 * socket or a clock: callers pass the time in and act on the ids returned. The counters beside the
 * connection map must change together with it.
 */
#include "cli/cliConnTable.h"

#include <algorithm>

namespace Vantic {

namespace {

// What remains of 'bound' once 'kept' is set aside.
size_t Less(size_t bound, size_t kept) { return bound > kept ? bound - kept : 0; }

}  // namespace

// The new connection may push out a waiting one, whose id comes back as the victim. That entry has
// already been erased here, so the caller has only the id left to act on.
CliConnTable::Entry CliConnTable::Add(const CliPeer &peer, long long now) {
  Entry entry;
  // Decided before anyone's place is taken for it.
  if (PeerPlaces(peer) >= bounds_.maxPlacesPerPeer) {
    return entry;
  }
  const bool op = peer.uid == kOperator;
  // Accounts other than the operator's share what is left after its reserve: with maxWaiting 16
  // and operatorWaiting 2, the fifteenth of theirs needs a victim from among themselves.
  if (!op && waiting_ - operatorWaiting_ >= Less(bounds_.maxWaiting, bounds_.operatorWaiting)) {
    // Only a place of the other accounts' own is taken for it.
    entry.victim = WaitingVictim(true);
    if (entry.victim == 0) {
      entry.noRoom = true;
      return entry;
    }
    Erase(conns_.find(entry.victim));
  } else {
    entry.victim = MakeWaitingRoom();
  }
  Conn c;
  c.peer = peer;
  c.account = peer.uid;
  c.opened = now;
  c.lastActive = now;
  conns_[next_] = c;
  ++waiting_;
  operatorWaiting_ += op ? 1 : 0;
  ++peers_[peer].places;
  entry.id = next_++;
  return entry;
}

// The iterator must point at an entry. The state flags decide which counters go down, so they must
// still be as they were when the connection was counted.
void CliConnTable::Erase(std::map<Id, Conn>::iterator it) {
  const Conn &c = it->second;
  auto peer = peers_.find(c.peer);
  if (c.waiting) {
    --waiting_;
    operatorWaiting_ -= Operator(c) ? 1 : 0;
    readyWaiting_ -= c.ready ? 1 : 0;
  } else {
    --served_;
    --peer->second.served;
    if (--servedBy_[c.account] == 0) {
      servedBy_.erase(c.account);
    }
  }
  // Peers and accounts that fall to zero are dropped, so the maps hold only those with
  // connections.
  if (--peer->second.places == 0) {
    peers_.erase(peer);
  }
  // Comes last because c refers into this entry.
  conns_.erase(it);
}

void CliConnTable::Remove(Id id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    Erase(it);
  }
}

// The first bytes make a waiting connection ready and start the request's clock. Later bytes leave
// requestFrom alone, so sending slowly does not extend the time allowed for a whole request.
void CliConnTable::Received(Id id, long long now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn &c = it->second;
  if (c.waiting) {
    readyWaiting_ += c.ready ? 0 : 1;
    c.ready = true;
  }
  if (c.requestFrom < 0) {
    c.requestFrom = now;
  }
  c.lastActive = now;
}

// Has an effect only after Received, while the connection still waits. A whole request is then
// passed over by WaitingVictim and goes first in Admit.
void CliConnTable::Whole(Id id) {
  auto it = conns_.find(id);
  if (it != conns_.end() && it->second.waiting && it->second.ready) {
    it->second.whole = true;
  }
}

bool CliConnTable::Waiting(Id id) const {
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.waiting;
}

// Picks from the peer with the most waiting connections, then prefers one that has sent nothing,
// then the oldest. If one peer has three waiting and another has one, the first peer loses one.
// Whole requests count towards a peer's number but are not picked; 0 means no candidate.
CliConnTable::Id CliConnTable::WaitingVictim(bool othersOnly) const {
  std::map<CliPeer, size_t> held;
  for (const auto &entry : conns_) {
    held[entry.second.peer] += entry.second.waiting ? 1 : 0;
  }
  Id victim = 0;
  size_t most = 0;
  bool silent = false;
  for (const auto &entry : conns_) {
    const Conn &c = entry.second;
    if (!c.waiting || c.whole || (othersOnly && Operator(c))) {
      continue;
    }
    size_t n = held[c.peer];
    // Ids grow in arrival order: the first found of a rank is the oldest.
    if (victim == 0 || n > most || (n == most && !c.ready && !silent)) {
      victim = entry.first;
      most = n;
      silent = !c.ready;
    }
  }
  return victim;
}

CliConnTable::Id CliConnTable::MakeWaitingRoom() {
  if (waiting_ < bounds_.maxWaiting) {
    return 0;
  }
  Id victim = WaitingVictim();
  if (victim != 0) {
    Erase(conns_.find(victim));
  }
  return victim;
}

// Tells whether c could be served now or, with a victim given, once that served connection is
// gone. With maxConnections 8 and operatorConnections 2, a whole request of an ordinary account
// fits while at most five such are served, an unfinished one while at most four are.
bool CliConnTable::Fits(const Conn &c, Id victim) const {
  // The last slot of an account and of all is kept for a whole request.
  size_t kept = c.whole ? 0 : 1;
  size_t all = served_;
  size_t account = AccountConnections(c.account);
  size_t others = served_ - AccountConnections(kOperator);
  if (victim != 0) {
    const Conn &v = conns_.at(victim);
    --all;
    account -= v.account == c.account ? 1 : 0;
    others -= Operator(v) ? 0 : 1;
  }
  if (!Operator(c) && others + kept >= Less(bounds_.maxConnections, bounds_.operatorConnections)) {
    return false;
  }
  return all + kept < bounds_.maxConnections && account + kept < bounds_.maxConnectionsPerAccount;
}

// Finds the longest idle connection that has been quiet for at least firstRequestMs. Each
// candidate is tried through Fits, since closing another account's connection does not help a
// waiter held back by its own account's bound.
bool CliConnTable::RoomFrom(long long now, const Conn &waiter, Id *victim) const {
  bool found = false;
  long long oldest = 0;
  for (const auto &entry : conns_) {
    const Conn &c = entry.second;
    if (!Idle(c) || now - c.lastActive < bounds_.firstRequestMs || (found && c.lastActive >= oldest) ||
        !Fits(waiter, entry.first)) {
      continue;
    }
    found = true;
    oldest = c.lastActive;
    *victim = entry.first;
  }
  return found;
}

// The peer with the fewest served connections goes first, even if its request arrived later.
// Counts are read afresh on each call, so admitting one moves its peer back in the order.
std::map<CliConnTable::Id, CliConnTable::Conn>::iterator CliConnTable::NextInTurn(bool whole,
                                                                                  const std::set<CliPeer> &stuck) {
  auto next = conns_.end();
  size_t fewest = 0;
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Conn &c = it->second;
    if (!c.waiting || !c.ready || c.whole != whole || stuck.count(c.peer) != 0) {
      continue;
    }
    // Ids grow in arrival order: of a rank, the first found is the oldest.
    size_t served = peers_.at(c.peer).served;
    if (next == conns_.end() || served < fewest) {
      next = it;
      fewest = served;
    }
  }
  return next;
}

void CliConnTable::AdmitSome(long long now, bool whole, Turn *turn) {
  // A peer whose account is at its bound does not hold up the others'
  // turns; its other ones of this kind would not fit either.
  std::set<CliPeer> stuck;
  // Each pass admits a connection or adds a peer to stuck, so the loop ends.
  while (readyWaiting_ > 0) {
    auto it = NextInTurn(whole, stuck);
    if (it == conns_.end()) {
      return;
    }
    Conn &c = it->second;
    if (!Fits(c, 0)) {
      Id victim = 0;
      if (!RoomFrom(now, c, &victim)) {
        stuck.insert(c.peer);
        continue;
      }
      turn->makeRoom.push_back(victim);
      // Erasing another map entry leaves c and it valid.
      Erase(conns_.find(victim));
    }
    c.waiting = false;
    c.ready = false;
    c.whole = false;
    c.servedAt = now;
    --waiting_;
    operatorWaiting_ -= Operator(c) ? 1 : 0;
    --readyWaiting_;
    ++served_;
    ++servedBy_[c.account];
    ++peers_.at(c.peer).served;
    turn->serve.push_back(it->first);
  }
}

// Whole requests take slots first; unfinished ones get what remains.
CliConnTable::Turn CliConnTable::Admit(long long now) {
  Turn turn;
  AdmitSome(now, true, &turn);
  AdmitSome(now, false, &turn);
  return turn;
}

void CliConnTable::RequestRead(Id id, long long now) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    it->second.requestRead = true;
    it->second.requestFrom = -1;
    it->second.lastActive = now;
  }
}

// Reserved bytes count in CheckReply and HeldBytes until Queued replaces them with the real size.
void CliConnTable::Building(Id id, size_t reservedBytes) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    it->second.building = true;
    it->second.reserved = reservedBytes;
  }
}

void CliConnTable::Queued(Id id, size_t unsent, long long now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn &c = it->second;
  c.building = false;
  c.reserved = 0;
  c.unsent = unsent;
  c.replyBytes = unsent;
  c.replySince = now;
  c.progressAt = now;
  c.lastActive = now;
}

void CliConnTable::Unsent(Id id, size_t unsent, long long now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn &c = it->second;
  // The idle time starts when the last byte has gone, not when the reply was queued.
  if (c.unsent > 0 && unsent == 0) {
    c.lastActive = now;
  }
  if (unsent < c.unsent) {
    c.progressAt = now;
  }
  c.unsent = unsent;
}

long long CliConnTable::Due(const Conn &c, Close *why) const {
  *why = Close::kKeep;
  if (c.waiting) {
    if (!c.ready) {
      *why = Close::kNoFirstRequest;
      return c.opened + bounds_.firstRequestMs;
    }
    if (!c.whole) {
      *why = Close::kRequestNotWhole;
      return c.requestFrom + bounds_.firstRequestMs;
    }
    *why = Close::kNotServed;
    return c.requestFrom + bounds_.idleTimeoutMs;
  }
  // No deadline runs while the reply is still being made.
  if (c.building) {
    return -1;
  }
  if (c.unsent > 0) {
    // Two limits apply and the earlier wins. With replyStallMs 5000, progress at 10000 gives
    // 15000; a reply queued at 0 with a ReplyTime of 12000 is due at 12000, as kReplyNotTaken.
    long long stalled = c.progressAt + bounds_.replyStallMs;
    long long whole = c.replySince + ReplyTime(c.replyBytes);
    *why = stalled < whole ? Close::kReplyStalled : Close::kReplyNotTaken;
    return std::min(stalled, whole);
  }
  if (c.requestFrom >= 0) {
    *why = Close::kRequestNotWhole;
    return c.requestFrom + bounds_.firstRequestMs;
  }
  if (!c.requestRead) {
    *why = Close::kNoFirstRequest;
    return c.servedAt + bounds_.firstRequestMs;
  }
  *why = Close::kIdle;
  return c.lastActive + bounds_.idleTimeoutMs;
}

long long CliConnTable::ReplyTime(size_t bytes) const {
  if (bounds_.minReplyBytesPerSecond == 0) {
    return bounds_.idleTimeoutMs;
  }
  // Dividing before multiplying keeps the full byte count from being multiplied by 1000. At 1000
  // bytes per second, 2500 bytes give 2000 + 500 ms on top of replyStallMs, capped at
  // idleTimeoutMs.
  long long ms = bounds_.replyStallMs + static_cast<long long>(bytes / bounds_.minReplyBytesPerSecond * 1000 +
                                                               bytes % bounds_.minReplyBytesPerSecond * 1000 /
                                                                   bounds_.minReplyBytesPerSecond);
  return std::min(ms, bounds_.idleTimeoutMs);
}

long long CliConnTable::ReplyTimeMs(Id id) const {
  auto it = conns_.find(id);
  return ReplyTime(it == conns_.end() ? 0 : it->second.replyBytes);
}

CliConnTable::Close CliConnTable::Check(Id id, long long now) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return Close::kKeep;
  }
  Close why;
  long long due = Due(it->second, &why);
  return due >= 0 && now >= due ? why : Close::kKeep;
}

long long CliConnTable::Deadline(Id id, long long now) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return -1;
  }
  const Conn &c = it->second;
  Close why;
  long long due = Due(c, &why);
  // While others wait, the time from which an idle one may make room.
  if (why == Close::kIdle) {
    long long room = c.lastActive + bounds_.firstRequestMs;
    // Check still answers kKeep at this earlier time unless the idle limit has passed too; it is
    // Admit that can take the slot. Once the time has passed, the idle limit is returned, so the
    // caller is not woken over and over.
    if (readyWaiting_ > 0 && room > now) {
      return room;
    }
  }
  return due;
}

CliConnTable::ReplyCheck CliConnTable::CheckReply(Id id, size_t bytes) const {
  ReplyCheck r;
  if (bytes > bounds_.maxReplyBytes) {
    r.verdict = Reply::kTooLong;
    return r;
  }
  auto self = conns_.find(id);
  size_t account = 0;
  size_t all = 0;
  for (const auto &entry : conns_) {
    // Its own reservation is left out, or the reply would be counted twice.
    if (entry.first == id) {
      continue;
    }
    size_t held = entry.second.reserved + entry.second.unsent;
    all += held;
    if (self != conns_.end() && entry.second.account == self->second.account) {
      account += held;
    }
  }
  if (account + bytes > bounds_.maxReplyBytes) {
    r.verdict = Reply::kAccountFull;
    r.waiting = account;
  } else if (all + bytes > bounds_.maxReplyBytesInAll) {
    r.verdict = Reply::kAllFull;
    r.waiting = all;
  }
  return r;
}

size_t CliConnTable::HeldBytes() const {
  size_t n = 0;
  for (const auto &entry : conns_) {
    n += entry.second.reserved + entry.second.unsent;
  }
  return n;
}

size_t CliConnTable::PeerPlaces(const CliPeer &peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.places;
}

size_t CliConnTable::AccountConnections(uid_t account) const {
  auto it = servedBy_.find(account);
  return it == servedBy_.end() ? 0 : it->second;
}

}  // namespace Vantic
