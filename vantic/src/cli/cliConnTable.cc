#include "cli/cliConnTable.h"

namespace Vantic {

CliConnTable::Id CliConnTable::Add(uid_t account, long long now) {
  Conn c;
  c.account = account;
  c.opened = now;
  c.lastActive = now;
  conns_[next_] = c;
  ++waiting_;
  return next_++;
}

void CliConnTable::Erase(std::map<Id, Conn>::iterator it) {
  const Conn &c = it->second;
  if (c.waiting) {
    --waiting_;
    readyWaiting_ -= c.ready ? 1 : 0;
  } else {
    --served_;
    if (--servedBy_[c.account] == 0) {
      servedBy_.erase(c.account);
    }
  }
  conns_.erase(it);
}

void CliConnTable::Remove(Id id) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    Erase(it);
  }
}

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
  c.lastActive = now;
}

bool CliConnTable::Waiting(Id id) const {
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.waiting;
}

bool CliConnTable::RoomFrom(long long now, bool any, uid_t account, Id *victim) const {
  bool found = false;
  long long oldest = 0;
  for (const auto &entry : conns_) {
    const Conn &c = entry.second;
    if (!Idle(c) || (!any && c.account != account) || now - c.lastActive < bounds_.firstRequestMs) {
      continue;
    }
    if (!found || c.lastActive < oldest) {
      found = true;
      oldest = c.lastActive;
      *victim = entry.first;
    }
  }
  return found;
}

CliConnTable::Turn CliConnTable::Admit(long long now) {
  Turn turn;
  if (readyWaiting_ == 0) {
    return turn;
  }
  // In arrival order; one whose account is at its bound does not hold up
  // the others' turns.
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    Conn &c = it->second;
    if (!c.waiting || !c.ready) {
      continue;
    }
    bool accountFull = AccountConnections(c.account) >= bounds_.maxConnectionsPerAccount;
    if (accountFull || served_ >= bounds_.maxConnections) {
      Id victim = 0;
      if (!RoomFrom(now, !accountFull, c.account, &victim)) {
        continue;
      }
      turn.makeRoom.push_back(victim);
      Erase(conns_.find(victim));
    }
    c.waiting = false;
    c.ready = false;
    c.servedAt = now;
    --waiting_;
    --readyWaiting_;
    ++served_;
    ++servedBy_[c.account];
    turn.serve.push_back(it->first);
    if (readyWaiting_ == 0) {
      break;
    }
  }
  return turn;
}

void CliConnTable::RequestRead(Id id, long long now) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    it->second.requestRead = true;
    it->second.lastActive = now;
  }
}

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
  c.replySince = now;
  c.lastActive = now;
}

void CliConnTable::Unsent(Id id, size_t unsent, long long now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return;
  }
  Conn &c = it->second;
  if (c.unsent > 0 && unsent == 0) {
    c.lastActive = now;
  }
  c.unsent = unsent;
}

CliConnTable::Close CliConnTable::Check(Id id, long long now) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return Close::kKeep;
  }
  const Conn &c = it->second;
  long long deadline = -1;
  Close why = Close::kKeep;
  if (c.waiting) {
    // Held unread: only one that has said nothing has a deadline.
    if (!c.ready) {
      deadline = c.opened + bounds_.firstRequestMs;
      why = Close::kNoFirstRequest;
    }
  } else if (c.building) {
    return Close::kKeep;
  } else if (c.unsent > 0) {
    deadline = c.replySince + bounds_.idleTimeoutMs;
    why = Close::kReplyNotTaken;
  } else if (!c.requestRead) {
    deadline = c.servedAt + bounds_.firstRequestMs;
    why = Close::kNoFirstRequest;
  } else {
    deadline = c.lastActive + bounds_.idleTimeoutMs;
    why = Close::kIdle;
  }
  return deadline >= 0 && now >= deadline ? why : Close::kKeep;
}

long long CliConnTable::Deadline(Id id, long long now) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    return -1;
  }
  const Conn &c = it->second;
  if (c.waiting) {
    return c.ready ? -1 : c.opened + bounds_.firstRequestMs;
  }
  if (c.building) {
    return -1;
  }
  if (c.unsent > 0) {
    return c.replySince + bounds_.idleTimeoutMs;
  }
  if (!c.requestRead) {
    return c.servedAt + bounds_.firstRequestMs;
  }
  // While others wait, the time from which this one may make room.
  long long room = c.lastActive + bounds_.firstRequestMs;
  if (readyWaiting_ > 0 && room > now) {
    return room;
  }
  return c.lastActive + bounds_.idleTimeoutMs;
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

size_t CliConnTable::AccountConnections(uid_t account) const {
  auto it = servedBy_.find(account);
  return it == servedBy_.end() ? 0 : it->second;
}

}  // namespace Vantic
