/*
 * Reads configuration and counters from the local OVSDB server by sending select operations as
 * JSON-RPC "transact" requests. Each dump opens its own connection to db.sock, runs one select
 * through select_rows, takes the row array out of the reply with reply_to_row_array and copies the
 * wanted columns into the caller's container. Connect and exchange share one deadline. Rows are
 * borrowed from the reply, so the reply is destroyed only after the last column has been read.
 */
#include <config.h>

#include "ovsdb_dump.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "byte-order.h"
#include "jsonrpc.h"
#include "le_rpc.h"
#include "openvswitch/json.h"
#include "openvswitch/uuid.h"
#include "sha1.h"
#include "uuid.h"
#include "openvswitch/vlog.h"
#include "stream.h"
#include "util.h"

/* The result is NULL on failure, because le_rpc_open_by clears rpc before it tries to connect. On
   success the caller must close the connection with jsonrpc_close. */
struct jsonrpc *create_json_rpc_by(const char *ovs_run_dir, const struct le_deadline *d) {
  char *address = xasprintf("unix:%s/db.sock", ovs_run_dir);
  struct jsonrpc *rpc = NULL;
  int error;

  /* A "unix:" name is always an active one: the library's passive-stream
   * fallback for other names is never reached. */
  error = le_rpc_open_by(address, &rpc, d);
  if (error) {
    syslog(LOG_ERR, "Failed to connect to: %s", address);
  }
  free(address);
  return rpc;
}

struct jsonrpc *create_json_rpc(const char *ovs_run_dir) {
  struct le_deadline d = le_budget_from_now();
  return create_json_rpc_by(ovs_run_dir, &d);
}

/* Checks the request as a whole. An operation that fails inside an accepted transaction is
   reported within the result array instead, as an object without "rows"; that case passes here and
   shows up as NULL from reply_to_row_array. */
bool check_txn(const struct jsonrpc_msg *reply) {
  if (!reply) {
    syslog(LOG_ERR, "Transaction rely is NULL");
    return false;
  }
  if (reply->error) {
    char *text = json_to_string(reply->error, 0);
    syslog(LOG_ERR, "Transaction returned error: %s", text);
    free(text);
    return false;
  }
  return true;
}

/* Expects the result of exactly one operation, shaped [{"rows": [...]}], and returns the inner
   array. The pointer belongs to the reply and dies with it. NULL means another shape, whereas a
   select that matched nothing gives an array of length 0, so callers have to tell the two apart. */
const struct json *reply_to_row_array(const struct json *result) {
  if (!result || result->type != JSON_ARRAY || json_array(result)->n != 1) {
    return NULL;
  }
  const struct json *op = json_array(result)->elems[0];
  if (op->type != JSON_OBJECT) {
    return NULL;
  }
  const struct json *rows = shash_find_data(json_object(op), "rows");
  return rows && rows->type == JSON_ARRAY ? rows : NULL;
}

/* Runs one select of 'columns' (a JSON array, consumed) from 'table' of
 * 'db' where 'where' (consumed) holds. Returns the reply after check_txn, or
 * NULL after logging 'exchange_error' or check_txn's record. */
static struct jsonrpc_msg *select_rows(struct jsonrpc *rpc, const char *db, const char *table, struct json *where,
                                       struct json *columns, const char *exchange_error,
                                       const struct le_deadline *d) {
  struct json *op = json_object_create();
  struct jsonrpc_msg *reply = NULL;

  json_object_put_string(op, "op", "select");
  json_object_put_string(op, "table", table);
  /* From here op owns where and columns. It then passes into params, and params into the request,
     which the exchange consumes, so no path below frees any of them. */
  json_object_put(op, "where", where);
  json_object_put(op, "columns", columns);

  /* The parameters are the database name followed by the operations, for example ["Open_vSwitch",
     {"op": "select", "table": "Bridge", ...}]. Sending a single operation is what lets
     reply_to_row_array insist on one result. */
  struct json *params = json_array_create_2(json_string_create(db), op);
  struct jsonrpc_msg *request = jsonrpc_create_request("transact", params, NULL);
  int error = le_rpc_transact_by(rpc, request, &reply, d);
  if (error) {
    syslog(LOG_ERR, "%s", exchange_error);
    jsonrpc_msg_destroy(reply);
    return NULL;
  }
  if (!check_txn(reply)) {
    jsonrpc_msg_destroy(reply);
    return NULL;
  }
  return reply;
}

