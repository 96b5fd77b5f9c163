/*
 * Turns the asynchronous attach and detach calls to the management plane into blocking ones, and
 * keeps lookups of networks, ports and their attachers. VnicRpc registers a pending entry, sends
 * the request and waits on the caller's thread object; SetResultToPendingRPC stores the reply in
 * that entry and wakes the thread. The pending entries are shared between the two sides and
 * guarded by the manager's lock. Init must run before GetInstance is of use, as the pointer is
 * null until then.
 */
#include "OrvManager.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Logger.h"
#include "ZubClient.h"

OrvManager *OrvManager::_instance = nullptr;

// Holds the manager's lock until the end of the enclosing scope, so a block of its own limits how
// long it is held. It needs 'this' and does not work in a static method.
#define ORVA_LOCKED() Synchronizer guard_(this, __FILE__, __LINE__, CurrentThreadNumber())

void OrvManager::Init(bool runAsSimulator) {
  assert(!_instance);
  _instance = new OrvManager(runAsSimulator);
}

OrvManager *OrvManager::GetInstance() { return _instance; }

std::string OrvManager::AddToPendingRPC(const std::string &opId, Thread *thread) {
  ORVA_LOCKED();
  // The counter, raised under the lock, keeps ids apart when an operation is repeated: "op" can
  // give "op-1" and later "op-2". The reply must carry this id, not opId, to find its entry.
  std::string rpcId = opId + "-" + std::to_string(++_rpcCounter);
  _pendingRPC[rpcId] = std::make_pair(thread, nullptr);
  return rpcId;
}

// Takes ownership of 'result' in every case: it is stored in the entry, or deleted when the entry
// is gone, as it is for a reply that comes after the caller gave up.
void OrvManager::SetResultToPendingRPC(const std::string &rpcId, MpRpcObj *result) {
  const char *fn = "SetResultToPendingRPC";
  Thread *waiter = nullptr;
  {
    ORVA_LOCKED();
    ORVA_VERBOSE("[%s] got reply for pending RPC [%s]\n", fn, rpcId.c_str());
    auto it = _pendingRPC.find(rpcId);
    if (it == _pendingRPC.end()) {
      ORVA_ERROR("41540", "[%s] pending RPC for [%s] not found\n", fn, rpcId.c_str());
      delete result;
      return;
    }
    // A second reply for the same id replaces the first, which is freed here; for the first reply
    // this deletes a null pointer, which does nothing.
    delete it->second.second;
    it->second.second = result;
    waiter = it->second.first;
  }
  // Notifying waits until the manager's lock is released. The waiting thread holds its own mutex
  // while it calls methods that take the manager's lock, so taking that mutex under the manager's
  // lock would reverse the order and could deadlock.
  if (waiter) {
    waiter->mutex_lock();
    ORVA_VERBOSE("[%s] notify the thread [%X] waiting for RPC [%s]\n", fn, static_cast<unsigned>(waiter->GetId()),
                 rpcId.c_str());
    waiter->Notify();
    waiter->mutex_unlock();
  }
}

// Null means either no entry or no reply yet; only the first is logged. The entry still owns the
// object, so the caller must not delete it and must copy what it needs before RemovePendingRPC.
MpRpcObj *OrvManager::GetResultOfPendingRPC(const std::string &rpcId) {
  ORVA_LOCKED();
  auto it = _pendingRPC.find(rpcId);
  if (it == _pendingRPC.end()) {
    ORVA_ERROR("41540", "[%s] pending RPC for [%s] not found\n", "GetResultOfPendingRPC", rpcId.c_str());
    return nullptr;
  }
  return it->second.second;
}

void OrvManager::RemovePendingRPC(const std::string &rpcId) {
  ORVA_LOCKED();
  auto it = _pendingRPC.find(rpcId);
  if (it != _pendingRPC.end()) {
    delete it->second.second;
    _pendingRPC.erase(it);
  }
}

PortAttached OrvManager::MP_AddVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                              const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                              const std::string &jexPath, Thread *thread) {
  return VnicRpc(true, opId, vifUuid, logicalSwitchUuid, logicalPortUuid, jexPath, thread);
}

PortAttached OrvManager::MP_RemoveVnicAttachment(const std::string &opId, const std::string &vifUuid,
                                                 const std::string &logicalSwitchUuid,
                                                 const std::string &logicalPortUuid, const std::string &jexPath,
                                                 Thread *thread) {
  return VnicRpc(false, opId, vifUuid, logicalSwitchUuid, logicalPortUuid, jexPath, thread);
}

