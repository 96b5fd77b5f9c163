/*
 * Turns the bytes of one received Ethernet frame into a record of what the sender says about
 * itself. A single cursor moves forward over the buffer: lldp_decode() resets its outputs, checks
 * the Ethernet header, then reads the chassis ID, port ID and TTL TLVs in that order, and a
 * failure in one of these drops the frame. The optional TLVs follow in a loop, where a bad value
 * costs only itself. Names and descriptions stay pointers into the buffer, so it must outlive the
 * record's use, while numbers, MACs and the management address are copied.
 */
#include "lldp-decode.h"

#include <stdio.h>
#include <string.h>

const uint8_t lldp_dest_mac[LLDP_ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};

/* An organization-specific TLV that starts with three other bytes is passed over without a
   message. */
static const uint8_t dot3_oui[3] = {0x00, 0x12, 0x0f};

/* The type field has 7 bits, so 127 is the largest value it can hold. Types not named here are
   skipped with a debug message when they come after the mandatory TLVs. */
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

/* Compares sizes instead of pointers, so a large 'n' cannot wrap. On failure the cursor stays
   where it was, and with 'n' 0 nothing moves and the current position is returned. */
static const uint8_t *cur_pull(struct cur *c, size_t n) {
  if (c->left < n) {
    return NULL;
  }
  const uint8_t *p = c->p;
  c->p += n;
  c->left -= n;
  return p;
}

static bool cur_u8(struct cur *c, uint8_t *v) {
  const uint8_t *p = cur_pull(c, 1);
  if (p) {
    *v = p[0];
  }
  return p != NULL;
}

/* Network byte order whatever the host's: the bytes 0x88 0xcc give 0x88cc. '*v' is left untouched
   when the read fails. */
static bool cur_u16(struct cur *c, uint16_t *v) {
  const uint8_t *p = cur_pull(c, 2);
  if (p) {
    *v = (uint16_t)((p[0] << 8) | p[1]);
  }
  return p != NULL;
}

/* The casts come before the shifts because a first byte of 0x80 or more, promoted to a signed int,
   would overflow when shifted by 24. */
static bool cur_u32(struct cur *c, uint32_t *v) {
  const uint8_t *p = cur_pull(c, 4);
  if (p) {
    *v = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
  }
  return p != NULL;
}

/* memcpy() of a management address's few bytes, without a call. */
static inline void copy_small(uint8_t *dst, const uint8_t *src, size_t n) {
  /* An IPv4 address has 4 bytes and an IPv6 address 16, so both take the loop; longer addresses
     and long OIDs go to memcpy(). */
  if (n > 16) {
    memcpy(dst, src, n);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    dst[i] = src[i];
  }
}

/* Inline: every frame resets its record. */
static inline void mgmt_addr_clear(struct lldp_mgmt_addr *m) {
  m->addr_length = 0;
  m->addr_subtype = 0;
  m->ifnum_subtype = 0;
  m->ifnumber = 0;
  m->oid_length = 0;
}

/* Keeps the first LLDP_DIAG_MAX messages and only counts the later ones. 'fmt' is stored as a
   pointer, not copied, so it has to be a string literal or something else that lives as long. */
static void diag_add(struct lldp_diag *d, bool debug, const char *fmt, unsigned arg) {
  if (d->n >= LLDP_DIAG_MAX) {
    d->n_lost++;
    return;
  }
  struct lldp_diag_msg *m = &d->msgs[d->n++];
  m->debug = debug;
  m->fmt = fmt;
  m->arg = arg;
}

/* Lets the compiler check each format where it is written. */
static inline void __attribute__((format(printf, 1, 2))) check_format(const char *fmt, ...) { (void)fmt; }

/* These macros use a variable named 'diag' from the calling function. The forms without an
   argument store 0, which their format does not consume. ARG appears twice in an expansion, so it
   must have no side effects. */
