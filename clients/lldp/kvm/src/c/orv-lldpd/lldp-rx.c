/* The receive thread, which learns neighbours from their frames, and the
 * cleanup thread, which forgets them when their time to live has run out.
 *
 * Both block outside any lock, in poll() on their socket or timer and on
 * 'stop_pipe', so that lldp_rx_stop() ends them at once without cancelling
 * a thread that may hold 'lldp_mutex'. */
#include <config.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lldp-decode.h"
#include "lldp-iface.h"
#include "lldp-table.h"
#include "lldpd-private.h"

#define RECV_BUF 1514
#define CLEANUP_INTERVAL_MS 10000

static int recv_socket_desc = -1;
static int stop_pipe[2] = {-1, -1};
static pthread_t recv_thread;
static pthread_t cleanup_thread;
static bool recv_thread_started;
static bool cleanup_thread_started;

/* Keeps only frames whose ethertype is 0x88cc. */
static struct sock_filter code[] = {
    {0x28, 0, 0, 0x0000000c},
    {0x15, 0, 1, 0x000088cc},
    {0x06, 0, 0, 0x0000ffff},
    {0x06, 0, 0, 0x00000000},
};
static struct sock_fprog bpf = {
    .len = sizeof code / sizeof code[0],
    .filter = code,
};

static void log_diag(const struct lldp_diag *d) {
  static struct vlog_rate_limit rl = VLOG_RATE_LIMIT_INIT(20, 20);
  char text[128];

  for (int k = 0; k < d->n; k++) {
    if (d->msgs[k].debug) {
      if (VLOG_IS_DBG_ENABLED()) {
        lldp_diag_format(&d->msgs[k], text, sizeof text);
        VLOG_DBG("%s", text);
      }
    } else if (!VLOG_DROP_ERR(&rl)) {
      lldp_diag_format(&d->msgs[k], text, sizeof text);
      VLOG_ERR("%s", text);
    }
  }
}

/* Returns true when 'stop_pipe' became readable. */
static bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  int n;

  do {
    n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0 && p[0].revents;
}

static void handle_frame(const uint8_t *buf, size_t len, int ifindex) {
  static struct vlog_rate_limit full_rl = VLOG_RATE_LIMIT_INIT(1, 5);
  struct lldp_ifaces *ifaces = lldpd_selected_ifaces();
  const struct lldp_iface *arrival = lldp_ifaces_by_index(ifaces, ifindex);
  struct lldp_frame frame;
  struct lldp_diag diag;
  enum lldp_update_result r;
  time_t now = time(NULL);

  VLOG_DBG("Received from local interface index: %d", ifindex);
  /* A frame on an interface that is not selected would only make a node
   * that the next cleanup removes: drop it before anything is made. */
  if (!arrival) {
    lldp_ifaces_unref(ifaces);
    return;
  }
  if (lldp_decode(buf, len, &frame, &diag) != LLDP_DECODE_OK) {
    log_diag(&diag);
    lldp_ifaces_unref(ifaces);
    return;
  }
  log_diag(&diag);
  /* Our own frame, seen by the raw socket on its way out. */
  if (!memcmp(frame.src_mac, arrival->mac, LLDP_ETH_ALEN)) {
    lldp_ifaces_unref(ifaces);
    return;
  }
  lldp_ifaces_unref(ifaces);

  ovs_mutex_lock(&lldp_mutex);
  r = lldp_table_update(interface_lldp_map, ifindex, &frame, now);
  ovs_mutex_unlock(&lldp_mutex);
  if (r == LLDP_UPDATE_FULL) {
    VLOG_ERR_RL(&full_rl,
                "Interface index %d has %d neighbors, "
                "new neighbor refused",
                ifindex, LLDP_MAX_NEIGHBORS);
  }
}

static void *recv_loop(void *arg OVS_UNUSED) {
  uint8_t buf[RECV_BUF];

  for (;;) {
    struct sockaddr_ll from;
    socklen_t from_len = sizeof from;
    ssize_t n;

    VLOG_DBG("Waiting for lldp packet");
    if (wait_readable(recv_socket_desc, -1)) {
      return NULL;
    }
    n = recvfrom(recv_socket_desc, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n < 1) {
      continue;
    }
    handle_frame(buf, (size_t)n, from.sll_ifindex);
  }
}

static void *cleanup_loop(void *arg OVS_UNUSED) {
  VLOG_DBG("Cleaning neighbor entries");
  for (;;) {
    struct lldp_ifaces *ifaces = lldpd_selected_ifaces();

    ovs_mutex_lock(&lldp_mutex);
    lldp_table_cleanup(interface_lldp_map, time(NULL), ifaces);
    ovs_mutex_unlock(&lldp_mutex);
    lldp_ifaces_unref(ifaces);

    if (wait_readable(-1, CLEANUP_INTERVAL_MS)) {
      return NULL;
    }
    VLOG_DBG("Cleaning neighbor entries");
  }
}

int lldp_rx_start(void) {
  recv_socket_desc = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (recv_socket_desc < 0) {
    VLOG_ERR("Could not open socket");
    return 1;
  }
  if (setsockopt(recv_socket_desc, SOL_SOCKET, SO_ATTACH_FILTER, &bpf, sizeof bpf)) {
    VLOG_ERR("Could not set socket filter");
    return 1;
  }
  if (pipe(stop_pipe)) {
    VLOG_ERR("Could not create receive thread");
    return 1;
  }
  if (pthread_create(&recv_thread, NULL, recv_loop, NULL)) {
    VLOG_ERR("Could not create receive thread");
    return 1;
  }
  recv_thread_started = true;
  if (pthread_create(&cleanup_thread, NULL, cleanup_loop, NULL)) {
    VLOG_ERR("Could not create cleanup thread");
    return 1;
  }
  cleanup_thread_started = true;
  return 0;
}

void lldp_rx_stop(void) {
  if (stop_pipe[1] >= 0) {
    /* Closing the write end makes the read end readable for good. */
    close(stop_pipe[1]);
    stop_pipe[1] = -1;
  }
  if (recv_thread_started) {
    pthread_join(recv_thread, NULL);
    recv_thread_started = false;
  }
  if (cleanup_thread_started) {
    pthread_join(cleanup_thread, NULL);
    cleanup_thread_started = false;
  }
  if (stop_pipe[0] >= 0) {
    close(stop_pipe[0]);
    stop_pipe[0] = -1;
  }
  if (recv_socket_desc >= 0) {
    close(recv_socket_desc);
    recv_socket_desc = -1;
  }
}