int dump_controlled_bridges(string_vec *bridges_vec, const char *ovs_run_dir) {
  struct le_deadline d = le_budget_from_now();
  return dump_controlled_bridges_by(bridges_vec, ovs_run_dir, &d);
}

/* Returns 1 when the server delivered a row array, even an empty one, and 0 when the connection,
   the exchange or the reply's shape failed. Names are appended, so entries already in bridges_vec
   stay. A malformed row is logged and skipped without failing the dump. */
int dump_controlled_bridges_by(string_vec *bridges_vec, const char *ovs_run_dir, const struct le_deadline *d) {
  struct jsonrpc *rpc = create_json_rpc_by(ovs_run_dir, d);
  int ret = 0;

  if (!rpc) {
    return 0;
  }
  /* Limits the library's timeval and coverage modules to error messages. This changes logging for
     the whole process, not just for this dump. */
  vlog_set_levels_from_string_assert("timeval:err");
  vlog_set_levels_from_string_assert("coverage:err");

  /* [["controller", "!=", ["set", []]]] */
  struct json *empty_set = json_array_create_2(json_string_create("set"), json_array_create_empty());
  /* The controller column holds a set, so "differs from the empty set" selects the bridges that
     have at least one controller. The filtering is done by the server. */
  struct json *cond = json_array_create_3(json_string_create("controller"), json_string_create("!="), empty_set);
  struct json *where = json_array_create_1(cond);
  struct json *columns = json_array_create_1(json_string_create("name"));

  struct jsonrpc_msg *reply = select_rows(rpc, "Open_vSwitch", "Bridge", where, columns,
                                          "Error with controlled bridge config dump transaction", d);
  if (reply) {
    const struct json *rows = reply_to_row_array(reply->result);
    if (!rows) {
      syslog(LOG_INFO, "No controlled bridges found in database");
    } else if (json_array(rows)->n == 0) {
      syslog(LOG_INFO, "There are no controlled bridges");
      ret = 1;
    } else {
      for (size_t i = 0; i < json_array(rows)->n; i++) {
        const struct json *row = json_array(rows)->elems[i];
        if (row->type != JSON_OBJECT) {
          syslog(LOG_ERR, "Unable to parse bridge array because the element is not a json object");
          continue;
        }
        const struct json *name = shash_find_data(json_object(row), "name");
        if (!name || name->type != JSON_STRING) {
          syslog(LOG_ERR, "Unable to bridge row; name column does not exist");
          continue;
        }
        /* The vector takes a copy of the name, which is why the reply can be destroyed after the
           loop. */
        append_to_string_vector(bridges_vec, json_string(name));
      }
      ret = 1;
    }
    jsonrpc_msg_destroy(reply);
  }
  jsonrpc_close(rpc);
  return ret;
}

/* Opens the database and runs one select; returns the row array's reply
 * (the caller destroys it) or NULL after the records above. */
static struct jsonrpc_msg *query_rows(const char *ovs_run_dir, const char *db, const char *table, struct json *where,
                                      struct json *columns, const char *exchange_error) {
  /* The budget starts here and covers both steps: if connecting takes 1200 ms of the 5000 ms, the
     select has 3800 ms left. */
  struct le_deadline d = le_budget_from_now();
  struct jsonrpc *rpc = create_json_rpc_by(ovs_run_dir, &d);
  if (!rpc) {
    /* The caller gives up where and columns in every case. Normally select_rows consumes them, but
       without a connection it is not reached, so they are released here. */
    json_destroy(where);
    json_destroy(columns);
    return NULL;
  }
  struct jsonrpc_msg *reply = select_rows(rpc, db, table, where, columns, exchange_error, &d);
  /* The reply is a separate tree that the caller owns, so it outlives the connection it arrived
     on. */
  jsonrpc_close(rpc);
  return reply;
}

