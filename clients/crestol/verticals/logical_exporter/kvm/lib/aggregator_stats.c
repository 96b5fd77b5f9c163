#include <config.h>

#include "aggregator_stats.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>

#include "agg_note.h"
#include "openvswitch/match.h"
#include "openvswitch/ofp-actions.h"
#include "openvswitch/ofp-errors.h"
#include "openvswitch/ofp-flow.h"
#include "openvswitch/ofp-msgs.h"
#include "openvswitch/ofp-print.h"
#include "openvswitch/ofp-protocol.h"
#include "openvswitch/ofp-util.h"
#include "openvswitch/ofpbuf.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/vconn.h"
#include "openvswitch/vlog.h"
#include "socket-util.h"
#include "util.h"

uint64_t current_timestamp_ms(void) {
  struct timespec ts;

  if (clock_gettime(CLOCK_MONOTONIC, &ts)) {
    syslog(LOG_WARNING, "CLOCK_MONOTONIC not available; using CLOCK_REALTIME instead");
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  return (uint64_t)ts.tv_sec * MS_PER_SECONDS + (uint64_t)ts.tv_nsec / NS_PER_MS;
}

/* Waits, as the library's blocking calls do, for 'vconn' to be ready for
 * 'type', but only until 'd'. Returns false once the deadline is reached. */
static bool wait_by(struct vconn *vconn, enum vconn_wait_type type, const struct le_deadline *d) {
  uint64_t left = le_deadline_left_now(d);

  if (!left) {
    return false;
  }
  vconn_run(vconn);
  vconn_run_wait(vconn);
  vconn_wait(vconn, type);
  poll_timer_wait(left > LLONG_MAX ? LLONG_MAX : (long long)left);
  poll_block();
  return true;
}

/* Queues 'msg' on 'vconn' before 'd'. Returns 0, in which case 'vconn' owns
 * 'msg', or a positive errno value (ETIMEDOUT past 'd'), in which case the
 * caller still owns it. */
static int send_by(struct vconn *vconn, struct ofpbuf *msg, const struct le_deadline *d) {
  int error;

  while ((error = vconn_send(vconn, msg)) == EAGAIN) {
    if (!wait_by(vconn, WAIT_SEND, d)) {
      return ETIMEDOUT;
    }
  }
  return error;
}

/* Receives one message from 'vconn' before 'd'. Returns 0 with the message
 * in '*msgp' for the caller to free, or a positive errno value (ETIMEDOUT
 * past 'd', EOF when the switch hung up). The deadline is checked before
 * every read, not only when one would block: a switch that keeps sending
 * replies the reader skips must not hold it past 'd'. */
static int recv_by(struct vconn *vconn, struct ofpbuf **msgp, const struct le_deadline *d) {
  for (;;) {
    if (!le_deadline_left_now(d)) {
      return ETIMEDOUT;
    }
    int error = vconn_recv(vconn, msgp);
    if (error != EAGAIN) {
      return error;
    }
    if (!wait_by(vconn, WAIT_RECV, d)) {
      return ETIMEDOUT;
    }
  }
}

/* Sends 'request' and a barrier, and reads until the barrier's reply, all
 * before 'd'. Returns 0 with the reply to 'request', if one came, in
 * '*replyp' (else NULL), or a positive errno value. 'request' is always
 * consumed. */
static int transact_noreply_by(struct vconn *vconn, struct ofpbuf *request, struct ofpbuf **replyp,
                               const struct le_deadline *d) {
  ovs_be32 request_xid = ((struct ofp_header *)request->data)->xid;
  struct ofpbuf *barrier = ofputil_encode_barrier_request(vconn_get_version(vconn));
  ovs_be32 barrier_xid = ((struct ofp_header *)barrier->data)->xid;
  int error;

  *replyp = NULL;
  error = send_by(vconn, request, d);
  if (error) {
    ofpbuf_delete(request);
    ofpbuf_delete(barrier);
    return error;
  }
  error = send_by(vconn, barrier, d);
  if (error) {
    ofpbuf_delete(barrier);
    return error;
  }
  for (;;) {
    struct ofpbuf *msg;

    error = recv_by(vconn, &msg, d);
    if (error) {
      ofpbuf_delete(*replyp);
      *replyp = NULL;
      return error;
    }
    ovs_be32 xid = ((struct ofp_header *)msg->data)->xid;
    if (xid == request_xid) {
      ofpbuf_delete(*replyp);
      *replyp = msg;
    } else {
      ofpbuf_delete(msg);
      if (xid == barrier_xid) {
        return 0;
      }
    }
  }
}

/* Asks the switch, step by step, to move from '*cur' to 'want'. A reply to
 * any step is a refusal. Returns 0 when the switch took 'want', -1 when it
 * refused, or the positive errno value of a failed exchange. */
static int try_set_protocol(struct vconn *vconn, enum ofputil_protocol want, enum ofputil_protocol *cur,
                            const struct le_deadline *d) {
  for (;;) {
    enum ofputil_protocol next;
    struct ofpbuf *reply = NULL;
    struct ofpbuf *request = ofputil_encode_set_protocol(*cur, want, &next);

    if (!request) {
      return *cur == want ? 0 : -1;
    }
    int error = transact_noreply_by(vconn, request, &reply, d);
    if (error) {
      return error;
    }
    if (reply) {
      ofpbuf_delete(reply);
      return -1;
    }
    *cur = next;
  }
}

bool prepare_dump_flows(struct vconn **vconnp, struct ofpbuf **requestp, const char *switch_name,
                        const struct le_deadline *d) {
  struct ofputil_flow_stats_request fsr;
  enum ofputil_protocol usable_protocols;
  enum ofputil_protocol protocol = 0;
  struct vconn *vconn;
  char *error;

  error = parse_ofp_flow_stats_request_str(&fsr, false, "", NULL, NULL, &usable_protocols);
  if (error) {
    syslog(LOG_ERR, "parse_ofp_flow_stats_request returned an error: %s", error);
    free(error);
    return false;
  }
  uint64_t left = le_deadline_left_now(d);
  if (!left || vconn_open_block(switch_name, OFPUTIL_DEFAULT_VERSIONS, DSCP_DEFAULT,
                                left > LLONG_MAX ? LLONG_MAX : (long long)left, &vconn)) {
    syslog(LOG_ERR, "Failed to open connection");
    return false;
  }

  /* The flow-dump tool exits here; a poller must not, so an unusable
   * switch only fails this dump. */
  enum ofputil_protocol cur = ofputil_protocol_from_ofp_version(vconn_get_version(vconn));
  if (!cur) {
    syslog(LOG_ERR, "%s: unsupported OpenFlow version 0x%02x", switch_name, (unsigned)vconn_get_version(vconn));
    vconn_close(vconn);
    return false;
  }
  for (size_t i = 0; i < ofputil_n_flow_dump_protocols; i++) {
    enum ofputil_protocol f = ofputil_flow_dump_protocols[i];
    if (!(f & usable_protocols & OFPUTIL_P_ANY)) {
      continue;
    }
    int error = try_set_protocol(vconn, f, &cur, d);
    if (!error) {
      protocol = f;
      break;
    }
    if (error > 0) {
      /* A switch that stopped answering refused nothing. */
      syslog(LOG_ERR, "Failed to set the flow format of %s: %s", switch_name, ovs_retval_to_string(error));
      vconn_close(vconn);
      return false;
    }
  }
  if (!protocol) {
    char *usable_s = ofputil_protocols_to_string(usable_protocols);
    if (usable_protocols & OFPUTIL_P_ANY) {
      syslog(LOG_ERR, "switch does not support any of the usable flow formats (%s)", usable_s);
    } else {
      char *allowed_s = ofputil_protocols_to_string(OFPUTIL_P_ANY);
      syslog(LOG_ERR, "none of the usable flow formats (%s) is among the allowed flow formats (%s)", usable_s,
             allowed_s);
      free(allowed_s);
    }
    free(usable_s);
    vconn_close(vconn);
    return false;
  }
  *requestp = ofputil_encode_flow_stats_request(&fsr, protocol);
  *vconnp = vconn;
  return true;
}

void add_flow_entry_stats(stat_map *stats_map, const struct ofputil_flow_stats *fs) {
  struct match catchall;

  match_init_catchall(&catchall);
  if (match_equal(&fs->match, &catchall)) {
    return;
  }
  if (fs->byte_count == UINT64_MAX || fs->packet_count == UINT64_MAX) {
    return;
  }
  const struct ofpact *a;
  OFPACT_FOR_EACH(a, fs->ofpacts, fs->ofpacts_len) {
    struct agg_note note;
    if (a->type != OFPACT_NOTE) {
      continue;
    }
    const struct ofpact_note *on = ofpact_get_NOTE(a);
    if (!agg_note_decode(on->data, on->length, &note)) {
      continue;
    }
    char key[AGG_KEY_TEXT_LEN + 1];
    struct StatMsgBody body = {fs->byte_count, fs->packet_count};

    agg_key_format(note.aggregation_key, key);
    syslog(LOG_DEBUG, "Aggregation key: %s num_bytes: %lu, num_packets: %lu, counter_type: %u", key,
           (unsigned long)body.num_bytes, (unsigned long)body.num_packets, (unsigned)note.counter_type);
    add_to_stat_map(stats_map, key, note.counter_type, &body);
  }
}

void put_agg_note_action(struct ofpbuf *ofpacts, const struct agg_note *note) {
  uint8_t bytes[AGG_NOTE_LEN];

  agg_note_encode(note, bytes);
  ofpact_put_NOTE(ofpacts);
  ofpbuf_put(ofpacts, bytes, sizeof bytes);
  struct ofpact_note *on = ofpacts->header;
  on->length = sizeof bytes;
  ofpact_finish_NOTE(ofpacts, &on);
}

void get_stats(stat_map *stats_map, const struct ofpbuf *reply) {
  struct ofpbuf b = ofpbuf_const_initializer(reply->data, reply->size);
  struct ofpbuf ofpacts;

  ofpbuf_init(&ofpacts, 64);
  for (;;) {
    struct ofputil_flow_stats fs;
    if (ofputil_decode_flow_stats_reply(&fs, &b, true, &ofpacts)) {
      break;
    }
    add_flow_entry_stats(stats_map, &fs);
  }
  ofpbuf_uninit(&ofpacts);
}

uint64_t dump_aggregator_stats(stat_map *stats_map, const char *switch_name) {
  struct le_deadline d = le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS);

  return dump_aggregator_stats_by(stats_map, switch_name, &d);
}

