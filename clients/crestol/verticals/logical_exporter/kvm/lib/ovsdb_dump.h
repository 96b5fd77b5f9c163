/* Questions to the host's OVSDB server, one "transact" request each. */
#ifndef OVSDB_DUMP_H
#define OVSDB_DUMP_H 1

#include <stdbool.h>

#include "le_handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json;
struct jsonrpc;
struct jsonrpc_msg;

/* Connects, blocking, to "unix:OVS_RUN_DIR/db.sock". Returns the connection
 * (the caller closes it) or NULL after one LOG_ERR record. */
struct jsonrpc *create_json_rpc(const char *ovs_run_dir);

/* Returns true when 'reply' exists and carries no error; logs otherwise. */
bool check_txn(const struct jsonrpc_msg *reply);

/* Returns the "rows" array of the single operation result in 'result', or
 * NULL when 'result' is shaped otherwise. The array belongs to 'result'. */
const struct json *reply_to_row_array(const struct json *result);

/* Appends to 'bridges_vec' the names of the bridges that have at least one
 * controller. Returns 1 when the database answered with a row array, else
 * 0. */
int dump_controlled_bridges(string_vec *bridges_vec, const char *ovs_run_dir);

#ifdef __cplusplus
}
#endif

#endif /* ovsdb_dump.h */
