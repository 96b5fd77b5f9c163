// The L2 state the IPsec agent reads its VTEPs from, for the encryption
// tests: one VNI with one VTEP.
#ifndef VANTIC_QEN_TEST_QENTESTL2_H
#define VANTIC_QEN_TEST_QENTESTL2_H

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <cstdint>
#include <string>

#include "ccp_lcp_l2.pb.h"

namespace Vantic {

// VNI 1 on switch 10 with 'address' (host order) as its one VTEP.
inline com::dravon::orv::l2::L2UpdateMsg Vtep(uint32_t address) {
  com::dravon::orv::l2::L2UpdateMsg msg;
  std::string text =
      "mapping_update { vn_instance { transport_switch_id: 10 vni: 1 } items { op: ADD } }"
      " mapping_update { type: VTEP vn_instance { transport_switch_id: 10 vni: 1 }"
      " items { op: ADD vtep { vtep_ip { ipv4: " +
      std::to_string(address) + " } } } }";
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg));
  return msg;
}

}  // namespace Vantic

#endif