#define ERR(FMT) (check_format(FMT), diag_add(diag, false, FMT, 0))
#define ERR1(FMT, ARG) (check_format(FMT, ARG), diag_add(diag, false, FMT, ARG))
#define DBG(FMT) (check_format(FMT), diag_add(diag, true, FMT, 0))
#define DBG1(FMT, ARG) (check_format(FMT, ARG), diag_add(diag, true, FMT, ARG))

/* A text longer than the buffer is cut off and still NUL-terminated, provided 'size' is not 0. An
   argument that the format does not use is ignored. */
void lldp_diag_format(const struct lldp_diag_msg *msg, char *buf, size_t size) {
  snprintf(buf, size, msg->fmt, msg->arg);
}

/* Reads a TLV header.  Returns false, after the message, when fewer than 2
 * bytes are left. */
static bool get_tlv_type_length(struct cur *c, unsigned *type, unsigned *length, struct lldp_diag *diag) {
  /* The top 7 bits are the type and the low 9 the length: 0x0206 is type 1 with length 6. A length
     is therefore at most 511, and it does not count these two header bytes. */
  uint16_t tl;
  if (!cur_u16(c, &tl)) {
    ERR("Type_length exceeds the size of data");
    return false;
  }
  *type = tl >> 9;
  *length = tl & 0x1ff;
  return true;
}

/* The number of bytes before the first NUL of the 8 at 'p' (8: none). */
static inline size_t nul_index8(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  /* Marks the top bit of each zero byte. The subtraction can borrow into the bytes above a zero
     byte and mark one wrongly, but the lowest mark is exact, and on a little-endian host that is
     the first NUL in memory. For "eth0" followed by a NUL the lowest mark is bit 39, and 39 / 8
     gives 4. */
  uint64_t z = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
  return z ? (size_t)__builtin_ctzll(z) / 8 : 8;
}

/* A text stops at its first NUL byte.  'readable' bytes from 'p' lie inside
 * the frame ('n' and the bytes after the value). */
static struct lldp_text make_text(const uint8_t *p, size_t n, size_t readable) {
  size_t len;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  /* A port or interface name is a few bytes: a word or two find its end
   * sooner than a loop or a call. */
  if (n <= 16 && readable >= 16) {
    /* The two loads may look at bytes beyond the value, which is why 16 readable bytes are
       required and not just 'n'. Near the end of the frame the memchr() path below is taken
       instead. */
    len = nul_index8(p);
    if (len == 8) {
      len += nul_index8(p + 8);
    }
    /* A NUL found beyond the value, or none at all, must not lengthen the text: "eth0" sent
       without a NUL has n = 4, and whatever the next TLV's bytes yield is cut back to 4. */
    if (len > n) {
      len = n;
    }
    struct lldp_text t = {p, len, true};
    return t;
  }
#endif
  (void)readable;
  const uint8_t *nul = memchr(p, 0, n);
  len = nul ? (size_t)(nul - p) : n;
  struct lldp_text t = {p, len, true};
  return t;
}

/* 'present' is set even for a length of 0, which keeps an empty text apart from a TLV that did not
   come. */
static struct lldp_value make_value(const uint8_t *p, size_t n) {
  struct lldp_value v = {p, n, true};
  return v;
}

/* A value of "sw1" and two NUL bytes has len 5 and text length 3; without a NUL the text is the
   whole value. */
size_t lldp_value_text_len(const struct lldp_value *v) {
  const uint8_t *nul = memchr(v->data, 0, v->len);
  return nul ? (size_t)(nul - v->data) : v->len;
}

/* Reads the first mandatory TLV; false makes lldp_decode() drop the frame. Depending on the
   subtype the ID becomes a text in 'name' or an address in 'mac', and the port ID read afterwards
   may replace either. */
