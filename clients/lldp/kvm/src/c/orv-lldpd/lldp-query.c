/* The management plane's neighbour query over the message bus.
 *
 * Threads: the bus library's event loop runs zub_callback_fn(), which builds
 * each reply and queues it; the send-response thread sends the queue; the
 * connect thread registers with the bus agent and ends.  A reply is sent
 * only once the registration's cookie id is stored: a request can arrive
 * before lunClient_InitNETClient() returns, and the library refuses a reply
 * without the cookie id. */
#include <config.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bson.h"
#include "lldp-iface.h"
#include "lldp-msg.h"
#include "lldp-table.h"
#include "lldpd-private.h"
#include "lunClientLib.h"
#include "openvswitch/list.h"
#include "util.h"

static const char app_type[] = "LldpVertical";
static const char app_id[] = "0";
static const int retry_interval = 5;

struct pending_response {
  struct ovs_list resp_elem;
  lunClientMessage resp_msg;
  bson headers;
};

static struct ovs_mutex pending_response_mutex = OVS_MUTEX_INITIALIZER;
static pthread_cond_t pending_response_cond = PTHREAD_COND_INITIALIZER;
static struct ovs_list resp_list OVS_GUARDED_BY(pending_response_mutex) = OVS_LIST_INITIALIZER(&resp_list);
static COOKIE_ID idx OVS_GUARDED_BY(pending_response_mutex);
static bool registered OVS_GUARDED_BY(pending_response_mutex);
static bool stopping OVS_GUARDED_BY(pending_response_mutex);

static int stop_pipe[2] = {-1, -1};
static pthread_t loop_thread, connect_thread, send_thread;
static bool loop_started, connect_started, send_started;

/* Returns the string of the first header 'key', or NULL. */
static const char *header_string(const char *headers, const char *key) {
  bson_iterator it;
  bson_iterator_from_buffer(&it, headers);
  while (bson_iterator_more(&it) && bson_iterator_next(&it)) {
    if (!strcmp(bson_iterator_key(&it), key)) {
      return bson_iterator_type(&it) == BSON_STRING ? bson_iterator_string(&it) : NULL;
    }
  }
  return NULL;
}

/* The reply's headers: request type, every correlation id of the request in
 * order, the payload's type.  Returns the request's reply-to or NULL. */
static const char *build_headers(bson *out, const char *request_headers) {
  const char *reply_to = NULL;
  bson_iterator it;

  bson_init(out);
  bson_append_string(out, "request_type", "interfaces");
  bson_iterator_from_buffer(&it, request_headers);
  while (bson_iterator_more(&it) && bson_iterator_next(&it)) {
    const char *key = bson_iterator_key(&it);
    if (bson_iterator_type(&it) != BSON_STRING) {
      continue;
    }
    if (!strcmp(key, "amqp_correlationId")) {
      bson_append_string(out, key, bson_iterator_string(&it));
    } else if (!strcmp(key, "amqp_replyTo") && !reply_to) {
      reply_to = bson_iterator_string(&it);
    }
  }
  bson_append_string(out, "__TypeId__", "com.dravon.orv.lldp.LldpInterfacesMsg");
  bson_finish(out);
  return reply_to;
}

static void free_response(struct pending_response *r) {
  bson_destroy(&r->headers);
  free((char *)r->resp_msg.amqpRoutingKey);
  free((uint8_t *)r->resp_msg.amqpPayload);
  free(r);
}

static void handle_request(const lunClientMessage *msg) {
  const char *type;
  LldpInterfacesRequestMsg *req;
  struct lldp_ifaces *ifaces;
  struct pending_response *r;
  const char *reply_to;
  uint8_t *payload;
  size_t len;

  VLOG_DBG("Received a client payload message");
  if (!msg->amqpHeaders || msg->amqpPayloadLen <= 0 || !msg->amqpPayload) {
    return;
  }
  type = header_string(msg->amqpHeaders, "request_type");
  if (!type || strcmp(type, "interfaces")) {
    return;
  }
  req =
      com__dravon__orv__lldp__lldp_interfaces_request_msg__unpack(NULL, (size_t)msg->amqpPayloadLen, msg->amqpPayload);
  if (!req) {
    return;
  }

  ifaces = lldpd_selected_ifaces();
  ovs_mutex_lock(&lldp_mutex);
  lldp_msg_reply(ifaces, interface_lldp_map, req, &payload, &len);
  ovs_mutex_unlock(&lldp_mutex);
  lldp_ifaces_unref(ifaces);
  com__dravon__orv__lldp__lldp_interfaces_request_msg__free_unpacked(req, NULL);

  r = xzalloc(sizeof *r);
  reply_to = build_headers(&r->headers, msg->amqpHeaders);
  r->resp_msg.messageType = LUN_CLIENT_RPC_RESPONSE;
  r->resp_msg.amqpHeaders = &r->headers;
  r->resp_msg.amqpRoutingKey = nullable_xstrdup(reply_to);
  r->resp_msg.amqpPayload = payload;
  r->resp_msg.amqpPayloadLen = (int64_t)len;

  ovs_mutex_lock(&pending_response_mutex);
  ovs_list_push_back(&resp_list, &r->resp_elem);
  pthread_cond_signal(&pending_response_cond);
  ovs_mutex_unlock(&pending_response_mutex);
}

