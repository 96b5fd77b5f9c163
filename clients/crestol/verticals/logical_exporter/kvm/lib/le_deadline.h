/* When a read of a switch gives up.
 *
 * A switch that accepts and never answers, or answers a byte at a time,
 * must not hold its reader for ever: every open, send and receive of one
 * collection waits only until the collection's deadline. The verdict is a
 * pure function of the time it is handed, so that it can be tested without
 * a clock. */
#ifndef LE_DEADLINE_H
#define LE_DEADLINE_H 1

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The time one collection of a switch's counters may take in all: the
 * logical-port counters of every controlled bridge, or one message of the
 * firewall's rule counters. A healthy switch answers in milliseconds. */
#define LE_SWITCH_BUDGET_MS 5000ULL

struct le_deadline {
  uint64_t at_ms; /* Monotonic milliseconds at which waiting ends. */
};

/* The deadline 'budget_ms' after 'now_ms' (the end of time on overflow). */
struct le_deadline le_deadline_after(uint64_t now_ms, uint64_t budget_ms);

/* Milliseconds left before 'd' at 'now_ms'; 0 once the deadline is reached,
 * and then every wait gives up. */
uint64_t le_deadline_left(const struct le_deadline *d, uint64_t now_ms);

/* The same at the monotonic clock's present time. */
uint64_t le_deadline_left_now(const struct le_deadline *d);

/* Milliseconds of the monotonic clock. */
uint64_t le_monotonic_ms(void);

/* The deadline LE_SWITCH_BUDGET_MS from now, for a wait that is given no
 * deadline of its own. */
struct le_deadline le_budget_from_now(void);

#ifdef __cplusplus
}
#endif

#endif /* le_deadline.h */
