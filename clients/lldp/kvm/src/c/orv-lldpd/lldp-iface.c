/*
 * Decides which interface rows qualify and keeps copies of them in a reference-counted set. A
 * creator fills a new set with lldp_ifaces_add() before sharing it, holders then look rows up by
 * index or name, and the last lldp_ifaces_unref() frees everything the set copied.
 */
#include <config.h>

#include "lldp-iface.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util.h"

bool lldp_interface_filter(const char *type, bool has_attached_mac, const char *mac_in_use) {
  return type && !type[0] && !has_attached_mac && mac_in_use && mac_in_use[0];
}

bool lldp_parse_mac(const char *text, uint8_t mac[6]) {
  unsigned b[6];
  int end = -1;

  /* %n stores 'end' only after all six numbers have matched, so the || keeps text[-1] from being
     read. "00:11:22:33:44:55" sets it to 17, the terminating NUL; trailing characters are refused. */
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6 || text[end]) {
    return false;
  }
  for (int i = 0; i < 6; i++) {
    mac[i] = (uint8_t)b[i];
  }
  return true;
}

struct lldp_ifaces *lldp_ifaces_create(void) {
  struct lldp_ifaces *s = xzalloc(sizeof *s);
  s->ref_cnt = 1;
  return s;
}

static char *copy_or_null(const char *s) { return s ? xstrdup(s) : NULL; }

void lldp_ifaces_add(struct lldp_ifaces *s, const char *name, const char *mac_text, int64_t ifindex, const int64_t *mtu,
                     const char *driver_name, const char *driver_version, const char *firmware_version) {
  struct lldp_iface *i;

  /* Growing may move the array, so pointers obtained from the lookups do not survive an add. */
  s->v = xrealloc(s->v, (s->n + 1) * sizeof *s->v);
  i = &s->v[s->n++];
  memset(i, 0, sizeof *i);
  i->name = xstrdup(name);
  i->mac_text = xstrdup(mac_text);
  /* A text that is no MAC keeps the zero address, as the row's own
   * scanner would leave it. */
  lldp_parse_mac(mac_text, i->mac);
  i->ifindex = ifindex;
  i->has_mtu = mtu != NULL;
  i->mtu = mtu ? *mtu : 0;
  i->driver_name = copy_or_null(driver_name);
  i->driver_version = copy_or_null(driver_version);
  i->firmware_version = copy_or_null(firmware_version);
}

struct lldp_ifaces *lldp_ifaces_ref(struct lldp_ifaces *s) {
  __atomic_fetch_add(&s->ref_cnt, 1, __ATOMIC_RELAXED);
  return s;
}

void lldp_ifaces_unref(struct lldp_ifaces *s) {
  /* The fetch returns the count before the subtraction, so 1 marks the last holder. The
     acquire-release order makes the other threads' use of the set happen before the frees. */
  if (!s || __atomic_fetch_sub(&s->ref_cnt, 1, __ATOMIC_ACQ_REL) != 1) {
    return;
  }
  for (size_t k = 0; k < s->n; k++) {
    struct lldp_iface *i = &s->v[k];
    free(i->name);
    free(i->mac_text);
    free(i->driver_name);
    free(i->driver_version);
    free(i->firmware_version);
  }
  free(s->v);
  free(s);
}

const struct lldp_iface *lldp_ifaces_by_index(const struct lldp_ifaces *s, int64_t ifindex) {
  for (size_t k = 0; s && k < s->n; k++) {
    if (s->v[k].ifindex == ifindex) {
      return &s->v[k];
    }
  }
  return NULL;
}

const struct lldp_iface *lldp_ifaces_by_name(const struct lldp_ifaces *s, const char *name) {
  for (size_t k = 0; s && k < s->n; k++) {
    if (!strcmp(s->v[k].name, name)) {
      return &s->v[k];
    }
  }
  return NULL;
}
