// The encryption module's watch on the local VIF state that the data plane
// reports: a new or changed VIF MAC makes the module realise an empty
// update once.
#ifndef VANTIC_QEN_QENSTATECACHEOBSERVER_H
#define VANTIC_QEN_QENSTATECACHEOBSERVER_H

#include <list>
#include <string>
#include <vector>

#include "stateCache/stateCacheObserver.h"

namespace Vantic {

// Lives inside QenMain. Registered with the state cache's configuration
// table from construction to destruction, as a local observer of entity
// type VIF; the table calls it on the thread that applies local updates,
// with the channel lock held. No state, no lock of its own.
class QenStateCacheObserver : public SCConfigTableObserver {
 public:
  QenStateCacheObserver();
  ~QenStateCacheObserver();
  QenStateCacheObserver(const QenStateCacheObserver &) = delete;
  QenStateCacheObserver &operator=(const QenStateCacheObserver &) = delete;

  void RemoteConfigDeltaUpdate(const std::list<RemoteConfigDelta> &) override {}
  void LocalConfigDeltaUpdate(const std::list<LocalStateDelta> &deltas) override;

  // Appends the id of every record about a VIF MAC to 'updatedVifs' or
  // 'deletedVifs' by its operation; true when one did.
  static bool processVifUpdate(const std::list<LocalStateDelta> &deltas, std::vector<std::string> &updatedVifs,
                               std::vector<std::string> &deletedVifs);
};

}  // namespace Vantic

#endif