/* The library keeps a UUID as four 32-bit parts in host order. Converting each part to network
   order makes the 16 bytes follow the printed text: a UUID beginning 01234567 gives the bytes 01
   23 45 67 on any host. The copy goes through memcpy because the destination has a different
   element type. */
void convert_uuid(const struct uuid *ovs_type_uuid, uint64_t other_uuid[2]) {
  uint32_t be[4];
  for (int i = 0; i < 4; i++) {
    be[i] = htonl(ovs_type_uuid->parts[i]);
  }
  memcpy(other_uuid, be, sizeof be);
}

int dump_ovs_uuid(uint64_t ovs_uuid[2], const char *ovs_run_dir) {
  struct jsonrpc_msg *reply =
      query_rows(ovs_run_dir, "Open_vSwitch", "Open_vSwitch", json_array_create_empty(),
                 json_array_create_1(json_string_create("_uuid")), "Error with ovs uuid dump transaction");
  if (!reply) {
    return 0;
  }
  const struct json *rows = reply_to_row_array(reply->result);
  int ret = 1;
  if (!rows) {
    syslog(LOG_ERR, "OVS UUID not found");
    ret = 0;
  } else if (json_array(rows)->n != 1) {
    syslog(LOG_ERR, "Failed to retrieve OVS UUID because the number of rows is not 1, instead it is: %zu",
           json_array(rows)->n);
  } else {
    const struct json *row = json_array(rows)->elems[0];
    /* The database encodes a UUID value as ["uuid", "TEXT"], so the text is element 1. ovs_uuid is
       written only once that text has parsed. */
    const struct json *col = row->type == JSON_OBJECT ? shash_find_data(json_object(row), "_uuid") : NULL;
    struct uuid uuid;
    if (row->type != JSON_OBJECT) {
      syslog(LOG_ERR, "Failed to retrieve OVS UUID because the row element is not a json object");
    } else if (!col) {
      syslog(LOG_ERR, "Failed to retrieve OVS UUID because _uuid column doesn't exist for an Open_vSwitch column");
    } else if (col->type == JSON_ARRAY && json_array(col)->n == 2 && json_array(col)->elems[1]->type == JSON_STRING &&
               uuid_from_string(&uuid, json_string(json_array(col)->elems[1]))) {
      convert_uuid(&uuid, ovs_uuid);
    }
  }
  jsonrpc_msg_destroy(reply);
  return ret;
}

/* The condition makes the server return only managers whose is_connected is true, so counting rows
   is enough and the target column is not read. A failed query also gives false, so the result does
   not tell "none connected" from "could not ask". */
bool manager_connection_exists(const char *ovs_run_dir) {
  struct json *cond =
      json_array_create_3(json_string_create("is_connected"), json_string_create("=="), json_boolean_create(true));
  struct jsonrpc_msg *reply =
      query_rows(ovs_run_dir, "Open_vSwitch", "Manager", json_array_create_1(cond),
                 json_array_create_1(json_string_create("target")), "Error with read managers connected transaction");
  if (!reply) {
    return false;
  }
  const struct json *rows = reply_to_row_array(reply->result);
  bool connected = rows && json_array(rows)->n > 0;
  if (!connected) {
    syslog(LOG_DEBUG, "No managers are connected right now");
  }
  jsonrpc_msg_destroy(reply);
  return connected;
}

/* False means the query failed or the reply had no row array. A table without exactly one row
   counts as not configured yet: the result is true and the vector is left as it was. */
