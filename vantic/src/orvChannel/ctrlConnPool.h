// The pool of controller connections, one process-wide instance.
#ifndef VANTIC_ORVCHANNEL_CTRLCONNPOOL_H
#define VANTIC_ORVCHANNEL_CTRLCONNPOOL_H

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace ORVChannel {

class ConnConfig;

// Created once by IOWorker::StartAll, after the app manager; never replaced.
class CtrlConnPool : public RefCounter<CtrlConnPool> {
 public:
  // Creates the pool; a second call stops the process.
  static boost::intrusive_ptr<CtrlConnPool> CreateInstance();
  // The pool; before CreateInstance the process stops.
  static boost::intrusive_ptr<CtrlConnPool> GetInstance();

  // Rebuilds the SSL context from the host's key and certificate files;
  // called by Configuration::SetHostCertFiles under the channel lock.
  bool SetHostCertFiles(const std::string &privateKeyFile, const std::string &certificateFile);
  // Acts on a new controller list; called by Configuration::SetControllerList
  // under the channel lock.
  void UpdateControllers(const std::vector<ConnConfig> &controllers);
};

}  // namespace ORVChannel

#endif
