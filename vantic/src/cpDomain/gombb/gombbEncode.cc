/*
 * Turns the controller's protobuf configuration into the byte messages of the kernel router
 * module. The PB2TLV encoders, apart from the flush one, each yield a single item, and
 * AssembleUpdateMsg joins such items behind one UPDATE header; the init, configure, link change
 * and flush builders yield a complete message of their own. Buffers are sized exactly up front and
 * filled with zeros, so any byte that is not written is sent as 0. Integers go out high byte
 * first, except the tunable value and the flush address. A request that does not fit its fields or
 * has no encoder gives an empty message, which callers must take as "nothing to send". Nothing is
 * kept between calls.
 */
#include "cpDomain/gombb/gombbEncode.h"

#include <arpa/inet.h>

#include <cstring>

#include "config_entity_properties.pb.h"
#include "framework/logger.h"
#include "framework/textUtil.h"
#include "orvChannel/ctrlMsg.h"

namespace Vantic {

namespace l3 = com::dravon::orv::l3;
namespace cfgpb = com::dravon::orv::config;
using ORVChannel::LogArg;

namespace {

const char kAppName[] = "Gombb";
// A route entry's length is one byte.
const int kMaxNextHops = 40;
// The largest length that the 16-bit length field of a message or item header can hold.
const uint32_t kMaxLen = 0xFFFF;

// Turns a prefix length into a mask in host order: 24 gives 1 << 8 = 256, less 1 is 0xFF, inverted
// 0xFFFFFF00. Length 0 needs its own branch because shifting a 32-bit value by 32 is undefined,
// and lengths above 32 are treated as 32 because 32 - prefixLength would wrap around.
uint32_t Netmask(uint32_t prefixLength) {
  if (prefixLength == 0) return 0;
  if (prefixLength >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefixLength)) - 1);
}

// Writes the four-byte header: the type, then the total size with the header included. The size is
// read from the buffer, so the item must already have its final length, and that length must fit
// 16 bits.
void PutItemHdr(GombbMsg &item, uint16_t type) {
  GombbPut16(item.data(), type);
  GombbPut16(item.data() + 2, static_cast<uint32_t>(item.size()));
}

// Writes a name into a 64-byte field; refuses one that leaves no room for
// the terminating zero.
bool PutName(uint8_t *field, const std::string &name, const char *what) {
  if (name.size() >= kGombbNameLen) {
    VANTIC_LOG(LVL_ERROR, "%1: %2 name of %3 bytes does not fit, not encoded", LogArg::FromCStr(kAppName),
               LogArg::FromCStr(what), LogArg::FromULong(name.size()));
    return false;
  }
  // No terminator is written here: the field must come from a zero-filled buffer, and the size
  // test above leaves at least one of those zeros after the name.
  std::memcpy(field, name.data(), name.size());
  return true;
}

// Keeps a length from being cut to 16 bits in the header, which would make the reader lose its
// place in the message.
bool TooLong(size_t length, const char *what) {
  if (length <= kMaxLen) return false;
  VANTIC_LOG(LVL_ERROR, "%1: %2 of %3 bytes exceeds the kernel message length, not encoded", LogArg::FromCStr(kAppName),
             LogArg::FromCStr(what), LogArg::FromULong(length));
  return true;
}

// The limit of 40 comes from the one-byte entry length. A route add takes 15 + 6 * 40 = 255,
// exactly the most a byte holds, while 41 hops would need 261. The next-hop update shares the
// limit and reaches 12 + 6 * 40 = 252.
bool TooManyHops(size_t hops, const char *who) {
  if (hops <= static_cast<size_t>(kMaxNextHops)) return false;
  VANTIC_LOG(LVL_ERROR, "%1: %2, %3 next hops do not fit a route entry, not encoded", LogArg::FromCStr(kAppName),
             LogArg::FromCStr(who), LogArg::FromULong(hops));
  return true;
}

// Picks one octet of a host-order address for the log; shift 24 gives the first octet of the
// dotted form and shift 0 the last.
LogArg Octet(uint32_t ip, int shift) { return LogArg::FromUInt((ip >> shift) & 0xFF); }

// Fills one six-byte next-hop record: two fixed bytes, then the IPv4 address. Callers move on by 6
// for each hop and size their buffers by the same figure, so the three must change together.
void PutNextHop(uint8_t *rec, const l3::FibNextHopMsg &hop) {
  rec[0] = 1;
  rec[1] = 4;
  GombbPut32(rec + 2, hop.ip().ipv4());
}

