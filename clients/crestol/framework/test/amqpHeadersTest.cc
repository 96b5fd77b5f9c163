// The headers reader on well-formed and damaged documents.
#include "amqpHeaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Crestol;

// Shifts out the low byte first, so 8 becomes 08 00 00 00 whatever the byte order of the host.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) {
    s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
  return s;
}
// Type byte 2, the key with its NUL, then a length that counts the value's own closing NUL: "T" is
// announced as 2 bytes.
std::string Str(const std::string &k, const std::string &v) {
  return std::string("\x02", 1) + k + '\0' + Le32(static_cast<uint32_t>(v.size() + 1)) + v + '\0';
}
// The length covers the whole document: 4 bytes for itself, the body and 1 closing NUL, hence the
// 5.
std::string Doc(const std::string &body) { return Le32(static_cast<uint32_t>(body.size() + 5)) + body + '\0'; }

int Decode(const std::string &d, std::vector<HeaderElement> &out) {
  return DecodeHeaderElements(reinterpret_cast<const uint8_t *>(d.data()), d.size(), out);
}

TEST(AmqpHeaders, ReadsStringsAndLongsInOrder) {
  // The explicit sizes keep the embedded NULs, at which a plain literal would be cut.
  std::string longEl = std::string("\x12n\0", 3) + std::string("\x05\0\0\0\0\0\0\0", 8);
  std::string sub = std::string("\x03sub\0", 5) + Doc(Str("a", "b"));
  std::string d = Doc(Str("__TypeId__", "T") + longEl + sub + Str("amqp_replyTo", "r1"));
  std::vector<HeaderElement> e;
  ASSERT_EQ(0, Decode(d, e));
  ASSERT_EQ(4u, e.size());
  EXPECT_EQ("__TypeId__", e[0].key);
  EXPECT_EQ("T", e[0].text);
  EXPECT_EQ(5, e[1].number);
  EXPECT_EQ(0x03, e[2].type);
  EXPECT_EQ("r1", e[3].text);
  EXPECT_EQ(d.size(), AnnouncedDocumentLength(reinterpret_cast<const uint8_t *>(d.data())));
}

TEST(AmqpHeaders, RefusesDamagedDocuments) {
  std::string good = Doc(Str("k", "value"));
  std::string overlong = good;
  overlong[6] = '\x7f';  // the string claims more than is left
  // Length, key and closing byte are in order here, so the refusal can come from nothing but the
  // type byte.
  std::string unknown = Doc(std::string("\x42k\0", 3));
  // The size stays as announced; just the last byte is not NUL.
  std::string noNul = good.substr(0, good.size() - 1) + 'x';
  const struct {
    const char *name;
    std::string doc;
  } cases[] = {
      {"empty", ""},
      {"length disagrees", good.substr(0, good.size() - 2) + '\0'},
      {"string past the end", overlong},
      {"unknown type", unknown},
      {"no closing byte", noNul},
      {"key without end", Le32(8) + std::string("\x02kkk", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HeaderElement> e;
    EXPECT_EQ(-1, Decode(c.doc, e));
  }
}

}  // namespace
