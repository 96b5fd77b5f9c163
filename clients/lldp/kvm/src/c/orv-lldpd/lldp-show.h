/* The texts of the "lldpd/show" and "lldpd/status" commands. */
#ifndef LLDP_SHOW_H
#define LLDP_SHOW_H 1

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lldp_ifaces;
struct lldp_table;

/* Each returns a new string that the caller frees. */

/* Names of the set capability bits, joined by ",", then "\n". */
char *lldp_capability_string(uint16_t caps);
/* Names of the set auto-negotiation capability bits, likewise. */
char *lldp_macphy_cap_string(uint16_t cap);
/* The MAU type's name and "\n". */
char *lldp_mau_type_string(uint16_t mau_type);

/* The neighbours of every selected interface, or of the one named 'ifname'
 * when it is not NULL. */
char *lldp_show_text(const struct lldp_ifaces *, const struct lldp_table *, const char *ifname);

/* The first half of the status text (header and advertising state). */
char *lldp_status_head(bool advertise, int interval);
/* The second half: the neighbour count of each selected interface. */
char *lldp_status_counts(const struct lldp_ifaces *, const struct lldp_table *);

#ifdef __cplusplus
}
#endif

#endif /* lldp-show.h */