static bool parse_chassis_id_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag) {
  unsigned type, length;
  uint8_t subtype;

  if (!get_tlv_type_length(c, &type, &length, diag)) {
    return false;
  }
  if (type != TLV_CHASSIS_ID) {
    ERR1("Expected a Chassis ID TLV, but got type %u", type);
    return false;
  }
  /* The length counts the subtype byte. Refusing 0 here keeps the unsigned 'length - 1' below from
     wrapping to a huge number. */
  if (length == 0) {
    ERR("Expected the length of Chassis ID String to be >= 1");
    return false;
  }
  if (!cur_u8(c, &subtype)) {
    ERR("Unable to extract subtype from data");
    return false;
  }
  switch (subtype) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7: {
      const uint8_t *p = cur_pull(c, length - 1);
      if (!p) {
        ERR("Unable to extract ifname from data");
        return false;
      }
      /* The cursor is already past the value, so c->left counts the bytes behind it, and the sum
         is what lies inside the frame from 'p' on. */
      f->name = make_text(p, length - 1, length - 1 + c->left);
      return true;
    }
    case 4: {
      if (length != LLDP_ETH_ALEN + 1) {
        ERR1("Length of TLV should be ETH_ALEN + 1, got %u", length);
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

/* Works like parse_chassis_id_tlv(), but the subtypes are numbered differently: a MAC is 3 here
   and 4 there. The port ID overwrites only the field it fills, so a chassis MAC followed by a port
   name leaves both in the record, while two names leave the port's. */
static bool parse_port_id_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag) {
  unsigned type, length;
  uint8_t subtype;

  if (!get_tlv_type_length(c, &type, &length, diag)) {
    return false;
  }
  if (type != TLV_PORT_ID) {
    ERR1("Expected a Port ID TLV, but got type %u", type);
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
        ERR1("Length of TLV should be ETH_ALEN + 1, got %u", length);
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
    case 1:
    case 5:
    case 7: {
      const uint8_t *p = cur_pull(c, length - 1);
      if (!p) {
        ERR("Unable to extract ifname from data");
        return false;
      }
      f->name = make_text(p, length - 1, length - 1 + c->left);
      return true;
    }
    default:
      ERR("Unsupported Port ID subtype");
      return false;
  }
}

static bool parse_ttl_tlv(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag) {
  unsigned type, length;

  if (!get_tlv_type_length(c, &type, &length, diag)) {
    return false;
  }
  if (type != TLV_TTL) {
    ERR1("Expected a TTL TLV, but got type %u", type);
    return false;
  }
  /* An unexpected length is reported but does not by itself refuse the frame. */
  if (length != 2) {
    ERR1("Expected TTL TLV Length of 2, but got %u", length);
  }
  if (!cur_u16(c, &f->ttl)) {
    ERR("Unable to extract ttl from data");
    return false;
  }
  /* A longer value is passed over whole, so that the optional TLVs start
   * where the sender put them. */
  if (length > 2 && c->left >= length - 2) {
    /* With a length of 4, the first two bytes are the TTL and the other two are skipped here. */
    cur_pull(c, length - 2);
  }
  return true;
}

/* Parsers of optional TLVs get exactly the TLV's value, already checked to
 * lie inside the frame, so they cannot read beyond it. */

static void parse_system_cap_tlv(struct cur *v, unsigned length, struct lldp_frame *f, struct lldp_diag *diag) {
  uint16_t cap, enabled;
  if (length != 4) {
    ERR1("Expected length is 4, got %u", length);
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
  /* Stored only after both reads have succeeded, so a damaged TLV never changes one of the pair
     without the other. */
  f->capabilities = cap;
  f->enabled_capabilities = enabled;
}

/* Clears the record first, so when a frame repeats this TLV the last one counts, and a damaged
   last one leaves no address at all. */
static void parse_mgmt_addr_tlv(struct cur *v, struct lldp_frame *f, struct lldp_diag *diag) {
  struct lldp_mgmt_addr *m = &f->mgmt_addr;
  uint8_t addr_length, subtype, ifnum_subtype, oid_length = 0;
  const uint8_t *addr, *oid = NULL;
  uint32_t ifnumber;

  /* Only the lengths and numbers are cleared: the byte arrays count only
   * up to their lengths. */
  mgmt_addr_clear(m);
  if (!cur_u8(v, &addr_length)) {
    ERR("Unable to pull address length from data");
    return;
  }
  if (addr_length < 2) {
    ERR("Management address is less than 2");
    return;
  }
  if (!cur_u8(v, &subtype)) {
    ERR("Unable to pull subtype from data");
    return;
  }
  /* The length includes the subtype byte: an IPv4 address comes with length 5 and has 4 address
     bytes. At most 254 bytes result, which fits the 255 of 'addr'. */
  addr = cur_pull(v, addr_length - 1u);
  if (!addr) {
    ERR("Unable to pull addr from data");
    return;
  }
  if (!cur_u8(v, &ifnum_subtype)) {
    ERR("Unable to pull ifnum subtype from data");
    return;
  }
  if (!cur_u32(v, &ifnumber)) {
    ERR("Unable to pull ifnumber from data");
    return;
  }
  if (!cur_u8(v, &oid_length)) {
    ERR("Unable to pull oid length from data");
    return;
  }
  if (oid_length) {
    oid = cur_pull(v, oid_length);
    if (!oid) {
      ERR("Unable to pull oid string from data");
      return;
    }
    /* One length byte allows at most 255 bytes, exactly the size of 'oid_string'. */
    copy_small(m->oid_string, oid, oid_length);
  }
  /* The lengths are set only once the whole TLV has been read. Until then addr_length stays 0, so
     after an early return readers see no management address. */
  m->addr_length = addr_length;
  m->addr_subtype = subtype;
  copy_small(m->addr, addr, addr_length - 1u);
  m->ifnum_subtype = ifnum_subtype;
  m->ifnumber = ifnumber;
  m->oid_length = oid_length;
}

void lldp_mgmt_addr_clear(struct lldp_mgmt_addr *m) { mgmt_addr_clear(m); }

void lldp_mgmt_addr_copy(struct lldp_mgmt_addr *dst, const struct lldp_mgmt_addr *src) {
  /* Without this test an absent address would make 'addr_length - 1u' wrap to a huge count. */
  if (!src->addr_length) {
    mgmt_addr_clear(dst);
  } else {
    dst->addr_length = src->addr_length;
    dst->addr_subtype = src->addr_subtype;
    copy_small(dst->addr, src->addr, src->addr_length - 1u);
    dst->ifnum_subtype = src->ifnum_subtype;
    dst->ifnumber = src->ifnumber;
    dst->oid_length = src->oid_length;
    copy_small(dst->oid_string, src->oid_string, src->oid_length);
  }
}

/* 'length' is that of the whole TLV, with the 3 OUI bytes and the subtype byte. The expected
   lengths are thus 4 plus the fields: 4 + 1 + 2 + 2 = 9 for case 1, 4 + 3 = 7 for case 2, 4 + 1 +
   4 = 9 for case 3 and 4 + 2 = 6 for case 4. */
static void parse_dot3_org_tlv(struct cur *v, unsigned length, struct lldp_frame *f, struct lldp_diag *diag) {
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
      if (!cur_u8(v, &m.autoneg_status) || !cur_u16(v, &m.autoneg_cap) || !cur_u16(v, &m.mau_type)) {
        ERR("Unable to pull mau type from data");
        return;
      }
      /* Filled in a local first, so a failed read leaves an entry from an earlier TLV of the same
         subtype intact. */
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
      /* Values outside the known range become 0: a pse_power of 3 or a power_class of 6 is stored
         as 0, and the TLV is still accepted. */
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
  /* Reached only from the cases that stored something; the error paths return before it. Readers
     can test has_dot3 first and then the flag of the part they want. */
  f->org_entry.has_dot3 = 1;
}

static void parse_org_spec_tlv(struct cur *v, unsigned length, struct lldp_frame *f, struct lldp_diag *diag) {
  const uint8_t *oui = cur_pull(v, 3);
  if (!oui) {
    ERR("Unable to extract OUI from data");
    return;
  }
  if (!memcmp(oui, dot3_oui, sizeof dot3_oui)) {
    /* Passes the full length on, not what is left in the cursor, because the subtype checks count
       the OUI. */
    parse_dot3_org_tlv(v, length, f, diag);
  }
}

/* The message for an optional TLV whose declared length runs past the end
 * of the frame. */
static void report_overrun(unsigned type, unsigned length, struct lldp_diag *diag) {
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
      /* A wrong length is reported in preference to the overrun, with the same message
         parse_system_cap_tlv() gives. */
      if (length != 4) {
        ERR1("Expected length is 4, got %u", length);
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
      DBG1("Ignoring Unsupported TLV Type %u", type);
      break;
  }
}

/* Ends at the End TLV, whose trailing padding is not looked at, when fewer than 2 bytes are left,
   which is reported as an error, or at an overrun. Whatever was decoded before stays. A round that
   continues has consumed at least a header, so the loop terminates, and a repeated text TLV
   replaces the earlier one. */
static void parse_optional_tlvs(struct cur *c, struct lldp_frame *f, struct lldp_diag *diag) {
  for (;;) {
    unsigned type, length;
    if (!get_tlv_type_length(c, &type, &length, diag) || type == TLV_END) {
      return;
    }
    const uint8_t *value = cur_pull(c, length);
    if (!value) {
      /* The rest of the frame cannot be trusted to hold TLVs. */
      report_overrun(type, length, diag);
      return;
    }
    /* The main cursor already stands at the next TLV, so a parser that gives up halfway through
       its value cannot shift where the next one starts. */
    struct cur v = {value, length};
    switch (type) {
      case TLV_PORT_DESC:
        f->port_desc = make_value(value, length);
        break;
      case TLV_SYSTEM_NAME:
        f->system_name = make_value(value, length);
        break;
      case TLV_SYSTEM_DESC:
        f->system_desc = make_value(value, length);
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
        DBG1("Ignoring Unsupported TLV Type %u", type);
        break;
    }
  }
}

enum lldp_decode_result lldp_decode(const uint8_t *buf, size_t len, struct lldp_frame *frame, struct lldp_diag *diag) {
  struct cur c = {buf, len};
  const uint8_t *eth;

  /* Field by field: one memset of the struct costs more than the rest
   * of a frame's decoding, and the management address's arrays count
   * only up to their lengths. */
  static const struct lldp_text no_text;
  /* Static objects without an initializer are all zero: a NULL pointer, length 0 and 'present'
     false. */
  static const struct lldp_value no_value;
  static const struct lldp_org_spec_entry no_org;
  memset(frame->mac, 0, sizeof frame->mac);
  frame->name = no_text;
  frame->ttl = 0;
  frame->port_desc = frame->system_name = frame->system_desc = no_value;
  frame->capabilities = frame->enabled_capabilities = 0;
  frame->org_entry = no_org;
  mgmt_addr_clear(&frame->mgmt_addr);
  diag->n = 0;
  diag->n_lost = 0;

  /* 6 bytes of destination, 6 of source and 2 of EtherType. */
  eth = cur_pull(&c, 14);
  if (!eth) {
    ERR("Cannot extract ethernet header");
    return LLDP_DECODE_DROP;
  }
  if (memcmp(eth, lldp_dest_mac, LLDP_ETH_ALEN)) {
    DBG("Incorrect destination MAC");
    return LLDP_DECODE_DROP;
  }
  /* Only untagged frames pass, since a VLAN tag would put its own type at this place. */
  if (((eth[12] << 8) | eth[13]) != LLDP_ETHERTYPE) {
    DBG("Incorrect ether type");
    return LLDP_DECODE_DROP;
  }
  /* src_mac is not among the fields reset above. It is set only here, so after an earlier drop it
     still holds what the caller's record had. */
  memcpy(frame->src_mac, eth + LLDP_ETH_ALEN, LLDP_ETH_ALEN);

  /* The order is fixed by the shared cursor: each parser starts where the one before stopped, and
     || ends the chain at the first failure. */
  if (!parse_chassis_id_tlv(&c, frame, diag) || !parse_port_id_tlv(&c, frame, diag) ||
      !parse_ttl_tlv(&c, frame, diag)) {
    return LLDP_DECODE_DROP;
  }
  parse_optional_tlvs(&c, frame, diag);
  return LLDP_DECODE_OK;
}
