/*
 * Checks how LogArg values become text and replace the numbered placeholders of a log format. Most
 * cases are rows of a table that Render passes to FormatLogArgs; the entry points with a fixed
 * argument count and ToString are called directly.
 */
#include "orvChannel/logArg.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace ORVChannel {
namespace {

struct Case {
  const char *format;
  std::vector<LogArg> args;
  std::string want;
};

std::string Render(const char *format, const std::vector<LogArg> &args) {
  std::vector<const LogArg *> ptrs;
  for (const LogArg &a : args) {
    ptrs.push_back(&a);
  }
  // FormatLogArgs must append: if it replaced this prefix, substr(4) would cut into the result or
  // throw.
  std::string out = "pre:";
  FormatLogArgs(out, format, ptrs.data(), static_cast<int>(ptrs.size()));
  return out.substr(4);
}

TEST(FormatLogArgs, Table) {
  // The explicit length keeps the zero byte and what follows it; the row using this string expects
  // the text to end at that byte.
  const std::string withNul("ab\0cd", 5);
  // A number beyond the arguments ends the output, so "x%3y" with two arguments gives "x", while
  // "%0" and "%q" are copied as they stand. One digit is read, so "%12" is argument 1 followed by
  // "2". The LONG_MIN and ULONG_MAX rows need a 64-bit long.
  const std::vector<Case> cases = {
      {"Ignoring signal %1", {LogArg::FromInt(10)}, "Ignoring signal 10"},
      {"%2-%1-%2", {LogArg::FromCStr("a"), LogArg::FromCStr("b")}, "b-a-b"},
      {"x%3y", {LogArg::FromInt(1), LogArg::FromInt(2)}, "x"},
      {"100%%", {LogArg::FromInt(1)}, "100%"},
      {"a%0b", {LogArg::FromInt(1)}, "a%0b"},
      {"a%qb", {LogArg::FromInt(1)}, "a%qb"},
      {"end%", {LogArg::FromInt(1)}, "end"},
      {"%12", {LogArg::FromCStr("a")}, "a2"},
      {"", {LogArg::FromInt(1)}, ""},
      {"no placeholder", {LogArg::FromInt(1)}, "no placeholder"},
      {"%9",
       {LogArg::FromInt(1), LogArg::FromInt(2), LogArg::FromInt(3), LogArg::FromInt(4), LogArg::FromInt(5),
        LogArg::FromInt(6), LogArg::FromInt(7), LogArg::FromInt(8), LogArg::FromInt(9)},
       "9"},
      {"%1", {LogArg::FromFloat(1.5f)}, "1.500000"},
      {"%1", {LogArg::FromDouble(-0.25)}, "-0.250000"},
      {"%1", {LogArg::FromPointer(nullptr)}, "(nil)"},
      {"%1", {LogArg::FromPointer(reinterpret_cast<void *>(0x1f))}, "0x1f"},
      {"%1", {LogArg::FromString(withNul)}, "ab"},
      {"%1", {LogArg::FromCStr("q\"]\n")}, "q\"]\n"},
      {"%1 %2", {LogArg::FromBool(true), LogArg::FromBool(false)}, "true false"},
      {"%1", {LogArg::FromChar('z')}, "z"},
      {"%1", {LogArg::FromInt(INT32_MIN)}, "-2147483648"},
      {"%1", {LogArg::FromUInt(UINT32_MAX)}, "4294967295"},
      {"%1", {LogArg::FromLong(LONG_MIN)}, "-9223372036854775808"},
      {"%1", {LogArg::FromULong(ULONG_MAX)}, "18446744073709551615"},
      {"%1", {LogArg::FromLongLong(-7)}, "-7"},
      {"%1", {LogArg::FromULongLong(ULLONG_MAX)}, "18446744073709551615"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Render(c.format, c.args), c.want) << "format \"" << c.format << "\"";
  }
}

TEST(FormatLogArgs, NamedEntriesKeepArgumentOrder) {
  std::string out;
  FormatLogMessage_3args(out, "%3%2%1", LogArg::FromInt(1), LogArg::FromInt(2), LogArg::FromInt(3));
  EXPECT_EQ(out, "321");
  // Formatting appends, so without this the next result would follow "321".
  out.clear();
  FormatLogMessage_9args(out, "%1%5%9", LogArg::FromInt(1), LogArg::FromInt(2), LogArg::FromInt(3), LogArg::FromInt(4),
                         LogArg::FromInt(5), LogArg::FromInt(6), LogArg::FromInt(7), LogArg::FromInt(8),
                         LogArg::FromInt(9));
  EXPECT_EQ(out, "159");
}

TEST(LogArg, ToStringOfTheWidestDouble) {
  // "%f" of the largest double is 316 characters: it fits the scratch buffer.
  EXPECT_EQ(LogArg::ToString(LogArg::FromDouble(1.7976931348623157e308)).size(), 316u);
}

}  // namespace
}  // namespace ORVChannel
