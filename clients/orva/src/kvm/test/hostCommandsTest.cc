// The host interface commands over a scripted runner, and the quoting and
// checks that keep request values from changing what a line does.
#include <gtest/gtest.h>

#include <string>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "kvmTestSupport.h"
#include "logCapture.h"
#include "orvaLogLines.h"
#include "scriptedRunner.h"

namespace {

using orvatest::LinesWith;
using orvatest::ScriptedRunner;

// A value made of plain characters passes unchanged. Any other value is put in single quotes,
// where the shell expands nothing. A single quote inside closes the quoting, adds an escaped quote
// and opens it again, so a'b becomes 'a'\''b'. The empty value becomes '' because it would
// otherwise vanish from the line and shift the arguments after it.
TEST(HostCommands, ShellWordLeavesPlainNamesAndQuotesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"orv-vtep0.0", "orv-vtep0.0"},
      {"10.1.1.5", "10.1.1.5"},
      {"/var/run/dravon/orv-lldp/orv-lldpd.ctl", "/var/run/dravon/orv-lldp/orv-lldpd.ctl"},
      {"eth9;touch M", "'eth9;touch M'"},
      {"$(touch M)", "'$(touch M)'"},
      {"a'b", "'a'\\''b'"},
      {"a\nb", "'a\nb'"},
      {"", "''"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.second, ShellWord(c.first)) << c.first;
  }
}

TEST(HostCommands, ValueChecks) {
  // The last name has 15 characters, the longest Linux takes, as its 16-byte name field also holds
  // the ending NUL. The 16-character name below is refused.
  for (const std::string ok : {"eth1", "orv-vtep0.0", "bond0:1", "a_b-c.d", "abcdefghijklmno"}) {
    EXPECT_TRUE(IsValidIfName(ok)) << ok;
  }
  // A leading dash would let a command read the name as an option, and "a\n" shows that a trailing
  // newline is not overlooked.
  for (const std::string bad : {"", "-eth1", ".x", "abcdefghijklmnop", "eth9;touch M", "$(x)", "a b", "a\n"}) {
    EXPECT_FALSE(IsValidIfName(bad)) << bad;
  }
  EXPECT_TRUE(IsValidIpv4("255.255.255.0"));
  EXPECT_FALSE(IsValidIpv4("10.0.0"));
  EXPECT_FALSE(IsValidIpv4("10.0.0.1;x"));
  EXPECT_TRUE(IsValidMac("52:54:00:aB:cd:0f"));
  EXPECT_FALSE(IsValidMac("52:54:00:ab:cd"));
  EXPECT_FALSE(IsValidMac("52:54:00:ab:cd:0\""));
}

