// What the two L2 apps share, with their log lines: the hello feature
// (checking a controller's feature for type 64 or 1024 and taking its values
// over), the decoding of controller UPDATEs and NOTIFICATIONs, and the
// host's switch of a VNI. Runs under the channel lock like the apps.
#ifndef VANTIC_CPDOMAIN_VXLAN_L2APPSHARED_H
#define VANTIC_CPDOMAIN_VXLAN_L2APPSHARED_H

#include <cstdint>
#include <string>

#include "ccp_lcp_l2.pb.h"
#include "cpDomain/vxlan/l2Frames.h"
#include "orvChannel/appKey.h"

namespace Vantic {

class StateCacheL2Table;

// Writes the feature data and logs it for app 'name'; returns its length.
uint16_t BuildL2FeatureData(const std::string &name, uint8_t *buf);
// Whether 'feature' (one whole TLV whose length field the channel checked)
// is acceptable; logs each value, or the error with its code.
bool ValidateL2Feature(const std::string &name, const uint8_t *feature);
// Takes the feature's values and the pool's maximum packet length into
// 'params', logging the old set and, when it changed, the new one.
void ApplyL2Feature(const std::string &name, const uint8_t *feature, L2HelloParams &params);

// The message of an UPDATE from 'key'; false, after the error line with
// LCP00409, when it does not parse.
bool DecodeL2UpdateLogged(const std::string &name, const uint8_t *msg, uint32_t length,
                          const ORVChannel::ControllerKey &key, com::dravon::orv::l2::L2UpdateMsg *out);
// A NOTIFICATION from 'key', logged. True when it reports an invalid VNI
// (error 1 with sub code 2, or also 1 when 'subOneInvalidVni'), which the
// app then handles; every other one is logged as unhandled (LCP00409), and
// one shorter than its fixed fields as invalid.
bool CheckL2Notification(const std::string &name, const uint8_t *msg, uint32_t length,
                         const ORVChannel::ControllerKey &key, bool subOneInvalidVni, L2Notification *out);
// The switch id of the VNI's marker in the local L2 table; 0 without one.
uint32_t LocalL2SwitchId(const StateCacheL2Table &table, uint32_t vni);

}  // namespace Vantic

#endif
