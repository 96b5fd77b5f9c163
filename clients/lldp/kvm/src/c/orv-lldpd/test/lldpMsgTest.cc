// The neighbour query's replies and saved files, decoded again with the
// generated code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lldp-msg.h"
#include "lldpTableFixture.h"

using namespace lldptest;

namespace {

typedef Com__Dravon__Orv__Lldp__LldpInterfacesMsg InterfacesMsg;
typedef Com__Dravon__Orv__Lldp__LldpInterfaceMsg InterfaceMsg;

// Deleter for what the generated unpack function returns: it frees the nested messages as well.
// The null allocator means the default one and has to match the null passed when unpacking.
struct Unpacked {
  void operator()(InterfacesMsg *m) const { com__dravon__orv__lldp__lldp_interfaces_msg__free_unpacked(m, nullptr); }
};

class Msg : public TableFixture {
 protected:
  // Encodes a reply from the fixture's interfaces and table, then decodes it again. Unpacking
  // copies what it needs, so the encoded buffer is freed at once. The null check is an EXPECT
  // because ASSERT macros return without a value and do not compile in a function that returns
  // one.
  std::unique_ptr<InterfacesMsg, Unpacked> Reply(const LldpInterfacesRequestMsg *req) {
    uint8_t *out;
    size_t len;
    lldp_msg_reply(ifaces_, table_, req, &out, &len);
    InterfacesMsg *m = com__dravon__orv__lldp__lldp_interfaces_msg__unpack(nullptr, len, out);
    free(out);
    EXPECT_NE(nullptr, m);
    return std::unique_ptr<InterfacesMsg, Unpacked>(m);
  }

  // A list request naming 'names' (nullptr: an element without a name).
  std::unique_ptr<InterfacesMsg, Unpacked> ListReply(const std::vector<const char *> &names, bool withType = true) {
    // Sized up front because 'ptrs' keeps the addresses of its elements; growing it later would
    // leave them dangling.
    std::vector<InterfaceMsg> wanted(names.size());
    std::vector<InterfaceMsg *> ptrs;
    for (size_t k = 0; k < names.size(); k++) {
      com__dravon__orv__lldp__lldp_interface_msg__init(&wanted[k]);
      // The generated field is a plain char pointer. These messages live on the stack and only
      // borrow the names, so they must not go through free_unpacked.
      wanted[k].interface_name = const_cast<char *>(names[k]);
      ptrs.push_back(&wanted[k]);
    }
    InterfacesMsg list;
    com__dravon__orv__lldp__lldp_interfaces_msg__init(&list);
    list.n_interfaces = ptrs.size();
    list.interfaces = ptrs.data();
    LldpInterfacesRequestMsg req;
    com__dravon__orv__lldp__lldp_interfaces_request_msg__init(&req);
    // With the flag false the type counts as absent, whatever value is set on the next line.
    req.has_type = withType;
    req.type = COM__DRAVON__ORV__LLDP__LLDP_INTERFACES_REQUEST_MSG__REQUEST_TYPE__LIST_OF_INTERFACES;
    req.interfaces = &list;
    return Reply(&req);
  }

