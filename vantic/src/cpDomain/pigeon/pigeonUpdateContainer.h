// A change of one receiver module's payloads: added and removed item
// multisets, kept reduced (no payload in both).
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONUPDATECONTAINER_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONUPDATECONTAINER_H

#include <string>

#include "cpDomain/pigeon/pigeonItem.h"

namespace Vantic {

// A container with an empty removed set describes a state. No lock; used
// under the channel lock.
class PigeonUpdateContainer {
 public:
  PigeonUpdateContainer() = default;
  PigeonUpdateContainer(const ItemMultiset &added, const ItemMultiset &removed) : _added(added), _removed(removed) {}

  const ItemMultiset &Added() const { return _added; }
  const ItemMultiset &Removed() const { return _removed; }

  // One more occurrence, cancelling one on the other side when there is.
  void InsertAdded(const Item &item);
  void InsertRemoved(const Item &item);
  // Adds the changes of 'other', a different container.
  void Merge(const PigeonUpdateContainer &other);
  // The change that turns this state into the state 'other'.
  PigeonUpdateContainer GetTransitionTo(const PigeonUpdateContainer &other) const;
  PigeonUpdateContainer GetInverse() const { return PigeonUpdateContainer(_removed, _added); }

  void Clear();
  bool IsEmpty() const { return _added.empty() && _removed.empty(); }
  void Swap(PigeonUpdateContainer &other);
  std::string ToString(bool verbose) const;

 private:
  ItemMultiset _added;
  ItemMultiset _removed;
};

}  // namespace Vantic

#endif
