#include "lldp-decode.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

const uint8_t lldp_dest_mac[LLDP_ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};

static const uint8_t dot3_oui[3] = {0x00, 0x12, 0x0f};

enum {
    TLV_END = 0,
    TLV_CHASSIS_ID = 1,
    TLV_PORT_ID = 2,
    TLV_TTL = 3,
    TLV_PORT_DESC = 4,
    TLV_SYSTEM_NAME = 5,
    TLV_SYSTEM_DESC = 6,
    TLV_SYSTEM_CAP = 7,
    TLV_MGMT_ADDR = 8,
    TLV_ORG_SPEC = 127,
};

/* Bytes not yet consumed.  Every read goes through cur_pull(), which refuses
 * to move past the end. */
struct cur {
    const uint8_t *p;
    size_t left;
};

static const uint8_t *
cur_pull(struct cur *c, size_t n)
{
    if (c->left < n) {
        return NULL;
    }
    const uint8_t *p = c->p;
    c->p += n;
    c->left -= n;
    return p;
}

static bool
cur_u8(struct cur *c, uint8_t *v)
{
    const uint8_t *p = cur_pull(c, 1);
    if (p) {
        *v = p[0];
    }
    return p != NULL;
}

static bool
cur_u16(struct cur *c, uint16_t *v)
{
    const uint8_t *p = cur_pull(c, 2);
    if (p) {
        *v = (uint16_t) ((p[0] << 8) | p[1]);
    }
    return p != NULL;
}

static bool
cur_u32(struct cur *c, uint32_t *v)
{
    const uint8_t *p = cur_pull(c, 4);
    if (p) {
        *v = ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16)
             | ((uint32_t) p[2] << 8) | p[3];
    }
    return p != NULL;
}

static void __attribute__((format(printf, 3, 4)))
diag_add(struct lldp_diag *d, bool debug, const char *fmt, ...)
{
    if (d->n >= LLDP_DIAG_MAX) {
        d->n_lost++;
        return;
    }
    struct lldp_diag_msg *m = &d->msgs[d->n++];
    va_list args;
    va_start(args, fmt);
    vsnprintf(m->text, sizeof m->text, fmt, args);
    va_end(args);
    m->debug = debug;
}

#define ERR(...) diag_add(diag, false, __VA_ARGS__)
#define DBG(...) diag_add(diag, true, __VA_ARGS__)

/* Reads a TLV header.  Returns false, after the message, when fewer than 2
 * bytes are left. */
static bool
get_tlv_type_length(struct cur *c, unsigned *type, unsigned *length,
                    struct lldp_diag *diag)
{
    uint16_t tl;
    if (!cur_u16(c, &tl)) {
        ERR("Type_length exceeds the size of data");
        return false;
    }
    *type = tl >> 9;
    *length = tl & 0x1ff;
    return true;
}

/* A text stops at its first NUL byte. */
static struct lldp_text
make_text(const uint8_t *p, size_t n)
{
    const uint8_t *nul = memchr(p, 0, n);
    struct lldp_text t = {p, nul ? (size_t) (nul - p) : n, true};
    return t;
}

static bool
parse_chassis_id_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag)
{
    unsigned type, length;
    uint8_t subtype;

    if (!get_tlv_type_length(c, &type, &length, diag)) {
        return false;
    }
    if (type != TLV_CHASSIS_ID) {
        ERR("Expected a Chassis ID TLV, but got type %u", type);
        return false;
    }
    if (length == 0) {
        ERR("Expected the length of Chassis ID String to be >= 1");
        return false;
    }
    if (!cur_u8(c, &subtype)) {
        ERR("Unable to extract subtype from data");
        return false;
    }
    switch (subtype) {
    case 1: case 2: case 3: case 6: case 7: {
        const uint8_t *p = cur_pull(c, length - 1);
        if (!p) {
            ERR("Unable to extract ifname from data");
            return false;
        }
        f->name = make_text(p, length - 1);
        return true;
    }
    case 4: {
        if (length != LLDP_ETH_ALEN + 1) {
            ERR("Length of TLV should be ETH_ALEN + 1, got %u", length);
            return false;
        }
        const uint8_t *p = cur_pull(c, LLDP_ETH_ALEN);
        if (!p) {
            ERR("Unable to extract mac from data");
            return false;
        }
        memcpy(f->mac, p, LLDP_ETH_ALEN);
        return true;
    }
    default:
        ERR("Unsupported Chassis ID subtype");
        return false;
    }
}