bool dump_aggregators(string_vec *aggregators_vec, const char *ovs_run_dir) {
  struct jsonrpc_msg *reply = query_rows(
      ovs_run_dir, "Tavo_Stats_Configuration", "Tavo_Stats_Aggregators", json_array_create_empty(),
      json_array_create_1(json_string_create("aggregators")), "Error with aggregator config dump transaction");
  if (!reply) {
    return false;
  }
  const struct json *rows = reply_to_row_array(reply->result);
  bool ret = true;
  if (!rows) {
    syslog(LOG_INFO, "No aggregator configurations found in database");
    ret = false;
  } else if (json_array(rows)->n != 1) {
    syslog(LOG_INFO, "Aggregator set has not yet been configured");
  } else {
    const struct json *row = json_array(rows)->elems[0];
    const struct json *col = row->type == JSON_OBJECT ? shash_find_data(json_object(row), "aggregators") : NULL;
    if (row->type != JSON_OBJECT) {
      syslog(LOG_ERR, "Unable to parse aggregators set because the element is not a json object");
    } else if (!col) {
      syslog(LOG_ERR, "Unable to parse aggregators set because  the aggregators column does not exist in the result");
    } else if (col->type == JSON_STRING) {
      /* A set with exactly one member is sent as the bare value, without the ["set", ...]
         wrapping, so a single aggregator arrives here as a plain string. */
      append_to_string_vector(aggregators_vec, json_string(col));
    } else if (col->type == JSON_ARRAY && json_array(col)->n == 2 && json_array(col)->elems[1]->type == JSON_ARRAY) {
      /* Any other number of members arrives as ["set", [...]], and an empty set simply runs the
         loop zero times. Members that are not strings are passed over. */
      const struct json_array *set = json_array(json_array(col)->elems[1]);
      for (size_t i = 0; i < set->n; i++) {
        if (set->elems[i]->type == JSON_STRING) {
          append_to_string_vector(aggregators_vec, json_string(set->elems[i]));
        }
      }
    }
  }
  jsonrpc_msg_destroy(reply);
  return ret;
}

/* The order matters twice: it must match the counter fields of InterfaceStatMsgBody, and it must
   match the order of the keys in the reply, which is alphabetical. Adding or moving a counter
   means changing this table, the struct and the count of 12 together. */
static const char *const interface_counter_names[12] = {
    "collisions",  "rx_bytes",   "rx_crc_err", "rx_dropped", "rx_errors", "rx_frame_err",
    "rx_over_err", "rx_packets", "tx_bytes",   "tx_dropped", "tx_errors", "tx_packets",
};

/* Fills the twelve counters of 'stat' from the ["map", [[k, v]...]] value
 * 'map'; false after a record when it is shaped otherwise. */
static bool parse_interface_counters(const struct json *map, const char *name, struct InterfaceStatMsgBody *stat) {
  /* Treats the counter fields as an array that begins at collisions, which relies on the twelve
     uint64_t fields lying next to each other. Index 0 is collisions, 1 is rx_bytes and 8 is
     tx_bytes. */
  uint64_t *counters = &stat->collisions;
  const struct json_array *pairs = NULL;

  if (map->type == JSON_ARRAY && json_array(map)->n == 2 && json_array(map)->elems[1]->type == JSON_ARRAY) {
    pairs = json_array(json_array(map)->elems[1]);
  }
  /* Exactly twelve pairs are required, so an interface whose statistics map is empty, or has an
     extra key, is rejected as a whole. */
  if (!pairs || pairs->n != 12) {
    syslog(LOG_ERR, "Unexpected number(%zu) of counters found for interface: %s", pairs ? pairs->n : 0, name);
    return false;
  }
  for (size_t i = 0; i < 12; i++) {
    const struct json *pair = pairs->elems[i];
    if (pair->type != JSON_ARRAY || json_array(pair)->n != 2 || json_array(pair)->elems[0]->type != JSON_STRING ||
        json_array(pair)->elems[1]->type != JSON_INTEGER) {
      return false;
    }
    const char *key = json_string(json_array(pair)->elems[0]);
    /* Keys are compared by position, not looked up. If pair 1 is "rx_packets" where "rx_bytes" is
       expected, the interface is refused rather than having a value stored in the wrong field. */
    if (strcmp(key, interface_counter_names[i])) {
      syslog(LOG_ERR, "Unexpected field name: %s, expected field name for index [%d] is: %s", key, (int)i,
             interface_counter_names[i]);
      return false;
    }
    /* Stored big-endian, as the struct requires. When a later pair is rejected, the counters
       already written remain in stat, so the caller must discard the record on false. */
    counters[i] = htonll((uint64_t)json_integer(json_array(pair)->elems[1]));
  }
  return true;
}

