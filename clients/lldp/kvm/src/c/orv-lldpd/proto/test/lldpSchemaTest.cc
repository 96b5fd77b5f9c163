// The protobuf-c code of lldp.proto against the bytes of test/lldp.vectors
// (which protoc checks against the schema text), through the operations that
// the daemon calls: unpack and free of the request, init, size and pack of
// the reply.
#include "lldp.pb-c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes and skips blanks between them: "08 01" gives 0x08, 0x01.
// The loop needs two characters left, so a lone last digit is dropped; vectors must use full
// pairs.
Bytes Hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Works for each generated message type through its 'base' member. The buffer is sized by the
// library's own count, and the check fails the test if packing writes a different number of bytes.
template <class Msg>
Bytes Pack(const Msg *msg) {
  Bytes out(protobuf_c_message_get_packed_size(&msg->base));
  EXPECT_EQ(protobuf_c_message_pack(&msg->base, out.data()), out.size());
  return out;
}

// Frees the nested messages and strings along with the request. The null allocator selects the
// library's default, matching the one that UnpackRequest() unpacks with.
struct RequestDeleter {
  void operator()(Com__Dravon__Orv__Lldp__LldpInterfacesRequestMsg *m) const {
    com__dravon__orv__lldp__lldp_interfaces_request_msg__free_unpacked(m, nullptr);
  }
};
using Request = std::unique_ptr<Com__Dravon__Orv__Lldp__LldpInterfacesRequestMsg, RequestDeleter>;

// Holds nullptr when the library rejects the bytes, so tests check the result before reading
// fields.
Request UnpackRequest(const Bytes &wire) {
  return Request(com__dravon__orv__lldp__lldp_interfaces_request_msg__unpack(nullptr, wire.size(), wire.data()));
}

// protobuf-c 1.4 fills an absent enum with its first value, so a query
// without a type reads ALL_INTERFACES: only has_type tells it from a real
// ALL_INTERFACES query, which is answered differently.
TEST(LldpSchema, RequestWithoutTypeHasNoTypeFlag) {
  // Zero bytes are a valid message in which every field is absent, so this must unpack rather than
  // fail.
  Request req = UnpackRequest({});
  ASSERT_NE(req, nullptr);
  EXPECT_FALSE(req->has_type);
  EXPECT_EQ(req->type, COM__DRAVON__ORV__LLDP__LLDP_INTERFACES_REQUEST_MSG__REQUEST_TYPE__ALL_INTERFACES);
  EXPECT_EQ(req->interfaces, nullptr);

  // 08 is the tag of field 1 as a varint and 01 its value; having the field on the wire is what
  // sets the flag.
  req = UnpackRequest(Hex("08 01"));
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->has_type);
}

TEST(LldpSchema, ListQueryDecodes) {
  // Read from the outside in: 08 02 is the type, 12 08 opens the 8-byte interface list, 0a 06 its
  // first 6-byte element, and 0a 04 the 4-byte name, "eth0".
  Request req = UnpackRequest(Hex("08 02 12 08 0a 06 0a 04 65 74 68 30"));
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->has_type);
  EXPECT_EQ(req->type, COM__DRAVON__ORV__LLDP__LLDP_INTERFACES_REQUEST_MSG__REQUEST_TYPE__LIST_OF_INTERFACES);
  ASSERT_NE(req->interfaces, nullptr);
  ASSERT_EQ(req->interfaces->n_interfaces, 1u);
  EXPECT_STREQ(req->interfaces->interfaces[0]->interface_name, "eth0");
}

// A query that is cut short or whose length runs past the end is refused.
TEST(LldpSchema, MalformedQueriesAreRefused) {
  // In order: a tag without its value, a list that claims 8 bytes but has 5, a length of
  // 0xffffffff with nothing behind it, and a length of 1 with no byte left.
  for (const char *hex : {"08", "12 08 0a 06 0a 04 65", "12 ff ff ff ff 0f", "0a 01"}) {
    EXPECT_EQ(UnpackRequest(Hex(hex)), nullptr) << hex;
  }
}

TEST(LldpSchema, EmptyReplyPacksToNothing) {
  Com__Dravon__Orv__Lldp__LldpInterfacesMsg reply;
  // Init sets the descriptor that size and pack work from and leaves every field absent, which is
  // why the reply takes no bytes.
  com__dravon__orv__lldp__lldp_interfaces_msg__init(&reply);
  EXPECT_EQ(com__dravon__orv__lldp__lldp_interfaces_msg__get_packed_size(&reply), 0u);
  EXPECT_TRUE(Pack(&reply).empty());
}