static bool
parse_port_id_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag)
{
    unsigned type, length;
    uint8_t subtype;

    if (!get_tlv_type_length(c, &type, &length, diag)) {
        return false;
    }
    if (type != TLV_PORT_ID) {
        ERR("Expected a Port ID TLV, but got type %u", type);
        return false;
    }
    if (length == 0) {
        ERR("Expected the length of Port ID String to be >= 1");
        return false;
    }
    if (!cur_u8(c, &subtype)) {
        ERR("Unable to extract subtype from data");
        return false;
    }
    switch (subtype) {
    case 3: {
        if (length != LLDP_ETH_ALEN + 1) {
            ERR("Length of TLV should be ETH_ALEN + 1, got %u", length);
            return false;
        }
        const uint8_t *p = cur_pull(c, LLDP_ETH_ALEN);
        if (!p) {
            ERR("Unable to extract mac from data");
            return false;
        }
        memcpy(f->mac, p, LLDP_ETH_ALEN);
        return true;
    }
    case 1: case 5: case 7: {
        const uint8_t *p = cur_pull(c, length - 1);
        if (!p) {
            ERR("Unable to extract ifname from data");
            return false;
        }
        f->name = make_text(p, length - 1);
        return true;
    }
    default:
        ERR("Unsupported Port ID subtype");
        return false;
    }
}

static bool
parse_ttl_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag)
{
    unsigned type, length;

    if (!get_tlv_type_length(c, &type, &length, diag)) {
        return false;
    }
    if (type != TLV_TTL) {
        ERR("Expected a TTL TLV, but got type %u", type);
        return false;
    }
    if (length != 2) {
        ERR("Expected TTL TLV Length of 2, but got %u", length);
    }
    if (!cur_u16(c, &f->ttl)) {
        ERR("Unable to extract ttl from data");
        return false;
    }
    /* A longer value is passed over whole, so that the optional TLVs start
     * where the sender put them. */
    if (length > 2 && c->left >= length - 2) {
        cur_pull(c, length - 2);
    }
    return true;
}

/* Parsers of optional TLVs get exactly the TLV's value, already checked to
 * lie inside the frame, so they cannot read beyond it. */

static void
parse_system_cap_tlv(struct cur *v, unsigned length, struct lldp_frame *f,
                     struct lldp_diag *diag)
{
    uint16_t cap, enabled;
    if (length != 4) {
        ERR("Expected length is 4, got %u", length);
        return;
    }
    if (!cur_u16(v, &cap)) {
        ERR("Unable to pull cap from data");
        return;
    }
    if (!cur_u16(v, &enabled)) {
        ERR("Unable to pull enabled cap from data");
        return;
    }
    f->capabilities = cap;
    f->enabled_capabilities = enabled;
}

static void
parse_mgmt_addr_tlv(struct cur *v, struct lldp_frame *f, struct lldp_diag *diag)
{
    struct lldp_mgmt_addr m;
    const uint8_t *p;

    memset(&f->mgmt_addr, 0, sizeof f->mgmt_addr);
    memset(&m, 0, sizeof m);
    if (!cur_u8(v, &m.addr_length)) {
        ERR("Unable to pull address length from data");
        return;
    }
    if (m.addr_length < 2) {
        ERR("Management address is less than 2");
        return;
    }
    if (!cur_u8(v, &m.addr_subtype)) {
        ERR("Unable to pull subtype from data");
        return;
    }
    p = cur_pull(v, m.addr_length - 1u);
    if (!p) {
        ERR("Unable to pull addr from data");
        return;
    }
    memcpy(m.addr, p, m.addr_length - 1u);
    if (!cur_u8(v, &m.ifnum_subtype)) {
        ERR("Unable to pull ifnum subtype from data");
        return;
    }
    if (!cur_u32(v, &m.ifnumber)) {
        ERR("Unable to pull ifnumber from data");
        return;
    }
    if (!cur_u8(v, &m.oid_length)) {
        ERR("Unable to pull oid length from data");
        return;
    }
    if (m.oid_length) {
        p = cur_pull(v, m.oid_length);
        if (!p) {
            ERR("Unable to pull oid string from data");
            return;
        }
        memcpy(m.oid_string, p, m.oid_length);
    }
    f->mgmt_addr = m;
}

static void
parse_dot3_org_tlv(struct cur *v, unsigned length, struct lldp_frame *f,
                   struct lldp_diag *diag)
{
    struct lldp_org_dot3_entry *d = &f->org_entry.dot3_entry;
    uint8_t subtype;

    if (!cur_u8(v, &subtype)) {
        ERR("Unable to pull subtype from data");
        return;
    }
    switch (subtype) {
    case 1: {
        struct lldp_macphy_status m;
        if (length != 9) {
            ERR("Invalid Length for macphy status tlv");
            return;
        }
        if (!cur_u8(v, &m.autoneg_status) || !cur_u16(v, &m.autoneg_cap)
            || !cur_u16(v, &m.mau_type)) {
            ERR("Unable to pull mau type from data");
            return;
        }
        d->macphy = m;
        d->has_macphy = 1;
        break;
    }
    case 2: {
        struct lldp_power_status p;
        if (length != 7) {
            ERR("Invalid Length for power status tlv");
            return;
        }
        if (!cur_u8(v, &p.mdi_support)) {
            ERR("Unable to pull mdi_support from data");
            return;
        }
        if (!cur_u8(v, &p.pse_power)) {
            ERR("Unable to pull pse_power from data");
            return;
        }
        if (!cur_u8(v, &p.power_class)) {
            ERR("Unable to pull power_class from data");
            return;
        }
        if (p.pse_power != 1 && p.pse_power != 2) {
            p.pse_power = 0;
        }
        if (p.power_class < 1 || p.power_class > 5) {
            p.power_class = 0;
        }
        d->power = p;
        d->has_power = 1;
        break;
    }
    case 3: {
        struct lldp_link_aggr_status a;
        if (length != 9) {
            ERR("Invalid Length for link aggr status tlv");
            return;
        }
        if (!cur_u8(v, &a.aggr_status)) {
            ERR("Unable to pull aggr status from data");
            return;
        }
        if (!cur_u32(v, &a.port_id)) {
            ERR("Unable to pull port id from data");
            return;
        }
        d->linkaggr = a;
        d->has_linkaggr = 1;
        break;
    }
    case 4:
        if (length != 6) {
            ERR("Invalid Length for max_frame_size status tlv");
            return;
        }
        if (!cur_u16(v, &d->max_frame_size)) {
            ERR("Unable to pull max_frame_size from data");
            return;
        }
        d->has_max_frame_size = 1;
        break;
    default:
        ERR("Unknown 802.3 subtype");
        return;
    }
    f->org_entry.has_dot3 = 1;
}

