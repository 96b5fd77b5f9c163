// The hello-feature handling the two L2 apps share: checking a controller's
// feature for type 64 or 1024 and taking its values over, with the apps' log
// lines. Runs under the channel lock like the apps.
#ifndef VANTIC_CPDOMAIN_VXLAN_L2HELLO_H
#define VANTIC_CPDOMAIN_VXLAN_L2HELLO_H

#include <cstdint>
#include <string>

#include "cpDomain/vxlan/l2Frames.h"

namespace Vantic {

// Writes the feature data and logs it for app 'name'; returns its length.
uint16_t BuildL2FeatureData(const std::string &name, uint8_t *buf);
// Whether 'feature' (one whole TLV whose length field the channel checked)
// is acceptable; logs each value, or the error with its code.
bool ValidateL2Feature(const std::string &name, const uint8_t *feature);
// Takes the feature's values and the pool's maximum packet length into
// 'params', logging the old set and, when it changed, the new one.
void ApplyL2Feature(const std::string &name, const uint8_t *feature, L2HelloParams &params);

}  // namespace Vantic

#endif
