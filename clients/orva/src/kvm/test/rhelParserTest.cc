// The Red Hat ifcfg-file rewrites, on text and through the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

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
        "  DEVICE=eth1\r\nTYPE=Ethernet\nHWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=static\nIPADDR=10.0.0.5\n"
        "NETMASK=255.255.255.0\nGATEWAY=10.0.0.1\n\nMTU=1500\nONBOOT=yes\n");
  RhelNetworkConfigParser parser(dir_);
  std::string error;
  ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
  EXPECT_EQ("  DEVICE=eth1\r\nTYPE=Ethernet\nHWADDR=52:54:00:aa:bb:cc\nBOOTPROTO=none\n\nMTU=1500\nONBOOT=yes\n",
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
  // The switch's MTU, twice: the NIC's own comes back from the port's file.
  ASSERT_TRUE(parser.ApplyMTU("eth1", "1600", error)) << error;
  ASSERT_TRUE(parser.ApplyMTU("eth1", "1700", error)) << error;
  EXPECT_NE(std::string::npos, Read("eth1").find("\nMTU=1700\n"));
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

// Values are what the shell assigns: quotes taken off, a further "=" part
// of the value, a commented-out key no key. A blank before "=" makes the
// line a command, not an assignment, so it sets nothing.
TEST_F(RhelParser, KeyLines) {
  bool isStatic = true;
  std::string mtu, ip, mask;
  P::ReadConfigText("BOOTPROTO=\"dhcp\"\nIPADDR = \"10.0.0.7\"\nNETMASK=\n#IPADDR=1.1.1.1\nMTU=9000=x\n", isStatic, mtu,
                    ip, mask);
  EXPECT_FALSE(isStatic);
  EXPECT_EQ("", ip);
  EXPECT_EQ("", mask);
  EXPECT_EQ("9000=x", mtu);
  isStatic = true;
  P::ReadConfigText("BOOTPROTO=DHCP\nMTU=9000=\n", isStatic, mtu, ip, mask);
  EXPECT_TRUE(isStatic);
  EXPECT_EQ("9000=", mtu);
}

// What the ifcfg scripts read: the file sourced by bash, the variables
// printed. False when bash cannot be run; callers skip then (BashRuns).
bool Sourced(const std::string &path, std::string &bootproto, std::string &ipaddr, std::string &prefix,
             std::string &netmask) {
  FILE *p = popen(("bash -c '. \"$0\" >/dev/null 2>&1; printf \"%s\\n\" \"$BOOTPROTO\" \"$IPADDR\" \"$PREFIX\" "
                   "\"$NETMASK\"' " +
                   path)
                      .c_str(),
                  "r");
  if (!p) {
    return false;
  }
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) {
    out += buf;
  }
  std::vector<std::string> v = NetworkConfigParser::Lines(out);
  if (pclose(p) != 0 || v.size() != 4) {
    return false;
  }
  bootproto = v[0];
  ipaddr = v[1];
  prefix = v[2];
  netmask = v[3];
  return true;
}

bool BashRuns() { return std::system("bash -c true >/dev/null 2>&1") == 0; }

// Key lines against bash's reading of the same file: only NAME=value with
// nothing between the name and "=" assigns; "IPADDR = x" runs IPADDR as a
// command and "IPADDR= x" runs x with IPADDR set for it alone. A line that
// would run something is refused when it is one of the keys read.
TEST_F(RhelParser, KeyLinesAsBashReadsThem) {
  if (!BashRuns()) {
    GTEST_SKIP() << "bash cannot be run here";
  }
  struct Case {
    const char *line;
    bool refused;
  };
  const Case cases[] = {
      {"IPADDR=10.0.0.7", false},   {"  IPADDR=10.0.0.7", false},     {"\tIPADDR=\"10.0.0.7\"", false},
      {"IPADDR = 10.0.0.7", false}, {"IPADDR =10.0.0.7", false},      {"IPADDR\t=10.0.0.7", false},
      {"IPADDR= 10.0.0.7", true},   {"IPADDR=10.0.0.7 # old", false}, {"# IPADDR=10.0.0.7", false},
  };
  RhelNetworkConfigParser parser(dir_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    Write("eth1", std::string("DEVICE=eth1\nBOOTPROTO=none\n") + c.line + "\n");
    std::string bootproto, ipaddr, prefix, netmask;
    ASSERT_TRUE(Sourced(Path("eth1"), bootproto, ipaddr, prefix, netmask));
    bool isStatic = false;
    std::string mtu, ip, mask, error;
    EXPECT_EQ(!c.refused, parser.GetInterfaceConfig("eth1", isStatic, mtu, ip, mask, error)) << error;
    EXPECT_EQ(ipaddr, ip);
  }
}

