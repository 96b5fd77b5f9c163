#include <config.h>

#include "tnOvsdb.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "latch.h"
#include "openvswitch/poll-loop.h"
#include "ovsdb-idl.h"
#include "ovsdb-session.h"
#include "smap.h"
#include "stream-ssl.h"
#include "stream.h"
#include "svec.h"
#include "timeval.h"
#include "vswitch-idl.h"

struct tn_ovsdb {
  struct ovsdb_idl *idl;
  /* Set once a run found the connection gone, with the replica's seqno at
   * that moment: until the server's contents arrive again over a new
   * connection (which moves the seqno), the rows are those of the lost one. */
  bool lost;
  unsigned int seqno_at_loss;
  unsigned int losses; /* Connections lost so far. */
  struct latch wake;
  struct tn_ovsdb *next_kept; /* In the list of replicas kept to exit. */
};

/* Replicas left to the end of the process, reachable from here. */
static struct tn_ovsdb *kept_to_exit;

static const char kLockName[] = "OvsdbWrapper";

struct tn_ovsdb *tn_ovsdb_create(const char *remote) {
  /* The schema classes of this library version are static data: there is
   * nothing to initialise before the first IDL. */
  struct tn_ovsdb *db = malloc(sizeof *db);
  if (!db) {
    abort();
  }
  db->idl = ovsdb_idl_create(remote, &ovsrec_idl_class, false, true);
  db->lost = false;
  db->seqno_at_loss = 0;
  db->losses = 0;
  db->next_kept = NULL;
  latch_init(&db->wake);
  ovsdb_idl_add_column(db->idl, &ovsrec_port_col_name);
  ovsdb_idl_add_column(db->idl, &ovsrec_port_col_interfaces);
  ovsdb_idl_add_column(db->idl, &ovsrec_port_col_bond_mode);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_name);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_link_state);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_status);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_options);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_type);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_bfd);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_bfd_status);
  ovsdb_idl_add_column(db->idl, &ovsrec_interface_col_external_ids);
  ovsdb_idl_set_lock(db->idl, kLockName);
  ovsdb_idl_run(db->idl);
  return db;
}

void tn_ovsdb_keep_to_exit(struct tn_ovsdb *db) {
  if (db) {
    db->next_kept = kept_to_exit;
    kept_to_exit = db;
  }
}

void tn_ovsdb_destroy(struct tn_ovsdb *db) {
  if (db) {
    ovsdb_idl_destroy(db->idl);
    latch_destroy(&db->wake);
    free(db);
  }
}

/* The replica holds the server's contents once the IDL is connected and
 * has taken at least one update (the seqno starts at 0 and moves with the
 * first monitor reply), and, after a lost connection, once the new one has
 * brought the contents again. */
static bool synced(struct tn_ovsdb *db) {
  unsigned int seqno = ovsdb_idl_get_seqno(db->idl);
  if (!ovsdb_idl_is_connected(db->idl)) {
    if (!db->lost) {
      db->lost = true;
      db->seqno_at_loss = seqno;
      db->losses++;
    }
    return false;
  }
  if (db->lost && seqno == db->seqno_at_loss) {
    return false;
  }
  db->lost = false;
  return seqno > 0;
}

/* Runs the IDL twice: a read that met the end of the connection takes
 * effect only at the next run, and a server that went away must be seen by
 * this pull, not the one after it. */
static void run_idl(struct ovsdb_idl *idl) {
  ovsdb_idl_run(idl);
  ovsdb_idl_run(idl);
}

bool tn_ovsdb_run(struct tn_ovsdb *db, int wait_ms) {
  long long int deadline = time_msec() + (wait_ms > 0 ? wait_ms : 0);
  run_idl(db->idl);
  while (!synced(db) && time_msec() < deadline) {
    ovsdb_idl_wait(db->idl);
    poll_timer_wait_until(deadline);
    poll_block();
    run_idl(db->idl);
  }
  return synced(db);
}

bool tn_ovsdb_step(struct tn_ovsdb *db) {
  latch_poll(&db->wake);
  run_idl(db->idl);
  return synced(db);
}

