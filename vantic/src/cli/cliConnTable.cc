#include "cli/cliConnTable.h"

#include <algorithm>
#include <utility>

namespace Vantic {

bool CliConnTable::Evictable(const Conn &c, long long now) const {
  return c.requestRead || now - c.opened >= bounds_.firstRequestMs;
}

bool CliConnTable::Victim(long long now, bool any, uid_t account, size_t most, Id *victim) const {
  std::map<uid_t, size_t> held;
  if (!any && most > 0) {
    for (const auto &entry : conns_) {
      ++held[entry.second.account];
    }
  }
  // Idle ones first, the longest idle first; then those building or
  // holding a reply, the one waiting longest first.
  bool found = false;
  std::pair<bool, long long> best;
  for (const auto &entry : conns_) {
    const Conn &c = entry.second;
    bool inPool = any || (most > 0 ? held[c.account] == most : c.account == account);
    if (!inPool || !Evictable(c, now)) {
      continue;
    }
    bool busy = c.building || c.unsent > 0;
    std::pair<bool, long long> key(busy, c.unsent > 0 ? c.replySince : c.lastActive);
    if (!found || key < best) {
      found = true;
      best = key;
      *victim = entry.first;
    }
  }
  return found;
}

CliConnTable::Admission CliConnTable::Decide(uid_t account, long long now) const {
  Admission a;
  size_t own = AccountConnections(account);
  if (own >= bounds_.maxConnectionsPerAccount) {
    if (Victim(now, false, account, 0, &a.victim)) {
      a.verdict = Admit::kEvict;
    } else {
      a.verdict = Admit::kRefuse;
      a.why = "its account holds " + std::to_string(own) + " connections, none of them past its first request";
    }
    return a;
  }
  if (conns_.size() < bounds_.maxConnections) {
    return a;
  }
  // Full: the account holding the most gives up a slot; a newcomer whose
  // own account is among those takes from its own.
  std::map<uid_t, size_t> held;
  for (const auto &entry : conns_) {
    ++held[entry.second.account];
  }
  size_t most = 0;
  for (const auto &h : held) {
    most = std::max(most, h.second);
  }
  bool found = own < most ? Victim(now, false, account, most, &a.victim) : Victim(now, false, account, 0, &a.victim);
  if (found) {
    a.verdict = Admit::kEvict;
  } else {
    a.verdict = Admit::kRefuse;
    a.why = std::to_string(conns_.size()) + " connections open, none that may make room past its first request";
  }
  return a;
}

CliConnTable::Id CliConnTable::Add(uid_t account, long long now) {
  Conn c;
  c.account = account;
  c.opened = now;
  c.lastActive = now;
  conns_[next_] = c;
  return next_++;
}

void CliConnTable::Remove(Id id) { conns_.erase(id); }

void CliConnTable::Received(Id id, long long now) {
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    it->second.lastActive = now;
  }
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
  if (c.building) {
    return Close::kKeep;
  }
  if (c.unsent > 0) {
    return now - c.replySince >= bounds_.idleTimeoutMs ? Close::kReplyNotTaken : Close::kKeep;
  }
  if (!c.requestRead) {
    return now - c.opened >= bounds_.firstRequestMs ? Close::kNoFirstRequest : Close::kKeep;
  }
  return now - c.lastActive >= bounds_.idleTimeoutMs ? Close::kIdle : Close::kKeep;
}

long long CliConnTable::Deadline(Id id) const {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.building) {
    return -1;
  }
  const Conn &c = it->second;
  if (c.unsent > 0) {
    return c.replySince + bounds_.idleTimeoutMs;
  }
  if (!c.requestRead) {
    return c.opened + bounds_.firstRequestMs;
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
  size_t n = 0;
  for (const auto &entry : conns_) {
    n += entry.second.account == account ? 1 : 0;
  }
  return n;
}

}  // namespace Vantic
