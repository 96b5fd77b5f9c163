// The os-release decoder and the distribution names host detection takes
// from it.
#include <gtest/gtest.h>

#include <string>

#include "osRelease.h"

namespace {

using OrvDa::OsReleaseFields;

// Each file goes through decoding and mapping together, so a row fails if either step changes its
// result.
TEST(OsReleaseTest, DistributionFromTheFilesOfRealAndDamagedHosts) {
  struct Case {
    const char *name;
    std::string file;
    bool found;  // a distribution is named
    const char *dist;
    const char *version;
  };
  // The family decides before NAME does: Linux Mint maps to Ubuntu through ID_LIKE, while Fedora,
  // in neither family, keeps its own NAME. In the malformed row no ID or VERSION_ID line is
  // accepted, so the result falls back to NAME with an empty version. In double quotes a backslash
  // goes only before characters such as a quote, dollar or backslash; before q it stays.
  const Case cases[] = {
      {"debian 12",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n",
       true, "Ubuntu", "12"},
      {"ubuntu 22.04",
       "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"
       "VERSION_ID=\"22.04\"\n",
       true, "Ubuntu", "22.04"},
      {"mint: family of ubuntu", "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"21.2\"\n",
       true, "Ubuntu", "21.2"},
      {"rhel 9", "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"9.2\"\n", true,
       "Red Hat Enterprise Linux", "9.2"},
      {"centos 7", "NAME=\"CentOS Linux\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n", true,
       "Red Hat Enterprise Linux", "7"},
      {"fedora: no known family", "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=38\n", true, "Fedora Linux", "38"},
      {"only an id", "ID=alpine\n", true, "alpine", ""},
      {"single quotes", "NAME='Ubuntu'\nID='ubuntu'\nVERSION_ID='20.04'\n", true, "Ubuntu", "20.04"},
      {"comments, blank and indented lines, CRLF, no final newline",
       "# ID=rhel\n\n   # VERSION_ID=1\r\n  ID=debian\r\nVERSION_ID=\"11\"  \r\n\t\nNAME=x", true, "Ubuntu", "11"},
      {"a later assignment wins", "ID=fedora\nVERSION_ID=1\nID=debian\nVERSION_ID=2\n", true, "Ubuntu", "2"},
      {"malformed lines are skipped",
       "ID=debian linux\nID=\"rhel\nID=\"rhel\"x\nID='rhel'\"\"\nexport ID=rhel\n9ID=rhel\n=rhel\nID\nID=$rhel\n"
       "VERSION_ID=7\\\nNAME=\"Name\"\n",
       true, "Name", ""},
      {"escapes", "ID=debian\nVERSION_ID=\"1\\\"2\\$3\\\\4\\q\"\n", true, "Ubuntu", "1\"2$3\\4\\q"},
      {"bare escapes", "ID=debian\nVERSION_ID=a\\ b\\\"c\n", true, "Ubuntu", "a b\"c"},
      {"no name nor id", "VERSION_ID=12\nPRETTY_NAME=\"Debian\"\n", false, "", ""},
      {"empty name and id", "NAME=\"\"\nID=\nVERSION_ID=12\n", false, "", ""},
      {"empty file", "", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OsReleaseFields fields;
    std::string error;
    // Decoding succeeds for every row, the empty file and the malformed lines included; only the
    // mapping may then find no distribution.
    ASSERT_TRUE(OrvDa::DecodeOsRelease(c.file.data(), c.file.size(), fields, error)) << error;
    // The marker values tell a version set to empty, as in the row with only an ID, from one never
    // written.
    std::string dist = "unset";
    std::string version = "unset";
    ASSERT_EQ(OrvDa::DistributionOf(fields, dist, version), c.found);
    // The two outputs are compared only when a distribution is found; otherwise the test expects
    // nothing of them.
    if (c.found) {
      EXPECT_EQ(dist, c.dist);
      EXPECT_EQ(version, c.version);
    }
  }
}

TEST(OsReleaseTest, InputThatIsNoOsReleaseFileIsRefused) {
  OsReleaseFields fields;
  std::string error;
  // The length is given because construction from a plain C string would stop at the embedded NUL.
  // It counts 10 bytes for the first line, 1 NUL, 8 for the second line and the literal's own
  // terminator.
  std::string nul("ID=debian\n\0ID=rhel\n", 20);
  EXPECT_FALSE(OrvDa::DecodeOsRelease(nul.data(), nul.size(), fields, error));
  EXPECT_EQ(error, "holds a NUL byte");
  // The valid first line must not leave its assignment behind when the input is refused.
  EXPECT_TRUE(fields.empty());

  // The first line is 10 bytes, so the filler brings the total to exactly 65536, the largest size
  // accepted; being one long comment, it adds no field. The newline appended below is the one byte
  // too many.
  std::string big = "ID=debian\n" + std::string(OrvDa::OS_RELEASE_MAX_SIZE - 10, '#');
  EXPECT_TRUE(OrvDa::DecodeOsRelease(big.data(), big.size(), fields, error));
  EXPECT_EQ(fields["ID"], "debian");
  big += "\n";
  EXPECT_FALSE(OrvDa::DecodeOsRelease(big.data(), big.size(), fields, error));
  EXPECT_EQ(error, "larger than 65536 bytes");

  EXPECT_FALSE(OrvDa::ReadOsRelease("/nonexistent/os-release", fields, error));
  // The error is the system's own text for a file that does not exist.
  EXPECT_EQ(error, "No such file or directory");
  // A file that never ends is read only up to the bound.
  EXPECT_FALSE(OrvDa::ReadOsRelease("/dev/zero", fields, error));
  // The data read is all NUL bytes as well, so this message also shows that the size is checked
  // before the content.
  EXPECT_EQ(error, "larger than 65536 bytes");
}

}  // namespace
