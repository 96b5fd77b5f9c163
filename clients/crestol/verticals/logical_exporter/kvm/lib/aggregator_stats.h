/* Flow statistics of the controller-managed bridges, summed into the
 * per-UUID counter map by their aggregation notes. */
#ifndef AGGREGATOR_STATS_H
#define AGGREGATOR_STATS_H 1

#include <stdbool.h>
#include <stdint.h>

#include "le_deadline.h"
#include "le_handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ofpbuf;
struct ofputil_flow_stats;
struct vconn;

#define NS_PER_SECONDS 1000000000ULL
#define MS_PER_SECONDS 1000ULL
#define NS_PER_MS 1000000ULL

/* Dumps every flow of the bridge at OpenFlow connection 'switch_name' and
 * adds each aggregation note's counts to 'stats_map'. Returns the monotonic
 * time in ms at which the dump ended, or 0 when it failed: the connection
 * did not open, no usable protocol was agreed, or sending or receiving
 * failed part way (counts added before a failure stay in the map, but the
 * caller must treat the dump as lost). */
uint64_t dump_aggregator_stats(stat_map *stats_map, const char *switch_name);

/* The same, giving up at 'd': the open, every send and every receive wait
 * only until then, and a dump cut short by it has failed. A switch that
 * never answers, or drips its answer, therefore costs at most the time
 * left. */
uint64_t dump_aggregator_stats_by(stat_map *stats_map, const char *switch_name, const struct le_deadline *d);

/* Opens 'switch_name' into '*vconn' and builds the all-flows request into
 * '*requestp', waiting no longer than 'd'. Returns false, with nothing left
 * open, on failure. */
bool prepare_dump_flows(struct vconn **vconn, struct ofpbuf **requestp, const char *switch_name,
                        const struct le_deadline *d);

/* Adds the counts of every entry of one flow-statistics reply. */
void get_stats(stat_map *stats_map, const struct ofpbuf *reply);

/* Adds the counts of one decoded entry, once per aggregation note among its
 * actions; the catch-all flow and unknown counts add nothing. */
void add_flow_entry_stats(stat_map *stats_map, const struct ofputil_flow_stats *fs);

struct agg_note;

/* Appends to 'ofpacts' the note action a counting flow carries for 'note'. */
void put_agg_note_action(struct ofpbuf *ofpacts, const struct agg_note *note);

/* Milliseconds of the monotonic clock (the real-time clock if that fails). */
uint64_t current_timestamp_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* aggregator_stats.h */
