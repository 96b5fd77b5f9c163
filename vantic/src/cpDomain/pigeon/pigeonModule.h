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
    VANTIC_ASSERT(!Instance());
    Instance() = new T(pigeon);
    return Instance();
  }
  // The module, or null before createInstance.
  static T *getInstance() { return Instance().get(); }

 protected:
  explicit PigeonModule(const boost::intrusive_ptr<PigeonApp> &pigeon) : pigeon_(pigeon) {}

  boost::intrusive_ptr<PigeonApp> pigeon_;

 private:
  static boost::intrusive_ptr<T> &Instance() {
    static boost::intrusive_ptr<T> instance;
    return instance;
  }
};

}  // namespace Vantic

#endif
