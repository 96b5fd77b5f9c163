/* Building the LLDP frames the daemon sends. */
#ifndef LLDP_TX_H
#define LLDP_TX_H 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the longest frame lldp_build_frame() makes. */
#define LLDP_FRAME_MAX 1520

enum lldp_mgmt_kind {
  LLDP_MGMT_MAC, /* No IP address: the interface's MAC. */
  LLDP_MGMT_IPV4,
  LLDP_MGMT_IPV6,
};

/* The values of one interface's frame.  Texts that are NULL are sent as ""
 * (the driver keys) or left out ('system_desc').  Texts too long for their
 * TLV are cut to fit. */
struct lldp_tx_info {
  const char *name;
  uint8_t mac[6];
  uint16_t hold_time;
  const char *driver_name;
  const char *driver_version;
  const char *firmware_version;
  const char *system_name;
  const char *system_desc;
  enum lldp_mgmt_kind mgmt_kind;
  uint8_t mgmt_addr[16]; /* 4 bytes for IPv4, 16 for IPv6, network order. */
  uint32_t ifindex;
  bool has_mtu;
  int64_t mtu;
};

/* Writes the frame for '*info' into 'buf' (at least LLDP_FRAME_MAX bytes) and
 * returns its length. */
size_t lldp_build_frame(const struct lldp_tx_info *info, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif /* lldp-tx.h */
