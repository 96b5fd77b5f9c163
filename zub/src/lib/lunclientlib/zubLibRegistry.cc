/*
 * Keeps a map of clients and the select() descriptor set in step, with the highest descriptor as
 * their upper bound. Add puts a client into both; Remove, RemoveIf, Clear and ExpireStalledFrames
 * all take clients out through RemoveLocked, which closes the socket and shrinks the bound. Those
 * callers hold the mutex while they collect close records and deliver their own list after
 * releasing it. GetFDSet hands the loop a copy, and each change writes an eventfd so that a loop
 * waiting on an older copy wakes.
 */
#include "zubLibRegistry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "zubException.h"
#include "zubLibClient.h"
#include "zubLog.h"

namespace OrvZub {

namespace {
// FD_SET, FD_CLR and FD_ISSET are undefined outside 0..FD_SETSIZE-1, so an id must pass here
// before it reaches them.
bool Watchable(COOKIE_ID id) { return id >= 0 && id < FD_SETSIZE; }
}  // namespace

// The shared pointers in the list keep each client alive although the map has already dropped it.
void DeliverCloseRecords(const ClosedClients &closed) {
  for (const auto &entry : closed) {
    entry.first->NotifyClosed(entry.second);
  }
}

ZubLibRegistry::ZubLibRegistry() : _prefix("REGISTRY: "), _fdmax(-1), _wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  FD_ZERO(&_master_fds);
  ZUBLOG_V("%sInitializing", _prefix);
  // The loop has to select() on this descriptor too, so one too large for an fd_set is given up
  // and treated like a failed eventfd().
  if (_wakeFd >= FD_SETSIZE) {
    close(_wakeFd);
    _wakeFd = -1;
  }
  if (_wakeFd < 0) {
    ZUBLOG_W("%sNo wake-up descriptor; new clients are watched from the next time-out", _prefix);
  }
}

// Clients still registered merely lose the registry's reference here, with no close record; Clear
// delivers those.
ZubLibRegistry::~ZubLibRegistry() {
  ZUBLOG_V("%sDestroying registry", _prefix);
  if (_wakeFd >= 0) {
    close(_wakeFd);
  }
}

