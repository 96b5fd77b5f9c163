/* The neighbour query's messages, built from the selected interfaces and
 * the neighbour table.  The caller holds the table's lock. */
#ifndef LLDP_MSG_H
#define LLDP_MSG_H 1

#include <stddef.h>
#include <stdint.h>

#include "lldp.pb-c.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lldp_iface;
struct lldp_ifaces;
struct lldp_table;

typedef Com__Dravon__Orv__Lldp__LldpInterfacesRequestMsg LldpInterfacesRequestMsg;

/* The reply to 'request' (NULL: every interface), serialized into a new
 * buffer '*out' of '*len' bytes that the caller frees.  ALL_INTERFACES
 * lists every selected interface; any other type the selected interfaces
 * named in the request's list, once each, in row order. */
void lldp_msg_reply(const struct lldp_ifaces *, const struct lldp_table *, const LldpInterfacesRequestMsg *request,
                    uint8_t **out, size_t *len);

/* One interface's LldpInterfaceMsg, serialized likewise. */
void lldp_msg_interface(const struct lldp_iface *, const struct lldp_table *, uint8_t **out, size_t *len);

#ifdef __cplusplus
}
#endif

#endif /* lldp-msg.h */
