/*
 * Renders the selected interfaces, their neighbour entries and the daemon's status as plain text
 * for an operator. lldp_show_text() walks the interfaces and has lldp_table_visit() call
 * put_entry() for the neighbours, which appends to the one dynamic string passed along as the
 * callback's argument. Optional parts of an entry are printed only when present, and text learned
 * from neighbours goes through put_escaped(). The non-static functions return newly allocated
 * strings that the caller must free.
 */
#include <config.h>

#include "lldp-show.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <inttypes.h>
#include <string.h>

#include "lldp-iface.h"
#include "lldp-table.h"
#include "openvswitch/dynamic-string.h"
#include "util.h"

/* Returns the text of 's', "" when nothing was put. */
static char *finish(struct ds *s) {
  ds_cstr(s);
  /* The buffer leaves the dynamic string here and belongs to the caller. */
  return ds_steal_cstr(s);
}

/* Writes the names of the set bits, lowest bit first, separated by commas and ended by a newline.
   With capability_names, 0x0014 has bits 2 and 4 set and gives "Bridge,Router". Zero gives just
   the newline. Callers must not add a newline of their own. */
static void append_bit_names(struct ds *s, uint16_t bits, const char *const names[16]) {
  bool first = true;
  for (int i = 0; i < 16; i++) {
    /* Bits without a name are skipped before 'first' changes, so they leave no stray comma. */
    if (bits & (1u << i) && names[i]) {
      ds_put_format(s, "%s%s", first ? "" : ",", names[i]);
      first = false;
    }
  }
  ds_put_char(s, '\n');
}

/* Indexed by bit number. Entries 8 to 15 are NULL, so those bits print nothing. */
static const char *const capability_names[16] = {
    "Other", "Repeater", "Bridge", "WLAN Access Point", "Router", "Telephone", "DOCSIS Cable Device", "Station",
};

/* Indexed by bit number, counted from the least significant bit: 0x0400 is bit 10, "100BASE-TX
   full duplex mode". The order of the entries is therefore part of the meaning. */
static const char *const macphy_cap_names[16] = {
    "1000BASE-T full duplex mode",
    "1000BASE-T half duplex mode",
    "1000BASE-X, -LX, -SX, -CX full duplex mode",
    "1000BASE-X, -LX, -SX, -CX half duplex mode",
    "Asymmetric and Symmetric PAUSE for full duplex links",
    "Symmetric PAUSE for full duplex links",
    "Asymmetric PAUSE for full duplex links",
    "PAUSE for full duplex links",
    "100BASE-T2 full duplex mode",
    "100BASE-T2 half duplex mode",
    "100BASE-TX full duplex mode",
    "100BASE-TX half duplex mode",
    "100BASE-T4",
    "10BASE-T full duplex mode",
    "10BASE-T half duplex mode",
    "Other",
};

/* Indexed by the MAU type number itself, not by bit: 30 is "1000BaseTFD". Entry 0 is NULL because
   no name belongs to it. */
static const char *const mau_type_names[41] = {
    NULL,           "AUI",         "10Base5",      "Foirl",        "10Base2",      "10BaseT",      "10BaseFP",
    "10BaseFB",     "10BaseFL",    "10Broad36",    "10BaseTHD",    "10BaseTFD",    "10BaseFLH",    "10BaseFLFD",
    "10BaseT4",     "100BaseTXHD", "100BaseTXFD",  "100BaseFXHD",  "100BaseFXFD",  "100BaseT2HD",  "100BaseT2FD",
    "1000BaseXHD",  "1000BaseXFD", "1000BaseLXHD", "1000BaseLXFD", "1000BaseSXHD", "1000BaseSXFD", "1000BaseCXHD",
    "1000BaseCXFD", "1000BaseTHD", "1000BaseTFD",  "10GigBaseX",   "10GigBaseLX4", "10GigBaseR",   "10GigBaseER",
    "10GigBaseLR",  "10GigBaseSR", "10GigBaseW",   "10GigBaseEW",  "10GigBaseLW",  "10GigBaseSW",
};

char *lldp_capability_string(uint16_t caps) {
  struct ds s = DS_EMPTY_INITIALIZER;
  append_bit_names(&s, caps, capability_names);
  return finish(&s);
}

char *lldp_macphy_cap_string(uint16_t cap) {
  struct ds s = DS_EMPTY_INITIALIZER;
  append_bit_names(&s, cap, macphy_cap_names);
  return finish(&s);
}

/* The range test must come before the lookup, as the number can be anything up to 65535. Zero and
   values from 41 up give "Unknown". The result is a constant string and must not be freed. */