void tn_ovsdb_wait(struct tn_ovsdb *db, int timer_ms) {
  ovsdb_idl_wait(db->idl);
  latch_wait(&db->wake);
  if (timer_ms >= 0) {
    poll_timer_wait(timer_ms);
  }
}

void tn_ovsdb_block(void) { poll_block(); }

bool tn_ovsdb_connected(const struct tn_ovsdb *db) { return ovsdb_idl_is_connected(db->idl); }

unsigned int tn_ovsdb_losses(const struct tn_ovsdb *db) { return db->losses; }

/* The lock request is the one request the IDL lets a client send again at
 * will, needing no write and no lock already held: dropping the lock and
 * asking for it again sends "unlock" and "lock", and the server answers the
 * latter, granted or contended, only after the updates it queued before. */
void tn_ovsdb_ping(struct tn_ovsdb *db) {
  ovsdb_idl_set_lock(db->idl, NULL);
  ovsdb_idl_set_lock(db->idl, kLockName);
}

bool tn_ovsdb_pong(const struct tn_ovsdb *db) {
  return ovsdb_idl_has_lock(db->idl) || ovsdb_idl_is_lock_contended(db->idl);
}

void tn_ovsdb_wake(struct tn_ovsdb *db) { latch_set(&db->wake); }

int tn_ovsdb_verify_remote(const char *remote, char *bad, size_t bad_size) {
  struct svec remotes = SVEC_EMPTY_INITIALIZER;
  struct uuid cid;
  int error = 0;
  ovsdb_session_parse_remote(remote, &remotes, &cid);
  if (!remotes.n) {
    error = EINVAL;
    snprintf(bad, bad_size, "%s", remote);
  }
  for (size_t i = 0; !error && i < remotes.n; i++) {
    error = stream_verify_name(remotes.names[i]);
    if (error) {
      snprintf(bad, bad_size, "%s", remotes.names[i]);
    }
  }
  svec_destroy(&remotes);
  return error;
}

const struct ovsrec_interface *tn_ovsdb_first_interface(const struct tn_ovsdb *db) {
  return ovsrec_interface_first(db->idl);
}

const struct ovsrec_interface *tn_ovsdb_next_interface(const struct ovsrec_interface *row) {
  return ovsrec_interface_next(row);
}

const struct ovsrec_port *tn_ovsdb_first_port(const struct tn_ovsdb *db) { return ovsrec_port_first(db->idl); }

const struct ovsrec_port *tn_ovsdb_next_port(const struct ovsrec_port *row) { return ovsrec_port_next(row); }

const char *tn_iface_name(const struct ovsrec_interface *row) { return row->name ? row->name : ""; }

const char *tn_iface_type(const struct ovsrec_interface *row) { return row->type ? row->type : ""; }

const char *tn_iface_link_state(const struct ovsrec_interface *row) { return row->link_state; }

const char *tn_iface_get(const struct ovsrec_interface *row, enum tn_iface_map map, const char *key) {
  switch (map) {
    case TN_IFACE_OPTIONS:
      return smap_get(&row->options, key);
    case TN_IFACE_BFD:
      return smap_get(&row->bfd, key);
    case TN_IFACE_BFD_STATUS:
      return smap_get(&row->bfd_status, key);
    case TN_IFACE_EXTERNAL_IDS:
      return smap_get(&row->external_ids, key);
  }
  return NULL;
}

const char *tn_port_name(const struct ovsrec_port *row) { return row->name ? row->name : ""; }

size_t tn_port_n_interfaces(const struct ovsrec_port *row) { return row->n_interfaces; }

const struct ovsrec_interface *tn_port_interface(const struct ovsrec_port *row, size_t i) {
  return i < row->n_interfaces ? row->interfaces[i] : NULL;
}

void tn_ovsdb_set_ssl(const char *private_key, const char *certificate, const char *ca_cert) {
  stream_ssl_set_key_and_cert(private_key, certificate);
  stream_ssl_set_ca_cert_file(ca_cert, false);
}