uint64_t dump_aggregator_stats_by(stat_map *stats_map, const char *switch_name, const struct le_deadline *d) {
  struct ofpbuf *request;
  struct vconn *vconn;
  bool failed = false;
  bool done = false;

  vlog_set_levels_from_string_assert("timeval:err");
  vlog_set_levels_from_string_assert("coverage:err");
  if (!prepare_dump_flows(&vconn, &request, switch_name, d)) {
    return 0;
  }

  const struct ofp_header *oh = request->data;
  ovs_be32 send_xid = oh->xid;
  enum ofpraw request_raw;
  ofpraw_decode_partial(&request_raw, request->data, request->size);
  enum ofpraw reply_raw = ofpraw_stats_request_to_reply(request_raw, oh->version);

  if (send_by(vconn, request, d)) {
    syslog(LOG_ERR, "Unable to send stat map dump request");
    ofpbuf_delete(request);
    failed = true;
    done = true;
  }
  while (!done) {
    struct ofpbuf *reply;
    if (recv_by(vconn, &reply, d)) {
      /* Partial counts must not pass for a complete dump. */
      syslog(LOG_ERR, "Failed to receive reply for stat map dump request");
      failed = true;
      break;
    }
    const struct ofp_header *rh = reply->data;
    if (rh->xid == send_xid) {
      enum ofpraw raw;
      if (!ofpraw_decode(&raw, rh) && ofptype_from_ofpraw(raw) == OFPTYPE_ERROR) {
        done = true;
      } else if (!ofpraw_decode(&raw, rh) && raw == reply_raw) {
        get_stats(stats_map, reply);
        done = !ofpmp_more(rh);
      } else {
        char *s = ofp_to_string(reply->data, reply->size, NULL, NULL, 1);
        syslog(LOG_ERR, "Received a bad reply from stat dump request: %s", s);
        free(s);
      }
    }
    ofpbuf_delete(reply);
  }
  uint64_t now = current_timestamp_ms();
  vconn_close(vconn);
  return failed ? 0 : now;
}
