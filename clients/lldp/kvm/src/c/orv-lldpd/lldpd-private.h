/* State shared by the files of the daemon module.
 *
 * Locks, never two held at once except 'pending_response_mutex' before
 * 'lldp_mutex' (a bus reply is built under both):
 *   lldp_mutex  the neighbour table
 *   send_mutex  'send_frames'; a send cycle runs under it
 *   close_mutex 'terminate_daemon'
 *   idl_mutex   the OVSDB replica while it is updated, and the published
 *               set of selected interfaces
 *   pending_response_mutex (query module) the replies waiting to be sent */
#ifndef LLDPD_PRIVATE_H
#define LLDPD_PRIVATE_H 1

#include <stdbool.h>

#include "openvswitch/thread.h"
#include "openvswitch/vlog.h"

/* Every file of the daemon module logs as "lldpd"; lldpd.c defines it. */
#ifndef LLDPD_DEFINES_LOG_MODULE
extern struct vlog_module *VLM_lldpd;
#define this_module (*VLM_lldpd)
#endif

/* The library's VLOG and VLOG_RL compare the module's int level with the
 * enum, which clang reports as a sign mismatch at every use: the same test,
 * both sides int. */
#undef VLOG
#define VLOG(LEVEL, ...)                         \
  do {                                           \
    enum vlog_level level__ = LEVEL;             \
    if (this_module.min_level >= (int)level__) { \
      vlog(&this_module, level__, __VA_ARGS__);  \
    }                                            \
  } while (0)
#undef VLOG_RL
#define VLOG_RL(RL, LEVEL, ...)                                \
  do {                                                         \
    enum vlog_level level__ = LEVEL;                           \
    if (this_module.min_level >= (int)level__) {               \
      vlog_rate_limit(&this_module, level__, RL, __VA_ARGS__); \
    }                                                          \
  } while (0)

struct lldp_ifaces;
struct lldp_table;

#define LLDP_INTERVAL_MIN 1
#define LLDP_INTERVAL_MAX 16383

extern struct ovs_mutex lldp_mutex;
extern struct lldp_table *interface_lldp_map OVS_GUARDED_BY(lldp_mutex);

extern struct ovs_mutex send_mutex;
extern bool send_frames OVS_GUARDED_BY(send_mutex);

/* Written on the main thread only; read by other threads as a plain int. */
extern int lldp_send_interval;

extern const char *conf_filename;

/* Returns a reference to the current set of selected interfaces, which the
 * caller releases with lldp_ifaces_unref().  Any thread. */
struct lldp_ifaces *lldpd_selected_ifaces(void);

/* Makes lldpd_run() return 0 and wakes the main loop.  Any thread. */
void lldpd_terminate(void);

/* Transmission (main thread, under send_mutex). */
int lldp_tx_open(void);
void lldp_tx_close(void);
void send_lldp_frames(const struct lldp_ifaces *);

/* Reception and cleanup threads. */
int lldp_rx_start(void);
void lldp_rx_stop(void);

/* Control commands. */
void lldpd_commands_register(void);

/* Neighbour query over the message bus. */
int lldp_query_start(void);
void lldp_query_stop(void);

#endif /* lldpd-private.h */