/* Each usable row yields one record holding the row's UUID, a hash of the interface name and its
   counters. An empty table is a success with nothing appended; 0 is returned when the query fails
   or the reply has no row array. */
int dump_interface_stats(interface_stat_vec *interface_stats_vec, const char *ovs_run_dir) {
  struct json *columns =
      json_array_create_3(json_string_create("_uuid"), json_string_create("name"), json_string_create("statistics"));
  struct jsonrpc_msg *reply = query_rows(ovs_run_dir, "Open_vSwitch", "Interface", json_array_create_empty(), columns,
                                         "Error with interface stats dump transaction");
  if (!reply) {
    return 0;
  }
  const struct json *rows = reply_to_row_array(reply->result);
  if (!rows) {
    syslog(LOG_INFO, "No interfaces found in database");
    jsonrpc_msg_destroy(reply);
    return 0;
  }
  if (json_array(rows)->n == 0) {
    syslog(LOG_INFO, "There are no interfaces");
  }
  for (size_t r = 0; r < json_array(rows)->n; r++) {
    const struct json *row = json_array(rows)->elems[r];
    struct InterfaceStatMsgBody stat;
    uint8_t digest[SHA1_DIGEST_SIZE];
    struct uuid uuid;

    /* Clears the record for each row, so nothing from the previous interface can carry over. */
    memset(&stat, 0, sizeof stat);
    if (row->type != JSON_OBJECT) {
      syslog(LOG_ERR, "Unable to parse interface row because the element is not a json object");
      continue;
    }
    const struct json *name = shash_find_data(json_object(row), "name");
    if (!name || name->type != JSON_STRING) {
      syslog(LOG_ERR, "Unable to parse interface row; name column does not exist");
      continue;
    }
    /* The name goes into the record as a fixed-size hash. SHA-1 yields 20 bytes and the field
       holds 16, so the last four are dropped. */
    sha1_bytes(json_string(name), strlen(json_string(name)), digest);
    memcpy(stat.interface_hash, digest, sizeof stat.interface_hash);
    const struct json *id = shash_find_data(json_object(row), "_uuid");
    if (!id || id->type != JSON_ARRAY || json_array(id)->n != 2 || json_array(id)->elems[1]->type != JSON_STRING ||
        !uuid_from_string(&uuid, json_string(json_array(id)->elems[1]))) {
      syslog(LOG_ERR, "Unable to parse interface row; _uuid column does not exist");
      break;
    }
    convert_uuid(&uuid, stat.instance_uuid);
    const struct json *statistics = shash_find_data(json_object(row), "statistics");
    if (!statistics) {
      syslog(LOG_ERR, "Unable to parse interface row: statistics column does not exist");
      continue;
    }
    if (!parse_interface_counters(statistics, json_string(name), &stat)) {
      continue;
    }
    /* The counters are already big-endian at this point, so each is converted back to host order
       for printing. */
    syslog(LOG_DEBUG,
           "Dumped interface: %s; uuid: %s collisions: %lu rx_bytes: %lu rx_crc_err: %lu "
           "rx_dropped: %lu rx_errors: %lu rx_frame_err: %lu rx_over_err: %lu rx_packets: %lu "
           "tx_bytes: %lu tx_dropped: %lu tx_errors: %lu tx_packets: %lu ",
           json_string(name), json_string(json_array(id)->elems[1]), (unsigned long)ntohll(stat.collisions),
           (unsigned long)ntohll(stat.rx_bytes), (unsigned long)ntohll(stat.rx_crc_err),
           (unsigned long)ntohll(stat.rx_dropped), (unsigned long)ntohll(stat.rx_errors),
           (unsigned long)ntohll(stat.rx_frame_err), (unsigned long)ntohll(stat.rx_over_err),
           (unsigned long)ntohll(stat.rx_packets), (unsigned long)ntohll(stat.tx_bytes),
           (unsigned long)ntohll(stat.tx_dropped), (unsigned long)ntohll(stat.tx_errors),
           (unsigned long)ntohll(stat.tx_packets));
    append_to_interface_stat_vector(interface_stats_vec, &stat);
  }
  jsonrpc_msg_destroy(reply);
  return 1;
}
