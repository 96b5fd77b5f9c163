#include <config.h>

#include "lldp-table.h"

#include <stdlib.h>
#include <string.h>

#include "lldp-iface.h"
#include "openvswitch/hmap.h"
#include "util.h"

struct interface_node {
  struct hmap_node node; /* In 'lldp_table.nodes', hashed by ifindex. */
  struct hmap entries_map;
  int ifindex;
};

/* What is kept beside a stored text: the buffer that holds it, which stays
 * with its text while the neighbour sends none (a neighbour that drops a
 * text mostly sends it again), the text's strlen(), the buffer's size (a
 * changed text of no more bytes reuses it), and whether newlines were
 * turned into blanks in it (else it holds the frame's bytes as they came).
 * 'buf' is NULL until the first text. */
struct text_state {
  char *buf;
  size_t len;
  size_t size;
  bool blanked;
};

struct entry_node {
  struct hmap_node node; /* Hashed by lldp_mac_ifname_hash(). */
  /* strlen() of the name and the states of the texts: every frame of the
   * neighbour is compared with them, so they come before the entry, whose
   * management address spans several cache lines. */
  size_t ifname_len;
  struct text_state port_desc, system_name, system_desc;
  struct lldp_entry e;
};

struct lldp_table {
  struct hmap nodes;
};

struct lldp_table *lldp_table_create(void) {
  struct lldp_table *t = xmalloc(sizeof *t);
  hmap_init(&t->nodes);
  return t;
}

static inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

