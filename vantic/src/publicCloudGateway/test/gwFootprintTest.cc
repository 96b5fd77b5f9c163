// What a message takes of the heap as the gateway counts it: at least what
// allocating a copy of it takes, and near it, for each kind the gateway
// keeps; and an L2 item read from its fields weighs what reflection says.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <memory>
#include <string>

#include "gwHeapInUse.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwFootprint.h"

namespace Vantic {
namespace PublicCloud {
namespace {

using com::dravon::orv::l2::L2UpdateMappingItemMsg;
using com::dravon::orv::lcp::LcpDpMsg;

TEST(GwFootprint, AMessageCountsAtLeastWhatItsCopyTakes) {
  struct Case {
    const char *name;
    std::string text;  // an LcpDpMsg
  } cases[] = {
      {"MACs", "l2_update { mapping_update { type: VM_MAC vn_instance { vni: 1 } items { op: ADD vm_mac { vm_mac { "
               "mac: 1 } vtep_ip { ipv4: 2 } } } items { op: DEL vm_mac { vm_mac { mac: 3 } } } } }"},
      {"router subnets", "l3_update { cfg_msg { router_id: 7 subnet_update { added { ipv4: 1 prefix_length: 32 } "
                         "added { ipv4: 2 ipv4: 3 ipv4: 4 ipv4: 5 ipv4: 6 prefix_length: 24 } } } }"},
      {"firewall rules with long texts",
       "dfw_update { added { rule { id: 1 tag: \"" + std::string(300, 't') + "\" } } added { rule { id: 2 } } }"},
      {"unknown fields", "local_config_update { entity_id: \"vif-with-a-long-identifier\" }"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LcpDpMsg msg;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &msg));
    if (std::string(c.name) == "unknown fields") {
      msg.mutable_local_config_update(0)->GetReflection()->MutableUnknownFields(msg.mutable_local_config_update(0))
          ->AddLengthDelimited(900, std::string(200, 'u'));
    }
    // Repeated: what protobuf builds once per type comes first.
    for (int round = 0; round < 2; ++round) {
      const size_t before = HeapInUse();
      std::unique_ptr<LcpDpMsg> copy(new LcpDpMsg(msg));
      const size_t taken = HeapInUse() - before;
      const size_t counted = GwMessageFootprint(*copy);
      if (round == 1) {
        EXPECT_GE(counted, taken);
        EXPECT_LE(counted, 3 * taken);
      }
    }
  }
}

// A parse grows each list one element at a time, past what a copy of it
// reserves: a list of 7 integers holds 14, of 127 holds 254.
TEST(GwFootprint, AParsedMessageCountsAtLeastWhatItsParseTakes) {
  for (int n : {1, 4, 7, 15, 127, 1000}) {
    SCOPED_TRACE(n);
    LcpDpMsg msg;
    auto *subnets = msg.mutable_l3_update()->add_cfg_msg()->mutable_subnet_update();
    for (int i = 0; i < n; ++i) {
      subnets->add_added()->set_prefix_length(24);
    }
    auto *listed = subnets->add_added();
    for (int i = 0; i < n; ++i) {
      listed->add_ipv4(static_cast<uint32_t>(i));
    }
    const std::string bytes = msg.SerializeAsString();
    for (int round = 0; round < 2; ++round) {
      const size_t before = HeapInUse();
      std::unique_ptr<LcpDpMsg> parsed(new LcpDpMsg());
      ASSERT_TRUE(parsed->ParseFromString(bytes));
      const size_t taken = HeapInUse() - before;
      if (round == 1) {
        EXPECT_GE(GwMessageFootprint(*parsed), taken);
        EXPECT_LE(GwMessageFootprint(*parsed), 3 * taken);
      }
    }
  }
}

TEST(GwFootprint, AnL2ItemWeighsWhatReflectionSays) {
  const char *items[] = {
      "op: ADD",
      "op: ADD vm_mac { vm_mac { mac: 1 } vtep_ip { ipv4: 2 ipv6: \"0123456789abcdef\" } vtep_mac { mac: 3 } }",
      "op: ADD vm_ip { vm_ip { ipv4: 1 ipv6: \"0123456789abcdef\" } vm_mac { mac: 2 } }",
      "op: DEL vm_ip { vm_ip { ipv6: \"short\" } }",
      "op: ADD vtep { vtep_ip { ipv4: 1 } vtep_label { label: 4 dev_name: \"a-device-name-of-some-length\" } "
      "segment_id { ipv4: 5 } vtep_mac { mac: 6 } bfd_enabled: true }",
      "vtep_change { old_vtep_ip { ipv4: 1 } new_vtep_ip { ipv4: 2 } new_vtep_label { label: 3 } new_segment_id { "
      "ipv4: 4 } new_vtep_mac { mac: 5 } }",
  };
  for (const char *text : items) {
    L2UpdateMappingItemMsg item;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &item)) << text;
    EXPECT_EQ(GwL2ItemFootprint(item), GwMessageFootprint(item)) << text;
    item.mutable_vm_mac()->mutable_vm_mac()->GetReflection()
        ->MutableUnknownFields(item.mutable_vm_mac()->mutable_vm_mac())
        ->AddVarint(77, 1);
    EXPECT_EQ(GwL2ItemFootprint(item), GwMessageFootprint(item)) << text << ", with an unknown field";
  }
}

}  // namespace
}  // namespace PublicCloud
}  // namespace Vantic
