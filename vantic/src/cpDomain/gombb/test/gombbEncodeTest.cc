// The router configuration encoders, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config_entity_properties.pb.h"
#include "cpDomain/gombb/gombbEncode.h"
#include "orvChannel/ctrlMsg.h"

namespace Vantic {
namespace {

namespace l3 = com::dravon::orv::l3;
namespace cfgpb = com::dravon::orv::config;
typedef std::vector<uint8_t> Bytes;

const uint32_t kIp10_1_2_3 = 0x0A010203;

// Does no bounds check: from + n must not pass the end of m. That is why the tests assert the
// exact size before they slice; a short message would otherwise be read out of range.
Bytes Slice(const GombbMsg &m, size_t from, size_t n) {
  return Bytes(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(from + n));
}

// Left gives the first 16 hex digits of kUuidText and right the last 16, so a swapped half or byte
// order shows up in the text comparison.
void SetUuid(com::dravon::orv::UuidMsg *u) {
  u->set_left(0x0011223344556677ull);
  u->set_right(0x8899AABBCCDDEEFFull);
}
const char kUuidText[] = "00112233-4455-6677-8899-aabbccddeeff";

TEST(GombbEncode, FixedMessagesOfTheLink) {
  EXPECT_EQ((Bytes{0, 1, 0, 8, 0, 0, 0, 0}), BuildInitMsg());

  // 4096 is 0x1000, sent big-endian as 0, 0, 0x10, 0. The outer length 12 is the 4-byte header
  // plus an 8-byte item that carries its own type and length.
  EXPECT_EQ((Bytes{0, 2, 0, 12, 0, 1, 0, 8, 0, 0, 0x10, 0}), BuildMaxMsgLenConfigureMsg(4096));

  // DOWN leaves the controller field zero but still names the router and
  // this host's address.
  EXPECT_EQ((Bytes{0, 3, 0, 17, 0, 0, 0, 0, 1, 0, 0, 0, 5, 10, 0, 0, 9}),
            BuildLinkChangeMsg("10.0.0.1", "10.0.0.9", 5, kGombLinkDown));
  // The 17 bytes are header (4), controller address (4), a status byte that is 0 for up and 1 for
  // down, router id (4) and this host's address (4).
  EXPECT_EQ((Bytes{0, 3, 0, 17, 10, 0, 0, 1, 0, 0, 0, 0, 5, 10, 0, 0, 9}),
            BuildLinkChangeMsg("10.0.0.1", "10.0.0.9", 5, kGombLinkUp));
}

// An item is 4 bytes of type and length, 4 of router id, 64 of zero-padded name and 4 of value, 76
// in all. Only the value is little-endian: 1500 is 0x05DC and goes out as DC 05, while the length
// 0x4C and the router id are big-endian.
TEST(GombbEncode, TunableValueIsLittleEndian) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(5);
  cfg.mutable_tunable_update()->set_name("abc");
  cfg.mutable_tunable_update()->set_value(1500);
  GombbMsg item = GOMBTunableUpdatePB2TLV(cfg);
  ASSERT_EQ(76u, item.size());
  EXPECT_EQ((Bytes{0x00, 0x12, 0x00, 0x4C, 0, 0, 0, 5, 0x61, 0x62, 0x63}), Slice(item, 0, 11));
  EXPECT_EQ(Bytes(72 - 11, 0), Slice(item, 11, 72 - 11));
  EXPECT_EQ((Bytes{0xDC, 0x05, 0, 0}), Slice(item, 72, 4));