  static std::vector<std::string> Names(const InterfacesMsg &m) {
    std::vector<std::string> n;
    for (size_t k = 0; k < m.n_interfaces; k++) {
      n.push_back(m.interfaces[k]->interface_name);
    }
    return n;
  }
};

// Neighbours are fed to index 6, which is eth1; eth0 has index 5 and must be listed even with
// none.
TEST_F(Msg, AllInterfacesInRowOrderWithTheirNeighbours) {
  Feed(6,
       Frame({Mandatory("p1"), Tlv(7, {0, 0x14, 0, 0x04}), Tlv(127, {0x00, 0x12, 0x0f, 3, 3, 0, 0, 1, 2}),
              Tlv(8, {5, 1, 10, 0, 0, 1, 3, 0, 0, 0, 7, 2, 'o', 'i'}), End()}),
       0);
  // Both IDs are MACs, so this neighbour has no name. It has the same MAC as "p1" and must still
  // be an entry of its own.
  Feed(6, Frame({Tlv(1, Cat({{4}, kPeerMac})), Tlv(2, Cat({{3}, kPeerMac})), Tlv(3, {0, 9}), End()}), 0);
  LldpInterfacesRequestMsg req;
  com__dravon__orv__lldp__lldp_interfaces_request_msg__init(&req);
  req.has_type = true;
  req.type = COM__DRAVON__ORV__LLDP__LLDP_INTERFACES_REQUEST_MSG__REQUEST_TYPE__ALL_INTERFACES;
  auto m = Reply(&req);
  ASSERT_EQ((std::vector<std::string>{"eth0", "eth1"}), Names(*m));
  const InterfaceMsg &eth0 = *m->interfaces[0], &eth1 = *m->interfaces[1];
  EXPECT_EQ(0u, eth0.n_neighbors);
  EXPECT_EQ(5u, eth0.ifindex);
  ASSERT_EQ(6u, eth0.mac.len);
  EXPECT_EQ(0xa1, eth0.mac.data[5]);
  ASSERT_EQ(2u, eth1.n_neighbors);

  // The order of the neighbours is left open, so each one is recognised by whether it has a name.
  for (size_t k = 0; k < 2; k++) {
    const auto &n = *eth1.neighbors[k];
    if (!n.name) {  // the one known by MACs only
      EXPECT_EQ(0u, n.n_caps);
      EXPECT_FALSE(n.has_mgmt_addr);
      continue;
    }
    EXPECT_STREQ("p1", n.name);
    ASSERT_EQ(2u, n.n_caps);
    // Capabilities are listed from the lowest bit up: 0x0014 gives bit 2, Bridge, then bit 4,
    // Router.
    EXPECT_EQ(COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_BRIDGE, n.caps[0]);
    EXPECT_EQ(COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_ROUTER, n.caps[1]);
    ASSERT_EQ(1u, n.n_enabled_caps);
    EXPECT_EQ(COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__SYSTEM_CAPABILITIES__SYSTEM_CAP_BRIDGE, n.enabled_caps[0]);
    EXPECT_EQ(COM__DRAVON__ORV__LLDP__LLDP_NEIGHBOR_MSG__MGMT_ADDR_TYPE__MGMT_ADDRTYPE_IPv4, n.mgmt_addr_type);
    // The string length of 5 in the frame includes the subtype byte; the reply carries the bare
    // address.
    EXPECT_EQ(4u, n.mgmt_addr.len);
    // Interface numbering subtype 3 is a system port number, so the 7 goes there and ifindex stays
    // absent.
    EXPECT_TRUE(n.has_port_number);
    EXPECT_EQ(7u, n.port_number);
    EXPECT_FALSE(n.has_ifindex);
    EXPECT_EQ(std::string("oi"), std::string(reinterpret_cast<char *>(n.oid.data), n.oid.len));
    // The status byte 3 has both bits set: bit 0 for capable, bit 1 for active.
    EXPECT_TRUE(n.link_aggregation_capable);
    EXPECT_TRUE(n.link_aggregation_status);
    // The port ID bytes 0, 0, 1, 2 read as big-endian give 256 + 2.
    EXPECT_EQ(258u, n.link_aggregation_port_id);
  }
}

TEST_F(Msg, ListRequestsNameInterfacesOnceInRowOrder) {
  // An unknown name is passed over without an error, and a repeated one gives a single entry.
  EXPECT_EQ((std::vector<std::string>{"eth1"}), Names(*ListReply({"nosuch", "eth1", "eth1"})));
  // An element without a name is skipped, and the reply follows the table's order, not the
  // request's.
  EXPECT_EQ((std::vector<std::string>{"eth0", "eth1"}), Names(*ListReply({"eth1", nullptr, "eth0"})));
  // An empty list selects nothing; it does not stand for all interfaces.
  EXPECT_EQ(0u, ListReply({})->n_interfaces);
  // A request without a type is a list request too.
  EXPECT_EQ((std::vector<std::string>{"eth0"}), Names(*ListReply({"eth0"}, false)));
}

TEST_F(Msg, OneInterfaceAndAnEmptyList) {
  uint8_t *out;
  size_t len;
  lldp_msg_interface(&ifaces_->v[1], table_, &out, &len);
  InterfaceMsg *im = com__dravon__orv__lldp__lldp_interface_msg__unpack(nullptr, len, out);
  ASSERT_NE(nullptr, im);
  EXPECT_STREQ("eth1", im->interface_name);
  EXPECT_EQ(6u, im->ifindex);
  com__dravon__orv__lldp__lldp_interface_msg__free_unpacked(im, nullptr);
  free(out);

  lldp_ifaces *none = lldp_ifaces_create();
  // A message without any set field encodes to zero bytes in protobuf, hence the length of 0. The
  // buffer is freed all the same.
  lldp_msg_reply(none, table_, nullptr, &out, &len);
  EXPECT_EQ(0u, len);
  free(out);
  lldp_ifaces_unref(none);
}

}  // namespace