static const char *mau_type_name(uint16_t mau_type) {
  return mau_type < ARRAY_SIZE(mau_type_names) && mau_type_names[mau_type] ? mau_type_names[mau_type] : "Unknown";
}

char *lldp_mau_type_string(uint16_t mau_type) { return xasprintf("%s\n", mau_type_name(mau_type)); }

/* Neighbour texts come from the wire: bytes that are not printable are
 * shown as "\xHH", so that a neighbour cannot forge lines or terminal
 * controls in an operator's output. */
static void put_escaped(struct ds *s, const char *text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    /* isprint() is undefined for negative values other than EOF, which a plain char above 0x7f
       could become. Unsigned also keeps the escape at two digits: 0x1b becomes \x1b. */
    unsigned char c = text[i];
    if (isprint(c)) {
      ds_put_char(s, c);
    } else {
      ds_put_format(s, "\\x%02x", c);
    }
  }
}

/* A NULL text prints no line at all, while an empty one still prints its label. */
static void put_text_line(struct ds *s, const char *label, const char *text) {
  if (text) {
    ds_put_format(s, "\t\t\t%s: ", label);
    put_escaped(s, text, strlen(text));
    ds_put_char(s, '\n');
  }
}

static void put_mgmt_addr(struct ds *s, const struct lldp_mgmt_addr *m) {
  const uint8_t *a = m->addr;
  char text[INET6_ADDRSTRLEN];

  /* addr_length counts the subtype byte as well as the address: 1 + 16 for IPv6, 1 + 6 for a MAC
     and 1 + 4 for IPv4. A length that does not match its subtype ends the function, so the
     interface number and OID are left out too. An unlisted subtype only omits the address line. */
  switch (m->addr_subtype) {
    case 2:
      if (m->addr_length != 17) {
        return;
      }
      inet_ntop(AF_INET6, a, text, sizeof text);
      ds_put_format(s, "\t\t\tManagement address: %s\n", text);
      break;
    case 6:
      if (m->addr_length != 7) {
        return;
      }
      ds_put_format(s,
                    "\t\t\tManagement address: "
                    "%02x:%02x:%02x:%02x:%02x:%02x\n",
                    a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    case 1:
      if (m->addr_length != 5) {
        return;
      }
      inet_ntop(AF_INET, a, text, sizeof text);
      ds_put_format(s, "\t\t\tManagement address: %s\n", text);
      break;
    default:
      break;
  }

  switch (m->ifnum_subtype) {
    case 2:
      ds_put_format(s, "\t\t\tIndex: %u\n", m->ifnumber);
      break;
    case 3:
      ds_put_format(s, "\t\t\tSystem port number: %u\n", m->ifnumber);
      break;
    case 1:
      ds_put_format(s, "\t\t\tUnknown interface numbering: %u\n", m->ifnumber);
      break;
    default:
      break;
  }
  if (m->oid_length) {
    const char *oid = (const char *)m->oid_string;
    ds_put_cstr(s, "\t\t\tOid string: ");
    /* The OID is handled as bytes, not as a terminated string: strnlen() stops at the first zero
       byte or at oid_length. Bytes 0x2b 0x06 show as "+\x06". */
    put_escaped(s, oid, strnlen(oid, m->oid_length));
    ds_put_char(s, '\n');
  }
}

/* Takes a masked bit as it is, so any nonzero value such as 4 or 8 counts as set. */
static const char *yes_no(int set, const char *yes, const char *no) { return set ? yes : no; }

static void put_dot3(struct ds *s, const struct lldp_org_dot3_entry *d) {
  if (d->has_macphy) {
    char *caps = lldp_macphy_cap_string(d->macphy.autoneg_cap);
    ds_put_format(s, "\t\t\tMac/phy auto-negotiation support: %s\n",
                  yes_no(d->macphy.autoneg_status & 1, "supported", "not supported"));
    ds_put_format(s, "\t\t\tMac/phy auto-negotiation status: %s\n",
                  yes_no(d->macphy.autoneg_status & 2, "enabled", "disabled"));
    /* No newline in this format, because 'caps' already ends with one. */
    ds_put_format(s, "\t\t\tMac/phy auto-negotiation capability: %s", caps);
    ds_put_format(s, "\t\t\tMac/phy MAU type: %s\n", mau_type_name(d->macphy.mau_type));
    free(caps);
  }
  if (d->has_power) {
    /* Four flags share this byte. A value of 7 prints PSE, support true, state enabled and pairs
       control false. */
    uint8_t m = d->power.mdi_support;
    ds_put_format(s, "\t\t\tMDI power port class: %s\n", yes_no(m & 1, "PSE", "PD"));
    ds_put_format(s, "\t\t\tPSE MDI power support: %s\n", yes_no(m & 2, "true", "false"));
    ds_put_format(s, "\t\t\tPSE MDI power state: %s\n", yes_no(m & 4, "enabled", "disabled"));
    ds_put_format(s, "\t\t\tPSE pairs control ability: %s\n", yes_no(m & 8, "true", "false"));
    ds_put_format(s, "\t\t\tPSE power pair: %u\n", d->power.pse_power);
    ds_put_format(s, "\t\t\tPower class: %u\n", d->power.power_class);
  }
  if (d->has_linkaggr) {
    /* Bit 0 is the capability and bit 1 the current status, so 1 means able to aggregate but not
       aggregated. */
    uint8_t a = d->linkaggr.aggr_status;
    ds_put_format(s, "\t\t\tAggregation capability: %s\n", yes_no(a & 1, "true", "false"));
    ds_put_format(s, "\t\t\tAggregation status: %s\n", yes_no(a & 2, "true", "false"));
    ds_put_format(s, "\t\t\tAggregated port id: %u\n", d->linkaggr.port_id);
  }
  if (d->has_max_frame_size) {
    ds_put_format(s, "\t\t\tMaximum frame size: %u\n", d->max_frame_size);
  }
}

/* Callback for lldp_table_visit(); 's_' is the dynamic string that lldp_show_text() passes in. It
   only reads the entry and appends to the string. */
static void put_entry(const struct lldp_entry *e, void *s_) {
  struct ds *s = s_;
  const uint8_t *m = e->mac;

  ds_put_cstr(s, "\t\tInterface\n\t\t\tName: ");
  if (e->ifname) {
    put_escaped(s, e->ifname, strlen(e->ifname));
  }
  ds_put_format(s, "\n\t\t\tMac: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  put_text_line(s, "Port description", e->port_desc);
  put_text_line(s, "System name", e->system_name);
  put_text_line(s, "System description", e->system_desc);
  /* Zero is taken as not reported and prints no line. The string brings its own newline, as does
     the one for the enabled capabilities. */
  if (e->capabilities) {
    char *c = lldp_capability_string(e->capabilities);
    ds_put_format(s, "\t\t\tCapabilities: %s", c);
    free(c);
  }
  if (e->enabled_capabilities) {
    char *c = lldp_capability_string(e->enabled_capabilities);
    ds_put_format(s, "\t\t\tEnabled capabilities: %s", c);
    free(c);
  }
  if (e->mgmt_addr.addr_length) {
    put_mgmt_addr(s, &e->mgmt_addr);
  }
  if (e->org_entry.has_dot3) {
    put_dot3(s, &e->org_entry.dot3_entry);
  }
}

/* A NULL 'ifname' shows every selected interface, otherwise only those whose name matches exactly.
   No match, or a NULL 'ifaces', gives an empty string, not an error. */
char *lldp_show_text(const struct lldp_ifaces *ifaces, const struct lldp_table *t, const char *ifname) {
  struct ds s = DS_EMPTY_INITIALIZER;

  for (size_t k = 0; ifaces && k < ifaces->n; k++) {
    const struct lldp_iface *i = &ifaces->v[k];
    if (ifname && strcmp(ifname, i->name)) {
      continue;
    }
    ds_put_format(&s,
                  "Interface:\n\tName: %s\n\tMac: %s\n"
                  "\tIndex: %" PRId64 "\n\tNeighbors:\n",
                  i->name, i->mac_text, i->ifindex);
    lldp_table_visit(t, (int)i->ifindex, put_entry, &s);
  }
  return finish(&s);
}

char *lldp_status_head(bool advertise, int interval) {
  if (advertise) {
    return xasprintf(
        "LLDP Daemon Status:\nAdvertise enabled\n"
        "Send interval is %d seconds\n"
        "Hold time advertised is %d seconds\n",
        interval, interval * 4);
  }
  return xstrdup("LLDP Daemon Status:\nAdvertise disabled\n");
}

/* One line for each selected interface, including those with no neighbours. A NULL 'ifaces' gives
   an empty string. */
char *lldp_status_counts(const struct lldp_ifaces *ifaces, const struct lldp_table *t) {
  struct ds s = DS_EMPTY_INITIALIZER;
  for (size_t k = 0; ifaces && k < ifaces->n; k++) {
    const struct lldp_iface *i = &ifaces->v[k];
    ds_put_format(&s, "Interface %s has %zu neighbor entries\n", i->name, lldp_table_count(t, (int)i->ifindex));
  }
  return finish(&s);
}
