/* Containers of the exporter classes as seen by the query layer.
 *
 * The query layer is plain C; the classes own the containers and hand them
 * across as these opaque handles. Only the filling functions below, which
 * the class side defines, ever see what is behind a handle. */
#ifndef LE_HANDLES_H
#define LE_HANDLES_H 1

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct string_type string_type;               /* A string. */
typedef struct string_vec string_vec;                 /* A vector of strings. */
typedef struct stat_map stat_map;                     /* The per-UUID counter map. */
typedef struct interface_stat_vec interface_stat_vec; /* InterfaceStatMsgBody records. */

/* Sums of one aggregation key and counter type. */
struct StatMsgBody {
  uint64_t num_bytes;
  uint64_t num_packets;
};

/* One interface row's counters; the counters are stored big-endian. */
struct InterfaceStatMsgBody {
  uint64_t instance_uuid[2];  /* The row's UUID, network order. */
  uint64_t interface_hash[2]; /* First 16 bytes of SHA-1 of the name. */
  uint64_t collisions;
  uint64_t rx_bytes;
  uint64_t rx_crc_err;
  uint64_t rx_dropped;
  uint64_t rx_errors;
  uint64_t rx_frame_err;
  uint64_t rx_over_err;
  uint64_t rx_packets;
  uint64_t tx_bytes;
  uint64_t tx_dropped;
  uint64_t tx_errors;
  uint64_t tx_packets;
};

/* Appends a copy of '*interface_stat' to the vector behind 'vec'. */
void append_to_interface_stat_vector(interface_stat_vec *vec, const struct InterfaceStatMsgBody *interface_stat);

/* Replaces the string behind 'str_type' by the nul-terminated 'str'. */
void set_string_type(string_type *str_type, const char *str);

/* Appends a copy of the nul-terminated 'str' to the vector behind 'vec'. */
void append_to_string_vector(string_vec *vec, const char *str);

/* Adds 'stat''s counts to map[uuid][counter_type], creating both levels on
 * first use. */
void add_to_stat_map(stat_map *map, const char *uuid, uint8_t counter_type, const struct StatMsgBody *stat);

#ifdef __cplusplus
}
#endif

#endif /* le_handles.h */
