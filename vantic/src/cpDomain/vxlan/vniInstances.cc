/*
 * Keeps a list of distinct pairs by linear search: an add appends only what a search did not find,
 * so a delete has a single match to erase. Misses and duplicates are logged and otherwise change
 * nothing.
 */
#include "cpDomain/vxlan/vniInstances.h"

#include <algorithm>

#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

void LogPair(int32_t level, const char *format, const char *where, const VniInstance &pair) {
  // Pairs hold the VNI first while the texts print swid/vni, hence the swapped order: (5000, 7)
  // logs as 7/5000.
  VANTIC_LOG(level, format, LogArg::FromCStr(where), LogArg::FromUInt(pair.second), LogArg::FromUInt(pair.first));
}

}  // namespace

void VniInstances::AddInstance(const VniInstance &pair) {
  if (std::find(instances_.begin(), instances_.end(), pair) != instances_.end()) {
    LogPair(LVL_VERBOSE, "%1: duplicate add for swid/vni %2/%3", "AddInstance", pair);
    return;
  }
  instances_.push_back(pair);
}

void VniInstances::DelInstance(const VniInstance &pair) {
  auto it = std::find(instances_.begin(), instances_.end(), pair);
  if (it == instances_.end()) {
    LogPair(LVL_VERBOSE, "%1: delete non-existing swid/vni %2/%3", "DelInstance", pair);
    return;
  }
  instances_.erase(it);
}

bool VniInstances::FindInstance(const VniInstance &pair) const {
  if (std::find(instances_.begin(), instances_.end(), pair) != instances_.end()) {
    return true;
  }
  LogPair(LVL_VERBOSE, "%1: non-existing swid/vni %2/%3", "FindInstance", pair);
  return false;
}

}  // namespace Vantic
