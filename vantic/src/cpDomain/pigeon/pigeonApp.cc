#include "cpDomain/pigeon/pigeonApp.h"

#include <boost/property_tree/ptree.hpp>

namespace Vantic {

PigeonApp::PigeonApp(const boost::property_tree::ptree &config)
    : StandInApp(ORVChannel::kAppTypePigeon, "Pigeon") {
  // "dpMocklink.enabled" is accepted and has no effect.
  deduplicate_ = config.get<bool>("deduplicate", false);
}

// No publisher sessions follow the master session yet.
void PigeonApp::OnPhysicalMasterSessionChange(const boost::intrusive_ptr<ORVChannel::CtrlSession> &,
                                              uint32_t) {}

}  // namespace Vantic
