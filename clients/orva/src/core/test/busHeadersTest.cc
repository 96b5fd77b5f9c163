// The bus-header decoder over hand-built documents: what it keeps, and the
// malformed documents it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BusHeaders.h"

namespace {

// The braces build the string from four separate characters, so zero bytes are kept: 200 becomes
// C8 00 00 00, lowest byte first.
std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A string element: type byte 2, the key with its zero, then a length that counts the value's
// closing zero, so "A" is stored with length 2. The zeros are added as std::string(1, '\0')
// because a plain literal would end at them.
std::string Str(const std::string &key, const std::string &value) {
  return "\x02" + key + std::string(1, '\0') + Le32(static_cast<uint32_t>(value.size() + 1)) + value +
         std::string(1, '\0');
}

// The length covers the whole document: its own four bytes, the body and the closing zero, hence 5
// for an empty body.
std::string Doc(const std::string &body) {
  return Le32(static_cast<uint32_t>(body.size() + 5)) + body + std::string(1, '\0');
}

int Decode(const std::string &bytes, BusHeaders &h) {
  return DecodeBusHeaders(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), h);
}

TEST(BusHeaders, KeepsTheFiveKeysLastValueWins) {
  // An int64 element (type 0x12) named "n"; its eight bytes, lowest first, are -5.
  std::string longValue =
      std::string("\x12", 1) + "n" + std::string(1, '\0') + std::string("\xfb\xff\xff\xff\xff\xff\xff\xff", 8);
  std::string body = Str("__TypeId__", "A") + Str("amqp_correlationId", "c") + Str("amqp_replyTo", "r1") +
                     Str("amqp_replyTo", "r2") + Str("session-id", "s") + Str("amqp-message-id", "m") +
                     Str("AMQP_replyTo", "no") + longValue + "\x0az" + std::string(1, '\0');
  BusHeaders h;
  ASSERT_EQ(0, Decode(Doc(body), h));
  EXPECT_EQ("A", h.typeId);
  EXPECT_EQ("c", h.correlationId);
  EXPECT_EQ("r2", h.replyTo);
  EXPECT_EQ("s", h.sessionId);
  EXPECT_EQ("m", h.messageId);
  // Seven strings, with both amqp_replyTo entries and the unknown AMQP_replyTo among them, then
  // the int64 at index 7 and the null at index 8.
  ASSERT_EQ(9u, h.elements.size());
  EXPECT_EQ(18, h.elements[7].type);
  EXPECT_EQ(-5, h.elements[7].number);
  EXPECT_EQ(10, h.elements[8].type);
}

TEST(BusHeaders, RefusesWhatDoesNotFit) {
  // 23 bytes long; the second case drops the last one while the length still says 23.
  std::string good = Doc(Str("__TypeId__", "A"));
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"shorter than a document", std::string("\x05\0\0", 3)},
      {"length beyond the bytes", good.substr(0, good.size() - 1)},
      {"length below five", Le32(4) + std::string(1, '\0')},
      {"no closing zero", Le32(6) + "\x0a" + "x"},
      {"string length beyond", Doc("\x02k" + std::string(1, '\0') + Le32(200) + "v" + std::string(1, '\0'))},
      {"string length zero", Doc("\x02k" + std::string(1, '\0') + Le32(0))},
      {"string without its zero", Doc("\x02k" + std::string(1, '\0') + Le32(2) + "vv")},
      {"unterminated key", Le32(8) + "\x02kkk"},
      {"unknown type", Doc("\x42k" + std::string(1, '\0'))},
      {"int64 cut short", Doc("\x12k" + std::string(1, '\0') + "abc")},
      {"binary beyond", Doc("\x05k" + std::string(1, '\0') + Le32(9) + std::string(1, '\0') + "ab")},
  };
  for (const Case &c : cases) {
    BusHeaders h;
    EXPECT_EQ(-1, Decode(c.bytes, h)) << c.what;
  }
  BusHeaders h;
  EXPECT_EQ(-1, DecodeBusHeaders(nullptr, 0, h));
}

}  // namespace
