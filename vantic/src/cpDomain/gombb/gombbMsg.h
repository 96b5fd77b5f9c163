// The binary messages exchanged with the kernel router module over the
// kernel link: a 4-byte header (type, total length), then a fixed body or a
// run of items, each with its own 4-byte header (item type, item length).
// Integers are big-endian unless a field says otherwise; fields are packed.
//
// Reading: ParseGombbMsg checks a received message's lengths before any
// field is read, and the description and hex dump work only on what it
// accepted. Stateless; any thread.
#ifndef VANTIC_CPDOMAIN_GOMBB_GOMBBMSG_H
#define VANTIC_CPDOMAIN_GOMBB_GOMBBMSG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tlvCommon/tlvCommon.h"

namespace Vantic {

// One kernel message, header included; its size is the header's length.
typedef std::vector<uint8_t> GombbMsg;

const uint32_t kGombbHdrLen = 4;
const uint32_t kGombbItemHdrLen = 4;
const uint32_t kGombbNameLen = 64;

enum GombbMsgType : uint16_t {
  GOMB_MSG_INIT = 1,
  GOMB_MSG_CONFIGURE = 2,
  GOMB_MSG_LINK_CHANGE = 3,
  GOMB_MSG_UPDATE = 4,
  GOMB_MSG_QUERY = 5,
  GOMB_MSG_FLUSH = 6,
  GOMB_MSG_ERROR_NOTIFICATION = 7,
  GOMB_MSG_INSTANCE_LIST = 8,
};

enum GombbItemType : uint16_t {
  GOMB_ITEM_MAX_MSG_LEN = 1,
  GOMB_ITEM_ROUTER_CONTROLLER = 2,
  GOMB_ITEM_INSTANCE_REPORT = 3,
  GOMB_ITEM_LIF_UPDATE = 4,
  GOMB_ITEM_ROUTE_UPDATE = 5,
  GOMB_ITEM_GENERIC_FLUSH = 6,
  GOMB_ITEM_GENERIC_QUERY = 7,
  GOMB_ITEM_ERROR = 10,
  GOMB_ITEM_LIF_IP_UPDATE = 13,
  GOMB_ITEM_CONNECTION_UPDATE = 15,
  GOMB_ITEM_TUNABLE_UPDATE = 18,
  GOMB_ITEM_ROUTE_NH_UPDATE = 20,
  GOMB_ITEM_LIF_DHCP_UPDATE = 21,
};

// LINK CHANGE operations.
const uint8_t kGombLinkUp = 0;
const uint8_t kGombLinkDown = 1;

// Big-endian field access on a buffer the caller has already bounded; the
// kernel format shares the controller HELLO's TLV head and byte order.
inline uint16_t GombbGet16(const uint8_t *p) { return TlvCommon::TlvGet16(p); }
inline uint32_t GombbGet32(const uint8_t *p) { return TlvCommon::TlvGet32(p); }
inline void GombbPut16(uint8_t *p, uint32_t v) { TlvCommon::TlvPut16(p, static_cast<uint16_t>(v)); }
inline void GombbPut32(uint8_t *p, uint32_t v) {
  GombbPut16(p, v >> 16);
  GombbPut16(p + 2, v);
}

// One item of an accepted message: where it starts and its header values.
struct GombbItemView {
  uint32_t offset = 0;
  uint16_t type = 0;
  uint16_t length = 0;
};

// A received message whose lengths were checked: every item lies wholly
// inside the message and is long enough for the fields that are read of it,
// and so is a fixed body.
struct GombbParsed {
  bool ok = false;
  std::string error;  // why it was refused
  uint16_t type = 0;
  uint16_t length = 0;
  std::vector<GombbItemView> items;  // only for the item-bearing types
};

// Whether messages of 'type' carry items (CONFIGURE, UPDATE, QUERY, FLUSH,
// ERROR NOTIFICATION).
bool GombbHasItems(uint16_t type);

// Checks 'length' bytes at 'data' as one kernel message. Refuses a header
// length that differs from 'length', an item shorter than its header or
// running past the end, and a body or item too short for the fields read.
GombbParsed ParseGombbMsg(const uint8_t *data, size_t length);

// The description logged for an accepted message: "GOMB Message\n" and at
// most 499 characters of lines after it.
std::string DescribeGombbMsg(const uint8_t *data, const GombbParsed &msg);

// The hex-dump records of the message's bytes, 16 a line:
// ": <hex> <chars>\n", the hex part padded to 48 and the character part to
// 16 characters.
std::vector<std::string> HexDumpGombbMsg(const uint8_t *data, size_t length);

}  // namespace Vantic

#endif
