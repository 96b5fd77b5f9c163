// What the framework relies on beyond the wire: the type names under which
// status handlers are keyed, which core types the pool holds, and the file
// facts that the generic schema test does not see.
#include "crestol.pb.h"
#include "crestol_bridging_msg.pb.h"
#include "crestol_dp_messages.pb.h"
#include "crestol_l3_msg.pb.h"
#include "crestol_logical_switch_msg.pb.h"
#include "fabric_install_status.pb.h"
#include "host_node_status.pb.h"
#include "logical_port.pb.h"
#include "simple_l2.pb.h"
#include "transport_node_status.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

namespace agg = com::dravon::orv::management::agg::messaging;
namespace l2 = com::dravon::orv::management::crestol::l2;
namespace l3 = com::dravon::orv::management::crestol::l3;
namespace tns = com::dravon::orv::management::crestol::transport_node_status;
namespace node = com::dravon::orv::management::crestol::node;
namespace fis = com::dravon::orv::management::crestol::fabric_install_status;
namespace simple = com::dravon::orv::crestol::simple;

// Pairs a live message with the full name it must report. The base-class pointer lets messages of
// unrelated generated classes share one vector, and GetTypeName() is then called through Message.
// fullName is not owned: the table below passes string literals, which outlive it.
struct NamedType {
  std::shared_ptr<Message> instance;
  const char *fullName;
};

// Builds a default instance of T with nothing set, since the type name does not depend on field
// values. T must derive from the full google::protobuf::Message, or the conversion to NamedType's
// pointer does not compile.
template <class T>
NamedType Named(const char *fullName) {
  return {std::make_shared<T>(), fullName};
}

// Status handlers are keyed by GetTypeName() of a fresh instance, and the
// management plane names the same strings as target types and __TypeId__.
TEST(CrestolSchema, TypeNamesOfStatusAnswersAndRequests) {
  const std::vector<NamedType> types = {
      Named<l2::MacTableMsg>("com.dravon.orv.management.crestol.l2.MacTableMsg"),
      Named<l2::VtepTableMsg>("com.dravon.orv.management.crestol.l2.VtepTableMsg"),
      Named<l2::HostLogicalPortStatusMsg>("com.dravon.orv.management.crestol.l2.HostLogicalPortStatusMsg"),
      Named<l3::LogicalRouterPortArpTableMsg>("com.dravon.orv.management.crestol.l3.LogicalRouterPortArpTableMsg"),
      Named<l3::RouteTableMsg>("com.dravon.orv.management.crestol.l3.RouteTableMsg"),
      Named<l3::MsrRouteTableMsg>("com.dravon.orv.management.crestol.l3.MsrRouteTableMsg"),
      Named<l3::BgpNeighborMsg>("com.dravon.orv.management.crestol.l3.BgpNeighborMsg"),
      Named<l3::LogicalRoutersPerNodeMsg>("com.dravon.orv.management.crestol.l3.LogicalRoutersPerNodeMsg"),
      Named<fis::SoftwareStatusMsg>("com.dravon.orv.management.crestol.fabric_install_status.SoftwareStatusMsg"),
      Named<l2::BridgeEndpointStatusMsg>("com.dravon.orv.management.crestol.l2.BridgeEndpointStatusMsg"),
      Named<l2::BridgeEndpointsOnBridgeNodeMsg>("com.dravon.orv.management.crestol.l2.BridgeEndpointsOnBridgeNodeMsg"),
      Named<l2::BridgeClusterStatusMsg>("com.dravon.orv.management.crestol.l2.BridgeClusterStatusMsg"),
      Named<simple::HostLogicalPortStatusMsg>("com.dravon.orv.crestol.simple.HostLogicalPortStatusMsg"),
      Named<tns::ControlConnStatusesMsg>(
          "com.dravon.orv.management.crestol.transport_node_status.ControlConnStatusesMsg"),
      Named<tns::PnicBondsMsg>("com.dravon.orv.management.crestol.transport_node_status.PnicBondsMsg"),
      Named<tns::TunnelsSummaryMsg>("com.dravon.orv.management.crestol.transport_node_status.TunnelsSummaryMsg"),
      Named<tns::TunnelsMsg>("com.dravon.orv.management.crestol.transport_node_status.TunnelsMsg"),
      Named<node::NodeStatusPropertiesMsg>("com.dravon.orv.management.crestol.node.NodeStatusPropertiesMsg"),
      Named<agg::ClientDataRequestMsg>("com.dravon.orv.management.agg.messaging.ClientDataRequestMsg"),
      Named<agg::PullSummationStatsRequestMsg>("com.dravon.orv.management.agg.messaging.PullSummationStatsRequestMsg"),
      Named<agg::PullOverwriteStatsRequestMsg>("com.dravon.orv.management.agg.messaging.PullOverwriteStatsRequestMsg"),
      Named<agg::OnDemandStatsRequestMsg>("com.dravon.orv.management.agg.messaging.OnDemandStatsRequestMsg"),
      Named<agg::SummationStatsResponseMsg>("com.dravon.orv.management.agg.messaging.SummationStatsResponseMsg"),
      Named<agg::OverwriteStatsResponseMsg>("com.dravon.orv.management.agg.messaging.OverwriteStatsResponseMsg"),
      Named<agg::OnDemandStatsResponseMsg>("com.dravon.orv.management.agg.messaging.OnDemandStatsResponseMsg"),
  };
  // The comparison is by text, including the package. EXPECT rather than ASSERT keeps the loop
  // going, so one run reports every name that differs instead of stopping at the first.
  for (const NamedType &t : types) {
    EXPECT_EQ(t.instance->GetTypeName(), t.fullName);
  }
}

