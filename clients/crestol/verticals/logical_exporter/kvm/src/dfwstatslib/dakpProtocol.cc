/*
 * Turns the data path's bytes into structs and back, and judges its replies before their contents
 * are used. A reply passes dakp_check_reply on its header first, then, for flows,
 * dakp_check_flows_payload, whose count says how many 222-byte records may be decoded. Apart from
 * the text buffer in uuidToString nothing here keeps state.
 */
#include "dakpProtocol.h"

#include <cstdio>
#include <cstring>

namespace {

template <typename T>
T Load(const uint8_t *p) {
  // Goes through memcpy because fields of the packed record are not aligned: the 64-bit packet
  // count at offset 102, for one, cannot be read through a cast pointer.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t *p, T v) {
  memcpy(p, &v, sizeof v);
}

// Offsets in the packed 222-byte record.
enum {
  kId = 0,
  kVnic = 72,
  kStartTime = 76,
  kRecType = 84,
  kProtocol = 86,
  kPktsA = 102,
  kPktsB = 110,
  kBytesA = 118,
  kBytesB = 126,
  kRuleId = 134,
};

}  // namespace

dakpFlowRecord dakp_decode_flow_record(const uint8_t *p) {
  dakpFlowRecord r;
  r.id = Load<uint64_t>(p + kId);
  r.vnic = Load<uint32_t>(p + kVnic);
  r.startTime = Load<uint32_t>(p + kStartTime);
  r.recType = p[kRecType];
  r.protocol = p[kProtocol];
  r.pktsA = Load<uint64_t>(p + kPktsA);
  r.pktsB = Load<uint64_t>(p + kPktsB);
  r.bytesA = Load<uint64_t>(p + kBytesA);
  r.bytesB = Load<uint64_t>(p + kBytesB);
  r.ruleId = Load<uint32_t>(p + kRuleId);
  return r;
}

void dakp_encode_flow_record(const dakpFlowRecord &r, uint8_t *p) {
  // Clears the gaps between the fields and the tail after the rule id (bytes 138 to 221), which
  // the stores below do not reach.
  memset(p, 0, DAKP_FLOW_RECORD_LEN);
  Store(p + kId, r.id);
  Store(p + kVnic, r.vnic);
  Store(p + kStartTime, r.startTime);
  p[kRecType] = r.recType;
  p[kProtocol] = r.protocol;
  Store(p + kPktsA, r.pktsA);
  Store(p + kPktsB, r.pktsB);
  Store(p + kBytesA, r.bytesA);
  Store(p + kBytesB, r.bytesB);
  Store(p + kRuleId, r.ruleId);
}

// Adding 3 and clearing the low two bits rounds up: 238 gives 240, 240 stays 240, and 0xFFFFFFFF
// gives 0x100000000.
uint64_t dakp_padded_length(uint32_t length) { return (uint64_t(length) + 3) & ~uint64_t(3); }

dakp_reply_check dakp_check_reply(const uint8_t *reply, size_t len, uint16_t command, unix_socket_msg *out) {
  unix_socket_msg h{};
  if (len >= sizeof h) {
    memcpy(&h, reply, sizeof h);
  } else {
    // A short header takes a status that is none of the known ones, so it ends as
    // DAKP_REPLY_BAD_STATUS.
    h.status = 0xFFFF;
  }
  // Filled before the checks, so a caller can still report the header of a refused reply, such as
  // its length.
  if (out) {
    *out = h;
  }
  switch (h.status) {
    case DAKP_STATUS_OK:
      break;
    case DAKP_STATUS_INVALID_REQUEST:
      return DAKP_REPLY_INVALID_REQUEST;
    case DAKP_STATUS_VNIC_NOT_FOUND:
      return DAKP_REPLY_VNIC_NOT_FOUND;
    default:
      return DAKP_REPLY_BAD_STATUS;
  }
  if (h.command != command) {
    return DAKP_REPLY_BAD_COMMAND;
  }
  if (h.length > DAKP_MAX_PAYLOAD) {
    return DAKP_REPLY_TOO_LONG;
  }
  return DAKP_REPLY_OK;
}

dakp_flows_check dakp_check_flows_payload(const uint8_t *payload, uint64_t length, uint64_t received,
                                          const uuid &filter, int *count) {
  // The order matters: the subtraction would wrap for a length below 16. Two records make 16 + 2 *
  // 222 = 460 bytes; a length of 16 alone is valid and gives a count of 0.
  if (length < DAKP_UUID_LEN || (length - DAKP_UUID_LEN) % DAKP_FLOW_RECORD_LEN != 0 || !payload || received < length) {
    return DAKP_FLOWS_BAD_LENGTH;
  }
  if (memcmp(payload, filter.parts, DAKP_UUID_LEN) != 0) {
    return DAKP_FLOWS_UUID_MISMATCH;
  }
  *count = int((length - DAKP_UUID_LEN) / DAKP_FLOW_RECORD_LEN);
  return DAKP_FLOWS_OK;
}

const char *uuidToString(const uuid *u) {
  static char text[37];
  if (!u) {
    return nullptr;
  }
  // The words 12345678, 9abcdef0, 11223344, 55667788 print as
  // 12345678-9abc-def0-1122-334455667788: 36 characters and the terminating null.
  snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", u->parts[0], u->parts[1] >> 16, u->parts[1] & 0xFFFF,
           u->parts[2] >> 16, u->parts[2] & 0xFFFF, u->parts[3]);
  return text;
}