// ifcfg files as installers and operators write them. Each is read as the
// scripts that source it read it (checked against bash), moved into the
// management port's file with its address intact, and moved back to the
// very bytes it had.
TEST_F(RhelParser, FileShapesTable) {
  struct Shape {
    const char *name;
    const char *in;
    bool isStatic;
    std::string ip, mask;
  };
  const Shape shapes[] = {
      {"installer's double quotes",
       "TYPE=\"Ethernet\"\nBOOTPROTO=\"dhcp\"\nNAME=\"System eth1\"\nDEVICE=eth1\n"
       "ONBOOT=\"yes\"\n",
       false, "", ""},
      {"double-quoted address and mask",
       "DEVICE=eth1\nBOOTPROTO=\"none\"\nIPADDR=\"10.0.0.5\"\nNETMASK=\"255.255.255.0\"\nGATEWAY=\"10.0.0.1\"\n", true,
       "10.0.0.5", "255.255.255.0"},
      {"single quotes and PREFIX, comments, indentation",
       "# Generated by the installer\nDEVICE=eth1\n  BOOTPROTO=static\nIPADDR='10.0.0.5'  # management\nPREFIX=24\n"
       "UUID=\"5fb06bd0-0bb0-7ffb-45f1-d6edd65f3e03\"\n",
       true, "10.0.0.5", "255.255.255.0"},
      {"PREFIX wins over NETMASK", "DEVICE=eth1\nIPADDR=10.0.0.5\nNETMASK=255.255.255.0\nPREFIX=16\n", true, "10.0.0.5",
       "255.255.0.0"},
      {"bootp is dynamic too, escapes are taken off",
       "DEVICE=eth1\nBOOTPROTO=bootp\nNAME=System\\ eth1\nETHTOOL_OPTS=\"-K eth1 \\\"tso\\\" off\"\n", false, "", ""},
  };
  if (!BashRuns()) {
    GTEST_SKIP() << "bash cannot be run here";
  }
  RhelNetworkConfigParser parser(dir_);
  for (const auto &c : shapes) {
    SCOPED_TRACE(c.name);
    Write("eth1", c.in);
    bool isStatic = !c.isStatic;
    std::string mtu, ip, mask, error;
    ASSERT_TRUE(parser.GetInterfaceConfig("eth1", isStatic, mtu, ip, mask, error)) << error;
    EXPECT_EQ(c.isStatic, isStatic);
    EXPECT_EQ(c.ip, ip);
    EXPECT_EQ(c.mask, mask);
    std::string bootproto, ipaddr, prefix, netmask;
    ASSERT_TRUE(Sourced(Path("eth1"), bootproto, ipaddr, prefix, netmask));
    EXPECT_EQ(c.ip, ipaddr);
    EXPECT_EQ(c.isStatic, bootproto != "dhcp" && bootproto != "bootp") << bootproto;

    ASSERT_TRUE(parser.UpdateAndMigrateIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
    bool portStatic = !c.isStatic;
    std::string portIp, portMask;
    ASSERT_TRUE(parser.GetInterfaceConfig("orv-mgmt.eth1", portStatic, mtu, portIp, portMask, error)) << error;
    EXPECT_EQ(c.isStatic, portStatic);
    EXPECT_EQ(c.ip, portIp);
    EXPECT_EQ(c.mask, portMask);
    ASSERT_TRUE(parser.GetInterfaceConfig("eth1", isStatic, mtu, ip, mask, error)) << error;
    EXPECT_EQ("", ip);
    EXPECT_EQ("", mask);
    ASSERT_TRUE(parser.MigrateBackIpConfig("eth1", "orv-mgmt.eth1", error)) << error;
    EXPECT_EQ(c.in, Read("eth1"));
  }
}

// What the shell would expand or run, or reads otherwise than a plain
// assignment, is refused with the line named; other keys may hold it.
TEST_F(RhelParser, UnreadableValuesAreRefused) {
  const char *bad[] = {
      "IPADDR=$ADDR\n",
      "IPADDR=\"10.0.0.$N\"\n",
      "BOOTPROTO=`cat /tmp/x`\n",
      "IPADDR=10.0.0.5 10.0.0.6\n",
      "NAME=System eth1\nIPADDR=\"10.0.0.5\n",
      "NAME=\"System\nIPADDR=10.0.0.5\n\"\n",
      "PREFIX=255.255.255.0\n",
      "MTU=1500;reboot\n",
  };
  RhelNetworkConfigParser parser(dir_);
  for (const char *in : bad) {
    Write("eth1", std::string("DEVICE=eth1\n") + in);
    bool isStatic = false;
    std::string mtu, ip = "x", mask, error;
    EXPECT_FALSE(parser.GetInterfaceConfig("eth1", isStatic, mtu, ip, mask, error)) << in;
    EXPECT_NE(std::string::npos, error.find("cannot read")) << error;
    EXPECT_NE(std::string::npos, error.find(Path("eth1"))) << error;
    EXPECT_EQ("", ip);
  }
  Write("eth1", "DEVICE=eth1\nNAME=$(hostname)\nIPADDR=10.0.0.5\n");
  bool isStatic = false;
  std::string mtu, ip, mask, error;
  EXPECT_TRUE(parser.GetInterfaceConfig("eth1", isStatic, mtu, ip, mask, error)) << error;
  EXPECT_EQ("10.0.0.5", ip);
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
