/*
 * Builds the hello and the table request, and decodes the replies into rule counters. The reply
 * decoder checks the message header, then walks the entries, handing each one's match to
 * decode_stats_match to learn its rule id and whether it matches new connections. Numbers on the
 * wire are big-endian and are assembled byte by byte, so neither alignment nor host byte order
 * matters.
 */
#include "ofRuleStats.h"

#include <cstring>

namespace {

uint16_t Get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts: a byte of 0x80 or more shifted by 24 as an int would reach the
// sign bit.
uint32_t Get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Get64(const uint8_t *p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }
void Put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t *p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

// The match's byte cursor: every operation needs its count to be at most
// what is left, which the caller checks first.
struct Cursor {
  const uint8_t *p;
  uint16_t left;
  void Skip(uint16_t n) {
    p += n;
    left = uint16_t(left - n);
  }
  uint32_t Read32() {
    uint32_t v = Get32(p);
    Skip(4);
    return v;
  }
};

}  // namespace

void openflow_encode_hello(uint8_t buf[OF_HEADER_LEN]) {
  buf[0] = OFP10_VERSION;
  buf[1] = OFPT10_HELLO;
  Put16(buf + 2, OF_HEADER_LEN);
  Put32(buf + 4, 1);
}

void openflow_encode_flow_stats_request(uint8_t buf[OF_FLOW_STATS_REQUEST_LEN], uint32_t xid) {
  memset(buf, 0, OF_FLOW_STATS_REQUEST_LEN);
  buf[0] = OFP10_VERSION;
  buf[1] = OFPT10_STATS_REQUEST;
  Put16(buf + 2, OF_FLOW_STATS_REQUEST_LEN);
  Put32(buf + 4, xid);
  Put16(buf + 8, 0xFFFF);  // vendor statistics
  Put32(buf + 12, NX_VENDOR_ID);
  Put32(buf + 16, 0);       // extension flow statistics
  Put16(buf + 24, 0xFFFF);  // no filter on the output port
  Put16(buf + 26, 0);       // no match: every entry
  buf[28] = DFW_FLOW_TABLE;
}

of_header openflow_decode_header(const uint8_t buf[OF_HEADER_LEN]) {
  return of_header{buf[0], buf[1], Get16(buf + 2), Get32(buf + 4)};
}

bool decode_stats_match(const uint8_t *match, uint16_t len, uint32_t *ruleId, bool *isNew, bool *truncated) {
  Cursor c{match, len};
  bool found = false;
  bool fresh = false;
  *truncated = false;
  // Each field is a 4-byte header, whose low 8 bits give the payload length, and then the payload.
  // A rule id followed by a masked connection state takes 4 + 4 + 4 + 8 = 20 bytes. Fewer than 4
  // bytes left over are ignored and not reported as truncated.
  while (c.left >= 4) {
    uint32_t header = c.Read32();
    uint16_t payload = uint16_t(header & 0xFF);
    if (c.left < payload) {
      *truncated = true;
      break;
    }
    // The comparison covers the length byte as well, so a match proves a payload of 4 bytes here
    // and 8 below, both already known to be present. If a field repeats, the last one counts.
    if (header == NXM_REG7) {
      *ruleId = Get32(c.p);
      found = true;
    } else if (header == NXM_CT_STATE_W) {
      uint32_t value = Get32(c.p);
      uint32_t mask = Get32(c.p + 4);
      // Both bits are needed: value 0 with mask 1 means that the connection must not be new.
      fresh = (value & CS_NEW) && (mask & CS_NEW);
    }
    c.Skip(payload);
  }
  *isNew = fresh;
  return found;
}

of_rule_stats_result openflow_decode_rule_stats(const uint8_t *msg, size_t len, rule_stats *out, size_t capacity) {
  of_rule_stats_result r{};
  if (len < OF_STATS_REPLY_HEADER_LEN) {
    return r;
  }
  of_header h = openflow_decode_header(msg);
  if (h.type != OFPT10_STATS_REPLY || h.length < OF_STATS_REPLY_HEADER_LEN || Get16(msg + 8) != 0xFFFF ||
      Get32(msg + 12) != NX_VENDOR_ID || Get32(msg + 16) != 0) {
    return r;
  }
  r.accepted = true;
  r.more = Get16(msg + 10) & 1;
  // Only what both the header claims and the receive delivered.
  size_t end = h.length < len ? h.length : len;
  size_t off = OF_STATS_REPLY_HEADER_LEN;
  // off never passes end, because an entry longer than the rest is refused below, so the unsigned
  // subtraction cannot wrap.
  while (r.count < capacity && end - off >= NX_FLOW_STATS_FIXED_LEN) {
    const uint8_t *e = msg + off;
    size_t entryLen = Get16(e);
    uint16_t matchLen = Get16(e + 18);
    // With a 20-byte match an entry needs at least 68 bytes, and 72 to be a multiple of 8. The
    // minimum of 48 also makes every step advance. Records stored before a malformed entry remain
    // valid.
    if (entryLen < size_t(matchLen) + NX_FLOW_STATS_FIXED_LEN || entryLen > end - off || entryLen % 8 != 0) {
      r.malformedEntry = true;
      break;
    }
    rule_stats &slot = out[r.count];
    uint32_t ruleId = 0;
    bool isNew = false;
    bool truncated = false;
    if (decode_stats_match(e + NX_FLOW_STATS_FIXED_LEN, matchLen, &ruleId, &isNew, &truncated)) {
      slot.rule_id = ruleId;
      // The wire value is one above the age: 1 gives 0 seconds, while 0 wraps to 4294967295.
      slot.idle_seconds = uint32_t(Get16(e + 20)) - 1u;
      slot.packets = Get64(e + 32);
      slot.bytes = Get64(e + 40);
      slot.sessions = isNew ? uint32_t(slot.packets) : 0;
      r.count++;
    }
    // Counted whether or not a record was stored: a rule id found before the cut still yields one.
    r.truncatedMatches += truncated;
    off += entryLen;
  }
  return r;
}
