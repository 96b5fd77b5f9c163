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

typedef struct string_type string_type;     /* A string. */
typedef struct string_vec string_vec;       /* A vector of strings. */
typedef struct stat_map stat_map;           /* The per-UUID counter map. */

/* Sums of one aggregation key and counter type. */
struct StatMsgBody {
    uint64_t num_bytes;
    uint64_t num_packets;
};

/* Replaces the string behind 'str_type' by the nul-terminated 'str'. */
void set_string_type(string_type *str_type, const char *str);

/* Appends a copy of the nul-terminated 'str' to the vector behind 'vec'. */
void append_to_string_vector(string_vec *vec, const char *str);

/* Adds 'stat''s counts to map[uuid][counter_type], creating both levels on
 * first use. */
void add_to_stat_map(stat_map *map, const char *uuid, uint8_t counter_type,
                     const struct StatMsgBody *stat);

#ifdef __cplusplus
}
#endif

#endif /* le_handles.h */