// A command succeeds only with status 0 and no output: text printed with status 0 counts as a
// failure, and the error quotes it.
TEST(HostCommands, UpdateCommandJudgesStatusAndOutput) {
  struct Case {
    int status;
    std::string output;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {0, "", true, ""},
      {0, "hi\n", false, "ExecuteCmd(cmd) failed with reply:[hi\n]"},
      {1, "", false, "ExecuteCmd(cmd) failed with return code [1], reply:[]"},
      {-1, "", false, "ExecuteCmd(cmd) failed with return code [-1], reply:[] errno:["},
  };
  for (const auto &c : cases) {
    ScriptedRunner runner;
    runner.On("cmd", c.status, c.output);
    std::string error;
    EXPECT_EQ(c.ok, UpdateCommand("cmd", error)) << c.status;
    // Only the start of the error is compared, so the -1 row can end before the errno text. The
    // empty text of the success row matches any error.
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
  // The scripted runners ended with the loop, so these commands give their own output and status.
  std::string error;
  EXPECT_FALSE(UpdateCommand("echo hi", error));
  EXPECT_EQ("ExecuteCmd(echo hi) failed with reply:[hi\n]", error);
  EXPECT_TRUE(UpdateCommand("true", error));
}

TEST(HostCommands, InterfaceUpAndDownLines) {
  zubtest::LogCapture capture;
  struct Case {
    bool root;
    bool start;
    int status;
    std::string line;
    bool ok;
    std::string error;
    bool tagged;
  };
  const Case cases[] = {
      {true, true, 0, "timeout 2 ifup vtep0", true, "", false},
      {false, true, 0, "timeout 2 sudo ifup vtep0", true, "", false},
      {true, false, 0, "ifdown vtep0", true, "", false},
      {false, false, 0, "sudo ifdown vtep0", true, "", false},
      {true, true, 124, "timeout 2 ifup vtep0", false, "\" ifup vtep0\" command timeout in2 sec", false},
      {true, false, 124, "ifdown vtep0", false, "ExecuteCmd(ifdown vtep0) failed with return code [124]", true},
      {true, true, 1, "timeout 2 ifup vtep0", false, "ExecuteCmd(timeout 2 ifup vtep0) failed with return code [1]",
       true},
  };
  // Status 124 is what timeout returns when the time runs out. On a start it gives the time-out
  // text without the log tag. ifdown runs without timeout, so there 124 is an ordinary, tagged
  // failure.
  for (const auto &c : cases) {
    orvatest::LoadOptions(std::string("{\"orva\":{\"IfupTimeoutInSec\":2,\"runAsRoot\":") +
                          (c.root ? "true" : "false") + "}}");
    // Lines logged by an earlier row would otherwise satisfy the tag check of this one.
    zubtest::LogCapture::Clear();
    ScriptedRunner runner;
    runner.On("ifup", c.status);
    runner.On("ifdown", c.status);
    std::string error;
    EXPECT_EQ(c.ok, IntfStartStop("vtep0", c.start, error)) << c.line;
    ASSERT_FALSE(runner.lines.empty());
    EXPECT_EQ(c.line, runner.lines[0]);
    EXPECT_EQ(0u, error.find(c.error)) << error;
    EXPECT_EQ(c.tagged, !LinesWith("ZUB44032").empty()) << c.line;
    // The time-out stops the interface's DHCP client.
    EXPECT_EQ(c.status == 124 && c.start, !runner.With("/etc/dravon/orva/dhclient-stop vtep0").empty()) << c.line;
  }
}

TEST(HostCommands, RestartAndMac) {
  zubtest::LogCapture capture;
  orvatest::LoadOptions("{\"orva\":{\"runAsRoot\":true}}");
  {
    ScriptedRunner runner;
    std::string error;
    EXPECT_TRUE(RestartInterface("eth1", error));
    // Both commands go in one line joined by a semicolon, so ifup runs even when ifdown fails, and
    // the line's status is that of ifup.
    EXPECT_EQ("ifdown eth1; ifup eth1", runner.lines.at(0));
    runner.On("ifup", 1);
    EXPECT_FALSE(RestartInterface("eth1", error));
  }
  {
    ScriptedRunner runner;
    runner.On("cat /sys/class/net/eth1/address", 0, "52:54:00:12:34:56\n");
    std::string mac, error;
    EXPECT_TRUE(GetMac("eth1", mac, error));
    EXPECT_EQ("52:54:00:12:34:56", mac);
    // This answer replaces the successful one above, so the second call falls back to ifconfig,
    // whose failure is the one reported.
    runner.On("cat /sys/class/net/", 1);
    runner.On("ifconfig eth1 | grep -o -E '([[:xdigit:]]{1,2}:){5}[[:xdigit:]]{1,2}'", 1);
    EXPECT_FALSE(GetMac("eth1", mac, error));
    EXPECT_EQ(0u, error.find("ExecuteCmd(ifconfig eth1 | grep -o -E")) << error;
    EXPECT_FALSE(LinesWith("ZUB44040").empty());
    // One read of the address file by the first call, then one read and the ifconfig line by the
    // second.
    EXPECT_EQ(3u, runner.With("eth1").size());
  }
}

}  // namespace
