// The Red Hat ifcfg-file rewrites, on text and through the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RhelNetworkConfigParser.h"

namespace {

using P = RhelNetworkConfigParser;

class RhelParser : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orva-rhel.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Path(const std::string &intf) { return dir_ + "/ifcfg-" + intf; }
  void Write(const std::string &intf, const std::string &text) { std::ofstream(Path(intf)) << text; }
  std::string Read(const std::string &intf) {
    std::ifstream in(Path(intf));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(RhelParser, InterfaceFiles) {
  RhelNetworkConfigParser parser(dir_);
  std::string error;
  ASSERT_TRUE(
      parser.ApplyInterfaceConfig("orv-vtep0.0", false, "1600", true, "10.1.1.5", "10.1.1.1", "255.255.255.0", error))
      << error;
  EXPECT_EQ(
      "DEVICE=orv-vtep0.0\nBOOTPROTO=none\nNETMASK=255.255.255.0\nIPADDR=10.1.1.5\nMTU=1600\nONBOOT=yes\n"
      "USERCTL=no\nNM_CONTROLLED=no\n",
      Read("orv-vtep0.0"));
  ASSERT_TRUE(parser.ApplyInterfaceConfig("orv-vtep0.0", false, "1600", false, "", "", "", error));
  EXPECT_EQ("DEVICE=orv-vtep0.0\nBOOTPROTO=dhcp\nDEFROUTE=no\nMTU=1600\nONBOOT=yes\nUSERCTL=no\nNM_CONTROLLED=no\n",
            Read("orv-vtep0.0"));
  ASSERT_TRUE(parser.ApplyInterfaceConfig("orv-vtep0.0", true, "", false, "", "", "", error));
  EXPECT_NE(0, access(Path("orv-vtep0.0").c_str(), F_OK));
  // Deleting a file that is not there is no failure.
  EXPECT_TRUE(parser.ApplyInterfaceConfig("orv-vtep0.0", true, "", false, "", "", "", error)) << error;
}

TEST_F(RhelParser, NamesThatLeaveTheDirectoryAreRefused) {
  RhelNetworkConfigParser parser(dir_);
  std::string error, path;
  for (const std::string bad : {"", ".", "..", "../x", "a/b", "x\ny"}) {
    EXPECT_FALSE(parser.GetConfigFile(bad, path, error)) << bad;
    EXPECT_FALSE(parser.ApplyInterfaceConfig(bad, true, "", false, "", "", "", error)) << bad;
  }
  // A blank or a semicolon stays part of the one file name.
  Write("a;b c", "DEVICE=x\n");
  Write("a", "DEVICE=a\n");
  EXPECT_TRUE(parser.ApplyInterfaceConfig("a;b c", true, "", false, "", "", "", error)) << error;
  EXPECT_NE(0, access(Path("a;b c").c_str(), F_OK));
  EXPECT_EQ("DEVICE=a\n", Read("a"));
  EXPECT_FALSE(parser.ApplyInterfaceConfig("vtep", false, "1600", true, "10.0.0.1\nGATEWAY=1.2.3.4", "", "", error));
}

TEST_F(RhelParser, MigrationAndBackRestoreTheNicFile) {
  Write("eth1",
        "  DEVICE = eth1\r\nTYPE=Ethernet\nHWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=static\nIPADDR=10.0.0.5\n"
        "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n\nMTU=1500\nONBOOT=yes\n");
  RhelNetworkConfigParser parser(dir_);
  std::string error;
  ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
  EXPECT_EQ("DEVICE = eth1\nTYPE=Ethernet\nHWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=none\n\nMTU=1500\nONBOOT=yes\n",
            Read("eth1"));
  EXPECT_EQ(
      "DEVICE=orv-mgmt.eth1\nTYPE=Ethernet\n#HWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=static\nIPADDR=10.0.0.5\n"
      "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n\n#MTU=1500\nONBOOT=yes\n",
      Read("orv-mgmt.eth1"));
  bool isStatic = false;
  std::string mtu, ip, mask;
  ASSERT_TRUE(parser.GetInterfaceConfig("orv-mgmt.eth1", isStatic, mtu, ip, mask, error));
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("10.0.0.5", ip);
  ASSERT_TRUE(parser.MigrateBackIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
  EXPECT_EQ(
      "DEVICE=eth1\nTYPE=Ethernet\nHWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=static\nIPADDR=10.0.0.5\n"
      "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n\nMTU=1500\nONBOOT=yes\n",
      Read("eth1"));
  EXPECT_NE(0, access(Path("orv-mgmt.eth1").c_str(), F_OK));
  // Without the management port's file nothing changes.
  EXPECT_FALSE(parser.MigrateBackIpConfig("eth1", "orv-mgmt.eth1", error));
  EXPECT_NE(std::string::npos, error.find("Failed to open file " + Path("orv-mgmt.eth1")));
}

TEST_F(RhelParser, KeyLines) {
  bool isStatic = true;
  std::string mtu, ip, mask;
  P::ReadConfigText("BOOTPROTO=\"dhcp\"\nIPADDR = \"10.0.0.7\"\nNETMASK=\n#IPADDR=1.1.1.1\nMTU=9000=x\n", isStatic, mtu,
                    ip, mask);
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("\"10.0.0.7\"", ip);
  EXPECT_EQ("", mask);
  EXPECT_EQ("", mtu);
  isStatic = true;
  P::ReadConfigText("BOOTPROTO=dhcp\nMTU=9000=\n", isStatic, mtu, ip, mask);
  EXPECT_FALSE(isStatic);
  EXPECT_EQ("9000", mtu);
}

TEST_F(RhelParser, MtuTable) {
  struct Case {
    const char *in;
    const char *saved;
    const char *applied;
    const char *restored;
  };
  const Case cases[] = {
      {"DEVICE=eth1\nMTU=1500\nONBOOT=yes\n", "DEVICE=eth1\n#MTU=1500\nONBOOT=yes\n",
       "DEVICE=eth1\n#MTU=1500\nONBOOT=yes\nMTU=9000\n", "DEVICE=eth1\nMTU=1500\nONBOOT=yes\n"},
      {"DEVICE=eth1\n", "DEVICE=eth1\n", "DEVICE=eth1\nMTU=9000\n", "DEVICE=eth1\n"},
  };
  for (const auto &c : cases) {
    std::string saved = P::CommentOutMtuText(c.in);
    EXPECT_EQ(c.saved, saved);
    std::string applied = P::ApplyMtuText(saved, "9000");
    EXPECT_EQ(c.applied, applied);
    if (std::string(c.saved) != c.in) {
      // Saving again keeps the original value.
      EXPECT_EQ(applied, P::CommentOutMtuText(applied));
    }
    EXPECT_EQ(c.restored, P::ReplaceMtuText(applied));
  }
  EXPECT_EQ("MTU=9000\nX=1\nMTU=9000\n", P::ApplyMtuText("MTU=1500\nX=1\nMTU=1400\n", "9000"));
}

TEST_F(RhelParser, MtuOperationsThroughTheFile) {
  Write("eth2", "DEVICE=eth2\nMTU=1500\n");
  RhelNetworkConfigParser parser(dir_);
  std::string error;
  ASSERT_TRUE(parser.CommentOutExistingMTU("eth2", error));
  ASSERT_TRUE(parser.ApplyMTU("eth2", "9000", error));
  EXPECT_EQ("DEVICE=eth2\n#MTU=1500\nMTU=9000\n", Read("eth2"));
  ASSERT_TRUE(parser.ReplaceNewMTUWithOldMTU("eth2", error));
  EXPECT_EQ("DEVICE=eth2\nMTU=1500\n", Read("eth2"));
  EXPECT_FALSE(parser.ApplyMTU("eth9", "9000", error));
}

// A failed move puts the files back: the NIC's as it was, the management
// port's, which did not exist, removed again.
TEST_F(RhelParser, SnapshotAndRestoreOfAMove) {
  RhelNetworkConfigParser parser(dir_);
  const std::string nic = "DEVICE=eth1\nBOOTPROTO=static\nIPADDR=10.0.0.5\nNETMASK=255.255.255.0\nMTU=1500\n";
  Write("eth1", nic);
  std::vector<NetworkConfigParser::FileCopy> copies;
  std::string error;
  ASSERT_TRUE(parser.Snapshot({"eth1", "orv-mgmt.eth1", "../x"}, copies, error)) << error;
  ASSERT_EQ(2u, copies.size());  // a name that would leave the directory has no file
  ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
  ASSERT_NE(nic, Read("eth1"));
  ASSERT_EQ(0, access(Path("orv-mgmt.eth1").c_str(), F_OK));
  ASSERT_TRUE(parser.Restore(copies, error)) << error;
  EXPECT_EQ(nic, Read("eth1"));
  EXPECT_NE(0, access(Path("orv-mgmt.eth1").c_str(), F_OK));
  // Nothing changed since: nothing is written.
  ASSERT_TRUE(parser.Restore(copies, error)) << error;
  EXPECT_EQ(nic, Read("eth1"));
}

}  // namespace
