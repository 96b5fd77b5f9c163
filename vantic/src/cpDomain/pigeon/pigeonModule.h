// The singleton rule of the modules attached to the publish/subscribe app
// (firewall, edge services, encryption): each exists once, created by
// start-up with the app and kept until the process ends.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONMODULE_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONMODULE_H

#include <boost/intrusive_ptr.hpp>

#include "cpDomain/pigeon/pigeonApp.h"
#include "framework/logger.h"
#include "orvChannel/refCounter.h"

namespace Vantic {

// T derives from PigeonModule<T> and befriends it.
template <typename T>
class PigeonModule : public RefCounter<T> {
 public:
  // Creates the module attached to 'pigeon' and returns it; a second call
  // stops the process.
  static boost::intrusive_ptr<T> createInstance(const boost::intrusive_ptr<PigeonApp> &pigeon) {
    static boost::intrusive_ptr<T> instance;
    VANTIC_ASSERT(!instance);
    instance = new T(pigeon);
    return instance;
  }

 protected:
  explicit PigeonModule(const boost::intrusive_ptr<PigeonApp> &pigeon) : pigeon_(pigeon) {}

  boost::intrusive_ptr<PigeonApp> pigeon_;
};

}  // namespace Vantic

#endif
