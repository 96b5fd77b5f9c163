/* The selected interfaces: the rows of the Interface table that the daemon
 * advertises on and learns neighbours for, copied out of the OVSDB replica.
 *
 * The main thread builds a new set after every replica change and publishes
 * it; other threads take a reference and read it without further locking,
 * since a published set never changes. */
#ifndef LLDP_IFACE_H
#define LLDP_IFACE_H 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lldp_iface {
  char *name;
  char *mac_text; /* mac_in_use as the row has it. */
  uint8_t mac[6];
  int64_t ifindex;
  bool has_mtu;
  int64_t mtu;
  char *driver_name; /* NULL when the row's status lacks the key. */
  char *driver_version;
  char *firmware_version;
};

struct lldp_ifaces {
  int ref_cnt;
  size_t n;
  struct lldp_iface *v; /* In the replica's row order. */
};

/* The candidate rule for a row: 'type' empty, no "attached-mac" external id,
 * a non-empty 'mac_in_use'.  The caller also requires an ifindex. */
bool lldp_interface_filter(const char *type, bool has_attached_mac, const char *mac_in_use);

/* Parses "xx:xx:xx:xx:xx:xx"; false when 'text' is not one. */
bool lldp_parse_mac(const char *text, uint8_t mac[6]);

/* Returns a new, empty set with one reference. */
struct lldp_ifaces *lldp_ifaces_create(void);
/* Appends a copy of the given values (texts may be NULL except 'name' and
 * 'mac_text'). */
void lldp_ifaces_add(struct lldp_ifaces *, const char *name, const char *mac_text, int64_t ifindex, const int64_t *mtu,
                     const char *driver_name, const char *driver_version, const char *firmware_version);
struct lldp_ifaces *lldp_ifaces_ref(struct lldp_ifaces *);
void lldp_ifaces_unref(struct lldp_ifaces *);

/* Returns the interface with 'ifindex' or 'name', or NULL. */
const struct lldp_iface *lldp_ifaces_by_index(const struct lldp_ifaces *, int64_t ifindex);
const struct lldp_iface *lldp_ifaces_by_name(const struct lldp_ifaces *, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* lldp-iface.h */
