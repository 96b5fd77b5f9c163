// The process-wide state cache: the configuration, L2 and remote-session
// tables that the apps fill and the domain managers observe.
//
// The tables are not built yet: the cache exists, so that start-up and its
// signal dump find it, and holds nothing.
#ifndef VANTIC_STATECACHE_STATECACHE_H
#define VANTIC_STATECACHE_STATECACHE_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace Vantic {

// Created once at start-up, right after the channel; guarded by the channel
// lock like everything it will hold.
class StateCache : public RefCounter<StateCache> {
 public:
  // Creates the cache when none exists; otherwise does nothing.
  static void createInstance();
  // The cache; before createInstance the process stops.
  static boost::intrusive_ptr<StateCache> getInstance();

  // Logs the tables (for SIGTSTP).
  void DumpCache();

 private:
  StateCache() = default;
};

}  // namespace Vantic

#endif