TEST(LldpSchema, CapabilitiesAreWrittenUnpacked) {
  Com__Dravon__Orv__Lldp__LldpNeighborMsg neighbor;
  com__dravon__orv__lldp__lldp_neighbor_msg__init(&neighbor);
  Com__Dravon__Orv__Lldp__LldpNeighborMsg__SystemCapabilities caps[] = {
      COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_BRIDGE,
      COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_ROUTER};
  neighbor.n_caps = 2;
  neighbor.caps = caps;
  // Each value repeats the tag 30 (field 6, varint): 30 04, then 30 10. The packed form would be
  // 32 02 04 10, so this fails if the schema's packing option changes.
  EXPECT_EQ(Pack(&neighbor), Hex("30 04 30 10"));
}

TEST(LldpSchema, FullReplyPacksToTheVectorBytes) {
  // The messages below only point at these arrays and at the locals, and nothing here is freed
  // through the library; all of them must outlive the Pack() calls.
  static uint8_t localMac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  static uint8_t peerMac[] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static uint8_t mgmtAddr[] = {10, 0, 0, 1};
  static uint8_t oid[] = {1};
  Com__Dravon__Orv__Lldp__LldpNeighborMsg__SystemCapabilities caps[] = {
      COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_BRIDGE,
      COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_ROUTER};
  Com__Dravon__Orv__Lldp__LldpNeighborMsg__SystemCapabilities enabled[] = {
      COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_BRIDGE};

  Com__Dravon__Orv__Lldp__LldpNeighborMsg neighbor;
  com__dravon__orv__lldp__lldp_neighbor_msg__init(&neighbor);
  neighbor.name = const_cast<char *>("p1");
  // Optional numbers and byte fields are written only when their has_ flag is set, while a string
  // counts as present once its pointer is not NULL.
  neighbor.has_mac = 1;
  neighbor.mac = {sizeof peerMac, peerMac};
  neighbor.port_desc = const_cast<char *>("d");
  neighbor.system_name = const_cast<char *>("sw");
  neighbor.system_desc = const_cast<char *>("x");
  neighbor.n_caps = 2;
  neighbor.caps = caps;
  neighbor.n_enabled_caps = 1;
  neighbor.enabled_caps = enabled;
  neighbor.has_mgmt_addr_type = 1;
  neighbor.mgmt_addr_type = COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__MGMT_ADDR_TYPE__MGMT_ADDRTYPE_IPv4;
  neighbor.has_mgmt_addr = 1;
  neighbor.mgmt_addr = {sizeof mgmtAddr, mgmtAddr};
  neighbor.has_ifindex = 1;
  neighbor.ifindex = 5;
  neighbor.has_port_number = 1;
  neighbor.port_number = 6;
  neighbor.has_oid = 1;
  neighbor.oid = {sizeof oid, oid};
  neighbor.has_link_aggregation_capable = 1;
  neighbor.link_aggregation_capable = 1;
  neighbor.has_link_aggregation_status = 1;
  // A zero with its flag set must still be sent: it is the 70 00 near the end of the expected
  // bytes.
  neighbor.link_aggregation_status = 0;
  neighbor.has_link_aggregation_port_id = 1;
  neighbor.link_aggregation_port_id = 7;

  // Repeated messages are arrays of pointers, so even a single neighbour needs this one-element
  // array, and 'n_neighbors' has to agree with it.
  Com__Dravon__Orv__Lldp__LldpNeighborMsg *neighbors[] = {&neighbor};
  Com__Dravon__Orv__Lldp__LldpInterfaceMsg iface;
  com__dravon__orv__lldp__lldp_interface_msg__init(&iface);
  iface.interface_name = const_cast<char *>("eth0");
  iface.has_mac = 1;
  iface.mac = {sizeof localMac, localMac};
  iface.has_ifindex = 1;
  iface.ifindex = 2;
  iface.n_neighbors = 1;
  iface.neighbors = neighbors;

  Com__Dravon__Orv__Lldp__LldpInterfaceMsg *ifaces[] = {&iface};
  Com__Dravon__Orv__Lldp__LldpInterfacesMsg reply;
  com__dravon__orv__lldp__lldp_interfaces_msg__init(&reply);
  reply.n_interfaces = 1;
  reply.interfaces = ifaces;

  // The outer 0a 43 announces one interface record of 67 bytes; inside it, 22 31 opens the 49-byte
  // neighbour. Adding a field to the test means raising both lengths. Dropping the first two bytes
  // leaves the bare interface record, which the last check uses.
  const Bytes expected =
      Hex("0a 43 0a 04 65 74 68 30 12 06 00 11 22 33 44 55 18 02 22 31 0a 02 70 31 12 06 aa bb cc dd ee ff "
          "1a 01 64 22 02 73 77 2a 01 78 30 04 30 10 38 04 40 01 4a 04 0a 00 00 01 50 05 58 06 62 01 01 68 "
          "01 70 00 78 07");
  EXPECT_EQ(com__dravon__orv__lldp__lldp_interfaces_msg__get_packed_size(&reply), expected.size());
  EXPECT_EQ(Pack(&reply), expected);
  // A single interface saved alone is its inner record.
  EXPECT_EQ(Pack(&iface), Bytes(expected.begin() + 2, expected.end()));
}

}  // namespace