// The caller must hold the mutex of 'thread' on entry: that is what keeps a notification from
// being sent before the wait begins. Failures come back as text in the result's error field, and
// opId is filled in from the start.
PortAttached OrvManager::VnicRpc(bool attach, const std::string &opId, const std::string &vifUuid,
                                 const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                 const std::string &jexPath, Thread *thread) {
  const char *fn = attach ? "MP_AddVnicAttachment" : "MP_RemoveVnicAttachment";
  assert(thread);
  PortAttached result;
  result.opId = opId;
  std::string hostId;
  // Checked before anything is registered, so this early return leaves no pending entry behind.
  if (!Util::GetHostId(hostId)) {
    if (attach) {
      ORVA_ERROR("41529", "Ignored adding vnic attachment for the host is not setup for orv operation");
      result.error = "this host is not setup for orv operation";
    } else {
      ORVA_ERROR("41530", "Ignored removing vnic attachment for the host is not setup for orv operation");
      result.error = "this host is not initialized for orv operation";
    }
    return result;
  }
  // The entry must exist before the request goes out, or a quick reply would find nothing to fill
  // and be dropped.
  std::string rpcId = AddToPendingRPC(opId, thread);
  time_t start = time(nullptr);
  Thread *sim = nullptr;
  bool sent;
  std::string messageId;
  if (_runAsSimulator) {
    ORVA_VERBOSE("[%s] simulated ORV RPC call [%s] ...\n", fn, rpcId.c_str());
    sim = StartSimulatedRpc(attach ? "attachPort" : "detachPort", rpcId, vifUuid, logicalSwitchUuid,
                            attach ? logicalPortUuid : "", jexPath);
    sent = sim != nullptr;
  } else {
    ORVA_VERBOSE("[%s] RPC call [%s] to ORV management plane ...\n", fn, rpcId.c_str());
    sent = ZubClient::GetInstance()->SendVIFAttachmentInfo(attach, rpcId, vifUuid, logicalSwitchUuid,
                                                           attach ? "" : logicalPortUuid, hostId, jexPath, messageId);
  }
  if (!sent) {
    ORVA_ERROR("41541", "[%s] RPC call [%s] to ORV management plane failed in sending.\n", fn, rpcId.c_str());
  } else {
    if (attach) {
      ORVA_VERBOSE("[%s] waiting for ORV RPC call [%s] (msgId=%s) reply ...\n", fn, rpcId.c_str(), messageId.c_str());
    } else {
      ORVA_VERBOSE("[%s] waiting for ORV RPC call [%s] (msgId=%s) reply...\n", fn, rpcId.c_str(), messageId.c_str());
    }
    // A result stored before the wait began is taken as the answer too:
    // the waiter holds its mutex, so it cannot have been notified yet.
    Thread::WaitResult w = thread->Wait(Util::GetCoreOptions()._vifOperationTimeout);
    PortAttached *stored = dynamic_cast<PortAttached *>(GetResultOfPendingRPC(rpcId));
    // Both are needed. A wake-up without a stored PortAttached, or with a result of another type
    // (the cast then gives null), is reported as a timeout, and so is a wait that ran out.
    if (w == Thread::NOTIFIED && stored) {
      ORVA_INFO("[%s] RPC call [%s] to ORV management plane completed in [%d] sec\n", fn, rpcId.c_str(),
                static_cast<int>(time(nullptr) - start));
      result = *stored;
    } else {
      ORVA_ERROR("41542", "[%s] RPC call [%s] to ORV management plane timout\n", fn, rpcId.c_str());
      result.error = "RPC call to ORV management plane timout";
    }
  }
  // Runs after a failed send and a timeout as well, so no entry outlives its call. It frees the
  // stored reply, which is why the result was copied above.
  RemovePendingRPC(rpcId);
  if (sim) {
    sim->Join();
    delete sim;
  }
  return result;
}

// Returns 0 for a network that is not in the map, so callers cannot tell that from a stored 0.
int32_t OrvManager::FindVlan(const std::string &logicalSwitchUuid) {
  auto it = _lsVlanMap.find(logicalSwitchUuid);
  return it == _lsVlanMap.end() ? 0 : it->second;
}

int OrvManager::FindTransportZone(const std::string &logicalSwitchUuid, std::string &tz) {
  auto it = _lsTzMap.find(logicalSwitchUuid);
  if (it == _lsTzMap.end()) {
    return -1;
  }
  // 'tz' is written only on success; on -1 it keeps the caller's value.
  tz = it->second;
  return 0;
}

// Checks that a port can be used in a network, and records a port not seen before as belonging to
// it. So a first call with port P and network A returns 0, and a later one with P and network B
// returns -1 with the reason in 'error'.
int OrvManager::GetSpecificPort(const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                                std::string &error) {
  assert(!logicalPortUuid.empty());
  error.clear();
  auto it = _portLsMap.find(logicalPortUuid);
  if (it == _portLsMap.end()) {
    _portLsMap[logicalPortUuid] = logicalSwitchUuid;
    return 0;
  }
  if (it->second != logicalSwitchUuid) {
    error = "port [" + logicalPortUuid + "] is not in network [" + logicalSwitchUuid + "]";
    return -1;
  }
  auto att = _attacherMap.find(logicalPortUuid);
  // An attacher entry left with an empty set counts as free, which also makes the begin() below
  // valid.
  if (att == _attacherMap.end() || att->second.empty()) {
    return 0;
  }
  const auto &first = *att->second.begin();
  std::string path = first.second.empty() ? "" : *first.second.begin();
  error = "port [" + logicalPortUuid + "] is not free, attacher [" + first.first + ":" + path + "]";
  return -1;
}

// An id counts as taken while it is a known port, a known VIF or still waiting to be cleaned up.
bool OrvManager::IsUuidConflict(const std::string &uuid) {
  return _portLsMap.count(uuid) || _vifLsLpMap.count(uuid) || _port2beCleanedUp.count(uuid);
}

std::string OrvManager::GetRandomHex() {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rand() & 0xff));
  return buf;
}

std::string OrvManager::GenerateUuid() {
  // Three random bytes give six digits, and the fixed "50" completes the first group of eight: 1a,
  // 05 and ff make "1a05ff50-...". Only those six digits vary, which leaves 16,777,216 different
  // ids and makes the conflict check in GenerateVifUuid matter.
  return GetRandomHex() + GetRandomHex() + GetRandomHex() + "50-382c-995d-2ae4-56c5c6fbe604";
}

// Draws until an id is free. The id is not reserved here: it counts as taken only once it is
// entered in one of the maps that IsUuidConflict looks at.
std::string OrvManager::GenerateVifUuid() {
  std::string uuid;
  do {
    uuid = GenerateUuid();
  } while (IsUuidConflict(uuid));
  return uuid;
}
