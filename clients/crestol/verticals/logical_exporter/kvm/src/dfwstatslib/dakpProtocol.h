// The firewall data path's request/reply protocol on its local socket: a
// 12-byte header in host byte order, then the payload padded to 4 bytes.
// The checks of a reply are pure functions, apart from the socket client.
#ifndef DFWSTATSLIB_DAKP_PROTOCOL_H
#define DFWSTATSLIB_DAKP_PROTOCOL_H

#include <cstddef>
#include <cstdint>

// A vNIC's UUID as the data path sends it: four words in host byte order
// (the same layout as Open vSwitch's own).
struct uuid {
  uint32_t parts[4];
};

struct unix_socket_msg {
  uint16_t command;
  uint16_t status;
  uint32_t length;  // payload bytes, header and padding not counted
  uint32_t reserved;
};
static_assert(sizeof(unix_socket_msg) == 12, "wire header");

enum { DAKP_CMD_GET_FLOWS = 0, DAKP_CMD_GET_FILTERS = 1 };
enum { DAKP_STATUS_OK = 0, DAKP_STATUS_INVALID_REQUEST = 1, DAKP_STATUS_VNIC_NOT_FOUND = 2 };
enum { DAKP_UUID_LEN = 16, DAKP_FLOW_RECORD_LEN = 222 };

// No reply of the data path comes near this; a longer one is refused
// before anything is allocated for it.
#define DAKP_MAX_PAYLOAD (64u << 20)

// One flow record: the fields the collector reads, decoded from the 222
// packed bytes at the offsets the data path writes them.
struct dakpFlowRecord {
  uint64_t id;
  uint32_t vnic;
  uint32_t startTime;
  uint8_t recType;
  uint8_t protocol;
  uint64_t pktsA;
  uint64_t pktsB;
  uint64_t bytesA;
  uint64_t bytesB;
  uint32_t ruleId;
};

// The record at 'p' (DAKP_FLOW_RECORD_LEN bytes).
dakpFlowRecord dakp_decode_flow_record(const uint8_t *p);
// Writes 'r' into the 222 bytes at 'p'; the bytes the collector does not
// read are zero. For stand-ins and tests.
void dakp_encode_flow_record(const dakpFlowRecord &r, uint8_t *p);

// The payload bytes a reader takes for 'length': rounded up to 4, in 64
// bits so that a length near 4 GiB does not wrap.
uint64_t dakp_padded_length(uint32_t length);

enum dakp_reply_check {
  DAKP_REPLY_OK,
  DAKP_REPLY_INVALID_REQUEST,  // status 1
  DAKP_REPLY_VNIC_NOT_FOUND,   // status 2
  DAKP_REPLY_BAD_STATUS,       // any other non-zero status
  DAKP_REPLY_BAD_COMMAND,      // not the request's command
  DAKP_REPLY_TOO_LONG,         // a payload above DAKP_MAX_PAYLOAD
};
// Checks the reply header 'reply' (12 bytes) against the request's command.
dakp_reply_check dakp_check_reply(const uint8_t *reply, size_t len, uint16_t command, unix_socket_msg *out);

enum dakp_flows_check { DAKP_FLOWS_OK, DAKP_FLOWS_BAD_LENGTH, DAKP_FLOWS_UUID_MISMATCH };
// Checks a flow reply's payload of 'length' bytes, of which 'received'
// arrived: at least the UUID, a whole number of records, all of them
// received, and the requested UUID first. Sets '*count' on success.
dakp_flows_check dakp_check_flows_payload(const uint8_t *payload, uint64_t length, uint64_t received,
                                          const uuid &filter, int *count);

// The UUID's text "%08x-%04x-%04x-%04x-%04x%08x" in one shared 37-byte
// buffer that the next call overwrites; null for a null UUID.
const char *uuidToString(const uuid *u);

#endif
