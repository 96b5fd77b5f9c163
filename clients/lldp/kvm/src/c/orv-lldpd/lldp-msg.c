/*
 * Builds the protobuf answers about interfaces and their neighbours. For each interface wanted, a
 * message is allocated, the neighbour table calls populate_neighbor() to append its entries, the
 * result is packed into a new buffer and the message tree is freed again. The tree owns copies of
 * all its texts and bytes, so it borrows nothing from the table or the interface set once built.
 */
#include <config.h>

#include "lldp-msg.h"

#include <stdlib.h>
#include <string.h>

#include "lldp-iface.h"
#include "lldp-table.h"
#include "util.h"

typedef Com__Dravon__Orv__Lldp__LldpInterfacesMsg LldpInterfacesMsg;
typedef Com__Dravon__Orv__Lldp__LldpInterfaceMsg LldpInterfaceMsg;
typedef Com__Dravon__Orv__Lldp__LldpNeighborMsg LldpNeighborMsg;
typedef Com__Dravon__Orv__Lldp__LldpNeighborMsg__SystemCapabilities SystemCap;

/* Allocates at least one byte, so 'p' must be readable for one byte even when 'n' is 0. */
static ProtobufCBinaryData bytes_copy(const uint8_t *p, size_t n) {
  ProtobufCBinaryData b = {n, xmemdup(p, n ? n : 1)};
  return b;
}

static void populate_cap_protobuf(uint16_t bits, size_t *n, SystemCap **caps) {
  *n = 0;
  *caps = NULL;
  /* The enum values are the bits themselves: 0x14 yields the two entries 4 and 16. Bits above 128
     are left out. */
  for (unsigned bit = 1; bit <= 128; bit <<= 1) {
    if (bits & bit) {
      *caps = xrealloc(*caps, (*n + 1) * sizeof **caps);
      (*caps)[(*n)++] = (SystemCap)bit;
    }
  }
}

/* Called back by lldp_table_visit() with the interface message as 'im_'. Fields that the entry
   lacks keep the defaults from the init call, and the has_ flags tell the receiver which numbers
   and byte strings are real. */
static void populate_neighbor(const struct lldp_entry *e, void *im_) {
  LldpInterfaceMsg *im = im_;
  LldpNeighborMsg *nm = xmalloc(sizeof *nm);
  const struct lldp_mgmt_addr *m = &e->mgmt_addr;

  com__dravon__orv__lldp__lldp_neighbor_msg__init(nm);
  nm->name = nullable_xstrdup(e->ifname);
  nm->has_mac = true;
  nm->mac = bytes_copy(e->mac, LLDP_ETH_ALEN);
  nm->port_desc = nullable_xstrdup(e->port_desc);
  nm->system_name = nullable_xstrdup(e->system_name);
  nm->system_desc = nullable_xstrdup(e->system_desc);
  populate_cap_protobuf(e->capabilities, &nm->n_caps, &nm->caps);
  populate_cap_protobuf(e->enabled_capabilities, &nm->n_enabled_caps, &nm->enabled_caps);
  if (m->addr_length) {
    nm->has_mgmt_addr_type = true;
    nm->mgmt_addr_type = m->addr_subtype;
    nm->has_mgmt_addr = true;
    /* addr_length counts the subtype byte too, so 5 means 4 address bytes; the test above rules
       out 0. */
    nm->mgmt_addr = bytes_copy(m->addr, m->addr_length - 1u);
    /* The subtype says how the number is to be read: 2 is an interface index, 3 a port number.
       With another subtype it is not sent. */
    if (m->ifnum_subtype == 2) {
      nm->has_ifindex = true;
      nm->ifindex = m->ifnumber;
    } else if (m->ifnum_subtype == 3) {
      nm->has_port_number = true;
      nm->port_number = m->ifnumber;
    }
    if (m->oid_length) {
      nm->has_oid = true;
      nm->oid = bytes_copy(m->oid_string, m->oid_length);
    }
  }
  if (e->org_entry.has_dot3 && e->org_entry.dot3_entry.has_linkaggr) {
    const struct lldp_link_aggr_status *a = &e->org_entry.dot3_entry.linkaggr;
    nm->has_link_aggregation_capable = true;
    /* Bit 0 says the link can be aggregated, bit 1 that it is: a status of 1 gives true and false,
       3 gives true twice. */
    nm->link_aggregation_capable = (a->aggr_status & 1) != 0;
    nm->has_link_aggregation_status = true;
    nm->link_aggregation_status = (a->aggr_status & 2) != 0;
    nm->has_link_aggregation_port_id = true;
    nm->link_aggregation_port_id = a->port_id;
  }
  im->neighbors = xrealloc(im->neighbors, (im->n_neighbors + 1) * sizeof *im->neighbors);
  /* From here on the interface message owns the neighbour and frees it in
     free_interface_protobuf(). */
  im->neighbors[im->n_neighbors++] = nm;
}

