// The edge-services module of the publish/subscribe app: edge-service updates
// to the data plane.
//
// Its handling is not built yet.
#ifndef VANTIC_SVC_SVCMAIN_H
#define VANTIC_SVC_SVCMAIN_H

#include "cpDomain/pigeon/pigeonModule.h"

namespace Vantic {

class SvcMain : public PigeonModule<SvcMain> {
 private:
  friend class PigeonModule<SvcMain>;
  explicit SvcMain(const boost::intrusive_ptr<PigeonApp> &pigeon) : PigeonModule(pigeon) {}
};

}  // namespace Vantic

#endif
