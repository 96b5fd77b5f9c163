// The firewall module of the publish/subscribe app: firewall updates to the
// data plane.
//
// Its handling is not built yet.
#ifndef VANTIC_DFW_DFWMAIN_H
#define VANTIC_DFW_DFWMAIN_H

#include "cpDomain/pigeon/pigeonModule.h"

namespace Vantic {

class DfwMain : public PigeonModule<DfwMain> {
 private:
  friend class PigeonModule<DfwMain>;
  explicit DfwMain(const boost::intrusive_ptr<PigeonApp> &pigeon) : PigeonModule(pigeon) {}
};

}  // namespace Vantic

#endif