static LldpInterfaceMsg *populate_interface_protobuf(const struct lldp_iface *i, const struct lldp_table *t) {
  LldpInterfaceMsg *im = xmalloc(sizeof *im);
  com__dravon__orv__lldp__lldp_interface_msg__init(im);
  im->interface_name = xstrdup(i->name);
  im->has_mac = true;
  im->mac = bytes_copy(i->mac, LLDP_ETH_ALEN);
  im->has_ifindex = true;
  im->ifindex = (uint32_t)i->ifindex;
  lldp_table_visit(t, (int)i->ifindex, populate_neighbor, im);
  return im;
}

/* Must match populate_neighbor(): a field newly allocated there has to be freed here as well.
   Pointers that were not set are NULL from the init call, which free() accepts. */
static void free_neighbor(LldpNeighborMsg *nm) {
  free(nm->name);
  free(nm->mac.data);
  free(nm->port_desc);
  free(nm->system_name);
  free(nm->system_desc);
  free(nm->caps);
  free(nm->enabled_caps);
  free(nm->mgmt_addr.data);
  free(nm->oid.data);
  free(nm);
}

static void free_interface_protobuf(LldpInterfaceMsg *im) {
  for (size_t k = 0; k < im->n_neighbors; k++) {
    free_neighbor(im->neighbors[k]);
  }
  free(im->neighbors);
  free(im->interface_name);
  free(im->mac.data);
  free(im);
}

/* A request without a list matches nothing. Since the caller walks the known interfaces, an
   unknown name is silently left out and a repeated one gives a single entry. */
static bool is_requested(const struct lldp_iface *i, const LldpInterfacesRequestMsg *req) {
  const LldpInterfacesMsg *list = req->interfaces;
  for (size_t k = 0; list && k < list->n_interfaces; k++) {
    const char *name = list->interfaces[k]->interface_name;
    if (name && !strcmp(name, i->name)) {
      return true;
    }
  }
  return false;
}

/* An empty message packs to 0 bytes, but '*out' is still a real allocation. It passes to the
   caller, who has to free it. */
static void pack(const ProtobufCMessage *msg, uint8_t **out, size_t *len) {
  *len = protobuf_c_message_get_packed_size(msg);
  *out = xmalloc(*len ? *len : 1);
  protobuf_c_message_pack(msg, *out);
}

void lldp_msg_reply(const struct lldp_ifaces *ifaces, const struct lldp_table *t, const LldpInterfacesRequestMsg *req,
                    uint8_t **out, size_t *len) {
  LldpInterfacesMsg msg;
  /* No request at all means every interface. One without a type is answered from its list of
     names, and is_requested() is reached only when 'req' is not NULL. */
  bool all = !req || (req->has_type &&
                      req->type == COM__DRAVON__ORV__LLDP__LLDP_INTERFACES_REQUEST_MSG__REQUEST_TYPE__ALL_INTERFACES);

  com__dravon__orv__lldp__lldp_interfaces_msg__init(&msg);
  for (size_t k = 0; ifaces && k < ifaces->n; k++) {
    const struct lldp_iface *i = &ifaces->v[k];
    if (!all && !is_requested(i, req)) {
      continue;
    }
    msg.interfaces = xrealloc(msg.interfaces, (msg.n_interfaces + 1) * sizeof *msg.interfaces);
    msg.interfaces[msg.n_interfaces++] = populate_interface_protobuf(i, t);
  }
  pack(&msg.base, out, len);
  /* The packed buffer holds its own copy of the data, so the tree can go now. */
  for (size_t k = 0; k < msg.n_interfaces; k++) {
    free_interface_protobuf(msg.interfaces[k]);
  }
  free(msg.interfaces);
}

void lldp_msg_interface(const struct lldp_iface *i, const struct lldp_table *t, uint8_t **out, size_t *len) {
  LldpInterfaceMsg *im = populate_interface_protobuf(i, t);
  pack(&im->base, out, len);
  free_interface_protobuf(im);
}