  // 64 characters fill the whole name field, so the encoder returns an empty message instead of
  // cutting the name; 63 is the longest that leaves room for the zero.
  cfg.mutable_tunable_update()->set_name(std::string(64, 'n'));
  EXPECT_TRUE(GOMBTunableUpdatePB2TLV(cfg).empty()) << "a name without room for its zero";
}

// A FLUSH frame from a controller around the serialized request.
Bytes FlushFrame(const l3::LogRouterFlushMsg &flush) {
  std::string body = flush.SerializeAsString();
  // The header bytes stay zero: the encoder needs them present, to find the body behind them, but
  // does not need them filled in.
  Bytes frame(ORVChannel::kCtrlMsgHdrLen + body.size(), 0);
  for (size_t i = 0; i < body.size(); ++i) frame[ORVChannel::kCtrlMsgHdrLen + i] = static_cast<uint8_t>(body[i]);
  return frame;
}

TEST(GombbEncode, FlushWithAndWithoutArpData) {
  l3::LogRouterFlushMsg flush;
  flush.set_router_id(5);
  flush.set_type(l3::LogRouterFlushMsg::ROUTE);
  flush.set_flavor(l3::LogRouterFlushMsg::HARD);
  Bytes frame = FlushFrame(flush);
  // The outer message has 14 bytes and its single item 10: type and length, router id, then one
  // byte each for the flush type and flavor.
  EXPECT_EQ((Bytes{0, 6, 0, 14, 0, 6, 0, 10, 0, 0, 0, 5, 12, 2}), GOMBFlushPB2TLV(frame.data(), frame.size()));

  flush.mutable_arp_data()->mutable_destination_ip()->set_ipv4(kIp10_1_2_3);
  SetUuid(flush.mutable_arp_data()->mutable_port_id());
  frame = FlushFrame(flush);
  GombbMsg msg = GOMBFlushPB2TLV(frame.data(), frame.size());
  // ARP data adds a 64-byte field for the port's UUID text and a 4-byte address to the 14 bytes of
  // the short form, giving 82. The inner length is again 4 less, 78.
  ASSERT_EQ(82u, msg.size());
  EXPECT_EQ((Bytes{0, 6, 0, 82, 0, 6, 0, 78}), Slice(msg, 0, 8));
  EXPECT_EQ(std::string(kUuidText), std::string(msg.begin() + 14, msg.begin() + 14 + 36));
  EXPECT_EQ(Bytes(64 - 36, 0), Slice(msg, 14 + 36, 64 - 36));
  EXPECT_EQ((Bytes{3, 2, 1, 10}), Slice(msg, 78, 4));

  // Unset fields are zero bytes.
  l3::LogRouterFlushMsg bare;
  frame = FlushFrame(bare);
  EXPECT_EQ((Bytes{0, 6, 0, 14, 0, 6, 0, 10, 0, 0, 0, 0, 0, 0}), GOMBFlushPB2TLV(frame.data(), frame.size()));
}

TEST(GombbEncode, FlushThatDoesNotParseIsNotEncoded) {
  Bytes frame(ORVChannel::kCtrlMsgHdrLen, 0);
  frame.push_back(0x18);  // field 3 varint, cut short
  EXPECT_TRUE(GOMBFlushPB2TLV(frame.data(), frame.size()).empty());
  // A length of 10 ends inside the frame header, so there is no body to parse; this must be
  // refused before the header length is subtracted.
  EXPECT_TRUE(GOMBFlushPB2TLV(frame.data(), 10).empty());
}

l3::L3ConfigMsg PortAdd(int subnets, int relays, cfgpb::LogRouterPortAttachmentMsg::LinkType link) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(5);
  cfg.set_entity_type(cfgpb::LOG_ROUTER_PORT);
  SetUuid(cfg.mutable_entity_uuid());
  l3::L3EntityUpdateMsg *u = cfg.mutable_entity_update();
  u->set_operation(l3::L3EntityUpdateMsg::UPDATE_OP);
  l3::LogRouterPortMsg *port = u->mutable_logical_router_port();
  // Wider than the one byte the item has for it: only the low byte, 0x02, appears at offset 76.
  port->set_type(0x102);
  port->set_id(77);
  port->mutable_mac()->set_mac(0x0000AABBCCDDEEFFull);
  port->mutable_multicast_ip()->set_ipv4(0xEF000001);
  port->mutable_attachment()->set_link_type(link);
  port->mutable_attachment()->set_mtu(1500);
  for (int i = 0; i < subnets; ++i) {
    auto *s = port->add_subnets();
    s->add_ipv4(kIp10_1_2_3 + static_cast<uint32_t>(i));
    s->set_prefix_length(24);
  }
  for (int i = 0; i < relays; ++i) port->add_dhcp_relay()->set_ipv4(0xC0A80001 + static_cast<uint32_t>(i));
  return cfg;
}