void ZubLibRegistry::Wake() {
  if (_wakeFd < 0) {
    return;
  }
  uint64_t one = 1;
  // A full counter is still readable, which is all the loop needs.
  while (write(_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Must come before the set is copied: draining afterwards could swallow the wake-up of a change
// the copy lacks.
void ZubLibRegistry::DrainWake() {
  if (_wakeFd < 0) {
    return;
  }
  uint64_t count;
  // One read resets the counter to zero however many wakes had added up; with nothing pending the
  // non-blocking read fails with EAGAIN and the loop ends.
  while (read(_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool ZubLibRegistry::ExistsLocked(COOKIE_ID id) const {
  return Watchable(id) && _map.count(id) != 0 && FD_ISSET(id, &_master_fds);
}

int ZubLibRegistry::Add(COOKIE_ID id, std::shared_ptr<ZubLibClient> client) {
  std::lock_guard<std::recursive_mutex> lock(_registryMutex);
  ZUBLOG_V("%sAdding client to hashmap\n", _prefix);
  // Checked before the id, so a full registry throws even for a duplicate.
  if (_map.size() >= kMaxClients) {
    throw RegistrySizeError();
  }
  if (ExistsLocked(id)) {
    ZUBLOG_E(139, "%sClient with same cookie id already exists in registry", _prefix);
    return -1;
  }
  if (!Watchable(id)) {
    ZUBLOG_E(139, "%sCookie id %d cannot be watched by select()", _prefix, id);
    return -1;
  }
  _map[id] = std::move(client);
  FD_SET(id, &_master_fds);
  if (id > _fdmax) {
    _fdmax = id;
  }
  ZUBLOG_V("%sClient %d added, fdmax now %d", _prefix, id, _fdmax);
  Wake();
  return 0;
}

std::shared_ptr<ZubLibClient> ZubLibRegistry::Get(COOKIE_ID id) {
  std::lock_guard<std::recursive_mutex> lock(_registryMutex);
  ZUBLOG_V("%sLooking up index %d", _prefix, id);
  auto it = _map.find(id);
  if (it == _map.end()) {
    ZUBLOG_E(136, "%sFailed to find entry at index %d", _prefix, id);
    return nullptr;
  }
  return it->second;
}

bool ZubLibRegistry::Exists(COOKIE_ID id) {
  std::lock_guard<std::recursive_mutex> lock(_registryMutex);
  return ExistsLocked(id);
}

int ZubLibRegistry::RemoveLocked(COOKIE_ID id, bool sendCloseMsg, ClosedClients &closed) {
  if (Watchable(id)) {
    FD_CLR(id, &_master_fds);
  }
  // This reference keeps the client alive past the erase below; Get locks the mutex again, which
  // needs it to be recursive.
  std::shared_ptr<ZubLibClient> client = Get(id);
  int status;
  if (client) {
    ZUBLOG_V("%sRemoving client with index %d", _prefix, id);
    COOKIE_ID cookie;
    bool wasOpen;
    status = client->CloseSocket(cookie, wasOpen);
    // A client whose socket was already closed gets no record.
    if (sendCloseMsg && wasOpen) {
      closed.emplace_back(client, cookie);
    }
    _map.erase(id);
    if (status < 0) {
      ZUBLOG_E(101, "%sClient returned error code %d on close\n", _prefix, status);
    }
    ZUBLOG_I("%sClient at index %d removed from registry", _prefix, id);
  } else {
    ZUBLOG_E(143, "%sClient with index %d not found in registry\n", _prefix, id);
    status = -2016;
  }
  TruncateMax();
  Wake();
  return status;
}

int ZubLibRegistry::Remove(COOKIE_ID id, bool sendCloseMsg, ClosedClients *closed) {
  ClosedClients mine;
  int status;
  {
    std::lock_guard<std::recursive_mutex> lock(_registryMutex);
    status = RemoveLocked(id, sendCloseMsg, closed ? *closed : mine);
  }
  // Empty when the caller passed its own list; delivering that one is then up to the caller, once
  // it holds no lock.
  DeliverCloseRecords(mine);
  return status;
}

int ZubLibRegistry::RemoveIf(COOKIE_ID id, const std::shared_ptr<ZubLibClient> &expected, bool sendCloseMsg) {
  ClosedClients closed;
  int status = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(_registryMutex);
    auto it = _map.find(id);
    std::shared_ptr<ZubLibClient> current = it == _map.end() ? nullptr : it->second;
    if (current == expected) {
      status = RemoveLocked(id, sendCloseMsg, closed);
    }
  }
  DeliverCloseRecords(closed);
  return status;
}

void ZubLibRegistry::TruncateMax() {
  // With clients 4 and 7 left after 9 is removed, 9 and 8 fail the test and the bound stops at 7;
  // with none left it reaches -1.
  while (_fdmax >= 0 && !ExistsLocked(_fdmax)) {
    _fdmax--;
  }
  ZUBLOG_V("%sTruncated max file descriptor to %d", _prefix, _fdmax);
}

int ZubLibRegistry::Clear(bool sendCloseMsg, ClosedClients *closed) {
  ClosedClients mine;
  {
    std::lock_guard<std::recursive_mutex> lock(_registryMutex);
    ZUBLOG_V("%sClosing all clients...\n", _prefix);
    // RemoveLocked lowers _fdmax during the loop, but never below a client still registered, so
    // none is skipped.
    for (FILE_DESC i = 0; i <= _fdmax; i++) {
      if (ExistsLocked(i)) {
        ZUBLOG_V("%sClear removing client %d", _prefix, i);
        if (RemoveLocked(i, sendCloseMsg, closed ? *closed : mine) < 0) {
          ZUBLOG_W("%sCould not close client with id: %d", _prefix, i);
        }
      }
    }
    FD_ZERO(&_master_fds);
    ZUBLOG_V("%sSuccessfully closed all clients", _prefix);
    _fdmax = -1;
    Wake();
  }
  DeliverCloseRecords(mine);
  return 0;
}

std::chrono::steady_clock::time_point ZubLibRegistry::ExpireStalledFrames(std::chrono::steady_clock::time_point now) {
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
  ClosedClients closed;
  {
    std::lock_guard<std::recursive_mutex> lock(_registryMutex);
    // Ids are gathered first because RemoveLocked erases from _map, which would invalidate the
    // iterator of the loop below.
    std::vector<COOKIE_ID> stalled;
    for (const auto &entry : _map) {
      if (entry.second->FrameStalled(now, next)) {
        stalled.push_back(entry.first);
      }
    }
    for (COOKIE_ID id : stalled) {
      RemoveLocked(id, true, closed);
    }
  }
  DeliverCloseRecords(closed);
  return next;
}

FILE_DESC ZubLibRegistry::Max() {
  std::lock_guard<std::recursive_mutex> lock(_registryMutex);
  return _fdmax;
}

// Bound, clients and set are copied under one lock, so they describe the same moment; 'highest' is
// -1 when no client is registered.
fd_set ZubLibRegistry::GetFDSet(FILE_DESC &highest, RegistryMap *clients) {
  std::lock_guard<std::recursive_mutex> lock(_registryMutex);
  highest = _fdmax;
  if (clients) {
    *clients = _map;
  }
  return _master_fds;
}

}  // namespace OrvZub
