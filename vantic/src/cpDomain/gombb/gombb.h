// The router bridge app (app type 1025, "Gombb"): router configuration from
// the controllers to the data plane.
//
// Its router handling is not built yet; it reads its settings.
#ifndef VANTIC_CPDOMAIN_GOMBB_GOMBB_H
#define VANTIC_CPDOMAIN_GOMBB_GOMBB_H

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"

namespace Vantic {

// Built by start-up for the app name "gombb" and registered by it.
class Gombb : public StandInApp {
 public:
  // 'config' is the app's "config" subtree. When it has children,
  // "pehklink.path" and "msgHexDump" are both required (a missing one
  // raises boost::property_tree::ptree_error).
  explicit Gombb(const boost::property_tree::ptree &config);

  // The control-plane sink's target for dispatched L3 updates.
  void ProcessL3UpdateFromDispatcher(const void *data, uint32_t length);

 private:
  std::string pehklinkPath_;
  bool msgHexDump_ = false;
};

}  // namespace Vantic

#endif
