// The key-server file: two whitespace-separated tokens, defaults for the
// missing ones, and only ports of 16 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen/qenKeyServerFile.h"

namespace Vantic {
namespace {

TEST(KeyServerFileTest, TokensDefaultsAndPorts) {
  struct Case {
    std::string text;
    std::string host;
    uint32_t port;
    bool badPort;
  };
  const std::vector<Case> cases = {
      {"10.1.1.1\n443\n", "10.1.1.1", 443, false},
      {"10.1.1.1 443", "10.1.1.1", 443, false},
      {" \t\n10.1.1.1\n\n\t443 and the rest\n", "10.1.1.1", 443, false},
      {"km.example.org", "km.example.org", 8992, false},
      {"", "127.0.0.1", 8992, false},
      {" \n\t ", "127.0.0.1", 8992, false},
      {"h 1", "h", 1, false},
      {"h 65535", "h", 65535, false},
      {"h 00443", "h", 443, false},
      {"h 0", "h", 8992, true},
      {"h 65536", "h", 8992, true},
      // Read into 32 bits, this would connect to port 1.
      {"h 4294901761", "h", 8992, true},
      {"h -1", "h", 8992, true},
      {"h +443", "h", 8992, true},
      {"h 443x", "h", 8992, true},
      {std::string("h\0 443", 6), std::string("h\0", 2), 443, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    KeyServerFile file = ParseKeyServerFile(c.text);
    EXPECT_EQ(file.host, c.host);
    EXPECT_EQ(file.port, c.port);
    EXPECT_EQ(file.badPort, c.badPort);
  }
  EXPECT_EQ(ParseKeyServerFile("h 99999x").portToken, "99999x");
}

}  // namespace
}  // namespace Vantic
