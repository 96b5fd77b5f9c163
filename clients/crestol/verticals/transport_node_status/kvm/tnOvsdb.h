/* The OVSDB replica of tn-status-reporter: an IDL client of the
 * Open_vSwitch database that monitors only the Port and Interface columns
 * the reporter reads, with plain accessors so that C++ code never includes
 * the IDL headers.  Not thread-safe: the caller serialises every use. */
#ifndef TN_OVSDB_H
#define TN_OVSDB_H 1

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tn_ovsdb;
struct ovsrec_interface;
struct ovsrec_port;

/* Key-value columns of an Interface row. */
enum tn_iface_map {
  TN_IFACE_OPTIONS,
  TN_IFACE_BFD,
  TN_IFACE_BFD_STATUS,
  TN_IFACE_EXTERNAL_IDS,
};

/* Creates the replica of 'remote' (an Open vSwitch connection string),
 * requests the lock "OvsdbWrapper" and runs it once; the library keeps
 * reconnecting by itself.  The caller owns the result. */
struct tn_ovsdb *tn_ovsdb_create(const char *remote);
void tn_ovsdb_destroy(struct tn_ovsdb *);
/* In place of tn_ovsdb_destroy() when the process is about to exit: the
 * replica is left to the end of the process instead of being freed row by
 * row (seconds for 10^5 tunnels), and stays reachable, so a leak checker
 * does not count it.  Nothing may use it afterwards. */
void tn_ovsdb_keep_to_exit(struct tn_ovsdb *);

/* Processes what the server has sent, without blocking on it.  Returns
 * true when the replica holds the server's contents (connected and the
 * first monitor reply received).  Waits up to 'wait_ms' for that. */
bool tn_ovsdb_run(struct tn_ovsdb *, int wait_ms);

/* The replica kept current by a loop of its own thread: tn_ovsdb_step()
 * processes what the server has sent and tells, like tn_ovsdb_run(),
 * whether the replica holds the server's contents; tn_ovsdb_wait() arranges
 * for the next tn_ovsdb_block() to wake when there is more to process, on
 * tn_ovsdb_wake() (which any thread may call) or, when 'timer_ms' >= 0,
 * after that long.  Step and wait need the caller's lock; block must not
 * hold it and runs on the thread that waited. */
bool tn_ovsdb_step(struct tn_ovsdb *);
void tn_ovsdb_wait(struct tn_ovsdb *, int timer_ms);
void tn_ovsdb_block(void);
void tn_ovsdb_wake(struct tn_ovsdb *);

/* Whether a connection to the server is open, and how many were lost so
 * far (counted by tn_ovsdb_step() and tn_ovsdb_run()). */
bool tn_ovsdb_connected(const struct tn_ovsdb *);
unsigned int tn_ovsdb_losses(const struct tn_ovsdb *);

/* A round trip on the replica's own connection: tn_ovsdb_ping() sends a
 * request that the server answers after everything it sent before it;
 * tn_ovsdb_pong() tells, after later steps, whether the answer has been
 * processed (and with it every update sent before it).  One at a time:
 * a new ping replaces the one in flight.  Under the caller's lock. */
void tn_ovsdb_ping(struct tn_ovsdb *);
bool tn_ovsdb_pong(const struct tn_ovsdb *);

/* 0 when 'remote' names one or more active connections the library can
 * open ("unix:", "tcp:", "ssl:", comma-separated); otherwise an errno value,
 * with the first remote it cannot use copied into 'bad' (of 'bad_size'). */
int tn_ovsdb_verify_remote(const char *remote, char *bad, size_t bad_size);

/* Rows of the replica, in the IDL's own order; NULL after the last. */
const struct ovsrec_interface *tn_ovsdb_first_interface(const struct tn_ovsdb *);
const struct ovsrec_interface *tn_ovsdb_next_interface(const struct ovsrec_interface *);
const struct ovsrec_port *tn_ovsdb_first_port(const struct tn_ovsdb *);
const struct ovsrec_port *tn_ovsdb_next_port(const struct ovsrec_port *);

/* Column values; the texts belong to the replica and stay valid until the
 * next tn_ovsdb_run().  'link_state' is NULL when unset; a missing key
 * gives NULL. */
const char *tn_iface_name(const struct ovsrec_interface *);
const char *tn_iface_type(const struct ovsrec_interface *);
const char *tn_iface_link_state(const struct ovsrec_interface *);
const char *tn_iface_get(const struct ovsrec_interface *, enum tn_iface_map, const char *key);
const char *tn_port_name(const struct ovsrec_port *);
size_t tn_port_n_interfaces(const struct ovsrec_port *);
const struct ovsrec_interface *tn_port_interface(const struct ovsrec_port *, size_t i);

/* Sets the key, certificate and CA certificate an "ssl:" remote uses; the
 * peer is verified against the CA (no bootstrap). */
void tn_ovsdb_set_ssl(const char *private_key, const char *certificate, const char *ca_cert);

#ifdef __cplusplus
}
#endif

#endif