static void zub_callback_fn(lunClientMessage *msg) {
  switch (msg->messageType) {
    case LUN_CLIENT_CLOSE:
      /* May run inside lunClient_SendToYOM() on the send-response thread:
       * take nothing but what lldpd_terminate() takes. */
      VLOG_DBG("Received a client close message");
      lldpd_terminate();
      break;
    case LUN_MP_RPC_REQUEST:
      handle_request(msg);
      break;
    default:
      break;
  }
  free(msg->msgBuffer);
}

/* Waits up to 'seconds' for lldp_query_stop(); true when it came. */
static bool stop_requested(int seconds) {
  struct pollfd p = {stop_pipe[0], POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, seconds * 1000);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

static void *connect_loop(void *arg OVS_UNUSED) {
  for (;;) {
    COOKIE_ID id = lunClient_InitNETClient(app_id, app_type, 1, zub_callback_fn);
    if (id >= 0) {
      ovs_mutex_lock(&pending_response_mutex);
      idx = id;
      registered = true;
      pthread_cond_signal(&pending_response_cond);
      ovs_mutex_unlock(&pending_response_mutex);
      return NULL;
    }
    VLOG_DBG("Failed to connect to ZUB, retrying. [%s] got cookieId [%d]", "connect_loop", id);
    if (stop_requested(retry_interval)) {
      return NULL;
    }
  }
}

static void *send_response_loop(void *arg OVS_UNUSED) {
  for (;;) {
    struct ovs_list batch = OVS_LIST_INITIALIZER(&batch);
    struct pending_response *r;
    COOKIE_ID cookie;

    ovs_mutex_lock(&pending_response_mutex);
    while (!stopping && (ovs_list_is_empty(&resp_list) || !registered)) {
      ovs_mutex_cond_wait(&pending_response_cond, &pending_response_mutex);
    }
    if (stopping) {
      ovs_mutex_unlock(&pending_response_mutex);
      return NULL;
    }
    /* Sent outside the lock: a send can take long, and the library may
     * call back into the daemon from inside it. */
    ovs_list_push_back_all(&batch, &resp_list);
    cookie = idx;
    ovs_mutex_unlock(&pending_response_mutex);

    LIST_FOR_EACH_POP(r, resp_elem, &batch) {
      r->resp_msg.cookieId = cookie;
      r->resp_msg.amqpContentType = "application/protobuf";
      if (lunClient_SendToYOM(&r->resp_msg) != 0) {
        VLOG_ERR("Unable to send message to ZUB");
      }
      free_response(r);
    }
  }
}

int lldp_query_start(void) {
  if (pipe(stop_pipe)) {
    VLOG_ERR("Unable to Create  NETEventLoop Thread");
    return 1;
  }
  if (pthread_create(&loop_thread, NULL, lunClient_NETEventLoop, NULL)) {
    VLOG_ERR("Unable to Create  NETEventLoop Thread");
    return 1;
  }
  loop_started = true;
  if (pthread_create(&connect_thread, NULL, connect_loop, NULL)) {
    VLOG_ERR("Could not create LUN connect thread");
    return 1;
  }
  connect_started = true;
  if (pthread_create(&send_thread, NULL, send_response_loop, NULL)) {
    VLOG_ERR("Could not create Send response thread");
    return 1;
  }
  send_started = true;
  return 0;
}

void lldp_query_stop(void) {
  struct pending_response *r;

  if (stop_pipe[1] >= 0) {
    close(stop_pipe[1]);
    stop_pipe[1] = -1;
  }
  ovs_mutex_lock(&pending_response_mutex);
  stopping = true;
  pthread_cond_broadcast(&pending_response_cond);
  ovs_mutex_unlock(&pending_response_mutex);

  if (connect_started) {
    pthread_join(connect_thread, NULL);
    connect_started = false;
  }
  if (send_started) {
    pthread_join(send_thread, NULL);
    send_started = false;
  }
  if (loop_started) {
    /* The loop returns once stopped; it is not joined, so that a loop
     * that had not yet started when asked to stop cannot hang exit. */
    lunClient_StopNETEventLoop();
    pthread_detach(loop_thread);
    loop_started = false;
  }
  if (stop_pipe[0] >= 0) {
    close(stop_pipe[0]);
    stop_pipe[0] = -1;
  }
  ovs_mutex_lock(&pending_response_mutex);
  LIST_FOR_EACH_POP(r, resp_elem, &resp_list) { free_response(r); }
  ovs_mutex_unlock(&pending_response_mutex);
}
