// The firewall statistics decoders over arbitrary bytes: the first byte
// picks the decoder, the rest is the input. Nothing may read past the
// input, and every result must stay inside what was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dakpProtocol.h"
#include "ofRuleStats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  uint8_t which = data[0];
  // A copy of exactly the input, so that the sanitizer sees any overread.
  std::vector<uint8_t> in(data + 1, data + size);
  const uint8_t *p = in.empty() ? nullptr : in.data();
  switch (which % 4) {
    case 0: {
      size_t capacity = which / 4 % 8;
      std::vector<rule_stats> out(capacity + 1);
      of_rule_stats_result r =
          p ? openflow_decode_rule_stats(p, in.size(), out.data(), capacity) : of_rule_stats_result{};
      if (r.count > capacity || (!r.accepted && (r.count != 0 || r.more))) {
        abort();
      }
      for (size_t i = 0; i < r.count; i++) {
        if (out[i].sessions != 0 && out[i].sessions != uint32_t(out[i].packets)) {
          abort();
        }
      }
      break;
    }
    case 1: {
      uint32_t rule = 0;
      bool isNew = false;
      bool truncated = false;
      uint16_t len = uint16_t(in.size() > 0xFFFF ? 0xFFFF : in.size());
      decode_stats_match(p, len, &rule, &isNew, &truncated);
      break;
    }
    case 2: {
      unix_socket_msg h;
      dakp_reply_check c = dakp_check_reply(p, in.size(), uint16_t(which >> 2 & 1), &h);
      if (c == DAKP_REPLY_OK && (h.length > DAKP_MAX_PAYLOAD || in.size() < sizeof h)) {
        abort();
      }
      break;
    }
    default: {
      if (in.size() < DAKP_UUID_LEN) {
        break;
      }
      uuid filter;
      memcpy(filter.parts, p, DAKP_UUID_LEN);
      int count = -1;
      if (dakp_check_flows_payload(p, in.size(), in.size(), filter, &count) == DAKP_FLOWS_OK) {
        if (count < 0 || DAKP_UUID_LEN + size_t(count) * DAKP_FLOW_RECORD_LEN != in.size()) {
          abort();
        }
        // The fields read survive a round trip through the record layout.
        for (int i = 0; i < count; i++) {
          const uint8_t *rec = p + DAKP_UUID_LEN + size_t(i) * DAKP_FLOW_RECORD_LEN;
          dakpFlowRecord r = dakp_decode_flow_record(rec);
          uint8_t again[DAKP_FLOW_RECORD_LEN];
          dakp_encode_flow_record(r, again);
          dakpFlowRecord back = dakp_decode_flow_record(again);
          if (memcmp(&back.id, &r.id, sizeof r.id) != 0 || back.pktsB != r.pktsB || back.ruleId != r.ruleId ||
              back.recType != r.recType) {
            abort();
          }
        }
      }
      break;
    }
  }
  return 0;
}
