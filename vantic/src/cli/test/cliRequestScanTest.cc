// The look at a held connection's first bytes: which make a whole request.
#include <gtest/gtest.h>

#include <string>

#include "cli/cliRequestScan.h"

namespace {

// Braces and brackets count only outside strings, so several rows probe where a string ends: in
// "\"}" the escaped quote keeps the string open and the brace after it is text.
TEST(CliRequestScan, TellsAWholeRequestFromOneArriving) {
  const std::string request = R"({"method":"get/loglevel","params":[],"id":0})";
  struct Case {
    const char *name;
    std::string bytes;
    // Counted from the start of the bytes, leading white space included: four such bytes before
    // the 44-byte request give 48. 0 means no whole request, whether cut short, empty or
    // malformed.
    size_t whole;
  } cases[] = {
      {"a whole request", request, request.size()},
      {"the start of the next after it", request + R"({"meth)", request.size()},
      {"white space before it", " \r\n\t" + request, request.size() + 4},
      {"one byte short", request.substr(0, request.size() - 1), 0},
      {"a single brace", "{", 0},
      {"nothing", "", 0},
      {"braces inside a string", R"({"method":"vif","params":["}}"],"id":0})", 39},
      {"an escaped quote does not end its string", R"({"params":["\"}"],"id":0})", 25},
      {"an escaped backslash does", R"({"params":["\\"],"id":0})", 24},
      {"cut inside a string", R"({"params":["a})", 0},
      {"no object", R"(["get/loglevel"])", 0},
      {"a closer never opened", "}{}", 0},
      {"a closer of the wrong kind", R"({"params":["x"}]})", 0},
      {"nested", R"({"a":[{"b":[]}],"c":{}})", 23},
  };
  for (const Case &c : cases) {
    // A failed row doesn't stop the loop, and its name tells which one it was.
    EXPECT_EQ(Vantic::CliWholeRequestLength(c.bytes.data(), c.bytes.size()), c.whole) << c.name;
  }
}

}  // namespace
