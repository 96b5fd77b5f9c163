/*
 * Keeps one row for each pair of session type and index in an ordered map, and tells the
 * registered observers when a row changes. A session has to be added before its controller address
 * can be set or the row removed; those two calls return false for an unknown key and notify
 * nobody. The three changing calls all go through Notify, which hands out a copy of the row.
 * Lookups, queries and the dump only read the map and call no observer.
 */
#include "stateCache/stateCacheRemoteSessionTable.h"

#include <algorithm>

#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// Returned by reference, so that getInstance and the destructor work on the same pointer.
StateCacheRemoteSessionTable *&InstancePointer() {
  static StateCacheRemoteSessionTable *instance = nullptr;
  return instance;
}

}  // namespace

boost::intrusive_ptr<StateCacheRemoteSessionTable> StateCacheRemoteSessionTable::getInstance() {
  StateCacheRemoteSessionTable *&instance = InstancePointer();
  if (instance == nullptr) {
    instance = new StateCacheRemoteSessionTable;
    // The process keeps this reference for good.
    intrusive_ptr_add_ref(instance);
  }
  // The conversion from the raw pointer takes one more reference, which belongs to the caller.
  return instance;
}

StateCacheRemoteSessionTable::~StateCacheRemoteSessionTable() {
  // A table built directly is not the shared one, and its end must leave the pointer alone. When
  // the shared table itself goes, the reset makes the next getInstance build a new one.
  if (InstancePointer() == this) {
    InstancePointer() = nullptr;
  }
}

void StateCacheRemoteSessionTable::Notify(const RemoteSessionEntry &entry) {
  // A copy, so that an observer cannot see a row changed under it.
  RemoteSessionEntry copy = entry;
  // Observers are called in the order they registered. The loop walks the list itself, so the list
  // has to stay as it is until the last call returns.
  for (SCRemoteSessionTableObserver *observer : observers_) {
    observer->RemoteSessionUpdate(copy);
  }
}

bool StateCacheRemoteSessionTable::AddRemoteSession(uint32_t sessionType, uint32_t index, uint32_t sessionState) {
  Key key(static_cast<int32_t>(sessionType), index);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    RemoteSessionEntry entry;
    entry.sessionType = sessionType;
    entry.index = index;
    it = rows_.emplace(key, entry).first;
  }
  // Set on new and existing rows alike, without comparing: adding a session twice with the same
  // state notifies twice. An existing row keeps its controllerIP.
  it->second.sessionState = sessionState;
  Notify(it->second);
  return true;
}

bool StateCacheRemoteSessionTable::UpdateRemoteSession(uint32_t sessionType, uint32_t index,
                                                       const std::string &controllerIP) {
  auto it = rows_.find(Key(static_cast<int32_t>(sessionType), index));
  if (it == rows_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "remote session update not found!");
    return false;
  }
  it->second.controllerIP = controllerIP;
  Notify(it->second);
  return true;
}

bool StateCacheRemoteSessionTable::RemoveRemoteSession(uint32_t sessionType, uint32_t index) {
  Key key(static_cast<int32_t>(sessionType), index);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "remote session remove not found!");
    return false;
  }
  // The row is still in the map during these calls, so an observer that looks it up finds it.
  Notify(it->second);
  // Looked up again: the observers may have queried the table.
  rows_.erase(key);
  return true;
}

bool StateCacheRemoteSessionTable::FindRemoteSession(uint32_t sessionType, uint32_t index,
                                                     RemoteSessionEntry &entry) const {
  auto it = rows_.find(Key(static_cast<int32_t>(sessionType), index));
  if (it == rows_.end()) {
    return false;
  }
  entry = it->second;
  return true;
}

bool StateCacheRemoteSessionTable::QueryRemoteSessionTable(std::list<RemoteSessionEntry> &entries) const {
  VANTIC_LOG(LVL_VERBOSE, "Query stateCacheRemoteSessionTable!");
  for (const auto &row : rows_) {
    entries.push_back(row.second);
  }
  return true;
}

bool StateCacheRemoteSessionTable::RegisterRemoteSessionObserver(SCRemoteSessionTableObserver *observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "remote session observer already exists!");
    return false;
  }
  observers_.push_back(observer);
  return true;
}

bool StateCacheRemoteSessionTable::UnRegisterRemoteSessionObserver(SCRemoteSessionTableObserver *observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "remote session observer not exists!");
    return false;
  }
  observers_.erase(it);
  return true;
}

void StateCacheRemoteSessionTable::DumpRemoteSessionTable() const {
  VANTIC_LOG(LVL_VERBOSE, "Dump stateCacheRemoteSessionTable!");
  for (const auto &row : rows_) {
    const RemoteSessionEntry &e = row.second;
    // Type and state are printed as signed numbers, so 0xFFFFFFFF shows as -1; the index is
    // printed unsigned.
    VANTIC_LOG(LVL_VERBOSE, "SessionType is : %1, index is : %2, sessionState is %3, controllerIP is %4",
               LogArg::FromInt(static_cast<int32_t>(e.sessionType)), LogArg::FromUInt(e.index),
               LogArg::FromInt(static_cast<int32_t>(e.sessionState)), LogArg::FromString(e.controllerIP));
  }
}

}  // namespace Vantic
