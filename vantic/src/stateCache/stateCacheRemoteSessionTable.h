// The agent's controller sessions as their owning apps report them (the
// configuration session, one L2 session per VNI, one L3 session per router),
// with the controller that serves each; the data-plane domain manager
// observes it.
//
// No lock of its own: every caller holds the channel lock.
#ifndef VANTIC_STATECACHE_STATECACHEREMOTESESSIONTABLE_H
#define VANTIC_STATECACHE_STATECACHEREMOTESESSIONTABLE_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"
#include "stateCache/stateCacheObserver.h"

namespace Vantic {

class StateCacheRemoteSessionTable : public RefCounter<StateCacheRemoteSessionTable> {
 public:
  // The process-wide table, created on first use. Tests may build their own.
  static boost::intrusive_ptr<StateCacheRemoteSessionTable> getInstance();
  StateCacheRemoteSessionTable() = default;
  ~StateCacheRemoteSessionTable() override;

  // Inserts the row or sets its state, tells the observers; true.
  bool AddRemoteSession(uint32_t sessionType, uint32_t index, uint32_t sessionState);
  // Sets the controller address of an existing row and tells the observers;
  // false (and no call) when the row is not there.
  bool UpdateRemoteSession(uint32_t sessionType, uint32_t index, const std::string &controllerIP);
  // Tells the observers with the row's last values, then removes it; false
  // when the row is not there.
  bool RemoveRemoteSession(uint32_t sessionType, uint32_t index);
  // Copies the row into '*entry'; false, '*entry' untouched, without one.
  bool FindRemoteSession(uint32_t sessionType, uint32_t index, RemoteSessionEntry &entry) const;
  // Appends every row in key order; true.
  bool QueryRemoteSessionTable(std::list<RemoteSessionEntry> &entries) const;

  bool RegisterRemoteSessionObserver(SCRemoteSessionTableObserver *observer);
  bool UnRegisterRemoteSessionObserver(SCRemoteSessionTableObserver *observer);

  void DumpRemoteSessionTable() const;

 private:
  // Type compared as signed, index as unsigned.
  typedef std::pair<int32_t, uint32_t> Key;

  void Notify(const RemoteSessionEntry &entry);

  std::map<Key, RemoteSessionEntry> rows_;
  std::vector<SCRemoteSessionTableObserver *> observers_;
};

}  // namespace Vantic

#endif
