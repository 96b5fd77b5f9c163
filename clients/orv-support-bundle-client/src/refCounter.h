// An intrusive reference count base; the support bundle client takes no
// references through it, but its bus client derives it.
#ifndef SBUNDLE_REF_COUNTER_H
#define SBUNDLE_REF_COUNTER_H

#include <atomic>

namespace OrvSb {

template <typename T>
class RefCounter {
 public:
  virtual ~RefCounter() = default;

 protected:
  std::atomic<int> _refCount{0};
};

}  // namespace OrvSb

#endif