TEST(GombbEncode, PortAddLayout) {
  GombbMsg item = GOMBEntityUpdatePB2TLV(PortAdd(2, 0, cfgpb::LogRouterPortAttachmentMsg::DOWNLINK));
  // The fixed part is 104 bytes, and each subnet adds 8, an address and a mask: 104 + 2 * 8 = 120.
  // Without relays there is no relay block, not even a zero count.
  ASSERT_EQ(120u, item.size());
  EXPECT_EQ((Bytes{0, 4, 0, 120, 0, 0, 0, 5, 1, 0, 0, 0}), Slice(item, 0, 12));
  EXPECT_EQ(std::string(kUuidText), std::string(item.begin() + 12, item.begin() + 48));
  // The MTU 1500 is big-endian here (0x05, 0xDC), the reverse of the tunable's value.
  EXPECT_EQ((Bytes{0x02, 2, 0x02, 0x02, 0, 0, 0, 77, 0, 0, 0x05, 0xDC}), Slice(item, 76, 12));
  EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0, 0xEF, 0, 0, 1}), Slice(item, 92, 12));
  EXPECT_EQ((Bytes{10, 1, 2, 3, 255, 255, 255, 0, 10, 1, 2, 4, 255, 255, 255, 0}), Slice(item, 104, 16));

  item = GOMBEntityUpdatePB2TLV(PortAdd(2, 2, cfgpb::LogRouterPortAttachmentMsg::UPLINK));
  // Relays add a 4-byte block that starts with their count, then 4 bytes each: 120 + 4 + 2 * 4 =
  // 132.
  ASSERT_EQ(132u, item.size());
  EXPECT_EQ((Bytes{0x02, 0x11}), Slice(item, 78, 2));
  EXPECT_EQ((Bytes{2, 0, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2}), Slice(item, 120, 12));
}

TEST(GombbEncode, LifFlagsByLinkType) {
  struct Case {
    uint32_t link;
    bool relay;
    uint16_t flags;
  } cases[] = {
      {cfgpb::LogRouterPortAttachmentMsg::UPLINK, false, 0x0201},
      {cfgpb::LogRouterPortAttachmentMsg::DOWNLINK, true, 0x0212},
      {cfgpb::LogRouterPortAttachmentMsg::BACKPLANE, false, 0x0204},
      {cfgpb::LogRouterPortAttachmentMsg::LINKED, false, 0x0208},
      {cfgpb::LogRouterPortAttachmentMsg::LOOPBACK, false, 0x0200},
      {0, true, 0x0210},
      {99, false, 0x0200},
  };
  // 0x0200 is set in every case, the link type adds at most one of the low four bits, and a relay
  // adds 0x10. A downlink with a relay is 0x0200 + 0x02 + 0x10 = 0x0212; loopback, 0 and the
  // unknown 99 add no link bit.
  for (const Case &c : cases) EXPECT_EQ(c.flags, GOMBGetTLVLifFlags(c.link, c.relay)) << c.link;

  // An unset link type is not read as the schema's first value.
  l3::L3ConfigMsg cfg = PortAdd(0, 0, cfgpb::LogRouterPortAttachmentMsg::UPLINK);
  // A protobuf getter returns the default for an unset enum, so the encoder has to test for
  // presence to arrive at plain 0x0200.
  cfg.mutable_entity_update()->mutable_logical_router_port()->mutable_attachment()->clear_link_type();
  GombbMsg item = GOMBEntityUpdatePB2TLV(cfg);
  ASSERT_EQ(104u, item.size());
  EXPECT_EQ((Bytes{0x02, 0x00}), Slice(item, 78, 2));
}

TEST(GombbEncode, PortDelete) {
  l3::L3ConfigMsg cfg = PortAdd(2, 2, cfgpb::LogRouterPortAttachmentMsg::UPLINK);
  cfg.mutable_entity_update()->set_operation(l3::L3EntityUpdateMsg::DELETE_OP);
  GombbMsg item = GOMBEntityUpdatePB2TLV(cfg);
  // A delete ends after the port id: 76 + 8 = 84. Subnets and relays are left out and the flags
  // are zero, although the configuration still carries them.
  ASSERT_EQ(84u, item.size());
  EXPECT_EQ((Bytes{0, 4, 0, 84, 0, 0, 0, 5, 0, 1}), Slice(item, 0, 10));
  EXPECT_EQ((Bytes{0x02, 0, 0, 0, 0, 0, 0, 77}), Slice(item, 76, 8));
}

l3::L3ConfigMsg Route(l3::L3EntityUpdateMsg::Operation op, int add, int del) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(5);
  cfg.set_entity_type(cfgpb::STATIC_ROUTE);
  l3::L3EntityUpdateMsg *u = cfg.mutable_entity_update();
  u->set_operation(op);
  u->mutable_fib()->mutable_prefix()->set_ipv4(0x0A000000);
  u->mutable_fib()->mutable_prefix()->set_prefix_length(8);
  for (int i = 0; i < add; ++i)
    u->mutable_fib()->add_nh_add()->mutable_ip()->set_ipv4(0xC0A80001 + static_cast<uint32_t>(i));
  for (int i = 0; i < del; ++i)
    u->mutable_fib()->add_nh_del()->mutable_ip()->set_ipv4(0xC0A800F0 + static_cast<uint32_t>(i));
  return cfg;
}

