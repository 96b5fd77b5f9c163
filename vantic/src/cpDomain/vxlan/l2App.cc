#include "cpDomain/vxlan/l2App.h"

#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"

namespace Vantic {

L2App::L2App(const boost::property_tree::ptree &) : StandInApp(ORVChannel::kAppTypeL2, "L2App") {}

uint16_t L2App::GetFeatureData(uint8_t *buf) {
  VANTIC_LOG(LVL_VERBOSE, "%1: build hello parameter and enable proactive mode",
             ORVChannel::LogArg::FromString(GetName()));
  const uint8_t proactive[] = {0x00, 0x04, 0x00, 0x05, 0x02};
  for (size_t i = 0; i < sizeof proactive; ++i) {
    buf[i] = proactive[i];
  }
  return sizeof proactive;
}

uint16_t L2App::GetFeatureLen() { return ORVChannel::kHelloFeatureHeadLen + 5; }

}  // namespace Vantic
