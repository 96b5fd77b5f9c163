// The send interval as "-i" and "lldpd/set_interval" set it.
#include <gtest/gtest.h>

extern "C" {
#include "lldpd.h"
extern int lldp_send_interval;
}

namespace {

TEST(SendInterval, OnlyDecimalsFrom1To16383AreTaken) {
  struct {
    const char *text;
    bool taken;
    int after;
  } cases[] = {
      {"10", true, 10},  {"16383", true, 16383}, {"1", true, 1},
      {"0", false, 1},   {"-5", false, 1},       {"16384", false, 1},  // 16384 * 4 wraps the hold time
      {"abc", false, 1}, {"", false, 1},         {"99999999999", false, 1},
      {"20", true, 20},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.taken, lldpd_set_send_interval(c.text)) << c.text;
    EXPECT_EQ(c.after, lldp_send_interval) << c.text;
  }
}

}  // namespace