// The framework's core_types is the older file: the first eight messages of
// the agent's file and nothing else, so RpcStatusMsg must not resolve here.
TEST(CrestolSchema, CoreTypesCopyHoldsTheEightOlderMessages) {
  const DescriptorPool *pool = DescriptorPool::generated_pool();
  // This lookup has to succeed for the two null results after it to mean something: if the core
  // types were not linked in at all, RpcStatusMsg would be absent for the wrong reason. The
  // generated pool knows just the files compiled into this binary.
  EXPECT_NE(pool->FindMessageTypeByName("com.dravon.orv.ProductVersionMsg"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("com.dravon.orv.RpcStatusMsg"), nullptr);
  EXPECT_EQ(pool->FindEnumTypeByName("com.dravon.orv.TransportBindingType"), nullptr);

  // The key is the path under which the file was given to protoc, so moving it under a directory
  // prefix makes this lookup return null. ASSERT stops the test before the pointer is used.
  const FileDescriptor *core = pool->FindFileByName("core_types.proto");
  ASSERT_NE(core, nullptr);
  const std::vector<std::string> expected = {"VoidMsg",        "UuidMsg",       "IpAddressMsg", "IpPrefixMsg",
                                             "HostAddressMsg", "MacAddressMsg", "StringMsg",    "ProductVersionMsg"};
  // Comparing whole vectors checks count and declaration order together: a ninth message, a
  // missing one or two swapped ones all fail. name() is the short name, without the package used
  // in the lookups above.
  std::vector<std::string> names;
  for (int i = 0; i < core->message_type_count(); ++i) names.push_back(core->message_type(i)->name());
  EXPECT_EQ(names, expected);
  // This counts enums declared at the top level of the file. An enum nested in a message would not
  // show up here.
  EXPECT_EQ(core->enum_type_count(), 0);
}

// The L2 file alone carries options, and they give C++ no service code: the
// service exists only in the descriptor.
TEST(CrestolSchema, L2QueryServiceIsDescriptorOnly) {
  // Going through a message's descriptor finds the file without naming its path, so the test
  // survives a move of the file.
  const FileDescriptor *file = l2::MacTableMsg::descriptor()->file();
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_TRUE(file->options().py_generic_services());
  // The C++ option defaults to false, so this passes both when the file leaves it out and when it
  // sets it to false.
  EXPECT_FALSE(file->options().cc_generic_services());

  const auto *service =
      DescriptorPool::generated_pool()->FindServiceByName("com.dravon.orv.management.crestol.l2.L2QueryService");
  ASSERT_NE(service, nullptr);
  // The order matters: method(i) follows declaration order, and generic service dispatch can
  // address a method by its index.
  const char *methods[] = {"GetMacTable", "GetVtepTable", "GetLogicalPortLocation", "GetLogicalPortList"};
  ASSERT_EQ(service->method_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto *m = service->method(i);
    EXPECT_EQ(m->name(), methods[i]);
    // Comparing pointers is enough, because a pool holds one descriptor per type: equal pointers
    // mean that a method answers with the same message type it is asked with.
    EXPECT_EQ(m->input_type(), m->output_type()) << m->name();
  }

  // A size of zero means that no option is set at all. Even an option set explicitly to its
  // default would take bytes, so this is stricter than checking options one by one.
  for (const FileDescriptor *other : {agg::ClientDataRequestMsg::descriptor()->file(),
                                      l3::RouteTableMsg::descriptor()->file(), tns::TunnelsMsg::descriptor()->file()}) {
    EXPECT_EQ(other->options().ByteSizeLong(), 0u) << other->name();
  }
}

// A protobuf parser accepts a repeated scalar field in packed form even when the field is declared
// unpacked. This test feeds one packed run and expects two separate error codes, negative and in
// their original order.
TEST(CrestolSchema, PackedErrorCodesReadAsTheSameCodes) {
  const std::string packed(
      "\x1a\x14\x98\xf8\xff\xff\xff\xff\xff\xff\xff\x01"
      "\xf8\xd8\xff\xff\xff\xff\xff\xff\xff\x01",
      22);
  agg::TargetStatsMsg stats;
  ASSERT_TRUE(stats.ParseFromString(packed));
  ASSERT_EQ(stats.error_code_size(), 2);
  EXPECT_EQ(stats.error_code(0), -1000);
  EXPECT_EQ(stats.error_code(1), -5000);
  // Parsing also succeeds when a field is not understood, because its bytes are then kept as
  // unknown. A count of zero shows that both codes went into error_code and nothing was set aside.
  EXPECT_EQ(stats.GetReflection()->GetUnknownFields(stats).field_count(), 0);
}

// An absent enum reads its enum's first declared value, which is not 0
// everywhere and not the "unknown" value everywhere.
TEST(CrestolSchema, AbsentEnumsReadTheFirstDeclaredValue) {
  using edge = com::dravon::orv::edge::crestol::edge_status::OrvEdgeStatusRequestMsg;
  // Nothing is set yet, so type() returns the default. Setting TUNNELS and then clearing shows
  // that Clear() drops both the value and its presence, and the default comes back.
  edge request;
  EXPECT_EQ(request.type(), edge::PNIC_BONDS);
  request.set_type(edge::TUNNELS);
  request.Clear();
  EXPECT_FALSE(request.has_type());
  EXPECT_EQ(request.type(), edge::PNIC_BONDS);

  // Each temporary is an empty message. A reader that skips the has_ check takes a missing status
  // for a real one: a BridgeClusterStatusMsg without a status reads as UP, a
  // NodeInterfacePropertiesMsg without a link status as DOWN.
  EXPECT_EQ(l3::LogicalRouterStatusMsg().ha_status(), l3::LogicalRouterStatusMsg::ACTIVE);
  EXPECT_EQ(l2::BridgeClusterStatusMsg().status(), l2::BridgeClusterStatusMsg::UP);
  EXPECT_EQ(l2::LogicalPortState().state(), l2::LogicalPortState::UP);
  EXPECT_EQ(node::InterfaceAliasMsg().ip_configuration(), node::InterfaceAliasMsg::DHCP);
  EXPECT_EQ(node::NodeInterfacePropertiesMsg().link_status(), node::NodeInterfacePropertiesMsg::DOWN);
}

}  // namespace