uint32_t DottedToNumber(const std::string &text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0;
  return ntohl(addr.s_addr);
}

}  // namespace

// The interface name in kernel messages is the text form of the port's UUID. Every item that names
// an interface has to build it the same way, or a later change or delete would not match the name
// used in the add.
std::string GombbLifName(const com::dravon::orv::UuidMsg &uuid) {
  Uuid u;
  u.left = uuid.left();
  u.right = uuid.right();
  return UuidToString(u);
}

// Only the header carries data; the last four of the eight bytes stay zero.
GombbMsg BuildInitMsg() {
  GombbMsg msg(8, 0);
  PutItemHdr(msg, GOMB_MSG_INIT);
  return msg;
}

// A complete message with one item nested in it: the outer header covers all 12 bytes, and the
// inner length of 8 covers the item's own header and its four-byte value.
GombbMsg BuildMaxMsgLenConfigureMsg(uint32_t maxMsgLen) {
  GombbMsg msg(12, 0);
  PutItemHdr(msg, GOMB_MSG_CONFIGURE);
  GombbPut16(msg.data() + 4, GOMB_ITEM_MAX_MSG_LEN);
  GombbPut16(msg.data() + 6, 8);
  GombbPut32(msg.data() + 8, maxMsgLen);
  return msg;
}

// Builds the fixed 17-byte message. The controller's address is filled in only when the link comes
// up; for any other operation bytes 4 to 7 stay zero. The operation is a single byte, so the two
// fields after it start at the odd offsets 9 and 13.
GombbMsg BuildLinkChangeMsg(const std::string &controllerAddr, const std::string &localAddr, uint32_t gombId,
                            uint8_t operation) {
  GombbMsg msg(17, 0);
  PutItemHdr(msg, GOMB_MSG_LINK_CHANGE);
  if (operation == kGombLinkUp) GombbPut32(msg.data() + 4, DottedToNumber(controllerAddr));
  msg[8] = operation;
  GombbPut32(msg.data() + 9, gombId);
  uint32_t cpIp = DottedToNumber(localAddr);
  GombbPut32(msg.data() + 13, cpIp);
  VANTIC_LOG(LVL_VERBOSE, "sockname %1, linkChangeEntry[0].cpIp %2", LogArg::FromString(localAddr),
             LogArg::FromUInt(cpIp));
  return msg;
}

// Joins the items in the order given. An empty item, as a refusing encoder returns, adds no bytes,
// and an empty list gives a message that is just the header.
GombbMsg AssembleUpdateMsg(const std::vector<GombbMsg> &items) {
  size_t payload = 0;
  for (const GombbMsg &item : items) payload += item.size();
  VANTIC_LOG(LVL_INFO, "%1: Send Update to dataplane, payload len: %2", LogArg::FromCStr(kAppName),
             LogArg::FromULong(payload));
  // Tested before anything is copied, since the header could not state a larger size. The whole
  // update is refused then; it is not split into several messages.
  if (TooLong(kGombbHdrLen + payload, "UPDATE")) return GombbMsg();
  GombbMsg msg;
  msg.reserve(kGombbHdrLen + payload);
  msg.resize(kGombbHdrLen);
  for (const GombbMsg &item : items) msg.insert(msg.end(), item.begin(), item.end());
  // The header goes in last because PutItemHdr takes the length from the finished buffer.
  PutItemHdr(msg, GOMB_MSG_UPDATE);
  return msg;
}

// Combines a base of 0x0200, 0x0010 when there are relay servers, and one low bit for the link
// type: an uplink with a relay gives 0x0211. Loopback and unknown types are logged and keep the
// value without a link bit, so the interface is still encoded.
uint16_t GOMBGetTLVLifFlags(uint32_t linkType, bool hasRelay) {
  uint16_t flags = hasRelay ? 0x0210 : 0x0200;
  switch (linkType) {
    case cfgpb::LogRouterPortAttachmentMsg::UPLINK:
      return flags | 0x0001;
    case cfgpb::LogRouterPortAttachmentMsg::DOWNLINK:
      return flags | 0x0002;
    case cfgpb::LogRouterPortAttachmentMsg::BACKPLANE:
      return flags | 0x0004;
    case cfgpb::LogRouterPortAttachmentMsg::LINKED:
      return flags | 0x0008;
    case cfgpb::LogRouterPortAttachmentMsg::LOOPBACK:
      VANTIC_LOG(LVL_WARNING, "GOMBGetTLVLifFlags: no corresponding type for LOOPBACK yet.");
      return flags;
    default:
      VANTIC_LOG(LVL_ERROR, "GOMBGetTLVLifFlags: Unexpected type %1", LogArg::FromUInt(linkType));
      return flags;
  }
}