static void
parse_org_spec_tlv(struct cur *v, unsigned length, struct lldp_frame *f,
                   struct lldp_diag *diag)
{
    const uint8_t *oui = cur_pull(v, 3);
    if (!oui) {
        ERR("Unable to extract OUI from data");
        return;
    }
    if (!memcmp(oui, dot3_oui, sizeof dot3_oui)) {
        parse_dot3_org_tlv(v, length, f, diag);
    }
}

/* The message for an optional TLV whose declared length runs past the end
 * of the frame. */
static void
report_overrun(unsigned type, unsigned length, struct lldp_diag *diag)
{
    switch (type) {
    case TLV_PORT_DESC:
        ERR("Unable to extract port desc from data");
        break;
    case TLV_SYSTEM_NAME:
        ERR("Unable to extract system name from data");
        break;
    case TLV_SYSTEM_DESC:
        ERR("Unable to extract system desc from data");
        break;
    case TLV_SYSTEM_CAP:
        if (length != 4) {
            ERR("Expected length is 4, got %u", length);
        } else {
            ERR("Unable to pull cap from data");
        }
        break;
    case TLV_MGMT_ADDR:
        ERR("Length of mgmt addr tlv is greater than size of data");
        break;
    case TLV_ORG_SPEC:
        ERR("Specified length of the TLV is greater than size of data");
        break;
    default:
        DBG("Ignoring Unsupported TLV Type %u", type);
        break;
    }
}

static void
parse_optional_tlvs(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag)
{
    for (;;) {
        unsigned type, length;
        if (!get_tlv_type_length(c, &type, &length, diag)
            || type == TLV_END) {
            return;
        }
        const uint8_t *value = cur_pull(c, length);
        if (!value) {
            /* The rest of the frame cannot be trusted to hold TLVs. */
            report_overrun(type, length, diag);
            return;
        }
        struct cur v = {value, length};
        switch (type) {
        case TLV_PORT_DESC:
            f->port_desc = make_text(value, length);
            break;
        case TLV_SYSTEM_NAME:
            f->system_name = make_text(value, length);
            break;
        case TLV_SYSTEM_DESC:
            f->system_desc = make_text(value, length);
            break;
        case TLV_SYSTEM_CAP:
            parse_system_cap_tlv(&v, length, f, diag);
            break;
        case TLV_MGMT_ADDR:
            parse_mgmt_addr_tlv(&v, f, diag);
            break;
        case TLV_ORG_SPEC:
            parse_org_spec_tlv(&v, length, f, diag);
            break;
        default:
            DBG("Ignoring Unsupported TLV Type %u", type);
            break;
        }
    }
}

enum lldp_decode_result
lldp_decode(const uint8_t *buf, size_t len, struct lldp_frame *frame,
            struct lldp_diag *diag)
{
    struct cur c = {buf, len};
    const uint8_t *eth;

    memset(frame, 0, sizeof *frame);
    diag->n = 0;
    diag->n_lost = 0;

    eth = cur_pull(&c, 14);
    if (!eth) {
        ERR("Cannot extract ethernet header");
        return LLDP_DECODE_DROP;
    }
    if (memcmp(eth, lldp_dest_mac, LLDP_ETH_ALEN)) {
        DBG("Incorrect destination MAC");
        return LLDP_DECODE_DROP;
    }
    if (((eth[12] << 8) | eth[13]) != LLDP_ETHERTYPE) {
        DBG("Incorrect ether type");
        return LLDP_DECODE_DROP;
    }
    memcpy(frame->src_mac, eth + LLDP_ETH_ALEN, LLDP_ETH_ALEN);

    if (!parse_chassis_id_tlv(&c, frame, diag)
        || !parse_port_id_tlv(&c, frame, diag)
        || !parse_ttl_tlv(&c, frame, diag)) {
        return LLDP_DECODE_DROP;
    }
    parse_optional_tlvs(&c, frame, diag);
    return LLDP_DECODE_OK;
}
