// Decoding of the managed bridge's firewall table reply: one Open vSwitch
// extension flow-statistics reply (OpenFlow 1.0, vendor 0x00002320) into
// per-rule counter records. Pure: bytes in, records and a status out; the
// caller logs what the status says.
#ifndef DFWSTATSLIB_OF_RULE_STATS_H
#define DFWSTATSLIB_OF_RULE_STATS_H

#include <cstddef>
#include <cstdint>

// One decoded entry of the firewall table.
struct rule_stats {
  uint32_t rule_id;   // the register-7 value
  uint32_t sessions;  // low 32 bits of 'packets' when the entry matches ct_state +new, else 0
  uint64_t packets;
  uint64_t bytes;
  uint32_t idle_seconds;  // idle age - 1
};

enum {
  OFP10_VERSION = 0x01,
  OFPT10_HELLO = 0,
  OFPT10_STATS_REQUEST = 16,
  OFPT10_STATS_REPLY = 17,
  OF_HEADER_LEN = 8,
  OF_FLOW_STATS_REQUEST_LEN = 32,
  OF_STATS_REPLY_HEADER_LEN = 24,  // the entries start here
  NX_FLOW_STATS_FIXED_LEN = 48,    // an entry's fixed part; the match follows
  DFW_FLOW_TABLE = 45,
};

#define NX_VENDOR_ID 0x00002320u
#define NXM_REG7 0x00010E04u        // register 7, no mask, 4 bytes
#define NXM_CT_STATE_W 0x0001D308u  // connection-tracking state with mask, 8 bytes
#define CS_NEW 0x01u

// The 8-byte hello with transaction id 1, and the 32-byte flow-statistics
// request for table 45 with 'xid', written into 'buf'.
void openflow_encode_hello(uint8_t buf[OF_HEADER_LEN]);
void openflow_encode_flow_stats_request(uint8_t buf[OF_FLOW_STATS_REQUEST_LEN], uint32_t xid);

// The header of an OpenFlow message.
struct of_header {
  uint8_t version;
  uint8_t type;
  uint16_t length;
  uint32_t xid;
};
of_header openflow_decode_header(const uint8_t buf[OF_HEADER_LEN]);

// Walks the match of one entry: sets '*ruleId' from a register-7 field and
// '*isNew' when a masked connection-tracking state has the new bit in value
// and mask. Returns whether a rule id was found. '*truncated' is set when a
// field's payload runs past the match (the walk stops there).
bool decode_stats_match(const uint8_t *match, uint16_t len, uint32_t *ruleId, bool *isNew, bool *truncated);

struct of_rule_stats_result {
  bool accepted;         // a flow-statistics reply of the extension; false: nothing decoded
  bool more;             // flag bit 0: more replies of this dump follow
  size_t count;          // records stored into the caller's array
  bool malformedEntry;   // the walk ended at an entry of a bad length
  int truncatedMatches;  // entries whose match ran past its length
};

// Decodes the reply message 'msg' of which 'len' bytes were received (the
// header included) into at most 'capacity' records at 'out'. Only bytes
// that were received are read, whatever the header's length says. Entries
// without a rule id take no record; the walk stops when 'out' is full.
of_rule_stats_result openflow_decode_rule_stats(const uint8_t *msg, size_t len, rule_stats *out, size_t capacity);

#endif
