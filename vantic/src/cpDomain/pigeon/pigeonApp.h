// The publish/subscribe app (app type 1027, "Pigeon"), to which the
// firewall, edge-service and encryption modules attach.
//
// Its publisher and dispatcher are not built yet; it reads its settings.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONAPP_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONAPP_H

#include <cstdint>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "cpDomain/standInApp.h"

namespace ORVChannel {
class CtrlSession;
}

namespace Vantic {

// Built by start-up for the app name "pigeon" and registered by it.
class PigeonApp : public StandInApp {
 public:
  // 'config' is the app's "config" subtree: "deduplicate" (default false)
  // and, when the element has children, "dpMocklink.enabled" (no effect).
  explicit PigeonApp(const boost::property_tree::ptree &config);

  // Called when the physical master session changes.
  void OnPhysicalMasterSessionChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &session,
                                     uint32_t state);

 private:
  bool deduplicate_ = false;
};

}  // namespace Vantic

#endif
