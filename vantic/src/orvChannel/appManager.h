// The process-wide registry of the channel's apps.
#ifndef VANTIC_ORVCHANNEL_APPMANAGER_H
#define VANTIC_ORVCHANNEL_APPMANAGER_H

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

// Created once by IOWorker::StartAll, after the I/O workers.
class AppManager : public RefCounter<AppManager> {
 public:
  // Creates an empty manager, makes it the process-wide one (releasing an
  // earlier one) and returns it.
  static boost::intrusive_ptr<AppManager> CreateInstance();
  // The process-wide manager; before CreateInstance the process stops.
  static boost::intrusive_ptr<AppManager> GetInstance();
};

}  // namespace ORVChannel

#endif
