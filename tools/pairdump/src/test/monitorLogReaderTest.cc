// The reader's pure pieces: batch times, the pair-list split, and bounded
// random logs built from the fuzz seeds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pairdump.h"
#include "toolTestKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(MonitorLogReader, BatchTimes) {
  struct Case {
    int64_t ms;
    const char *text;
  };
  const std::vector<Case> cases = {
      {0, "19700101-00:00:00"},
      {1000, "19700101-00:00:01"},
      {-999, "19700101-00:00:00"},  // truncation toward zero
      {-1000, "19691231-23:59:59"},
      {1765843200123, "20251216-00:00:00"},
      {253402300800000, "100000101-00:00:00"},  // a five-digit year still fits
      {INT64_MAX, "9223372036854775"},           // a nine-digit year does not
      {INT64_MIN, "-9223372036854775"},
  };
  for (const Case &c : cases) EXPECT_EQ(pairdump::FormatBatchTime(c.ms, true), c.text) << c.ms;

  setenv("TZ", "<+03>-3", 1);
  tzset();
  EXPECT_EQ(pairdump::FormatBatchTime(1000, false), "19700101-03:00:01");
  EXPECT_EQ(pairdump::FormatBatchTime(1000, true), "19700101-00:00:01");
  unsetenv("TZ");
  tzset();
}

TEST(MonitorLogReader, PairListSplit) {
  struct Case {
    const char *list;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a,,b", {"a", "b"}},
      {"a, b", {" b", "a"}},
      {",a,", {"a"}},
      {",,", {}},
      {"a\tb", {"a\tb"}},
  };
  for (const Case &c : cases) {
    pairdump::FilterSet set;
    pairdump::AddPairList(c.list, &set);
    std::vector<std::string> got(set.begin(), set.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.list;
  }
}

TEST(MonitorLogReader, BoundedRandomInputs) {
  std::vector<std::string> seeds;
  for (const auto &e : std::filesystem::directory_iterator(ORV_CORPUS)) {
    seeds.push_back(tooltest::ReadFile(e.path().string()));
  }
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(1216);
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = s.size() <= 1 ? 1 : 1 + rng() % (s.size() - 1);
      switch (rng() % 5) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
          break;
        case 1:
          if (at < s.size()) s.resize(at);
          break;
        case 2:
          s.insert(std::min(at, s.size()), 1, static_cast<char>(rng()));
          break;
        case 3:
          if (at < s.size()) s += s.substr(at);
          break;
        default:
          s = std::string(1 + rng() % 64, '\0');
          for (char &c : s) c = static_cast<char>(rng());
          break;
      }
    }
    std::vector<uint8_t> exact(s.begin(), s.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
  }
}

}  // namespace