TEST(GombbEncode, RouteItems) {
  // Three hops of 6 bytes follow 27 fixed bytes: 27 + 18 = 45. The byte at offset 12 counts from
  // itself to the end, 45 - 12 = 33, and the one at 24 does the same for the hop part, 4 + 18 =
  // 22.
  GombbMsg add = GOMBEntityUpdatePB2TLV(Route(l3::L3EntityUpdateMsg::UPDATE_OP, 3, 0));
  ASSERT_EQ(45u, add.size());
  EXPECT_EQ((Bytes{0, 5, 0,  45, 0, 0, 0, 5,  0, 0, 0, 1, 33,  1,   2, 1, 0,
                   0, 8, 10, 0,  0, 0, 3, 22, 0, 3, 1, 4, 192, 168, 0, 1}),
            Slice(add, 0, 33));
  EXPECT_EQ((Bytes{1, 4, 192, 168, 0, 3}), Slice(add, 39, 6));

  // One deleted hop is enough to turn the item from type 5 into type 20, which holds both counts
  // (3, 1) ahead of the prefix. Added hops come first, so the deleted one sits at 24 + 3 * 6 = 42.
  GombbMsg nh = GOMBEntityUpdatePB2TLV(Route(l3::L3EntityUpdateMsg::UPDATE_OP, 3, 1));
  ASSERT_EQ(48u, nh.size());
  EXPECT_EQ((Bytes{0, 20, 0, 48, 0, 0, 0, 5, 0, 1, 0, 0, 36, 2, 1, 8, 3, 1, 0, 0, 10, 0, 0, 0}), Slice(nh, 0, 24));
  EXPECT_EQ((Bytes{1, 4, 192, 168, 0, 0xF0}), Slice(nh, 42, 6));

  // Deleting a route names only its prefix: the two added and two deleted hops in the input leave
  // no trace in the 20 bytes.
  EXPECT_EQ((Bytes{0, 5, 0, 20, 0, 0, 0, 5, 0, 1, 0, 0, 8, 2, 1, 8, 10, 0, 0, 0}),
            GOMBEntityUpdatePB2TLV(Route(l3::L3EntityUpdateMsg::DELETE_OP, 2, 2)));

  // No next hop at all, and a next hop without an address.
  GombbMsg bare = GOMBEntityUpdatePB2TLV(Route(l3::L3EntityUpdateMsg::UPDATE_OP, 0, 0));
  ASSERT_EQ(27u, bare.size());
  EXPECT_EQ((Bytes{15}), Slice(bare, 12, 1));
  EXPECT_EQ((Bytes{4, 0, 0}), Slice(bare, 24, 3));
  l3::L3ConfigMsg noIp = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 0, 0);
  noIp.mutable_entity_update()->mutable_fib()->add_nh_add();
  // A hop without an address still gets its record, with a zero address, so the hop count and the
  // records agree.
  EXPECT_EQ((Bytes{1, 4, 0, 0, 0, 0}), Slice(GOMBEntityUpdatePB2TLV(noIp), 27, 6));
}

TEST(GombbEncode, WhatGivesNoItem) {
  l3::L3ConfigMsg v6 = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 1, 0);
  v6.mutable_entity_update()->mutable_fib()->mutable_prefix()->set_ipv6(std::string(16, '\1'));
  l3::L3ConfigMsg other = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 1, 0);
  other.set_entity_type(cfgpb::LOG_SWITCH);
  l3::L3ConfigMsg noOp = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 1, 0);
  noOp.mutable_entity_update()->clear_operation();
  l3::L3ConfigMsg manyHops = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 41, 0);
  // The limit of 40 hops is on added and deleted together: 30 + 11 is refused just as 41 added
  // are.
  l3::L3ConfigMsg manyMixed = Route(l3::L3EntityUpdateMsg::UPDATE_OP, 30, 11);
  for (const l3::L3ConfigMsg *cfg : {&v6, &other, &noOp, &manyHops, &manyMixed})
    EXPECT_TRUE(GOMBEntityUpdatePB2TLV(*cfg).empty()) << cfg->ShortDebugString();
  // 40 hops make the one-byte length at offset 12 exactly 255 (15 + 6 * 40), its largest value; a
  // 41st would overflow it.
  EXPECT_EQ(27u + 6 * 40, GOMBEntityUpdatePB2TLV(Route(l3::L3EntityUpdateMsg::UPDATE_OP, 40, 0)).size());
}

