// The core app: HELLO and keepalive on every controller connection.
#ifndef VANTIC_ORVCHANNEL_COREAPP_H
#define VANTIC_ORVCHANNEL_COREAPP_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

// Created once by IOWorker::StartAll, last of the channel singletons.
class CoreApp : public RefCounter<CoreApp> {
 public:
  // Creates the core app; a second call stops the process.
  static boost::intrusive_ptr<CoreApp> CreateInstance();
  // The core app; before CreateInstance the process stops.
  static boost::intrusive_ptr<CoreApp> GetInstance();
};

}  // namespace ORVChannel

#endif
