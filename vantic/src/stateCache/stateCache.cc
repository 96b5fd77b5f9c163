#include "stateCache/stateCache.h"

#include "framework/logger.h"

namespace Vantic {

namespace {

boost::intrusive_ptr<StateCache> &Instance() {
  static boost::intrusive_ptr<StateCache> instance;
  return instance;
}

}  // namespace

void StateCache::createInstance() {
  if (!Instance()) {
    Instance() = new StateCache;
  }
}

boost::intrusive_ptr<StateCache> StateCache::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// No table holds a row yet.
void StateCache::DumpCache() {}

}  // namespace Vantic
