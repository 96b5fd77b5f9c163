/* Questions to the host's OVSDB server, one "transact" request each. */
#ifndef OVSDB_DUMP_H
#define OVSDB_DUMP_H 1

#include <stdbool.h>
#include <stdint.h>

#include "le_deadline.h"
#include "le_handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json;
struct uuid;
struct jsonrpc;
struct jsonrpc_msg;

/* Connects to "unix:OVS_RUN_DIR/db.sock", waiting until 'd' (without 'd':
 * LE_SWITCH_BUDGET_MS from the call). Returns the connection (the caller
 * closes it) or NULL after one LOG_ERR record. Every query below waits for
 * its reply only until the same deadline. */
struct jsonrpc *create_json_rpc_by(const char *ovs_run_dir, const struct le_deadline *d);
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
int dump_controlled_bridges_by(string_vec *bridges_vec, const char *ovs_run_dir, const struct le_deadline *d);

/* Queries without a caller in the program, kept with the module. */

/* Writes into 'other_uuid' two words whose 16 bytes in memory are
 * 'ovs_type_uuid' in network order (its text form's first pair first). */
void convert_uuid(const struct uuid *ovs_type_uuid, uint64_t other_uuid[2]);

/* Writes the Open_vSwitch row's _uuid into 'ovs_uuid' as convert_uuid
 * does. Returns 1 when the database answered with a row array, else 0. */
int dump_ovs_uuid(uint64_t ovs_uuid[2], const char *ovs_run_dir);

/* Returns true when at least one Manager row is connected. */
bool manager_connection_exists(const char *ovs_run_dir);

/* Appends the configured aggregator names. Returns false when the database
 * gave no row array. */
bool dump_aggregators(string_vec *aggregators_vec, const char *ovs_run_dir);

/* Appends one record per complete Interface row. Returns 1 when the
 * database answered with a row array, else 0. */
int dump_interface_stats(interface_stat_vec *interface_stats_vec, const char *ovs_run_dir);

#ifdef __cplusplus
}
#endif

#endif /* ovsdb_dump.h */
