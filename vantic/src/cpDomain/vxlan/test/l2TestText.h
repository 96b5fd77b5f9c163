// L2 updates for the L2 apps' tests, written in protobuf text form.
#ifndef VANTIC_CPDOMAIN_VXLAN_TEST_L2TESTTEXT_H
#define VANTIC_CPDOMAIN_VXLAN_TEST_L2TESTTEXT_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "ccp_lcp_l2.pb.h"

namespace l2text {

inline std::string Vn(uint32_t vni, uint32_t sw) {
  return "vn_instance { transport_switch_id: " + std::to_string(sw) + " vni: " + std::to_string(vni) + " }";
}
// A VNI entry: join (ADD) or leave.
inline std::string Entry(uint32_t vni, uint32_t sw, const char *op = "ADD") {
  return "mapping_update { " + Vn(vni, sw) + " items { op: " + op + " } }";
}
// One VM_MAC mapping added.
inline std::string Macs(uint32_t vni, uint32_t sw, int mac) {
  return "mapping_update { type: VM_MAC " + Vn(vni, sw) +
         " items { op: ADD vm_mac { vm_mac { mac: " + std::to_string(mac) + " } } } }";
}
inline com::dravon::orv::l2::L2UpdateMsg Msg(const std::string &text) {
  com::dravon::orv::l2::L2UpdateMsg msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

}  // namespace l2text

#endif
