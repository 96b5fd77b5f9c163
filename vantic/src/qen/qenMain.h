// The encryption module of the publish/subscribe app: receiver, realiser and
// state-cache observer of encryption updates.
//
// Its handling is not built yet.
#ifndef VANTIC_QEN_QENMAIN_H
#define VANTIC_QEN_QENMAIN_H

#include "cpDomain/pigeon/pigeonModule.h"

namespace Vantic {

class QenMain : public PigeonModule<QenMain> {
 private:
  friend class PigeonModule<QenMain>;
  explicit QenMain(const boost::intrusive_ptr<PigeonApp> &pigeon) : PigeonModule(pigeon) {}
};

}  // namespace Vantic

#endif
