#include <config.h>

#include "le_rpc.h"

#include <errno.h>
#include <limits.h>

#include "jsonrpc.h"
#include "openvswitch/json.h"
#include "openvswitch/poll-loop.h"
#include "stream.h"

static long long int wait_ms(uint64_t left) { return left > LLONG_MAX ? LLONG_MAX : (long long int)left; }

int le_rpc_open_by(const char *name, struct jsonrpc **rpcp, const struct le_deadline *d) {
  struct stream *stream = NULL;
  uint64_t left = le_deadline_left_now(d);
  int error;

  *rpcp = NULL;
  if (!left) {
    return ETIMEDOUT;
  }
  error = stream_open(name, &stream, DSCP_DEFAULT);
  if (!error) {
    error = stream_open_block(0, wait_ms(left), &stream);
  }
  if (error) {
    /* stream_open_block closes the stream it gives up on. */
    return error;
  }
  *rpcp = jsonrpc_open(stream);
  return 0;
}

int le_rpc_transact_by(struct jsonrpc *rpc, struct jsonrpc_msg *request, struct jsonrpc_msg **replyp,
                       const struct le_deadline *d) {
  struct json *id = json_clone(request->id);
  int error = jsonrpc_send(rpc, request);
  /* A count that wraps at UINT_MAX; the difference stays right while it
   * is below that, and the bound ends the read long before. */
  unsigned int start = jsonrpc_get_received_bytes(rpc);

  *replyp = NULL;
  while (!error) {
    uint64_t left = le_deadline_left_now(d);
    struct jsonrpc_msg *msg;

    if (!left) {
      error = ETIMEDOUT;
      break;
    }
    /* One receive reads at most a few hundred KiB, so the parser never
     * holds much more than the bound. */
    if (jsonrpc_get_received_bytes(rpc) - start > LE_REPLY_MAX_BYTES) {
      error = EMSGSIZE;
      break;
    }
    error = jsonrpc_recv(rpc, &msg);
    if (error == EAGAIN) {
      jsonrpc_run(rpc);
      jsonrpc_wait(rpc);
      jsonrpc_recv_wait(rpc);
      poll_timer_wait(wait_ms(left));
      poll_block();
      error = 0;
      continue;
    }
    if (error) {
      break;
    }
    if ((msg->type == JSONRPC_REPLY || msg->type == JSONRPC_ERROR) && json_equal(id, msg->id)) {
      *replyp = msg;
      break;
    }
    jsonrpc_msg_destroy(msg);
  }
  json_destroy(id);
  return error;
}
