// The packet-trace app (app type 1026, "Pathwisp").
//
// Its trace handling is not built yet.
#ifndef VANTIC_CPDOMAIN_PATHWISPAPP_PATHWISPAPP_H
#define VANTIC_CPDOMAIN_PATHWISPAPP_PATHWISPAPP_H

#include <cstdint>

#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"

namespace Vantic {

// Built by start-up for the app name "pathwisp" and registered by it.
class PathwispApp : public StandInApp {
 public:
  // 'config' is the app's "config" subtree.
  explicit PathwispApp(const boost::property_tree::ptree &config);

  // The control-plane sink's target for traces from the data plane: sends
  // them to the app's controller.
  void SendMsgToController(const void *data, uint32_t length);
};

}  // namespace Vantic

#endif
