/*
 * Turns a time budget into an absolute point on the monotonic clock and tells how much remains.
 */
#include "le_deadline.h"

#include <time.h>

struct le_deadline le_deadline_after(uint64_t now_ms, uint64_t budget_ms) {
  struct le_deadline d;

  /* Compares before adding, since the sum could wrap round to a time already past. */
  d.at_ms = budget_ms > UINT64_MAX - now_ms ? UINT64_MAX : now_ms + budget_ms;
  return d;
}

uint64_t le_deadline_left(const struct le_deadline *d, uint64_t now_ms) {
  return now_ms >= d->at_ms ? 0 : d->at_ms - now_ms;
}

uint64_t le_monotonic_ms(void) {
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t le_deadline_left_now(const struct le_deadline *d) { return le_deadline_left(d, le_monotonic_ms()); }

struct le_deadline le_budget_from_now(void) { return le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS); }
