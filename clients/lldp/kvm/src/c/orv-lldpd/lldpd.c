/*
 * Runs the daemon's main loop and owns the state it shares with its other threads. Each pass
 * checks the stop flag, takes in OVSDB changes, publishes a new set of selected interfaces when
 * the replica has moved on, and sends frames while advertising is switched on. Other threads get
 * the interfaces as counted references to the published set. Init comes first, then run and wait
 * alternate, and uninit comes last.
 */
#include <config.h>

/* Must precede the include of lldpd-private.h, whose 'this_module' macro would otherwise clash
   with the module defined below. */
#define LLDPD_DEFINES_LOG_MODULE 1

#include "lldpd.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lldp-iface.h"
#include "lldp-table.h"
#include "lldpd-private.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/vlog.h"
#include "ovsdb-idl.h"
#include "seq.h"
#include "smap.h"
#include "timeval.h"
#include "util.h"
#include "vswitch-idl.h"

VLOG_DEFINE_THIS_MODULE(lldpd);

struct ovs_mutex lldp_mutex = OVS_MUTEX_INITIALIZER;
struct lldp_table *interface_lldp_map;

struct ovs_mutex send_mutex = OVS_MUTEX_INITIALIZER;
bool send_frames;

int lldp_send_interval = 30;
const char *conf_filename = "/opt/dravon/orv-lldp/orv-lldp-conf";

static bool is_test_mode;
/* LLONG_MAX stands for no deadline; the first pass of lldpd_run() sets a real one. */
static long long int lldp_send_timer = LLONG_MAX;

static struct ovs_mutex close_mutex = OVS_MUTEX_INITIALIZER;
static bool terminate_daemon OVS_GUARDED_BY(close_mutex);
/* Changed by lldpd_terminate() so that a bus close wakes the main loop. */
static struct seq *wake_seq;
static uint64_t wake_seqno;

/* The replica is touched by the main thread only, under idl_mutex while it
 * changes; other threads read the selected interfaces through the set
 * published in 'selected', never the replica itself. */
static struct ovs_mutex idl_mutex = OVS_MUTEX_INITIALIZER;
static struct ovsdb_idl *idl;
static unsigned int idl_seqno;
static struct lldp_ifaces *selected OVS_GUARDED_BY(idl_mutex);

static bool rx_started;
static bool query_started;

bool lldpd_set_send_interval(const char *text) {
  int interval;

  if (!ovs_scan(text, "%d", &interval)) {
    return false;
  }
  /* Outside this range the loop spins, the 16-bit hold time wraps or the
   * timer's milliseconds overflow. */
  if (interval < LLDP_INTERVAL_MIN || interval > LLDP_INTERVAL_MAX) {
    VLOG_ERR("Send interval must be between %d and %d, got %d", LLDP_INTERVAL_MIN, LLDP_INTERVAL_MAX, interval);
    return false;
  }
  lldp_send_interval = interval;
  return true;
}

void lldpd_set_test_mode(bool flag) { is_test_mode = flag; }

static void read_conf_file(void) {
  char line[128];
  FILE *f = fopen(conf_filename, "r");

  if (!f) {
    return;
  }
  /* A missing or empty file leaves 'send_frames' as it was, which at startup is false: nothing is
     advertised. */
  if (fgets(line, sizeof line, f)) {
    ovs_mutex_lock(&send_mutex);
    send_frames = !strcmp(line, "true");
    ovs_mutex_unlock(&send_mutex);
  }
  fclose(f);
}

/* Copies the selected rows out of the replica (main thread, idl_mutex). */
static struct lldp_ifaces *build_selected(void) {
  struct lldp_ifaces *s = lldp_ifaces_create();
  const struct ovsrec_interface *row;

  OVSREC_INTERFACE_FOR_EACH(row, idl) {
    /* The ifindex column may be empty, and this test is what makes reading ifindex[0] below valid.
       An empty MTU column is handed on as NULL instead of excluding the row. */
    if (!row->n_ifindex ||
        !lldp_interface_filter(row->type, smap_get(&row->external_ids, "attached-mac") != NULL, row->mac_in_use)) {
      continue;
    }
    lldp_ifaces_add(s, row->name, row->mac_in_use, row->ifindex[0], row->n_mtu ? row->mtu : NULL,
                    smap_get(&row->status, "driver_name"), smap_get(&row->status, "driver_version"),
                    smap_get(&row->status, "firmware_version"));
  }
  return s;
}

struct lldp_ifaces *lldpd_selected_ifaces(void) {
  struct lldp_ifaces *s;
  ovs_mutex_lock(&idl_mutex);
  /* The reference is taken under the lock, because lldpd_run() may drop the published set's own
     reference as soon as the lock is free. */
  s = lldp_ifaces_ref(selected);
  ovs_mutex_unlock(&idl_mutex);
  return s;
}

