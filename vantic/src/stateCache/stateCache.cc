/*
 * Keeps the one StateCache in a function-local static and hands out counted references to it.
 * createInstance has to run before getInstance, which asserts that the object exists. The object
 * adds no data of its own: it ties the three tables together, and DumpCache goes through them in
 * turn.
 */
#include "stateCache/stateCache.h"

#include <mutex>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

namespace {

boost::intrusive_ptr<StateCache> &Instance() {
  static boost::intrusive_ptr<StateCache> instance;
  return instance;
}

}  // namespace

// The tables are taken in this order: configuration, L2, remote session.
StateCache::StateCache()
    : configTable_(StateCacheConfigTable::getInstance()),
      l2Table_(StateCacheL2Table::getInstance()),
      remoteSessionTable_(StateCacheRemoteSessionTable::getInstance()) {}

// Were it ever run, the tables would go in the reverse order.
StateCache::~StateCache() {
  remoteSessionTable_.reset();
  l2Table_.reset();
  configTable_.reset();
}

void StateCache::createInstance() {
  if (!Instance()) {
    Instance() = new StateCache;
  }
}

boost::intrusive_ptr<StateCache> StateCache::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void StateCache::DumpCache() {
  // One hold spans the five dumps, so updates made under the same lock cannot fall between them.
  // The mutex is recursive, so a thread already holding it may call this.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_LOG(LVL_INFO, "Vantic Dump local ConfigCacheTable.");
  configTable_->DumpLocalCache();
  VANTIC_LOG(LVL_INFO, "Vantic Dump remote ConfigCacheTable.");
  configTable_->DumpRemoteCache();
  VANTIC_LOG(LVL_INFO, "Vantic Dump local L2CacheTable.");
  l2Table_->DumpLocalCache();
  VANTIC_LOG(LVL_INFO, "Vantic Dump remote L2CacheTable.");
  l2Table_->DumpRemoteCache();
  VANTIC_LOG(LVL_INFO, "Vantic Dump remote session CacheTable.");
  remoteSessionTable_->DumpRemoteSessionTable();
}

}  // namespace Vantic
