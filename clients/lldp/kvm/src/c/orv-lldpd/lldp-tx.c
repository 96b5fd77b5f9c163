/*
 * Serialises one interface's values into a complete LLDP Ethernet frame. A small cursor, the
 * buffer plus the bytes written so far, goes through the put helpers, which append in network byte
 * order, so the order of calls in the builder is the layout on the wire. The helpers do no bounds
 * check: the caller's buffer must hold LLDP_FRAME_MAX bytes.
 */
#include <config.h>

#include "lldp-tx.h"

#include <stdio.h>
#include <string.h>

#include "lldp-decode.h"

/* A TLV value has 9 bits of length. */
#define TLV_VALUE_MAX 511
/* The descriptive texts are formatted into buffers of this size. */
#define TEXT_BUF 255

struct frame {
  uint8_t *p;
  size_t len;
};

static void put(struct frame *f, const void *data, size_t n) {
  memcpy(f->p + f->len, data, n);
  f->len += n;
}

static void put_u8(struct frame *f, uint8_t v) { put(f, &v, 1); }

static void put_u16(struct frame *f, uint16_t v) {
  uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
  put(f, b, 2);
}

static void put_u32(struct frame *f, uint32_t v) {
  uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  put(f, b, 4);
}

/* The type fills the upper 7 bits and the length the lower 9: type 2 with length 7 is sent as
   0x0407. */
static void put_tlv_header(struct frame *f, unsigned type, size_t length) {
  put_u16(f, (uint16_t)((type << 9) | (length & TLV_VALUE_MAX)));
}

/* A text TLV: optional subtype byte, the text cut to fit, its NUL. */
static void put_text_tlv(struct frame *f, unsigned type, int subtype, const char *text, size_t len) {
  /* The NUL takes one byte and a subtype another, so the text gets at most 509 bytes with a
     subtype and 510 without. */
  size_t room = TLV_VALUE_MAX - 1 - (subtype >= 0);
  size_t n = len < room ? len : room;

  put_tlv_header(f, type, n + 1 + (subtype >= 0));
  if (subtype >= 0) {
    put_u8(f, (uint8_t)subtype);
  }
  put(f, text, n);
  put_u8(f, 0);
}

static void add_mgmt_addr_tlv(struct frame *f, const struct lldp_tx_info *info) {
  static const struct {
    uint8_t subtype;
    uint8_t len;
  } kinds[] = {
      [LLDP_MGMT_MAC] = {6, 6},
      [LLDP_MGMT_IPV4] = {1, 4},
      [LLDP_MGMT_IPV6] = {2, 16},
  };
  uint8_t subtype = kinds[info->mgmt_kind].subtype;
  uint8_t n = kinds[info->mgmt_kind].len;

  /* String length, subtype, address, numbering subtype, ifIndex, OID
   * length. */
  put_tlv_header(f, 8, 1u + 1 + n + 1 + 4 + 1);
  /* This inner length counts the subtype byte too: 5 for IPv4, 7 for a MAC, 17 for IPv6. The whole
     TLV value is n + 8 bytes, so 12 for IPv4. */
  put_u8(f, (uint8_t)(n + 1));
  put_u8(f, subtype);
  put(f, info->mgmt_kind == LLDP_MGMT_MAC ? info->mac : info->mgmt_addr, n);
  put_u8(f, 2);
  put_u32(f, info->ifindex);
  put_u8(f, 0);
}

static const char *or_empty(const char *s) { return s ? s : ""; }

size_t lldp_build_frame(const struct lldp_tx_info *info, uint8_t *buf) {
  static const uint8_t dot3_oui[3] = {0x00, 0x12, 0x0f};
  struct frame f = {buf, 0};
  char text[TEXT_BUF];

  put(&f, lldp_dest_mac, 6);
  put(&f, info->mac, 6);
  put_u16(&f, LLDP_ETHERTYPE);

  put_text_tlv(&f, 1, 6, or_empty(info->name), strnlen(or_empty(info->name), TLV_VALUE_MAX));
  put_tlv_header(&f, 2, 7);
  put_u8(&f, 3);
  put(&f, info->mac, 6);
  put_tlv_header(&f, 3, 2);
  put_u16(&f, info->hold_time);

  /* snprintf() cuts the joined text at 254 characters, well inside what one TLV can carry. */
  snprintf(text, sizeof text, "driver_name: %s, driver_version: %s, firmware_version: %s", or_empty(info->driver_name),
           or_empty(info->driver_version), or_empty(info->firmware_version));
  put_text_tlv(&f, 4, -1, text, strlen(text));

  snprintf(text, sizeof text, "%s", or_empty(info->system_name));
  put_text_tlv(&f, 5, -1, text, strlen(text));
  if (info->system_desc) {
    snprintf(text, sizeof text, "%s", info->system_desc);
    put_text_tlv(&f, 6, -1, text, strlen(text));
  }

  put_tlv_header(&f, 7, 4);
  put_u16(&f, 0x0004);
  put_u16(&f, 0x0004);

  add_mgmt_addr_tlv(&f, info);

  if (info->has_mtu) {
    put_tlv_header(&f, 127, 6);
    put(&f, dot3_oui, 3);
    put_u8(&f, 4);
    /* The TLV carries a frame size, not an MTU: 14 bytes of Ethernet header and 4 of checksum are
       added, so 1500 becomes 1518. */
    put_u16(&f, (uint16_t)(info->mtu + 18));
  }
  put_tlv_header(&f, 0, 0);
  return f.len;
}
