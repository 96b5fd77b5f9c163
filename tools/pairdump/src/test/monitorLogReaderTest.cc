// The reader's pure pieces: batch times, the pair-list split, and bounded
// random logs built from the fuzz seeds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pairdump.h"
#include "toolTestKit.h"

// Declared by hand to reuse the fuzz entry as an ordinary function. It aborts the process when a
// written text does not end its line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(MonitorLogReader, BatchTimes) {
  struct Case {
    int64_t ms;
    const char *text;
  };
  // The buffer takes 19 characters and a terminator. A five-digit year needs 18 and fits; a
  // nine-digit one needs 22, so strftime returns 0 and the seconds are printed instead.
  const std::vector<Case> cases = {
      {0, "19700101-00:00:00"},
      {1000, "19700101-00:00:01"},
      {-999, "19700101-00:00:00"},  // truncation toward zero
      {-1000, "19691231-23:59:59"},
      {1765843200123, "20251216-00:00:00"},
      {253402300800000, "100000101-00:00:00"},  // a five-digit year still fits
      {INT64_MAX, "9223372036854775"},          // a nine-digit year does not
      {INT64_MIN, "-9223372036854775"},
  };
  for (const Case &c : cases) EXPECT_EQ(pairdump::FormatBatchTime(c.ms, true), c.text) << c.ms;

  // POSIX zone offsets count westward, so -3 means three hours ahead of UTC.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  EXPECT_EQ(pairdump::FormatBatchTime(1000, false), "19700101-03:00:01");
  EXPECT_EQ(pairdump::FormatBatchTime(1000, true), "19700101-00:00:01");
  // Keeps the +03 zone from reaching later tests in this process.
  unsetenv("TZ");
  tzset();
}

TEST(MonitorLogReader, PairListSplit) {
  struct Case {
    const char *list;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a,,b", {"a", "b"}}, {"a, b", {" b", "a"}}, {",a,", {"a"}}, {",,", {}}, {"a\tb", {"a\tb"}},
  };
  for (const Case &c : cases) {
    pairdump::FilterSet set;
    pairdump::AddPairList(c.list, &set);
    std::vector<std::string> got(set.begin(), set.end());
    // The set has no defined order, so the names are sorted; a space sorts before letters, hence "
    // b" before "a" in the expected list.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.list;
  }
}

TEST(MonitorLogReader, BoundedRandomInputs) {
  tooltest::RunMutations(tooltest::ReadSeeds(ORV_CORPUS), 1216, 4000, &LLVMFuzzerTestOneInput, 1);
}

}  // namespace