uint32_t lldp_mac_ifname_hash(const uint8_t mac[LLDP_ETH_ALEN], const char *ifname, size_t ifname_len) {
  /* The key starts from the name's hash_bytes(), but each MAC byte's step
   * sets 'h' anew from that byte alone, so the name's hash never reaches
   * the result and is not computed. */
  uint32_t h = 0;
  (void)ifname;
  (void)ifname_len;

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

static size_t hash_ifindex(int ifindex) { return (size_t)(int64_t)ifindex; }

static struct interface_node *interface_find(const struct lldp_table *t, int ifindex) {
  struct interface_node *n;
  HMAP_FOR_EACH_WITH_HASH(n, node, hash_ifindex(ifindex), &t->nodes) {
    if (n->ifindex == ifindex) {
      return n;
    }
  }
  return NULL;
}

static void entry_free(struct entry_node *en) {
  free(en->e.ifname);
  free(en->port_desc.buf);
  free(en->system_name.buf);
  free(en->system_desc.buf);
  free(en);
}

static void interface_node_remove(struct lldp_table *t, struct interface_node *n) {
  struct entry_node *en;
  hmap_remove(&t->nodes, &n->node);
  HMAP_FOR_EACH_POP(en, node, &n->entries_map) { entry_free(en); }
  hmap_destroy(&n->entries_map);
  free(n);
}

void lldp_table_destroy(struct lldp_table *t) {
  struct interface_node *n;
  if (!t) {
    return;
  }
  HMAP_FOR_EACH_SAFE(n, node, &t->nodes) { interface_node_remove(t, n); }
  hmap_destroy(&t->nodes);
  free(t);
}

/* Copies a text of the frame, or NULL when the frame had none. */
static char *name_copy(const struct lldp_text *t) {
  return t->present ? xmemdup0((const char *)t->data, t->len) : NULL;
}

/* Whether the first and the last 'w' bytes of 'x' and 'y' (w <= n <= 2w,
 * w at most 8) are equal: together they cover all 'n'. */
static inline bool ends_equal(const char *x, const char *y, size_t n, size_t w) {
  uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  memcpy(&x0, x, w);
  memcpy(&y0, y, w);
  memcpy(&x1, x + n - w, w);
  memcpy(&y1, y + n - w, w);
  return x0 == y0 && x1 == y1;
}

/* memcmp() == 0 of 'n' bytes, inline for the short names and texts that
 * every frame of a neighbour repeats; reads no byte outside either. */
static inline bool bytes_equal(const void *a, const void *b, size_t n) {
  const char *x = a, *y = b;
  if (n >= 8 && n <= 16) {
    return ends_equal(x, y, n, 8);
  }
  if (n >= 4 && n < 8) {
    return ends_equal(x, y, n, 4);
  }
  return !memcmp(x, y, n);
}

/* Whether 'stored', in state 'st', is what text_replace() would make of
 * 'v'. */
static bool value_equals(const char *stored, const struct text_state *st, const struct lldp_value *v) {
  size_t n = st->len;
  if (n > v->len || (n < v->len && v->data[n])) {
    return false;
  }
  if (bytes_equal(stored, v->data, n)) {
    return true;
  }
  if (!st->blanked) {
    /* The frame's text differs, or has a newline where the stored one has
     * a blank: a copy makes the same text either way. */
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (stored[i] != (v->data[i] == '\n' ? ' ' : (char)v->data[i])) {
      return false;
    }
  }
  return true;
}

/* Sets '*stored' to the frame's text, newlines turned into blanks so that a
 * line of "lldpd/show" stays one line, or to NULL when the frame had none.
 * A neighbour mostly repeats itself, so the text in the buffer is kept when
 * it is the frame's, and a changed one goes into the buffer when it fits. */
static void text_replace(char **stored, struct text_state *st, const struct lldp_value *v) {
  if (!v->present) {
    *stored = NULL;
    return;
  }
  if (st->buf && value_equals(st->buf, st, v)) {
    *stored = st->buf;
    return;
  }
  size_t n = lldp_value_text_len(v);
  if (!st->buf || st->size < n + 1) {
    free(st->buf);
    st->size = n + 1;
    st->buf = xmalloc(st->size);
  }
  char *s = st->buf;
  memcpy(s, v->data, n);
  s[n] = '\0';
  st->blanked = false;
  for (char *p = memchr(s, '\n', n); p; p = memchr(p + 1, '\n', (size_t)(s + n - (p + 1)))) {
    *p = ' ';
    st->blanked = true;
  }
  st->len = n;
  *stored = s;
}

static void entry_set_values(struct entry_node *en, const struct lldp_frame *f, time_t now) {
  struct lldp_entry *e = &en->e;

  e->expiration = now + f->ttl;
  e->capabilities = f->capabilities;
  e->enabled_capabilities = f->enabled_capabilities;
  text_replace(&e->port_desc, &en->port_desc, &f->port_desc);
  text_replace(&e->system_name, &en->system_name, &f->system_name);
  text_replace(&e->system_desc, &en->system_desc, &f->system_desc);
  lldp_mgmt_addr_copy(&e->mgmt_addr, &f->mgmt_addr);
  e->org_entry = f->org_entry;
}

static bool entry_matches(const struct entry_node *en, const struct lldp_frame *f) {
  const struct lldp_entry *e = &en->e;

  if (memcmp(e->mac, f->mac, LLDP_ETH_ALEN)) {
    return false;
  }
  if (!f->name.present || !e->ifname) {
    return !f->name.present && !e->ifname;
  }
  return en->ifname_len == f->name.len && bytes_equal(e->ifname, f->name.data, f->name.len);
}

enum lldp_update_result lldp_table_update(struct lldp_table *t, int ifindex, const struct lldp_frame *f, time_t now) {
  struct interface_node *n = interface_find(t, ifindex);
  struct entry_node *en;
  uint32_t key;

  if (!n) {
    n = xmalloc(sizeof *n);
    n->ifindex = ifindex;
    hmap_init(&n->entries_map);
    /* Buckets for a full interface from the start: the entry key comes from
     * the sender's last MAC byte alone and spreads unevenly over the low
     * bits a smaller map uses, chaining neighbours in a few buckets. */
    hmap_reserve(&n->entries_map, LLDP_MAX_NEIGHBORS);
    hmap_insert(&t->nodes, &n->node, hash_ifindex(ifindex));
  }

  key = lldp_mac_ifname_hash(f->mac, f->name.present ? (const char *)f->name.data : NULL, f->name.len);
  /* Two neighbours whose keys collide are still two neighbours. */
  HMAP_FOR_EACH_WITH_HASH(en, node, key, &n->entries_map) {
    if (entry_matches(en, f)) {
      entry_set_values(en, f, now);
      return LLDP_UPDATE_REFRESHED;
    }
  }

  if (hmap_count(&n->entries_map) >= LLDP_MAX_NEIGHBORS) {
    return LLDP_UPDATE_FULL;
  }
  en = xzalloc(sizeof *en);
  memcpy(en->e.mac, f->mac, LLDP_ETH_ALEN);
  en->e.ifname = name_copy(&f->name);
  en->ifname_len = f->name.len;
  entry_set_values(en, f, now);
  hmap_insert(&n->entries_map, &en->node, key);
  return LLDP_UPDATE_NEW;
}

size_t lldp_table_cleanup(struct lldp_table *t, time_t now, const struct lldp_ifaces *selected) {
  struct interface_node *n;
  size_t removed = 0;

  HMAP_FOR_EACH_SAFE(n, node, &t->nodes) {
    if (!lldp_ifaces_by_index(selected, n->ifindex)) {
      removed += hmap_count(&n->entries_map);
      interface_node_remove(t, n);
      continue;
    }
    struct entry_node *en;
    HMAP_FOR_EACH_SAFE(en, node, &n->entries_map) {
      if (en->e.expiration < now) {
        hmap_remove(&n->entries_map, &en->node);
        entry_free(en);
        removed++;
      }
    }
  }
  return removed;
}

bool lldp_table_visit(const struct lldp_table *t, int ifindex, void (*fn)(const struct lldp_entry *, void *aux),
                      void *aux) {
  const struct interface_node *n = interface_find(t, ifindex);
  const struct entry_node *en;

  if (!n) {
    return false;
  }
  HMAP_FOR_EACH(en, node, &n->entries_map) { fn(&en->e, aux); }
  return true;
}

size_t lldp_table_count(const struct lldp_table *t, int ifindex) {
  const struct interface_node *n = interface_find(t, ifindex);
  return n ? hmap_count(&n->entries_map) : 0;
}

size_t lldp_table_n_nodes(const struct lldp_table *t) { return hmap_count(&t->nodes); }
