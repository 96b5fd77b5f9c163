// The Ubuntu interfaces-file rewrites, on text and through the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "UbuntuNetworkConfigParser.h"

namespace {

using P = UbuntuNetworkConfigParser;

std::string Text(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) {
    out += l + "\n";
  }
  return out;
}

std::string Apply(const std::string &in, const std::string &intf, bool del, const std::string &mtu, bool isStatic,
                  const std::string &ip = "", const std::string &gw = "", const std::string &mask = "") {
  bool found;
  return P::ApplyInterfaceConfigText(in, intf, del, mtu, isStatic, ip, gw, mask, found);
}

struct ApplyCase {
  const char *name;
  std::vector<std::string> in;
  bool del;
  bool isStatic;
  std::string gateway;
  std::vector<std::string> out;
};

TEST(UbuntuParser, ApplyInterfaceConfigTable) {
  const std::vector<ApplyCase> cases = {
      {"dhcp stanza turned static",
       {"auto vtep0", "iface vtep0 inet dhcp", "    mtu 1500"},
       false,
       true,
       "",
       {"auto vtep0", "iface vtep0 inet static", "    address 10.1.1.5", "    netmask 255.255.255.0", "    mtu 1600"}},
      {"static stanza rewritten in place, missing lines not added",
       {"iface vtep0 inet static", "    netmask 255.0.0.0", "    address 10.9.9.9", "    gateway 10.9.9.1"},
       false,
       true,
       "10.1.1.1",
       {"iface vtep0 inet static", "    netmask 255.255.255.0", "    address 10.1.1.5", "    gateway 10.1.1.1"}},
      {"manual stanza turned static gets only the header",
       {"iface vtep0 inet manual", "    mtu 1500"},
       false,
       true,
       "",
       {"iface vtep0 inet static", "    mtu 1600"}},
      {"static stanza turned dhcp loses its addresses",
       {"iface vtep0 inet static", "    address 10.9.9.9", "    netmask 255.0.0.0", "    gateway 10.9.9.1",
        "    mtu 1500"},
       false,
       false,
       "10.1.1.1",
       {"iface vtep0 inet dhcp", "    mtu 1600"}},
      {"missing stanza appended, no blank line before it",
       {"auto lo", "iface lo inet loopback"},
       false,
       true,
       "10.1.1.1",
       {"auto lo", "iface lo inet loopback", "auto vtep0", "iface vtep0 inet static", "    address 10.1.1.5",
        "    gateway 10.1.1.1", "    netmask 255.255.255.0", "    mtu 1600", "up ifconfig vtep0 up"}},
      {"deletion keeps auto lines of others and the next stanza",
       {"auto vtep0", "iface vtep0 inet dhcp", "    mtu 1500", "auto eth1", "", "iface eth1 inet manual", "auto vtep0"},
       true,
       false,
       "",
       {"auto eth1", "iface eth1 inet manual"}},
      {"deleting an absent stanza changes nothing",
       {"auto lo", "iface lo inet loopback"},
       true,
       false,
       "",
       {"auto lo", "iface lo inet loopback"}},
      {"two blanks after iface: no header, the stanza is appended",
       {"iface  vtep0 inet dhcp"},
       false,
       false,
       "",
       {"iface  vtep0 inet dhcp", "auto vtep0", "iface vtep0 inet dhcp", "    mtu 1600", "up ifconfig vtep0 up"}},
      {"tab between keyword and value: no option line; trailing comment: no header",
       {"iface vtep0 inet static", "    address\t10.9.9.9", "iface vtep1 inet dhcp # two words"},
       false,
       true,
       "",
       {"iface vtep0 inet static", "    address\t10.9.9.9", "iface vtep1 inet dhcp # two words"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Text(c.out),
              Apply(Text(c.in), "vtep0", c.del, "1600", c.isStatic, "10.1.1.5", c.gateway, "255.255.255.0"))
        << c.name;
  }
}

TEST(UbuntuParser, CarriageReturnsAreRecognisedAndKept) {
  std::string in = "auto vtep0\r\niface vtep0 inet dhcp\r\n    mtu 1500\r\n# note\r\n";
  EXPECT_EQ("auto vtep0\r\niface vtep0 inet dhcp\n    mtu 1600\n# note\r\n", Apply(in, "vtep0", false, "1600", false));
}

TEST(UbuntuParser, AbsentMtuLeavesMtuLinesAlone) {
  EXPECT_EQ(Text({"iface vtep0 inet dhcp", "    mtu 1500"}),
            Apply(Text({"iface vtep0 inet dhcp", "    mtu 1500"}), "vtep0", false, "", false));
  EXPECT_EQ(Text({"auto vtep0", "iface vtep0 inet dhcp", "up ifconfig vtep0 up"}),
            Apply("", "vtep0", false, "", false));
}

const std::vector<std::string> kBefore = {"auto eth0",
                                          "iface eth0 inet static",
                                          "    address 10.0.0.5",
                                          "    netmask 255.255.255.0",
                                          "    gateway 10.0.0.1",
                                          "    mtu 1500",
                                          "    dns-nameservers 10.0.0.2"};
const std::vector<std::string> kAfterMigrate = {"auto eth0",
                                                "iface eth0 inet manual",
                                                "    mtu 1500",
                                                "    dns-nameservers 10.0.0.2",
                                                "auto orv-mgmt.eth0",
                                                "iface orv-mgmt.eth0 inet static",
                                                "    address 10.0.0.5",
                                                "    netmask 255.255.255.0",
                                                "    gateway 10.0.0.1",
                                                "#mtu 1500",
                                                "    dns-nameservers 10.0.0.2"};
const std::vector<std::string> kAfterBack = {"auto eth0",
                                             "iface eth0 inet static",
                                             "    address 10.0.0.5",
                                             "    netmask 255.255.255.0",
                                             "    gateway 10.0.0.1",
                                             "mtu 1500",
                                             "    dns-nameservers 10.0.0.2"};

TEST(UbuntuParser, MigrationAndBack) {
  std::string migrated = P::MigrateText(Text(kBefore), "eth0", "orv-mgmt.eth0");
  EXPECT_EQ(Text(kAfterMigrate), migrated);
  EXPECT_EQ(Text(kAfterBack), P::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0"));
}

TEST(UbuntuParser, MigrationRenamesOtherMentionsAndKeepsLaterStanzas) {
  std::vector<std::string> in = {"iface eth0 inet dhcp", "    post-up ip route add 10.2.0.0/16 dev eth0", "",
                                 "iface eth1 inet manual"};
  std::string migrated = P::MigrateText(Text(in), "eth0", "orv-mgmt.eth0");
  EXPECT_EQ(Text({"iface eth0 inet manual", "    post-up ip route add 10.2.0.0/16 dev eth0", "",
                  "iface eth1 inet manual", "auto orv-mgmt.eth0", "iface orv-mgmt.eth0 inet dhcp",
                  "    post-up ip route add 10.2.0.0/16 dev orv-mgmt.eth0", ""}),
            migrated);
  EXPECT_EQ(
      Text({"iface eth1 inet manual", "iface eth0 inet dhcp", "    post-up ip route add 10.2.0.0/16 dev eth0", ""}),
      P::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0"));
}

TEST(UbuntuParser, MtuSaveSetRestore) {
  std::string in = Text({"iface eth1 inet manual", "    mtu 1500"});
  std::string saved = P::CommentOutMtuText(in, "eth1");
  EXPECT_EQ(Text({"iface eth1 inet manual", "    #mtu 1500"}), saved);
  bool found = false;
  std::string set = P::ApplyMtuText(saved, "eth1", "9000", found);
  EXPECT_TRUE(found);
  EXPECT_EQ(Text({"iface eth1 inet manual", "    mtu 9000", "    #mtu 1500"}), set);
  // A second save keeps the original: it must survive until the restore.
  EXPECT_EQ(set, P::CommentOutMtuText(set, "eth1"));
  EXPECT_EQ(in, P::ReplaceMtuText(set, "eth1"));
}

TEST(UbuntuParser, MtuEdgeCases) {
  bool found = true;
  EXPECT_EQ("auto lo\n", P::ApplyMtuText("auto lo\n", "eth1", "9000", found));
  EXPECT_FALSE(found);
  EXPECT_EQ(Text({"iface eth1 inet manual", "    mtu 9000", "iface eth2 inet manual", "    mtu 1500"}),
            P::ApplyMtuText(Text({"iface eth1 inet manual", "    mtu 1500", "    mtu 1400", "iface eth2 inet manual",
                                  "    mtu 1500"}),
                            "eth1", "9000", found));
  // An MTU line with a trailing comment is not an MTU setting.
  std::string commented = Text({"iface eth1 inet manual", "    mtu 1500 # jumbo later"});
  EXPECT_EQ(commented, P::CommentOutMtuText(commented, "eth1"));
  EXPECT_EQ(commented, P::ReplaceMtuText(commented, "eth1"));
}

TEST(UbuntuParser, ReadInterfaceConfig) {
  bool isStatic = false;
  std::string mtu, ip, mask;
  EXPECT_EQ(1, P::ReadInterfaceConfig(Text(kBefore), "eth0", isStatic, mtu, ip, mask));
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("10.0.0.5", ip);
  EXPECT_EQ("255.255.255.0", mask);
  EXPECT_EQ("1500", mtu);
  EXPECT_EQ(0, P::ReadInterfaceConfig(Text(kBefore), "eth9", isStatic, mtu, ip, mask));
  EXPECT_EQ(-1, P::ReadInterfaceConfig(Text({"iface eth0 inet dhcp", "iface eth0 inet dhcp"}), "eth0", isStatic, mtu,
                                       ip, mask));
}

class UbuntuParserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-ubuntu.XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/interfaces";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string &text) { std::ofstream(file_) << text; }
  std::string Read() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, file_;
};

TEST_F(UbuntuParserFile, OperationsReplaceTheFileKeepingItsMode) {
  Write(Text(kBefore));
  chmod(file_.c_str(), 0640);
  UbuntuNetworkConfigParser parser(file_);
  std::string error;
  ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth0", "orv-mgmt.eth0", error)) << error;
  EXPECT_EQ(Text(kAfterMigrate), Read());
  struct stat st;
  ASSERT_EQ(0, stat(file_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  bool isStatic = false;
  std::string mtu, ip, mask;
  ASSERT_TRUE(parser.GetInterfaceConfig("orv-mgmt.eth0", isStatic, mtu, ip, mask, error));
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("10.0.0.5", ip);
  ASSERT_TRUE(parser.MigrateBackIpConfig("eth0", "orv-mgmt.eth0", error));
  EXPECT_EQ(Text(kAfterBack), Read());
  EXPECT_FALSE(parser.ApplyMTU("eth9", "9000", error));
  EXPECT_EQ("", error);
  // Nothing but the file is left in the directory.
  EXPECT_EQ(0, std::system(("test \"$(ls -A " + dir_ + ")\" = interfaces").c_str()));
}

TEST_F(UbuntuParserFile, MissingFileAndUnsafeValuesAreRefused) {
  UbuntuNetworkConfigParser parser(file_);
  std::string error;
  EXPECT_FALSE(parser.ApplyInterfaceConfig("vtep0", false, "1600", false, "", "", "", error));
  EXPECT_EQ("Failed to open file " + file_ + ". error:No such file or directory", error);
  EXPECT_NE(0, access(file_.c_str(), F_OK));
  Write("auto lo\n");
  for (const std::string bad : {"vtep0\niface x inet dhcp", "vtep0\"", "a=b", "x'y"}) {
    EXPECT_FALSE(parser.ApplyInterfaceConfig(bad, false, "1600", false, "", "", "", error)) << bad;
    EXPECT_NE(std::string::npos, error.find("refused")) << error;
    EXPECT_FALSE(parser.ApplyInterfaceConfig("vtep0", false, "1600", true, bad, "", "255.0.0.0", error)) << bad;
  }
  EXPECT_EQ("auto lo\n", Read());
}

}  // namespace
