/* Fuzz target of the frame decoder: any bytes decode without reading past
 * them, every text handed out lies inside them, and a name ends at its
 * first NUL byte or with its value. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "lldp-decode.h"

static void check_span(bool present, const uint8_t *p, size_t len, const uint8_t *data, size_t size) {
  if (present && (p < data || p + len > data + size)) {
    abort();
  }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct lldp_frame f;
  struct lldp_diag d;

  if (lldp_decode(data, size, &f, &d) == LLDP_DECODE_OK) {
    check_span(f.name.present, f.name.data, f.name.len, data, size);
    for (size_t i = 0; f.name.present && i < f.name.len; i++) {
      if (f.name.data[i] == 0) {
        abort();
      }
    }
    if (f.name.present) {
      /* The name's TLV header and subtype come right before it: the name
       * ends at a NUL inside its value or with the value. */
      const uint8_t *tlv = f.name.data - 3;
      size_t value_len = (size_t)((((tlv[0] & 1u) << 8) | tlv[1]) - 1u);
      if (f.name.len > value_len || (f.name.len < value_len && f.name.data[f.name.len] != 0)) {
        abort();
      }
    }
    check_span(f.port_desc.present, f.port_desc.data, f.port_desc.len, data, size);
    check_span(f.system_name.present, f.system_name.data, f.system_name.len, data, size);
    check_span(f.system_desc.present, f.system_desc.data, f.system_desc.len, data, size);
    if (f.system_desc.present && lldp_value_text_len(&f.system_desc) > f.system_desc.len) {
      abort();
    }
    if (f.mgmt_addr.addr_length == 1) {
      abort();
    }
  }
  if (d.n > LLDP_DIAG_MAX || d.n_lost < 0) {
    abort();
  }
  return 0;
}
