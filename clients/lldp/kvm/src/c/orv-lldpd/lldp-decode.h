/* Decoding of received LLDP frames.
 *
 * The decoder is a pure function over the received bytes: it allocates
 * nothing, logs nothing and never reads past 'len'.  What it has to say is
 * collected in a 'struct lldp_diag' that the caller logs. */
#ifndef LLDP_DECODE_H
#define LLDP_DECODE_H 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LLDP_ETH_ALEN 6
#define LLDP_ETHERTYPE 0x88cc
#define LLDP_DIAG_MAX 8

extern const uint8_t lldp_dest_mac[LLDP_ETH_ALEN];

/* A text of the frame: points into the received buffer, up to its first NUL
 * byte or the end of its value. */
struct lldp_text {
  const uint8_t *data;
  size_t len;
  bool present;
};

/* A descriptive text's whole TLV value, pointing into the received buffer;
 * the text is its bytes up to the first NUL byte or the end (see
 * lldp_value_text_len()).  Finding that end is left to whoever needs it,
 * since a neighbour's repeated text is mostly compared, not copied. */
struct lldp_value {
  const uint8_t *data;
  size_t len;
  bool present;
};

/* The length of the text in 'v'. */
size_t lldp_value_text_len(const struct lldp_value *v);

/* Management address.  'addr_length' is the address string length of the
 * TLV, which counts the subtype byte; 0 when there is none. */
struct lldp_mgmt_addr {
  uint8_t addr_length;
  uint8_t addr_subtype;
  uint8_t addr[255];
  uint8_t ifnum_subtype;
  uint32_t ifnumber;
  uint8_t oid_length;
  uint8_t oid_string[255];
};

struct lldp_macphy_status {
  uint8_t autoneg_status;
  uint16_t autoneg_cap;
  uint16_t mau_type;
};

struct lldp_power_status {
  uint8_t mdi_support;
  uint8_t pse_power;
  uint8_t power_class;
};

struct lldp_link_aggr_status {
  uint8_t aggr_status;
  uint32_t port_id;
};

struct lldp_org_dot3_entry {
  int has_macphy;
  struct lldp_macphy_status macphy;
  int has_power;
  struct lldp_power_status power;
  int has_linkaggr;
  struct lldp_link_aggr_status linkaggr;
  int has_max_frame_size;
  uint16_t max_frame_size;
};

struct lldp_org_spec_entry {
  int has_dot3;
  struct lldp_org_dot3_entry dot3_entry;
};

/* Sets the lengths and numbers of '*m' to 0 (no management address). */
void lldp_mgmt_addr_clear(struct lldp_mgmt_addr *m);
/* Copies the meaningful bytes of '*src' to '*dst'. */
void lldp_mgmt_addr_copy(struct lldp_mgmt_addr *dst, const struct lldp_mgmt_addr *src);

/* What one frame says about its sender. */
struct lldp_frame {
  uint8_t src_mac[LLDP_ETH_ALEN]; /* Ethernet source. */
  uint8_t mac[LLDP_ETH_ALEN];     /* From the chassis or port ID. */
  struct lldp_text name;          /* Port or chassis name, as it came. */
  uint16_t ttl;
  struct lldp_value port_desc;
  struct lldp_value system_name;
  struct lldp_value system_desc;
  uint16_t capabilities;
  uint16_t enabled_capabilities;
  struct lldp_org_spec_entry org_entry;
  struct lldp_mgmt_addr mgmt_addr; /* addr_length 0 when absent; last. */
};

/* One message: a printf format with at most one unsigned conversion and its
 * argument, formatted only when it is logged (a flood of damaged frames
 * would otherwise spend its time formatting texts that rate limiting
 * drops). */
struct lldp_diag_msg {
  bool debug; /* Else an error. */
  const char *fmt;
  unsigned arg;
};

/* The decoder's messages, in order; those beyond LLDP_DIAG_MAX are counted
 * in 'n_lost' only. */
struct lldp_diag {
  int n;
  int n_lost;
  struct lldp_diag_msg msgs[LLDP_DIAG_MAX];
};

/* Writes the text of 'msg' into 'buf' of 'size' bytes. */
void lldp_diag_format(const struct lldp_diag_msg *msg, char *buf, size_t size);

enum lldp_decode_result {
  LLDP_DECODE_OK,   /* Frame accepted: '*frame' is valid. */
  LLDP_DECODE_DROP, /* Frame refused: '*frame' is to be ignored. */
};

/* Decodes the 'len' bytes of an Ethernet frame at 'buf' into '*frame' and
 * collects messages into '*diag' (both are reset first).  Texts of '*frame'
 * point into 'buf'.  Problems with the Ethernet header or the three
 * mandatory TLVs drop the frame; a problem with an optional TLV loses that
 * TLV only. */
enum lldp_decode_result lldp_decode(const uint8_t *buf, size_t len, struct lldp_frame *frame, struct lldp_diag *diag);

#ifdef __cplusplus
}
#endif

#endif /* lldp-decode.h */
