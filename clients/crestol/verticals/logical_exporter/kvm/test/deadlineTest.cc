// When a read of a switch gives up: the verdict for a table of times.
#include <gtest/gtest.h>

#include <cstdint>

#include "le_deadline.h"

namespace {

TEST(SwitchDeadline, TimeLeftByTable) {
  const struct {
    uint64_t start, budget, now, left;
  } cases[] = {
      {1000, 5000, 1000, 5000},                  // just begun
      {1000, 5000, 3500, 2500},                  // half way
      {1000, 5000, 5999, 1},                     // the last millisecond
      {1000, 5000, 6000, 0},                     // reached: every wait gives up
      {1000, 5000, 90000, 0},                    // long past
      {1000, 0, 1000, 0},                        // no budget at all
      {UINT64_MAX - 10, 5000, UINT64_MAX - 10, 10},  // no wrap to a deadline in the past
      {0, UINT64_MAX, 123, UINT64_MAX - 123},
  };
  for (const auto &c : cases) {
    le_deadline d = le_deadline_after(c.start, c.budget);
    EXPECT_EQ(le_deadline_left(&d, c.now), c.left) << c.start << "+" << c.budget << " at " << c.now;
  }
}

}  // namespace
