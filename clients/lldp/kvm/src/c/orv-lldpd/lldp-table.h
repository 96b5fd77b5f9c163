/* The neighbour table: per arrival interface, the neighbours learnt from
 * their frames, each until its time to live runs out.
 *
 * Not thread-safe: the daemon guards a table with its 'lldp_mutex'. */
#ifndef LLDP_TABLE_H
#define LLDP_TABLE_H 1

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "lldp-decode.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lldp_ifaces;

/* A new neighbour beyond this many on one interface is refused, so that a
 * flood of invented senders cannot exhaust memory. */
#define LLDP_MAX_NEIGHBORS 256

/* One neighbour.  Texts are NUL-terminated copies or NULL. */
struct lldp_entry {
  uint8_t mac[LLDP_ETH_ALEN];
  char *ifname;
  time_t expiration;
  char *port_desc;
  char *system_name;
  char *system_desc;
  uint16_t capabilities;
  uint16_t enabled_capabilities;
  struct lldp_mgmt_addr mgmt_addr;
  struct lldp_org_spec_entry org_entry;
};

enum lldp_update_result {
  LLDP_UPDATE_NEW,       /* A new neighbour was added. */
  LLDP_UPDATE_REFRESHED, /* A known neighbour was updated. */
  LLDP_UPDATE_FULL,      /* New neighbour refused: the interface is full. */
};

struct lldp_table *lldp_table_create(void);
/* Frees the table with every entry. */
void lldp_table_destroy(struct lldp_table *);

/* The key of a neighbour within its interface (hash of name and MAC). */
uint32_t lldp_mac_ifname_hash(const uint8_t mac[LLDP_ETH_ALEN], const char *ifname, size_t ifname_len);

/* Records the accepted 'frame' that arrived at 'now' on 'ifindex'. */
enum lldp_update_result lldp_table_update(struct lldp_table *, int ifindex, const struct lldp_frame *frame, time_t now);

/* Removes the interfaces that are not in 'selected' (NULL: none is) and,
 * in the others, every entry that expired before 'now'.  Returns the number
 * of entries removed. */
size_t lldp_table_cleanup(struct lldp_table *, time_t now, const struct lldp_ifaces *selected);

/* Calls 'fn' for each entry of 'ifindex' in table order.  Returns false when
 * the table has no node for 'ifindex' (no frame arrived there). */
bool lldp_table_visit(const struct lldp_table *, int ifindex, void (*fn)(const struct lldp_entry *, void *aux),
                      void *aux);

/* Number of entries of 'ifindex' (0 when it has no node). */
size_t lldp_table_count(const struct lldp_table *, int ifindex);

/* Number of interface nodes. */
size_t lldp_table_n_nodes(const struct lldp_table *);

#ifdef __cplusplus
}
#endif

#endif /* lldp-table.h */
