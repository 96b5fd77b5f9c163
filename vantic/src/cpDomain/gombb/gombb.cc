#include "cpDomain/gombb/gombb.h"

#include <boost/property_tree/ptree.hpp>

namespace Vantic {

Gombb::Gombb(const boost::property_tree::ptree &config)
    : StandInApp(ORVChannel::kAppTypeGombb, "Gombb") {
  if (!config.empty()) {
    pehklinkPath_ = config.get<std::string>("pehklink.path");
    msgHexDump_ = config.get<bool>("msgHexDump");
  }
}

// No router state to update yet.
void Gombb::ProcessL3UpdateFromDispatcher(const void *, uint32_t) {}

}  // namespace Vantic