TEST(GombbEncode, SubnetUpdate) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(5);
  SetUuid(cfg.mutable_entity_uuid());
  auto *added = cfg.mutable_subnet_update()->add_added();
  added->add_ipv4(kIp10_1_2_3);
  added->add_ipv4(0x0A0102FF);  // only the first address is sent
  added->set_prefix_length(16);
  auto *removed = cfg.mutable_subnet_update()->add_removed();
  removed->add_ipv4(0xC0A80001);
  // A prefix length of 0 must give the mask 0.0.0.0. It is an edge case for mask code, since
  // shifting a 32-bit value by 32 is undefined in C++.
  removed->set_prefix_length(0);
  GombbMsg item = GOMBSubnetUpdatePB2TLV(cfg);
  ASSERT_EQ(92u, item.size());
  EXPECT_EQ((Bytes{0, 13, 0, 92, 0, 0, 0, 5}), Slice(item, 0, 8));
  EXPECT_EQ(std::string(kUuidText), std::string(item.begin() + 8, item.begin() + 44));
  // The removed count and the removed records come before the added ones, whatever the order in
  // the configuration.
  EXPECT_EQ((Bytes{0, 1, 0, 1, 192, 168, 0, 1, 0, 0, 0, 0, 10, 1, 2, 3, 255, 255, 0, 0}), Slice(item, 72, 20));

  // Counts are kept modulo 256.
  l3::L3ConfigMsg many;
  for (int i = 0; i < 300; ++i) many.mutable_subnet_update()->add_added()->add_ipv4(1);
  item = GOMBSubnetUpdatePB2TLV(many);
  // The records are cut along with the count: 300 modulo 256 is 44, and only 44 records of 8 bytes
  // follow, so the item stays consistent with its own count.
  ASSERT_EQ(76u + 8 * 44, item.size());
  EXPECT_EQ((Bytes{0, 0, 0, 44}), Slice(item, 72, 4));

  // A subnet without an address cannot give its record.
  cfg.mutable_subnet_update()->add_added();
  // One bad subnet costs the whole item, including the two valid records built above.
  EXPECT_TRUE(GOMBSubnetUpdatePB2TLV(cfg).empty());
}

TEST(GombbEncode, DhcpUpdateAndAssembly) {
  l3::L3ConfigMsg cfg;
  cfg.set_router_id(5);
  SetUuid(cfg.mutable_entity_uuid());
  cfg.mutable_dhcp_update()->add_server()->set_ipv4(kIp10_1_2_3);
  cfg.mutable_dhcp_update()->add_server()->set_ipv4(0xC0A80001);
  GombbMsg dhcp = GOMBDhcpUpdatePB2TLV(cfg);
  ASSERT_EQ(84u, dhcp.size());
  EXPECT_EQ((Bytes{0, 21, 0, 84, 0, 0, 0, 5}), Slice(dhcp, 0, 8));
  EXPECT_EQ((Bytes{2, 0, 0, 0, 10, 1, 2, 3, 192, 168, 0, 1}), Slice(dhcp, 72, 12));

  // No tunable is set in cfg, yet the encoder still gives a full 76-byte item with a zero name and
  // value.
  GombbMsg tunable = GOMBTunableUpdatePB2TLV(cfg);
  GombbMsg update = AssembleUpdateMsg({dhcp, tunable});
  // Items are packed back to back behind one 4-byte header, without padding: 4 + 84 + 76 = 164, so
  // the second starts at 88.
  ASSERT_EQ(4u + 84 + 76, update.size());
  EXPECT_EQ((Bytes{0, 4, 0, 164}), Slice(update, 0, 4));
  EXPECT_EQ(dhcp, Slice(update, 4, 84));
  EXPECT_EQ(tunable, Slice(update, 88, 76));
  GombbParsed parsed = ParseGombbMsg(update.data(), update.size());
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(2u, parsed.items.size());

  // With the 4-byte header the total would be 65539, more than the 16-bit length field can hold,
  // so nothing is assembled.
  EXPECT_TRUE(AssembleUpdateMsg({GombbMsg(0xFFFF, 0)}).empty());
}

}  // namespace
}  // namespace Vantic