void lldpd_terminate(void) {
  ovs_mutex_lock(&close_mutex);
  terminate_daemon = true;
  ovs_mutex_unlock(&close_mutex);
  seq_change(wake_seq);
}

static int init_idl(const char *database) {
  /* With 'false' here, only the columns added below are replicated, so a column newly read by
     build_selected() must be added to this list as well. 'true' keeps the connection retrying. */
  idl = ovsdb_idl_create(database, &ovsrec_idl_class, false, true);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_name);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_mac_in_use);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_ifindex);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_status);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_type);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_link_state);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_mtu);
  ovsdb_idl_add_column(idl, &ovsrec_interface_col_external_ids);
  /* Requested for the operators' view of who reads the database; the
   * daemon works the same without it. */
  ovsdb_idl_set_lock(idl, "orv_lldpd");
  idl_seqno = ovsdb_idl_get_seqno(idl);
  ovs_mutex_lock(&idl_mutex);
  /* Starts as an empty set, so readers have something to reference before the first database
     contents arrive and change the sequence number. */
  selected = lldp_ifaces_create();
  ovs_mutex_unlock(&idl_mutex);
  return 0;
}

int lldpd_init(const char *database) {
  wake_seq = seq_create();
  wake_seqno = seq_read(wake_seq);
  read_conf_file();
  init_idl(database);

  ovs_mutex_lock(&lldp_mutex);
  interface_lldp_map = lldp_table_create();
  ovs_mutex_unlock(&lldp_mutex);

  /* By now the table and the interface set exist, which the threads started here may use. When
     opening transmission fails, reception is not started. */
  if (lldp_tx_open() || lldp_rx_start()) {
    return 1;
  }
  rx_started = true;
  lldp_send_timer = LLONG_MAX;
  lldpd_commands_register();

  /* Test mode runs without the bus query; 'query_started' stays false, so lldpd_uninit() does not
     try to stop it. */
  if (is_test_mode) {
    return 0;
  }
  if (lldp_query_start()) {
    return 1;
  }
  query_started = true;
  return 0;
}

int lldpd_run(void) {
  struct lldp_ifaces *ifaces;
  bool stop;

  ovs_mutex_lock(&close_mutex);
  stop = terminate_daemon;
  ovs_mutex_unlock(&close_mutex);
  if (stop) {
    return 0;
  }
  wake_seqno = seq_read(wake_seq);

  ovs_mutex_lock(&idl_mutex);
  ovsdb_idl_run(idl);
  if (ovsdb_idl_get_seqno(idl) != idl_seqno) {
    idl_seqno = ovsdb_idl_get_seqno(idl);
    /* Drops only the published reference: a thread that still holds the old set keeps it until its
       own unref. */
    lldp_ifaces_unref(selected);
    selected = build_selected();
  }
  /* With a reference of its own, this pass can release 'idl_mutex' before taking 'send_mutex', so
     the two are not held together. */
  ifaces = lldp_ifaces_ref(selected);
  ovs_mutex_unlock(&idl_mutex);

  ovs_mutex_lock(&send_mutex);
  if (send_frames) {
    send_lldp_frames(ifaces);
  }
  ovs_mutex_unlock(&send_mutex);
  lldp_ifaces_unref(ifaces);

  /* The interval restarts on every pass, whatever woke the loop: with the default of 30 the next
     deadline is 30000 ms from now. */
  lldp_send_timer = time_msec() + lldp_send_interval * 1000LL;
  return 1;
}

void lldpd_wait(void) {
  poll_timer_wait_until(lldp_send_timer);
  seq_wait(wake_seq, wake_seqno);
  ovs_mutex_lock(&idl_mutex);
  ovsdb_idl_wait(idl);
  ovs_mutex_unlock(&idl_mutex);
}

void lldpd_uninit(void) {
  /* Threads are stopped before the table and the interface set are freed, since they may still be
     using both. The flags skip whatever lldpd_init() did not get to start. */
  if (rx_started) {
    lldp_rx_stop();
    rx_started = false;
  }
  lldp_tx_close();
  if (query_started) {
    lldp_query_stop();
    query_started = false;
  }

  ovs_mutex_lock(&lldp_mutex);
  lldp_table_destroy(interface_lldp_map);
  interface_lldp_map = NULL;
  ovs_mutex_unlock(&lldp_mutex);

  ovs_mutex_lock(&idl_mutex);
  lldp_ifaces_unref(selected);
  selected = NULL;
  ovsdb_idl_destroy(idl);
  idl = NULL;
  ovs_mutex_unlock(&idl_mutex);
  seq_destroy(wake_seq);
  wake_seq = NULL;
}
