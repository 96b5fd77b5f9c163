#include "cpDomain/pathwispApp/pathwispApp.h"

#include <boost/property_tree/ptree.hpp>

namespace Vantic {

PathwispApp::PathwispApp(const boost::property_tree::ptree &)
    : StandInApp(ORVChannel::kAppTypePathwisp, "Pathwisp") {}

// The app has no controller session yet: the trace is dropped.
void PathwispApp::SendMsgToController(const void *, uint32_t) {}

}  // namespace Vantic
