/*
 * Turns changes of local VIF MAC state into a Realize on the encryption module. The object is
 * registered with the state cache's configuration table for its whole life; each batch of deltas
 * the table hands over is sorted into updated and deleted ids, which serve to decide whether to
 * call the module and to fill the log counts, but are not passed on.
 */
#include "qen/qenStateCacheObserver.h"

#include "ccp_lcp_config.pb.h"
#include "config_entity_properties.pb.h"
#include "cpDomain/pigeon/pigeonUpdateContainer.h"
#include "framework/logger.h"
#include "orvChannel/logArg.h"
#include "qen/qenMain.h"
#include "stateCache/stateCache.h"

namespace Vantic {

using com::dravon::orv::config::EntityStateMsg;
using ORVChannel::LogArg;

namespace {

const uint32_t kDeleteOp = 1;
const uint32_t kUpdateOp = 2;

}  // namespace

QenStateCacheObserver::QenStateCacheObserver() {
  StateCache::getInstance()->GetConfigTable()->RegisterLocalCacheObserver(com::dravon::orv::config::VIF, this);
}

QenStateCacheObserver::~QenStateCacheObserver() {
  StateCache::getInstance()->GetConfigTable()->UnRegisterLocalCacheObserver(this);
}

void QenStateCacheObserver::LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &deltas) {
  VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: ProcessLocalStateUpdate\n"));
  std::vector<std::string> updatedVifs, deletedVifs;
  // A batch of deletes alone stops here, since the module is called for updates.
  if (!processVifUpdate(deltas, updatedVifs, deletedVifs) || updatedVifs.empty()) {
    return;
  }
  QenMain *module = QenMain::getInstance();
  if (module == nullptr) {
    return;
  }
  // Three updated VIFs in one batch still make one call, because the container holds nothing about
  // them.
  PigeonUpdateContainer empty;
  module->Realize(empty);
}

bool QenStateCacheObserver::processVifUpdate(const std::list<LocalStateDelta> &deltas,
                                             std::vector<std::string> &updatedVifs,
                                             std::vector<std::string> &deletedVifs) {
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: Received %1 vif updates\n", LogArg::FromULong(deltas.size()));
  bool counted = false;
  for (const LocalStateDelta &delta : deltas) {
    // This check comes before the operation is looked at, so even a delete is skipped when its
    // delta carries no value.
    if (!delta.value || delta.stateType != EntityStateMsg::VIF_MAC) {
      continue;
    }
    if (delta.operation == kUpdateOp) {
      VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: Operation = UPDATE\n"));
      updatedVifs.push_back(delta.entityId);
    } else if (delta.operation == kDeleteOp) {
      VANTIC_LOG(LVL_VERBOSE, std::string("[QEN]: Operation = DELETE\n"));
      deletedVifs.push_back(delta.entityId);
    }
    counted = true;
  }
  if (!updatedVifs.empty() || !deletedVifs.empty()) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: update of %1 vifs, and delete of %2 vifs\n", LogArg::FromULong(updatedVifs.size()),
               LogArg::FromULong(deletedVifs.size()));
  }
  return counted;
}

}  // namespace Vantic
