/* JSON-RPC exchanges of the query layer that end at a deadline.
 *
 * The library's blocking calls wait without limit: a control socket or a
 * database that accepts and never answers would hold the asking thread for
 * ever. These wait only until the deadline they are handed, which is checked
 * before every read, so a peer that keeps sending other messages does not
 * hold the thread either. */
#ifndef LE_RPC_H
#define LE_RPC_H 1

#include "le_deadline.h"

/* The most a peer may send on one connection of the query layer while the
 * exporter waits for one reply: the largest reply it could need (a MAC
 * table of some hundred thousand entries) is well below it. A peer that
 * sends more is cut off before its reply is read whole, so that memory does
 * not follow the peer's rate. */
#define LE_REPLY_MAX_BYTES (4u * 1024 * 1024)

#ifdef __cplusplus
extern "C" {
#endif

struct jsonrpc;
struct jsonrpc_msg;

/* Opens 'name' (an active stream name such as "unix:PATH") and waits for the
 * connection until 'd'. Returns 0 with a JSON-RPC connection in '*rpcp' for
 * the caller to close, or a positive errno value (ETIMEDOUT past 'd') with
 * '*rpcp' NULL. */
int le_rpc_open_by(const char *name, struct jsonrpc **rpcp, const struct le_deadline *d);

/* Sends 'request' (always consumed) on 'rpc' and waits until 'd' for the
 * reply or error reply carrying its id; other messages are dropped. Returns
 * 0 with the reply in '*replyp' for the caller to destroy, or a positive
 * errno value (ETIMEDOUT past 'd', EOF when the peer hung up, EMSGSIZE
 * once the peer sent more than LE_REPLY_MAX_BYTES) with '*replyp' NULL. */
int le_rpc_transact_by(struct jsonrpc *rpc, struct jsonrpc_msg *request, struct jsonrpc_msg **replyp,
                       const struct le_deadline *d);

#ifdef __cplusplus
}
#endif

#endif /* le_rpc.h */