// Encodes an interface with its addresses and DHCP relay servers. The fixed part is 104 bytes,
// followed by one eight-byte record per address and, only if there are relays, a block that lists
// them.
GombbMsg GOMBPortAddPB2TLV(uint32_t gombId, const std::string &lifName, const l3::L3EntityUpdateMsg &update) {
  VANTIC_LOG(LVL_INFO, " GOMBPortAddPB2TLV, Enter: %1", LogArg::FromUInt(gombId));
  const l3::LogRouterPortMsg &port = update.logical_router_port();
  size_t numIp = 0;
  for (const auto &subnet : port.subnets()) numIp += static_cast<size_t>(subnet.ipv4_size());
  size_t relays = static_cast<size_t>(port.dhcp_relay_size());
  // The size must match what the loops below write, as they advance a raw pointer without a bounds
  // check. Two addresses and one relay take 104 + 16 + 8 = 128 bytes; without relays the four-byte
  // block header is left out too.
  size_t length = 104 + 8 * numIp + (relays > 0 ? 4 + 4 * relays : 0);
  // Both counts are one byte wide.
  if (numIp > 0xFF || relays > 0xFF) {
    VANTIC_LOG(LVL_ERROR, "%1: interface %2 with %3 addresses and %4 relay servers, not encoded",
               LogArg::FromCStr(kAppName), LogArg::FromString(lifName), LogArg::FromULong(numIp),
               LogArg::FromULong(relays));
    return GombbMsg();
  }
  if (TooLong(length, "LIF UPDATE")) return GombbMsg();
  GombbMsg item(length, 0);
  uint8_t *p = item.data();
  if (!PutName(p + 12, lifName, "interface")) return GombbMsg();
  PutItemHdr(item, GOMB_ITEM_LIF_UPDATE);
  GombbPut32(p + 4, gombId);
  // This pair is 1, 0 for an add and 0, 1 for a delete. Both use the same item type, so the pair
  // marks which one the item is.
  p[8] = 1;
  p[9] = 0;
  p[76] = static_cast<uint8_t>(port.type());
  p[77] = static_cast<uint8_t>(numIp);
  // An unset link type reads as 0, not as the schema's first value.
  const auto &attachment = port.attachment();
  uint16_t flags = GOMBGetTLVLifFlags(attachment.has_link_type() ? attachment.link_type() : 0, relays > 0);
  GombbPut16(p + 78, flags);
  GombbPut32(p + 80, port.id());
  GombbPut32(p + 84, port.attachment().mtu());
  uint64_t mac = port.mac().mac();
  // Writes the low 48 bits of the MAC, highest byte first: the shifts run from 40 down to 0, so
  // 0x001122334455 gives 00 11 22 33 44 55.
  for (int i = 0; i < 6; ++i) p[92 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  uint32_t mcast = port.multicast_ip().ipv4();
  GombbPut32(p + 100, mcast);
  VANTIC_LOG(LVL_INFO,
             " GOMBPortAddPB2TLV->GombLifAddEntry, lifName: %1, lifType: %2, numIp: %3, "
             "lifFlags: %4, lifId: %5, mtu: %6",
             LogArg::FromString(lifName), LogArg::FromUInt(p[76]), LogArg::FromULong(numIp), LogArg::FromUInt(flags),
             LogArg::FromUInt(port.id()), LogArg::FromUInt(port.attachment().mtu()));
  VANTIC_LOG(LVL_INFO, " GOMBPortAddPB2TLV->GombLifAddEntry, vxlanMulticastIp: %1.%2.%3.%4", Octet(mcast, 24),
             Octet(mcast, 16), Octet(mcast, 8), Octet(mcast, 0));
  uint8_t *rec = p + 104;
  for (const auto &subnet : port.subnets()) {
    // A subnet may hold several addresses; each gets its own record with the subnet's mask
    // repeated, which is why numIp counts addresses and not subnets.
    for (uint32_t ip : subnet.ipv4()) {
      GombbPut32(rec, ip);
      GombbPut32(rec + 4, Netmask(subnet.prefix_length()));
      rec += 8;
    }
  }
  if (relays > 0) {
    VANTIC_LOG(LVL_INFO, " GOMBPortAddPB2TLV->GombLifAddEntry, dhcpEnabled");
    // The block opens with the count in one byte and three zero bytes, then four bytes for each
    // server. Its presence goes with the relay bit in the flags, as both depend on relays being
    // above 0.
    rec[0] = static_cast<uint8_t>(relays);
    rec += 4;
    for (const auto &server : port.dhcp_relay()) {
      uint32_t ip = server.ipv4();
      GombbPut32(rec, ip);
      rec += 4;
      VANTIC_LOG(LVL_INFO, " GOMBPortAddPB2TLV->GombLifAddEntry->serverIp: %1.%2.%3.%4", Octet(ip, 24), Octet(ip, 16),
                 Octet(ip, 8), Octet(ip, 0));
    }
  }
  VANTIC_LOG(LVL_INFO, " GOMBPortAddPB2TLV, Exit");
  return item;
}

// The delete form stops after the interface id, at 84 bytes, and keeps the add form's offsets for
// the fields they share.
GombbMsg GOMBPortDelPB2TLV(uint32_t gombId, const std::string &lifName, const l3::L3EntityUpdateMsg &update) {
  VANTIC_LOG(LVL_INFO, " GOMBPortDelPB2TLV, Enter: %1", LogArg::FromUInt(gombId));
  const l3::LogRouterPortMsg &port = update.logical_router_port();
  GombbMsg item(84, 0);
  uint8_t *p = item.data();
  if (!PutName(p + 12, lifName, "interface")) return GombbMsg();
  PutItemHdr(item, GOMB_ITEM_LIF_UPDATE);
  GombbPut32(p + 4, gombId);
  p[8] = 0;
  p[9] = 1;
  p[76] = static_cast<uint8_t>(port.type());
  GombbPut32(p + 80, port.id());
  VANTIC_LOG(LVL_INFO, "GOMBPortDelPB2TLV->GombLifDelEntry, lifName: %1, lifType: %2, lifId: %3",
             LogArg::FromString(lifName), LogArg::FromUInt(p[76]), LogArg::FromUInt(port.id()));
  VANTIC_LOG(LVL_INFO, " GOMBPortDelPB2TLV, Exit");
  return item;
}

// Withdraws a whole route by its prefix; next hops in the update are not looked at. IPv6 prefixes
// are refused because the destination field is four bytes wide.
GombbMsg GOMBRouteDelPB2TLV(uint32_t gombId, const l3::L3EntityUpdateMsg &update) {
  const l3::FibMsg &fib = update.fib();
  if (fib.prefix().has_ipv6()) {
    VANTIC_LOG(LVL_WARNING, " GOMBRouteDelPB2TLV, Received Route Update for IPV6, returning");
    return GombbMsg();
  }
  uint32_t dest = fib.prefix().ipv4();
  VANTIC_LOG(LVL_INFO, " GOMBRouteDelPB2TLV, Enter: gombId: %1", LogArg::FromUInt(gombId));
  VANTIC_LOG(LVL_INFO, " GOMBRouteDelPB2TLV, del_route: %1.%2.%3.%4", Octet(dest, 24), Octet(dest, 16), Octet(dest, 8),
             Octet(dest, 0));
  GombbMsg item(20, 0);
  uint8_t *p = item.data();
  PutItemHdr(item, GOMB_ITEM_ROUTE_UPDATE);
  GombbPut32(p + 4, gombId);
  // Route items put the delete mark at offset 8 and the add mark at offset 10, each two bytes
  // wide. That is the reverse of the interface item, where the add mark comes first.
  GombbPut16(p + 8, 1);
  GombbPut16(p + 10, 0);
  // The entry length counts from this byte to the end of the item: 20 - 12 = 8.
  p[12] = 8;
  p[13] = 2;
  p[14] = 1;
  p[15] = static_cast<uint8_t>(fib.prefix().prefix_length());
  GombbPut32(p + 16, dest);
  VANTIC_LOG(LVL_INFO, " GOMBRouteDelPB2TLV, Exit");
  return item;
}

// Encodes a route with its full list of next hops. An update without any hop is still encoded, as
// the bare 27 bytes with a hop count of 0.
GombbMsg GOMBRouteAddPB2TLV(uint32_t gombId, const l3::L3EntityUpdateMsg &update) {
  const l3::FibMsg &fib = update.fib();
  if (fib.prefix().has_ipv6()) {
    VANTIC_LOG(LVL_WARNING, " GOMBRouteAddPB2TLV, Received Route Update for IPV6, returning");
    return GombbMsg();
  }
  size_t n = static_cast<size_t>(fib.nh_add_size());
  if (TooManyHops(n, "GOMBRouteAddPB2TLV")) return GombbMsg();
  uint32_t dest = fib.prefix().ipv4();
  VANTIC_LOG(LVL_INFO, " GOMBRouteAddPB2TLV, Enter: gombId: %1, destination: %2.%3.%4.%5, num_next_hops: %6",
             LogArg::FromUInt(gombId), Octet(dest, 24), Octet(dest, 16), Octet(dest, 8), Octet(dest, 0),
             LogArg::FromULong(n));
  GombbMsg item(27 + 6 * n, 0);
  uint8_t *p = item.data();
  PutItemHdr(item, GOMB_ITEM_ROUTE_UPDATE);
  GombbPut32(p + 4, gombId);
  GombbPut16(p + 8, 0);
  GombbPut16(p + 10, 1);
  // Two nested lengths must follow the hop count. This one runs from byte 12 to the end and the
  // one at byte 24 counts from byte 23 to the end. With two hops the item is 39 bytes and they are
  // 27 and 16.
  p[12] = static_cast<uint8_t>(15 + 6 * n);
  p[13] = 1;
  p[14] = 2;
  p[15] = 1;
  p[18] = static_cast<uint8_t>(fib.prefix().prefix_length());
  GombbPut32(p + 19, dest);
  p[23] = 3;
  p[24] = static_cast<uint8_t>(4 + 6 * n);
  p[26] = static_cast<uint8_t>(n);
  uint8_t *rec = p + 27;
  for (const auto &hop : fib.nh_add()) {
    PutNextHop(rec, hop);
    rec += 6;
    uint32_t ip = hop.ip().ipv4();
    VANTIC_LOG(LVL_INFO, "  next_hop_ip: %1.%2.%3.%4", Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
  }
  VANTIC_LOG(LVL_INFO, " GOMBRouteAddPB2TLV, Exit");
  return item;
}

// Changes the next hops of a route with one list that holds the added hops first and then the
// removed ones.
GombbMsg GOMBRouteNHUpdatePB2TLV(uint32_t gombId, const l3::L3EntityUpdateMsg &update) {
  const l3::FibMsg &fib = update.fib();
  if (fib.prefix().has_ipv6()) {
    VANTIC_LOG(LVL_WARNING, " GOMBRouteNHUpdatePB2TLV, Received Route Update for IPV6, returning");
    return GombbMsg();
  }
  size_t a = static_cast<size_t>(fib.nh_add_size());
  size_t d = static_cast<size_t>(fib.nh_del_size());
  // Added and removed hops share one entry and its one-byte length, so the limit applies to their
  // sum.
  if (TooManyHops(a + d, "GOMBRouteNHUpdatePB2TLV")) return GombbMsg();
  uint32_t dest = fib.prefix().ipv4();
  VANTIC_LOG(LVL_INFO,
             " GOMBRouteNHUpdatePB2TLV, Enter: gombId: %1, dest: %2.%3.%4.%5 numAdd: %6, "
             "numDel: %7",
             LogArg::FromUInt(gombId), Octet(dest, 24), Octet(dest, 16), Octet(dest, 8), Octet(dest, 0),
             LogArg::FromULong(a), LogArg::FromULong(d));
  GombbMsg item(24 + 6 * (a + d), 0);
  uint8_t *p = item.data();
  PutItemHdr(item, GOMB_ITEM_ROUTE_NH_UPDATE);
  GombbPut32(p + 4, gombId);
  GombbPut16(p + 8, 1);
  // Counted from byte 12 to the end: one added and two removed hops make an item of 42 bytes and a
  // length of 30.
  p[12] = static_cast<uint8_t>(12 + 6 * (a + d));
  p[13] = 2;
  p[14] = 1;
  p[15] = static_cast<uint8_t>(fib.prefix().prefix_length());
  // The records carry no mark of their own for add or remove. Only these two counts tell where the
  // added hops end, so the loops below must keep this order.
  p[16] = static_cast<uint8_t>(a);
  p[17] = static_cast<uint8_t>(d);
  GombbPut32(p + 20, dest);
  uint8_t *rec = p + 24;
  for (const auto &hop : fib.nh_add()) {
    PutNextHop(rec, hop);
    rec += 6;
    uint32_t ip = hop.ip().ipv4();
    VANTIC_LOG(LVL_INFO, "  add_next_hop_ip: %1.%2.%3.%4", Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
  }
  for (const auto &hop : fib.nh_del()) {
    PutNextHop(rec, hop);
    rec += 6;
    uint32_t ip = hop.ip().ipv4();
    VANTIC_LOG(LVL_INFO, "  del_next_hop_ip: %1.%2.%3.%4", Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
  }
  VANTIC_LOG(LVL_INFO, " GOMBRouteNHUpdatePB2TLV, Exit");
  return item;
}

// Picks the encoder by entity type and operation. Entities and operations without an encoder give
// an empty message, and only an unknown entity type is logged.
GombbMsg GOMBEntityUpdatePB2TLV(const l3::L3ConfigMsg &cfg) {
  const l3::L3EntityUpdateMsg &update = cfg.entity_update();
  // An unset operation selects no encoder (the schema's default would read
  // as a delete).
  if (!update.has_operation()) return GombbMsg();
  switch (cfg.entity_type()) {
    case cfgpb::LOG_ROUTER_PORT: {
      std::string lifName = GombbLifName(cfg.entity_uuid());
      if (update.operation() == l3::L3EntityUpdateMsg::UPDATE_OP)
        return GOMBPortAddPB2TLV(cfg.router_id(), lifName, update);
      if (update.operation() == l3::L3EntityUpdateMsg::DELETE_OP)
        return GOMBPortDelPB2TLV(cfg.router_id(), lifName, update);
      return GombbMsg();
    }
    case cfgpb::STATIC_ROUTE:
      if (update.operation() == l3::L3EntityUpdateMsg::DELETE_OP) return GOMBRouteDelPB2TLV(cfg.router_id(), update);
      // An update that removes no hops is sent as a route add; as soon as one hop is removed it
      // becomes a next-hop change, which can carry both lists.
      if (update.operation() == l3::L3EntityUpdateMsg::UPDATE_OP)
        return update.fib().nh_del_size() == 0 ? GOMBRouteAddPB2TLV(cfg.router_id(), update)
                                               : GOMBRouteNHUpdatePB2TLV(cfg.router_id(), update);
      return GombbMsg();
    default:
      VANTIC_LOG(LVL_INFO, "%1: received ENTITY_UPDATE %2 that is not handled from controller",
                 LogArg::FromCStr(kAppName), LogArg::FromInt(cfg.entity_type()));
      return GombbMsg();
  }
}

// Encodes the addresses that an interface gains and loses. Each subnet gives one record, made from
// its first IPv4 address.
GombbMsg GOMBSubnetUpdatePB2TLV(const l3::L3ConfigMsg &cfg) {
  VANTIC_LOG(LVL_INFO, " GOMBSubnetUpdatePB2TLV, Enter");
  const l3::SubnetUpdateMsg &su = cfg.subnet_update();
  // The counts are kept modulo 256, as the kernel side has always read them.
  size_t a = static_cast<size_t>(su.added_size()) % 256;
  size_t d = static_cast<size_t>(su.removed_size()) % 256;
  // Run over both lists before the item is built, because the record loop reads element 0 of each
  // subnet's address list, which must exist.
  auto allHaveAddress = [](const google::protobuf::RepeatedPtrField<com::dravon::orv::IpSubnetAddressMsg> &list,
                           size_t count, const char *which) {
    for (size_t i = 0; i < count; ++i) {
      if (list.Get(static_cast<int>(i)).ipv4_size() > 0) continue;
      VANTIC_LOG(LVL_ERROR, "%1: %2 subnet %3 has no IPv4 address, not encoded", LogArg::FromCStr(kAppName),
                 LogArg::FromCStr(which), LogArg::FromULong(i));
      return false;
    }
    return true;
  };
  if (!allHaveAddress(su.removed(), d, "removed") || !allHaveAddress(su.added(), a, "added")) return GombbMsg();
  std::string lifName = GombbLifName(cfg.entity_uuid());
  // The buffer size, the address check and the records all use the same reduced counts, so the
  // writes stay within the buffer.
  GombbMsg item(76 + 8 * (a + d), 0);
  uint8_t *p = item.data();
  if (!PutName(p + 8, lifName, "interface")) return GombbMsg();
  PutItemHdr(item, GOMB_ITEM_LIF_IP_UPDATE);
  GombbPut32(p + 4, cfg.router_id());
  // Removed comes before added, both in these counts and in the records that follow.
  GombbPut16(p + 72, static_cast<uint32_t>(d));
  GombbPut16(p + 74, static_cast<uint32_t>(a));
  VANTIC_LOG(LVL_INFO, " GOMBSubnetUpdatePB2TLV->GombMsgLifIpUpdatelifName: %1, numAdd: %2, numDel: %3 ",
             LogArg::FromString(lifName), LogArg::FromULong(a), LogArg::FromULong(d));
  uint8_t *rec = p + 76;
  // Captures rec by reference, so the second call goes on where the first one stopped.
  auto putRecords = [&rec](const google::protobuf::RepeatedPtrField<com::dravon::orv::IpSubnetAddressMsg> &list,
                           size_t count, const char *trace) {
    for (size_t i = 0; i < count; ++i) {
      const auto &subnet = list.Get(static_cast<int>(i));
      uint32_t ip = subnet.ipv4(0);
      GombbPut32(rec, ip);
      GombbPut32(rec + 4, Netmask(subnet.prefix_length()));
      rec += 8;
      VANTIC_LOG(LVL_INFO, trace, Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
    }
  };
  putRecords(su.removed(), d, " GOMBSubnetUpdatePB2TLV->GombMsgLifIpUpdate->GombLifIpDelEntry ip: %1.%2.%3.%4 ");
  putRecords(su.added(), a, " GOMBSubnetUpdatePB2TLV->GombMsgLifIpUpdate->GombLifIpAddEntry ip: %1.%2.%3.%4 ");
  VANTIC_LOG(LVL_INFO, " GOMBSubnetUpdatePB2TLV, Exit");
  return item;
}

// A fixed 76-byte item with the name at bytes 8 to 71 and the value right after it. For a value of
// 0x01020304 the last four bytes are 04 03 02 01.
GombbMsg GOMBTunableUpdatePB2TLV(const l3::L3ConfigMsg &cfg) {
  VANTIC_LOG(LVL_INFO, " GOMBTunableUpdatePB2TLV, Enter");
  GombbMsg item(76, 0);
  uint8_t *p = item.data();
  if (!PutName(p + 8, cfg.tunable_update().name(), "tunable")) return GombbMsg();
  PutItemHdr(item, GOMB_ITEM_TUNABLE_UPDATE);
  GombbPut32(p + 4, cfg.router_id());
  uint32_t value = cfg.tunable_update().value();
  // The one little-endian integer of the format.
  for (int i = 0; i < 4; ++i) p[72 + i] = static_cast<uint8_t>(value >> (8 * i));
  VANTIC_LOG(LVL_INFO, " GOMBTunableUpdatePB2TLV, Exit");
  return item;
}

// Sends an interface's list of DHCP servers. An empty list is encoded too, as 76 bytes with a
// count of 0.
GombbMsg GOMBDhcpUpdatePB2TLV(uint32_t gombId, const std::string &lifName, const l3::DhcpUpdateMsg &dhcp) {
  VANTIC_LOG(LVL_INFO, " GOMBDhcpUpdatePB2TLV, Enter");
  size_t n = static_cast<size_t>(dhcp.server_size());
  if (n > 0xFF) {
    VANTIC_LOG(LVL_ERROR, "%1: %2 DHCP servers do not fit their count, not encoded", LogArg::FromCStr(kAppName),
               LogArg::FromULong(n));
    return GombbMsg();
  }
  GombbMsg item(76 + 4 * n, 0);
  uint8_t *p = item.data();
  if (!PutName(p + 8, lifName, "interface")) return GombbMsg();
  PutItemHdr(item, GOMB_ITEM_LIF_DHCP_UPDATE);
  GombbPut32(p + 4, gombId);
  // One byte of count and three zero bytes stand before the server addresses, the same layout as
  // the relay block of the interface item.
  p[72] = static_cast<uint8_t>(n);
  VANTIC_LOG(LVL_INFO,
             " GOMBDhcpUpdatePB2TLV->GombMsgLifDhcpUpdate,gombId: %1, lifName: %2, "
             "server_size: %3 ",
             LogArg::FromUInt(gombId), LogArg::FromString(lifName), LogArg::FromULong(n));
  uint8_t *rec = p + 76;
  for (const auto &server : dhcp.server()) {
    uint32_t ip = server.ipv4();
    GombbPut32(rec, ip);
    rec += 4;
    VANTIC_LOG(LVL_INFO,
               " GOMBDhcpUpdatePB2TLV->GombMsgLifDhcpUpdate->GombLifDhcpServerEntry serverIp: "
               "%1.%2.%3.%4",
               Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
  }
  VANTIC_LOG(LVL_INFO, " GOMBDhcpUpdatePB2TLV, Exit");
  return item;
}

GombbMsg GOMBDhcpUpdatePB2TLV(const l3::L3ConfigMsg &cfg) {
  return GOMBDhcpUpdatePB2TLV(cfg.router_id(), GombbLifName(cfg.entity_uuid()), cfg.dhcp_update());
}

// Takes the raw controller frame, control header included, and returns a complete message with its
// own outer header, so the result must not go through AssembleUpdateMsg.
GombbMsg GOMBFlushPB2TLV(const uint8_t *frame, size_t length) {
  l3::LogRouterFlushMsg flush;
  size_t hdr = ORVChannel::kCtrlMsgHdrLen;
  // The order of the tests matters: a frame shorter than the header would make the unsigned
  // subtraction wrap, and the upper bound keeps the length within the int that the parser takes.
  if (length < hdr || length - hdr > 0x7FFFFFFF || !flush.ParseFromArray(frame + hdr, static_cast<int>(length - hdr))) {
    // A half-read request would flush with whatever fields happened to
    // parse.
    VANTIC_LOG(LVL_ERROR, "%1: FLUSH request of %2 bytes does not parse, not encoded", LogArg::FromCStr(kAppName),
               LogArg::FromULong(length));
    return GombbMsg();
  }
  VANTIC_LOG(LVL_INFO, " GOMBFlushPB2TLV, Enter");
  bool arp = flush.has_arp_data();
  // The 14-byte form has no ARP part; with one, the 64-byte interface name and the four-byte
  // address follow, 14 + 64 + 4 = 82.
  GombbMsg msg(arp ? 82 : 14, 0);
  uint8_t *p = msg.data();
  if (arp && !PutName(p + 14, GombbLifName(flush.arp_data().port_id()), "interface")) return GombbMsg();
  PutItemHdr(msg, GOMB_MSG_FLUSH);
  GombbPut16(p + 4, GOMB_ITEM_GENERIC_FLUSH);
  // The inner length leaves out the outer header but counts the item's own, so it differs between
  // the two forms.
  GombbPut16(p + 6, static_cast<uint32_t>(msg.size() - kGombbHdrLen));
  GombbPut32(p + 8, flush.router_id());
  // Unset fields are written as 0, not as the schema's first values.
  p[12] = static_cast<uint8_t>(flush.has_type() ? flush.type() : 0);
  p[13] = static_cast<uint8_t>(flush.has_flavor() ? flush.flavor() : 0);
  if (arp) {
    uint32_t ip = flush.arp_data().destination_ip().ipv4();
    // The module reads this one address last octet first.
    for (int i = 0; i < 4; ++i) p[78 + i] = static_cast<uint8_t>(ip >> (8 * i));
    VANTIC_LOG(LVL_INFO, "GOMBFlushPB2TLV->GombMsgFlushArpData, lifName: %1, destIp: %2.%3.%4.%5",
               LogArg::FromString(GombbLifName(flush.arp_data().port_id())), Octet(ip, 24), Octet(ip, 16), Octet(ip, 8),
               Octet(ip, 0));
  }
  VANTIC_LOG(LVL_INFO, " GOMBFlushPB2TLV, Exit");
  return msg;
}

}  // namespace Vantic
