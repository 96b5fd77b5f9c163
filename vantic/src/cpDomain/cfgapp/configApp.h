// The configuration app (app type 256, "Config"): the controllers'
// configuration of the host.
//
// Its configuration handling is not built yet.
#ifndef VANTIC_CPDOMAIN_CFGAPP_CONFIGAPP_H
#define VANTIC_CPDOMAIN_CFGAPP_CONFIGAPP_H

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"

namespace Vantic {

class ConfigApp : public StandInApp {
 public:
  // Creates the app from its "config" subtree and registers it with the app
  // manager; a second call stops the process.
  static void createInstance(const boost::property_tree::ptree &config);

 private:
  ConfigApp();
};

}  // namespace Vantic

#endif
