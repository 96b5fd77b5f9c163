// The process-wide state cache: the one object through which the agent
// reaches its three tables, the configuration, L2 and remote-session
// tables, which the apps fill and the domain managers observe.
#ifndef VANTIC_STATECACHE_STATECACHE_H
#define VANTIC_STATECACHE_STATECACHE_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

// Created once at start-up, right after the channel, and never freed; the
// tables it holds are guarded by the channel lock.
class StateCache : public RefCounter<StateCache> {
 public:
  // Creates the cache when none exists; otherwise does nothing.
  static void createInstance();
  // The cache; before createInstance the process stops.
  static boost::intrusive_ptr<StateCache> getInstance();

  boost::intrusive_ptr<StateCacheConfigTable> GetConfigTable() const { return configTable_; }
  boost::intrusive_ptr<StateCacheL2Table> GetL2Table() const { return l2Table_; }
  boost::intrusive_ptr<StateCacheRemoteSessionTable> GetRemoteSessionTable() const { return remoteSessionTable_; }

  // Logs the whole cache: five header lines at info level, each followed by
  // a table's own dump at verbose level. Takes the channel lock; changes
  // nothing.
  void DumpCache();

 private:
  StateCache();
  ~StateCache() override;

  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> remoteSessionTable_;
};

}  // namespace Vantic

#endif
