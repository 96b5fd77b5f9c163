#include <config.h>

#include "lldp-table.h"

#include <stdlib.h>
#include <string.h>

#include "hash.h"
#include "lldp-iface.h"
#include "openvswitch/hmap.h"
#include "util.h"

struct interface_node {
    struct hmap_node node; /* In 'lldp_table.nodes', hashed by ifindex. */
    struct hmap entries_map;
    int ifindex;
};

struct entry_node {
    struct hmap_node node; /* Hashed by lldp_mac_ifname_hash(). */
    struct lldp_entry e;
};

struct lldp_table {
    struct hmap nodes;
};

struct lldp_table *
lldp_table_create(void)
{
    struct lldp_table *t = xmalloc(sizeof *t);
    hmap_init(&t->nodes);
    return t;
}

static inline uint32_t
rotl32(uint32_t x, int r)
{
    return (x << r) | (x >> (32 - r));
}

uint32_t
lldp_mac_ifname_hash(const uint8_t mac[LLDP_ETH_ALEN], const char *ifname,
                     size_t ifname_len)
{
    uint32_t h = ifname ? hash_bytes(ifname, ifname_len, 0) : 0;

    for (int i = 0; i < LLDP_ETH_ALEN; i++) {
        uint32_t d = mac[i] * 0xcc9e2d51u;
        d = rotl32(d, 15);
        d *= 0x1b873593u;
        h = mac[i] ^ d;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    return h;
}

static size_t
hash_ifindex(int ifindex)
{
    return (size_t) (int64_t) ifindex;
}

static struct interface_node *
interface_find(const struct lldp_table *t, int ifindex)
{
    struct interface_node *n;
    HMAP_FOR_EACH_WITH_HASH (n, node, hash_ifindex(ifindex), &t->nodes) {
        if (n->ifindex == ifindex) {
            return n;
        }
    }
    return NULL;
}

static void
entry_free(struct entry_node *en)
{
    free(en->e.ifname);
    free(en->e.port_desc);
    free(en->e.system_name);
    free(en->e.system_desc);
    free(en);
}

static void
interface_node_remove(struct lldp_table *t, struct interface_node *n)
{
    struct entry_node *en;
    hmap_remove(&t->nodes, &n->node);
    HMAP_FOR_EACH_POP (en, node, &n->entries_map) {
        entry_free(en);
    }
    hmap_destroy(&n->entries_map);
    free(n);
}

void
lldp_table_destroy(struct lldp_table *t)
{
    struct interface_node *n;
    if (!t) {
        return;
    }
    HMAP_FOR_EACH_SAFE (n, node, &t->nodes) {
        interface_node_remove(t, n);
    }
    hmap_destroy(&t->nodes);
    free(t);
}

/* Copies a text of the frame, or NULL when the frame had none; with
 * 'blank_newlines', newlines become blanks so that a line of "lldpd/show"
 * stays one line. */
static char *
text_copy(const struct lldp_text *t, bool blank_newlines)
{
    if (!t->present) {
        return NULL;
    }
    char *s = xmemdup0((const char *) t->data, t->len);
    if (blank_newlines) {
        for (char *p = s; *p; p++) {
            if (*p == '\n') {
                *p = ' ';
            }
        }
    }
    return s;
}

static void
entry_set_values(struct lldp_entry *e, const struct lldp_frame *f, time_t now)
{
    e->expiration = now + f->ttl;
    e->capabilities = f->capabilities;
    e->enabled_capabilities = f->enabled_capabilities;
    free(e->port_desc);
    free(e->system_name);
    free(e->system_desc);
    e->port_desc = text_copy(&f->port_desc, true);
    e->system_name = text_copy(&f->system_name, true);
    e->system_desc = text_copy(&f->system_desc, true);
    e->mgmt_addr = f->mgmt_addr;
    e->org_entry = f->org_entry;
}

static bool
entry_matches(const struct lldp_entry *e, const struct lldp_frame *f)
{
    if (memcmp(e->mac, f->mac, LLDP_ETH_ALEN)) {
        return false;
    }
    if (!f->name.present || !e->ifname) {
        return !f->name.present && !e->ifname;
    }
    return strlen(e->ifname) == f->name.len
           && !memcmp(e->ifname, f->name.data, f->name.len);
}

enum lldp_update_result
lldp_table_update(struct lldp_table *t, int ifindex,
                  const struct lldp_frame *f, time_t now)
{
    struct interface_node *n = interface_find(t, ifindex);
    struct entry_node *en;
    uint32_t key;

    if (!n) {
        n = xmalloc(sizeof *n);
        n->ifindex = ifindex;
        hmap_init(&n->entries_map);
        hmap_insert(&t->nodes, &n->node, hash_ifindex(ifindex));
    }

    key = lldp_mac_ifname_hash(f->mac,
                               f->name.present ? (const char *) f->name.data
                                               : NULL,
                               f->name.len);
    /* Two neighbours whose keys collide are still two neighbours. */
    HMAP_FOR_EACH_WITH_HASH (en, node, key, &n->entries_map) {
        if (entry_matches(&en->e, f)) {
            entry_set_values(&en->e, f, now);
            return LLDP_UPDATE_REFRESHED;
        }
    }

    if (hmap_count(&n->entries_map) >= LLDP_MAX_NEIGHBORS) {
        return LLDP_UPDATE_FULL;
    }
    en = xzalloc(sizeof *en);
    memcpy(en->e.mac, f->mac, LLDP_ETH_ALEN);
    en->e.ifname = text_copy(&f->name, false);
    entry_set_values(&en->e, f, now);
    hmap_insert(&n->entries_map, &en->node, key);
    return LLDP_UPDATE_NEW;
}

size_t
lldp_table_cleanup(struct lldp_table *t, time_t now,
                   const struct lldp_ifaces *selected)
{
    struct interface_node *n;
    size_t removed = 0;

    HMAP_FOR_EACH_SAFE (n, node, &t->nodes) {
        if (!lldp_ifaces_by_index(selected, n->ifindex)) {
            removed += hmap_count(&n->entries_map);
            interface_node_remove(t, n);
            continue;
        }
        struct entry_node *en;
        HMAP_FOR_EACH_SAFE (en, node, &n->entries_map) {
            if (en->e.expiration < now) {
                hmap_remove(&n->entries_map, &en->node);
                entry_free(en);
                removed++;
            }
        }
    }
    return removed;
}

bool
lldp_table_visit(const struct lldp_table *t, int ifindex,
                 void (*fn)(const struct lldp_entry *, void *aux), void *aux)
{
    const struct interface_node *n = interface_find(t, ifindex);
    const struct entry_node *en;

    if (!n) {
        return false;
    }
    HMAP_FOR_EACH (en, node, &n->entries_map) {
        fn(&en->e, aux);
    }
    return true;
}

size_t
lldp_table_count(const struct lldp_table *t, int ifindex)
{
    const struct interface_node *n = interface_find(t, ifindex);
    return n ? hmap_count(&n->entries_map) : 0;
}

size_t
lldp_table_n_nodes(const struct lldp_table *t)
{
    return hmap_count(&t->nodes);
}
