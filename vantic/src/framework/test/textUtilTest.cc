/*
 * Pins the exact output of the text helpers against literal strings, so digit case, spacing and
 * separators count, not just round trips. Where a call must fail, the output starts with a
 * recognisable value and is checked again afterwards. Sizes are picked next to the limits in the
 * helpers, such as the 16-byte dump line and the 1024-byte format buffer. The tests share no state
 * and can run in any order.
 */
#include "framework/textUtil.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace Vantic {
namespace {

TEST(Uuid, ToStringLaysTheHalvesOutBigEndian) {
  EXPECT_EQ(UuidToString(Uuid()), "00000000-0000-0000-0000-000000000000");
  Uuid u;
  u.left = 0x0123456789abcdefULL;
  u.right = 0xfedcba9876543210ULL;
  EXPECT_EQ(UuidToString(u), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(Uuid, FromStringAcceptsEitherCase) {
  Uuid u;
  ASSERT_TRUE(UuidFromString(&u, "01234567-89AB-cdef-FEDC-ba9876543210"));
  EXPECT_EQ(u.left, 0x0123456789abcdefULL);
  EXPECT_EQ(u.right, 0xfedcba9876543210ULL);
  EXPECT_EQ(UuidToString(u), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(Uuid, FromStringRefusesAnythingElseAndKeepsTheOutput) {
  // Each entry breaks the form in one way: leading space, trailing newline, no dashes, braces, one
  // digit short, a non-hex digit, a wrong separator, no text.
  const char *const bad[] = {
      " 01234567-89ab-cdef-fedc-ba9876543210", "01234567-89ab-cdef-fedc-ba9876543210\n",
      "0123456789abcdeffedcba9876543210",      "{01234567-89ab-cdef-fedc-ba9876543210}",
      "01234567-89ab-cdef-fedc-ba987654321",   "01234567-89ab-cdef-fedc-ba987654321g",
      "01234567_89ab-cdef-fedc-ba9876543210",  "",
  };
  for (const char *text : bad) {
    Uuid u;
    // Differs from the default 0, so a reset or a partly written result would show.
    u.left = 7;
    u.right = 9;
    EXPECT_FALSE(UuidFromString(&u, text)) << '"' << text << '"';
    EXPECT_EQ(u.left, 7u);
    EXPECT_EQ(u.right, 9u);
  }
}

TEST(HexDump, LinesOfSixteenBytes) {
  // Thirteen absent bytes leave three columns each, then one space parts the hex from the text.
  EXPECT_EQ(HexDump("abc", 3), "0000   61 62 63 " + std::string(13 * 3, ' ') + " abc\n");
  EXPECT_EQ(HexDump("abc", 0), "");
  EXPECT_EQ(HexDump("abc", -1), "");

  // The 17th byte forces a second line, at offset 0010; 0x00 and 0xff must appear as dots.
  const unsigned char bytes[17] = {'0', '1', '2', '3', '4', '5',  '6',  '7', '8',
                                   '9', 'a', 'b', 'c', 'd', 0x00, 0xff, 'z'};
  std::string want =
      "0000   30 31 32 33 34 35 36 37 38 39 61 62 63 64 00 ff  0123456789abcd..\n"
      "0010   7a " +
      std::string(15 * 3, ' ') + " z\n";
  EXPECT_EQ(HexDump(bytes, 17), want);
  EXPECT_EQ(HexDump(bytes, 16), want.substr(0, want.find('\n') + 1));
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(StringToHex("abc"), "616263");
  // The explicit length keeps the NUL byte in the string.
  EXPECT_EQ(StringToHex(std::string("\x80\x00", 2)), "8000");
  const unsigned char b[] = {0x0a, 0xff};
  EXPECT_EQ(BytesToHex(b, 2), "0aff");
  EXPECT_EQ(BytesToHex(b, 0), "");
  EXPECT_EQ(BytesToHex(b, 0x80000000u), "");  // negative as a signed length
}

TEST(StringPrintf, ResultsOnBothSidesOfTheStackBuffer) {
  // The buffer holds 1024 bytes with the terminator, so 1023 is the longest text that fits and
  // 1024 the first to need the heap.
  for (size_t len : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    std::string want(len, 'q');
    EXPECT_EQ(StringPrintf("%s", want.c_str()), want) << len;
  }
  EXPECT_EQ(StringPrintf("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
}

TEST(StringPrintf, AppendAndAssign) {
  std::string s = "head:";
  // Compares addresses: the returned reference must be 's' itself, not a copy.
  EXPECT_EQ(&FormatToString(s, "%d", 1), &s);
  EXPECT_EQ(s, "head:1");
  FormatToString(s, "%s", std::string(2000, 'z').c_str());
  EXPECT_EQ(s, "head:1" + std::string(2000, 'z'));
  EXPECT_EQ(AssignFormatToString(s, "%u", 42u), "42");
}

TEST(StringPrintf, EncodingErrorGivesNothingInsteadOfGrowingForever) {
  // A wide character that the C locale cannot encode makes vsnprintf fail.
  const wchar_t wide[] = {0x100, 0};
  std::string s = "kept";
  FormatToString(s, "%ls", wide);
  EXPECT_EQ(s, "kept");
}

}  // namespace
}  // namespace Vantic
