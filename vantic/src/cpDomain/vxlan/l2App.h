// The L2 app (app type 64, "L2App"): logical switches and their MAC, VTEP
// and IP tables between the master controller and the data plane.
//
// Its tables are not built yet; it advertises its hello feature.
#ifndef VANTIC_CPDOMAIN_VXLAN_L2APP_H
#define VANTIC_CPDOMAIN_VXLAN_L2APP_H

#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"

namespace Vantic {

// Built by start-up for the app name "vxlan" and registered by it.
class L2App : public StandInApp {
 public:
  // 'config' is the app's "config" subtree.
  explicit L2App(const boost::property_tree::ptree &config);

  // One sub-TLV: type 4, length 5, value 2 (proactive mode).
  uint16_t GetFeatureData(uint8_t *buf) override;
  uint16_t GetFeatureLen() override;
};

}  // namespace Vantic

#endif
