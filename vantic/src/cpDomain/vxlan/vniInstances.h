// The (vni, switch id) pairs of one joined VNI: which host switches joined
// it, in the order they did. Shared by the records of both L2 apps. Plain
// value; guarded by the channel lock like its owner.
#ifndef VANTIC_CPDOMAIN_VXLAN_VNIINSTANCES_H
#define VANTIC_CPDOMAIN_VXLAN_VNIINSTANCES_H

#include <cstdint>
#include <list>
#include <utility>

namespace Vantic {

// (vni, transport switch id).
typedef std::pair<uint32_t, uint32_t> VniInstance;

class VniInstances {
 public:
  // Appends 'pair' unless present (then a verbose line).
  void AddInstance(const VniInstance &pair);
  // Removes 'pair'; a verbose line when absent.
  void DelInstance(const VniInstance &pair);
  // Whether 'pair' is present; a verbose line when not.
  bool FindInstance(const VniInstance &pair) const;
  bool IsEmpty() const { return instances_.empty(); }
  const std::list<VniInstance> &GetInstances() const { return instances_; }

 private:
  std::list<VniInstance> instances_;
};

}  // namespace Vantic

#endif
