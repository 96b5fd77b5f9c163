// The pool of controller connections, one process-wide instance.
#ifndef VANTIC_ORVCHANNEL_CTRLCONNPOOL_H
#define VANTIC_ORVCHANNEL_CTRLCONNPOOL_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

// Created once by IOWorker::StartAll, after the app manager; never replaced.
class CtrlConnPool : public RefCounter<CtrlConnPool> {
 public:
  // Creates the pool; a second call stops the process.
  static boost::intrusive_ptr<CtrlConnPool> CreateInstance();
  // The pool; before CreateInstance the process stops.
  static boost::intrusive_ptr<CtrlConnPool> GetInstance();
};

}  // namespace ORVChannel

#endif
