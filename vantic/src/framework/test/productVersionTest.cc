// Reading and parsing the product version.
#include "framework/productVersion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core_types.pb.h"
#include "framework/logger.h"

namespace Vantic {
namespace {

using testing::HasSubstr;
using testing::Not;

// Joins the six fields with slashes, so an empty suffix shows as two in a row: "4.2" gives
// "4/2/0/0//0".
std::string Text(const com::dravon::orv::ProductVersionMsg &v) {
  return std::to_string(v.major()) + "/" + std::to_string(v.minor()) + "/" + std::to_string(v.maintenance()) + "/" +
         std::to_string(v.patch()) + "/" + v.suffix() + "/" + std::to_string(v.build_number());
}

class ProductVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    Logger::outputToConsole = true;
    // Verbose, so that messages below error level are caught as well. TearDown() sets info again,
    // because the level is static.
    Logger::logLevel = LVL_VERBOSE;
    // An array and not a pointer to a literal, since mkdtemp() writes the name it chose over the
    // X's.
    char dir[] = "/tmp/productVersionTest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/orv_lcp_version";
  }
  void TearDown() override {
    // The file goes first: rmdir() removes empty directories only.
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
    Logger::logLevel = LVL_INFO;
  }

  // Builds a provider over 'file_', holding 'content' unless it is null;
  // returns its message as text and sets 'log_' to what it logged.
  std::string Load(const char *content, size_t size) {
    std::remove(file_.c_str());
    if (content != nullptr) {
      // Writes by size, so zero bytes reach the file. The temporary stream closes it before the
      // provider is built.
      std::ofstream(file_, std::ios::binary).write(content, size);
    }
    testing::internal::CaptureStdout();
    std::string got;
    {
      // The provider lives and dies inside the capture, so log_ gets its lines from construction
      // to destruction.
      ProductVersionProvider p(file_);
      got = Text(p.Get());
    }
    log_ = testing::internal::GetCapturedStdout();
    return got;
  }
  std::string Load(const std::string &content) { return Load(content.data(), content.size()); }

  std::string dir_;
  std::string file_;
  std::string log_;
};

// Empty parts are skipped, so extra dots do no harm, but a seventh part is illegal. Numbers are
// read as signed 32-bit values and stored unsigned: -1 becomes 4294967295, while 2147483648 is out
// of range. Characters around a number, such as a line end or a blank, make the text illegal.
TEST_F(ProductVersionTest, VersionTexts) {
  const struct {
    const char *text;
    const char *want;  // the message; the default when the text is illegal
    bool legal;
  } cases[] = {
      {"3.0.1.0.abc.12345", "3/0/1/0/abc/12345", true},
      {"3.0.1.0.abc.12345\n", "1/0/0/0/0/0", false},
      {"3.0.1.0.abc.12345.7", "1/0/0/0/0/0", false},
      {"3..0.1.0.abc.12345", "3/0/1/0/abc/12345", true},
      {".3.0.1.0.abc.12345.", "3/0/1/0/abc/12345", true},
      {"-1.+2.0.0.x.0", "4294967295/2/0/0/x/0", true},
      {"-2147483648.2147483647.0.0.x.0", "2147483648/2147483647/0/0/x/0", true},
      {"2147483648.0.0.0.x.0", "1/0/0/0/0/0", false},
      {"3. 0.1.0.abc.1", "1/0/0/0/0/0", false},
      {"3.-.1.0.abc.1", "1/0/0/0/0/0", false},
      {"3.0.1.0.abc.x12", "1/0/0/0/0/0", false},
      // Fewer parts: the missing positions are zero or empty.
      {"4.2", "4/2/0/0//0", true},
      {"4.2.0.0.rc", "4/2/0/0/rc/0", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Load(c.text), c.want) << c.text;
    std::string illegal = std::string("The productVersion ") + c.text + " is illegal.";
    if (c.legal) {
      EXPECT_THAT(log_, Not(HasSubstr("is illegal"))) << c.text;
    } else {
      EXPECT_THAT(log_, HasSubstr(illegal)) << c.text;
      EXPECT_THAT(log_, HasSubstr("errorCode=\"LCP00022\"")) << c.text;
    }
  }
}

// A missing file and an empty one give the same default but different log lines, neither of them
// an error.
TEST_F(ProductVersionTest, MissingOrEmptyFileGivesTheDefaultWithoutError) {
  EXPECT_EQ(Load(nullptr, 0), "1/0/0/0/0/0");
  EXPECT_THAT(log_, HasSubstr("File " + file_ + " does not exist"));
  EXPECT_THAT(log_, Not(HasSubstr("level=\"error\"")));

  EXPECT_EQ(Load(""), "1/0/0/0/0/0");
  EXPECT_THAT(log_, HasSubstr("File " + file_ + " doesn't hold a product version"));
  EXPECT_THAT(log_, Not(HasSubstr("level=\"error\"")));

  // The text ends at the first NUL byte.
  const char withNul[] = "5.0.0.0.s.9\0garbage";
  // sizeof counts the closing zero of the array too, hence the - 1. The zero in the middle is
  // written, and "garbage" after it is ignored.
  EXPECT_EQ(Load(withNul, sizeof withNul - 1), "5/0/0/0/s/9");
  // The literal is split because "\05" would be read as one octal escape. The size of 4 covers the
  // leading zero byte and "5.0"; as the text ends at that byte, it counts as empty.
  EXPECT_EQ(Load("\0"
                 "5.0",
                 4),
            "1/0/0/0/0/0");
  EXPECT_THAT(log_, HasSubstr("doesn't hold a product version"));
}

// Seven parts make the second text illegal. The message keeps the values parsed before it and does
// not fall back to the default.
TEST_F(ProductVersionTest, AnIllegalParseKeepsTheMessage) {
  ProductVersionProvider p(file_);
  ASSERT_TRUE(p.Parse("7.7.7.7.seven.7"));
  EXPECT_FALSE(p.Parse("7.7.7.7.seven.7.7"));
  EXPECT_EQ(Text(p.Get()), "7/7/7/7/seven/7");
}

}  // namespace
}  // namespace Vantic
