/* Fuzz target of the frame decoder: any bytes decode without reading past
 * them, and every text handed out lies inside them. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "lldp-decode.h"

static void
check_text(const struct lldp_text *t, const uint8_t *data, size_t size)
{
    if (t->present && (t->data < data || t->data + t->len > data + size)) {
        abort();
    }
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct lldp_frame f;
    struct lldp_diag d;

    if (lldp_decode(data, size, &f, &d) == LLDP_DECODE_OK) {
        check_text(&f.name, data, size);
        check_text(&f.port_desc, data, size);
        check_text(&f.system_name, data, size);
        check_text(&f.system_desc, data, size);
        if (f.mgmt_addr.addr_length == 1) {
            abort();
        }
    }
    if (d.n > LLDP_DIAG_MAX || d.n_lost < 0) {
        abort();
    }
    return 0;
}
