// The clients of one library object, by cookie id, and the descriptor set the
// listen loop waits on. Every operation runs under _registryMutex
// (recursive). Close records of removed clients are collected under the
// mutex and delivered after it is released, so that a callback may register
// again. Every change of the descriptor set also writes the wake-up
// descriptor, so that a loop waiting on an older copy of the set looks again
// at once instead of at its next time-out.
#ifndef ZUB_LIB_ZUB_LIB_REGISTRY_H
#define ZUB_LIB_ZUB_LIB_REGISTRY_H

#include <sys/select.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lunClientMsg.h"

namespace OrvZub {

class ZubLibClient;

typedef std::map<COOKIE_ID, std::shared_ptr<ZubLibClient>> RegistryMap;

// Clients whose close record is due, with the cookie id they had.
typedef std::vector<std::pair<std::shared_ptr<ZubLibClient>, COOKIE_ID>> ClosedClients;

// Calls each client's callback with its close record.
void DeliverCloseRecords(const ClosedClients &closed);

class ZubLibRegistry {
 public:
  static const size_t kMaxClients = 32;

  ZubLibRegistry();
  ~ZubLibRegistry();
  ZubLibRegistry(const ZubLibRegistry &) = delete;
  ZubLibRegistry &operator=(const ZubLibRegistry &) = delete;

  // 0, or -1 for a cookie id already registered or one that cannot be
  // watched by select(); raises RegistrySizeError when full.
  int Add(COOKIE_ID id, std::shared_ptr<ZubLibClient> client);
  std::shared_ptr<ZubLibClient> Get(COOKIE_ID id);
  bool Exists(COOKIE_ID id);
  // Closes and removes a client; returns its close status or -2016. With
  // 'sendCloseMsg' its close record goes to 'closed' when given, else it is
  // delivered before Remove returns, after the mutex is released.
  int Remove(COOKIE_ID id, bool sendCloseMsg, ClosedClients *closed = nullptr);
  // Remove, but only while 'expected' is still the client at 'id' (null:
  // while no client is there, when only the descriptor's bit is cleared).
  // The loop reads a descriptor without the mutex, and by the time it acts
  // on it the number may belong to a client registered since; that one is
  // left alone (0).
  int RemoveIf(COOKIE_ID id, const std::shared_ptr<ZubLibClient> &expected, bool sendCloseMsg);
  int Clear(bool sendCloseMsg, ClosedClients *closed = nullptr);
  // Drops, with close records, every client whose frame in progress ran
  // out of time by 'now'. Returns when the next one runs out, or
  // time_point::max() when no frame is in progress.
  std::chrono::steady_clock::time_point ExpireStalledFrames(std::chrono::steady_clock::time_point now);
  FILE_DESC Max();
  // With 'clients', also the clients the set stands for, taken together.
  fd_set GetFDSet(FILE_DESC &highest, RegistryMap *clients = nullptr);

  // The descriptor that becomes readable when the set changed or Wake was
  // called; -1 when none could be made (the loop then polls).
  int WakeFd() const { return _wakeFd; }
  // Makes the wake-up descriptor readable.
  void Wake();
  // Makes it unreadable again; run by the loop before it copies the set.
  void DrainWake();

 private:
  bool ExistsLocked(COOKIE_ID id) const;
  int RemoveLocked(COOKIE_ID id, bool sendCloseMsg, ClosedClients &closed);
  void TruncateMax();

  std::recursive_mutex _registryMutex;
  RegistryMap _map;
  fd_set _master_fds;
  const char *_prefix;
  FILE_DESC _fdmax;
  int _wakeFd;
};

}  // namespace OrvZub

#endif
