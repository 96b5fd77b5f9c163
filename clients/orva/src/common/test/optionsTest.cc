// Command line, configuration file and host detection. Host commands run
// through shims of uname and lsb_release in a temporary PATH directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Util.h"
#include "orvaLogLines.h"

namespace {

using orvatest::LinesWith;
using orvatest::Param;
using orvatest::Text;

// Runs Util's real option parsing and host detection and reads the outcome back through Util's
// getters and the captured log lines. Parse writes a JSON text into a fresh temporary directory
// and hands its path to ParseArgs, which builds an argv as main would get it; Shim puts fake
// commands at the front of PATH for the detection test. Options, log level, captured lines and
// PATH belong to the whole process, so SetUp and TearDown put them in a known state, and the
// table-driven tests reset the options again before each case.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::ResetOptionsForTest();
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    zubtest::LogCapture::Clear();
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/orva-options-XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/orva.json";
    // Kept for TearDown, and as the tail of each PATH that Shim builds.
    oldPath_ = getenv("PATH");
  }
  // PATH goes back first, so the directory being removed is no longer searched and later tests
  // find the real commands.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  int Parse(const std::string &json, std::vector<std::string> extra = {}, bool *daemonize = nullptr) {
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before parsing starts. Opening it also truncates what an earlier case wrote.
    std::ofstream(config_) << json;
    // The good -config= argument comes before the extra ones, so an error in an extra argument is
    // met after a usable file has already been named.
    std::vector<std::string> args = {"orva", "-config=" + config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ParseArgs(args, daemonize);
  }
  // Takes the arguments by value because argv points into these strings: they must be writable and
  // live until ParseOptions returns. As in main, argv ends with a null pointer that argc does not
  // count.
  int ParseArgs(std::vector<std::string> args, bool *daemonize = nullptr) {
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // Starts as false, so a true handed back through the pointer can only have been set by
    // ParseOptions.
    bool d = false;
    int rc = Util::ParseOptions(argc, argv.data(), d);
    if (daemonize) {
      *daemonize = d;
    }
    return rc;
  }
  // The only error line so far, or "".
  std::string ErrorLine() {
    auto lines = LinesWith("errorCode=");
    // Two or more error lines also give "", so a test that expects a code fails when a surplus
    // error is logged, not only when the error is missing.
    return lines.size() == 1 ? lines[0] : "";
  }
  // Puts an executable script into the temporary directory that prints the given output and
  // nothing more, not even a final newline. The output stands between single quotes in the script,
  // so it may hold newlines and percent signs but no single quote of its own.
  void Shim(const std::string &name, const std::string &output) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' '" << output << "'\n";
    chmod(path.c_str(), 0755);
    // The directory comes first so that the shim hides the real command, and the old PATH follows
    // so that other programs are still found. Starting from oldPath_ keeps PATH from growing with
    // repeated calls.
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }

  zubtest::LogCapture capture;
  std::string dir_, config_, oldPath_;
};

TEST_F(OptionsTest, CommandLine) {
  // One set of arguments with its outcome. "clearx" is refused, so "clear" must match whole, while
  // "-dx" counts as -d. In the last row daemonize is true although the call fails: -d had taken
  // effect before the bare -config was refused.
  struct Case {
    std::vector<std::string> args;
    int rc;
    bool daemonize;
    const char *refused;  // the argument named in the error, or null
  } cases[] = {
      {{"bogus"}, -1, false, "bogus"}, {{"clearx"}, -1, false, "clearx"}, {{"-d"}, 0, true, nullptr},
      {{"-dx"}, 0, true, nullptr},     {{"-f"}, 0, false, nullptr},       {{"-d", "-config"}, -1, true, "-config"},
  };
  for (const Case &c : cases) {
    Util::ResetOptionsForTest();
    zubtest::LogCapture::Clear();
    bool daemonize = false;
    EXPECT_EQ(c.rc, Parse("{}", c.args, &daemonize)) << c.args[0];
    EXPECT_EQ(c.daemonize, daemonize) << c.args[0];
    if (c.refused) {
      std::string line = ErrorLine();
      EXPECT_EQ("ZUB41011", Param(line, "errorCode")) << line;
      EXPECT_EQ(std::string("[ParseOptions] Invalid input from command line: [") + c.refused + "]", Text(line));
    }
  }
}

TEST_F(OptionsTest, ClearSkipsTheConfigurationFile) {
  // A level that neither SetUp (TRIVIA) nor a parse of an empty configuration (VERBOSE) would
  // leave behind, so finding it unchanged shows that no level was applied.
  orv::Logger::logLevel = orv::LVL_WARNING;
  // Without "clear" a missing file fails with ZUB41006, so the 0 here shows that the path was
  // ignored. The -f after "clear" is still read.
  EXPECT_EQ(0, ParseArgs({"orva", "-config=/nonexistent/orva.json", "clear", "-f"}));
  EXPECT_TRUE(Util::IsClearSetUp());
  EXPECT_TRUE(Util::IsForceCleanup());
  EXPECT_EQ(orv::LVL_WARNING, orv::Logger::logLevel) << "the level is not touched";
}

TEST_F(OptionsTest, ConfigurationFileRefused) {
  // One refused configuration with the code and the full text of its error. A file value is also
  // checked against defaults: lsMsgBatchInterval 4 alone fails because the wait it is compared
  // with defaults to 5. The texts on the opaque network limits likewise show the default 1000 for
  // the key that was not given.
  struct Case {
    const char *json;  // null: no file at all
    const char *code;
    // A string that owns its text, because some rows build it from config_, whose directory name
    // differs in each run; a pointer into such a temporary would dangle.
    std::string text;
  } cases[] = {
      {nullptr, "ZUB41006", "[ParseOptions] ConfigFile [" + config_ + "] is empty or does not exist"},
      {"", "ZUB41006", "[ParseOptions] ConfigFile [" + config_ + "] is empty or does not exist"},
      {"{\"mp\":", "ZUB41020", "[ParseOptions] Wrong json format ConfigFile [" + config_ + "] "},
      {"{\"mp\":{\"lsAckBatchInterval\":10,\"lsIncomingWaitInBatch\":11}}", "ZUB41013",
       "[ParseOptions] lsIncomingWaitInBatch(11) cannot be greater than lsAckBatchInterval(10)"},
      {"{\"mp\":{\"lsMsgBatchInterval\":4}}", "ZUB41014",
       "[ParseOptions] lsMsgIncomingWaitInBatch(5) cannot be greater than lsMsgBatchInterval(4)"},
      {"{\"orva\":{\"IfupTimeoutInSec\":-5}}", "ZUB41023",
       "[ParseOptions] orva.IfupTimeoutInSec is [-5], not within 1-86400"},
      {"{\"orva\":{\"IfupTimeoutInSec\":0}}", "ZUB41023",
       "[ParseOptions] orva.IfupTimeoutInSec is [0], not within 1-86400"},
      {"{\"orva\":{\"IfupTimeoutInSec\":2147483647}}", "ZUB41023",
       "[ParseOptions] orva.IfupTimeoutInSec is [2147483647], not within 1-86400"},
      {"{\"qur\":{\"opaqueNetworkApplyMax\":0}}", "ZUB41015",
       "[ParseOptions] opaqueNetworkApplyMax(0) and opaqueNetworkDeleteMax(1000) cannot be less than 1"},
      {"{\"qur\":{\"opaqueNetworkDeleteMax\":-1}}", "ZUB41015",
       "[ParseOptions] opaqueNetworkApplyMax(1000) and opaqueNetworkDeleteMax(-1) cannot be less than 1"},
      {"{\"simulator\":{\"runAsSimulator\":true}}", "ZUB41021",
       "[ParseOptions] simulator key [simulator.pnic] is missing or not an array of the expected values"},
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":\"eth0\"}}", "ZUB41021",
       "[ParseOptions] simulator key [simulator.pnic] is missing or not an array of the expected values"},
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":[\"eth0\"],\"network\":{\"name\":[],\"vlan\":[\"x\"]}}}",
       "ZUB41021",
       "[ParseOptions] simulator key [simulator.network.vlan] is missing or not an array of the expected values"},
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":[],\"network\":{\"name\":[],\"vlan\":[]},"
       "\"vtep\":{\"ip\":[]},\"quinso\":{\"enable\":true,\"resourceAllocation\":{\"a\":[\"b\"]}}}}",
       "ZUB41021",
       "[ParseOptions] simulator key [simulator.quinso.resourceAllocation] is missing or not an object of integer "
       "arrays"},
      // Counts that would have start-up allocate until it dies.
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":[],\"network\":{\"name\":[],\"vlan\":[]},"
       "\"vtep\":{\"num\":2000000000,\"ip\":[]}}}",
       "ZUB41022", "[ParseOptions] simulator key [simulator.vtep.num] is [2000000000], not within 0-99999"},
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":[],\"network\":{\"num\":2000000000,\"name\":[],"
       "\"vlan\":[]},\"vtep\":{\"ip\":[]}}}",
       "ZUB41022", "[ParseOptions] simulator key [simulator.network.num] is [2000000000], not within 0-65535"},
      {"{\"simulator\":{\"runAsSimulator\":true,\"pnic\":[],\"network\":{\"num\":-1,\"name\":[],"
       "\"vlan\":[]},\"vtep\":{\"ip\":[]}}}",
       "ZUB41022", "[ParseOptions] simulator key [simulator.network.num] is [-1], not within 0-65535"},
  };
  for (const Case &c : cases) {
    Util::ResetOptionsForTest();
    zubtest::LogCapture::Clear();
    // Removes the file of the case before, so a row without JSON finds no file wherever it stands
    // in the table.
    unlink(config_.c_str());
    int rc = c.json ? Parse(c.json) : ParseArgs({"orva", "-config=" + config_});
    EXPECT_EQ(-1, rc) << (c.json ? c.json : "(none)");
    // ErrorLine gives "" unless there is exactly one error, so both checks below also fail when a
    // refusal is reported twice.
    std::string line = ErrorLine();
    EXPECT_EQ(c.code, Param(line, "errorCode")) << line;
    EXPECT_EQ(c.text, Text(line));
  }
}

TEST_F(OptionsTest, KeysAndTheirDefaults) {
  // One configuration, the option it should affect and the value expected there. A string is taken
  // as a number only if all of it is one: "-3" gives -3, but "9x" gives the default 60 and not 9.
  // A wait equal to its interval, 10 and 10, is accepted, while the refusal table has 11 against
  // 10 fail.
  struct Case {
    const char *json;
    // A pointer to member, so a single table can check different int options; the loop applies it
    // to the options object with .* after each parse.
    int CoreOptions::*field;
    int want;
  } cases[] = {
      {"{}", &CoreOptions::_vifOperationTimeout, 20},
      {"{\"mp\":{\"vifOperationTimeout\":\"20s\"}}", &CoreOptions::_vifOperationTimeout, 20},
      {"{\"mp\":{\"vifOperationTimeout\":20.5}}", &CoreOptions::_vifOperationTimeout, 20},
      {"{\"mp\":{\"vifOperationTimeout\":7}}", &CoreOptions::_vifOperationTimeout, 7},
      {"{\"mp\":{\"vifOperationTimeout\":\"-3\"}}", &CoreOptions::_vifOperationTimeout, -3},
      {"{\"mp\":{\"lsAckBatchInterval\":10,\"lsIncomingWaitInBatch\":10}}", &CoreOptions::_lsIncomingWaitInBatch, 10},
      {"{\"mp\":{\"lsMsgBatchInterval\":30}}", &CoreOptions::_lsMsgBatchInterval, 30},
      {"{\"resync\":{\"intervalInSec\":99}}", &CoreOptions::_resyncInterval, 99},
      {"{\"orva\":{\"IfupTimeoutInSec\":9}}", &CoreOptions::_ifupTimeoutInSec, 9},
      {"{\"orva\":{\"IfupTimeoutInSec\":\"9x\"}}", &CoreOptions::_ifupTimeoutInSec, 60},
      {"{}", &CoreOptions::_hostConfigReplyTimeout, 20},
      {"{}", &CoreOptions::_orvaHealthUpdateRetryCount, 5},
  };
  for (const Case &c : cases) {
    // Without this, the value of the row before could pass for the result of this one, such as the
    // 9 that precedes the row expecting 60.
    Util::ResetOptionsForTest();
    // Must be 0 for the malformed numbers too: an unreadable value such as "20s" falls back to the
    // default and does not fail the parse.
    ASSERT_EQ(0, Parse(c.json)) << c.json;
    EXPECT_EQ(c.want, Util::GetCoreOptions().*(c.field)) << c.json;
  }

  // Each row can set two switches at once. The string "1" turns a switch on just as true does, but
  // "yes" and the bare number 1 leave it off, again without failing the parse.
  struct BoolCase {
    const char *json;
    bool runAsRoot;
    bool noVxlan;
  } bools[] = {
      {"{}", false, false},
      {"{\"orva\":{\"runAsRoot\":true},\"qur\":{\"noVxlanStack\":true}}", true, true},
      {"{\"orva\":{\"runAsRoot\":\"1\"},\"qur\":{\"noVxlanStack\":\"yes\"}}", true, false},
      {"{\"orva\":{\"runAsRoot\":\"yes\"},\"qur\":{\"noVxlanStack\":1}}", false, false},
      {"{\"qur\":{\"noVxlanStack\":\"unset\"}}", false, false},
  };
  for (const BoolCase &c : bools) {
    Util::ResetOptionsForTest();
    ASSERT_EQ(0, Parse(c.json)) << c.json;
    EXPECT_EQ(c.runAsRoot, Util::GetCoreOptions()._runAsRoot) << c.json;
    EXPECT_EQ(c.noVxlan, Util::GetQurOptions()._noVxlanStack) << c.json;
  }
}

TEST_F(OptionsTest, LogLevel) {
  // The configured text with the level it leads to and the text kept in the options. "debug" and
  // "trivia" both give 6. "WARNING" in capitals is not recognised, so the level becomes the
  // default 5 while the option keeps the text as written; "unset" gives "info" and 5, just like a
  // missing key.
  struct Case {
    const char *json;
    int level;
    const char *field;
    // The line reporting the new level is an info line, so at levels 3 and 2 it is itself filtered
    // out and the row holds null.
    const char *name;  // in the info line, or null when none is logged
  } cases[] = {
      {"{}", 5, "info", "LVL_VERBOSE"},
      {"{\"orva\":{\"logLevel\":\"debug\"}}", 6, "debug", "LVL_TRIVIA"},
      {"{\"orva\":{\"logLevel\":\"trivia\"}}", 6, "trivia", "LVL_TRIVIA"},
      {"{\"orva\":{\"logLevel\":\"verbose\"}}", 5, "verbose", "LVL_VERBOSE"},
      {"{\"orva\":{\"logLevel\":\"info\"}}", 4, "info", "LVL_INFO"},
      {"{\"orva\":{\"logLevel\":\"warning\"}}", 3, "warning", nullptr},
      {"{\"orva\":{\"logLevel\":\"error\"}}", 2, "error", nullptr},
      {"{\"orva\":{\"logLevel\":\"WARNING\"}}", 5, "WARNING", "LVL_VERBOSE"},
      {"{\"orva\":{\"logLevel\":\"unset\"}}", 5, "info", "LVL_VERBOSE"},
  };
  for (const Case &c : cases) {
    Util::ResetOptionsForTest();
    // Back to the most detailed level, so that the level checked below comes from this parse and
    // not from the row before, which may have left it as low as 2.
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    zubtest::LogCapture::Clear();
    ASSERT_EQ(0, Parse(c.json)) << c.json;
    EXPECT_EQ(c.level, orv::Logger::logLevel) << c.json;
    EXPECT_EQ(c.field, Util::GetQurOptions()._logLevel) << c.json;
    auto lines = LinesWith("set orva logLevel to:");
    if (c.name) {
      ASSERT_EQ(1u, lines.size()) << c.json;
      EXPECT_EQ(std::string("SetOrvaLogLevel set orva logLevel to: ") + c.name, Text(lines[0]));
    } else {
      EXPECT_TRUE(lines.empty()) << c.json;
    }
  }
  // Starts from 6, so that the 5 expected below can only come from the call: the unknown level 9
  // is replaced by the default.
  orv::Logger::logLevel = orv::LVL_TRIVIA;
  SetOrvaLogLevel(static_cast<orv::LibraryLogLevel>(9));
  EXPECT_EQ(5, orv::Logger::logLevel);
}

TEST_F(OptionsTest, SimulatorSettings) {
  // Gives fewer names, vlans and addresses than num asks for, and the key "vm" twice, to show how
  // gaps and duplicates are resolved.
  ASSERT_EQ(0, Parse("{\"simulator\":{\"runAsSimulator\":true,\"migratetobrq\":true,\"migratetols\":true,"
                     "\"pnic\":[\"eth1\",\"eth2\"],\"network\":{\"num\":3,\"name\":[\"a\"],\"vlan\":[7]},"
                     "\"vtep\":{\"num\":2,\"ip\":[\"10.0.0.1\"],\"mtu\":9000},"
                     "\"quinso\":{\"enable\":true,\"resourceAllocation\":{\"vm\":[1,2],\"mgmt\":[3],\"vm\":[4]}}}}"));
  SimOptions sim = Util::GetSimOptions();
  EXPECT_TRUE(Util::IsSimulator());
  EXPECT_TRUE(sim.migrateToBRQ);
  EXPECT_FALSE(sim.migrateToLS) << "both migrations: only the first stays";
  EXPECT_EQ((std::vector<std::string>{"eth1", "eth2"}), sim.pnics);
  // num is 3 with one name given, so the second and third names are generated from their position,
  // counting from 1. Their vlans are filled with 0 below, and the second of two vteps gets an
  // empty address.
  EXPECT_EQ((std::vector<std::string>{"a", "LogicalNetwork2", "LogicalNetwork3"}), sim.lsNames);
  EXPECT_EQ((std::vector<int>{7, 0, 0}), sim.lsVlans);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", ""}), sim.vteps);
  EXPECT_EQ(9000, sim.vtepMtu);
  // The later "vm" replaces the earlier one: [4] remains and [1,2] is not merged into it.
  EXPECT_EQ((std::map<std::string, std::vector<int>>{{"mgmt", {3}}, {"vm", {4}}}), sim.quinsoResAllocs);

  // Off: no simulator key is read, even a malformed one.
  Util::ResetOptionsForTest();
  ASSERT_EQ(0, Parse("{\"simulator\":{\"pnic\":\"eth0\",\"network\":{\"num\":1}}}"));
  sim = Util::GetSimOptions();
  EXPECT_FALSE(Util::IsSimulator());
  EXPECT_TRUE(sim.pnics.empty());
  // Two names although num says 1: these are the defaults, so num was not read either.
  EXPECT_EQ((std::vector<std::string>{"LogicalNetwork1", "LogicalNetwork2"}), sim.lsNames);
}

TEST_F(OptionsTest, HostDetection) {
  // What the two commands print and what should be concluded from it. The first word of uname
  // picks the host type and the second is the version, so "Linux" alone is refused. An unknown
  // distribution such as Debian is still a KVM host and succeeds with both distribution flags off.
  // The last row has the right shape but a 44-digit version, and is refused as unrecognized
  // output.
  struct Case {
    const char *uname;
    const char *lsb;
    int rc;
    bool kvm, ubuntu, redhat, kry;
    const char *code;  // of the one error line, or null
    const char *text;  // a line that must be there
  } cases[] = {
      {"Linux 6.1.0\n", "Ubuntu\n", 0, true, true, false, false, nullptr,
       "[InitVersionInfo] running on Ubuntu KVM...\n"},
      {"Linux 6.1.0\n", "RedHatEnterpriseServer\n", 0, true, false, true, false, nullptr,
       "[InitVersionInfo] running on RedHat KVM...\n"},
      {"Linux 6.1.0\n", "Debian\n", 0, true, false, false, false, nullptr,
       "[InitVersionInfo] running on unknown KVM...\n"},
      {"Torvane 7.0.3\n", "", 0, false, false, false, true, nullptr, "[InitVersionInfo] kry version:[7.0.3]\n"},
      {"Plan9 1.0\n", "", -1, false, false, false, false, "ZUB41018",
       "[InitVersionInfo] unrecognized host type:[Plan9]\n"},
      {"Linux\n", "", -1, false, false, false, false, "ZUB41019",
       "[InitVersionInfo] unrecognized uname output:[Linux\n]\n"},
      {"Linux 01234567890123456789012345678901234567890123\n", "", -1, false, false, false, false, "ZUB41019", nullptr},
  };
  for (const Case &c : cases) {
    Util::ResetOptionsForTest();
    zubtest::LogCapture::Clear();
    // Both scripts are rewritten for each row, so the lsb_release of an earlier Linux row cannot
    // answer for this one.
    Shim("uname", c.uname);
    Shim("lsb_release", c.lsb);
    EXPECT_EQ(c.rc, Util::InitVersionInfo()) << c.uname;
    EXPECT_EQ(c.kvm, Util::IsKvm()) << c.uname;
    EXPECT_EQ(c.ubuntu, Util::IsUbuntu()) << c.uname << c.lsb;
    EXPECT_EQ(c.redhat, Util::IsRedHat()) << c.uname << c.lsb;
    EXPECT_EQ(c.kry, Util::IsKry()) << c.uname;
    std::string err = ErrorLine();
    EXPECT_EQ(c.code ? c.code : "", Param(err, "errorCode")) << c.uname;
    if (c.text) {
      bool found = false;
      // Detection may log other lines under the same tag, so one exact match among them is enough.
      // The comparison includes the newline that some texts carry at their end.
      for (const auto &l : LinesWith("[InitVersionInfo]")) {
        found = found || Text(l) == c.text;
      }
      EXPECT_TRUE(found) << c.text;
    }
  }
  // The 7.0.3 found by the Torvane row must not outlive it: the last row was refused and leaves no
  // version.
  EXPECT_EQ("", Util::GetKryVersion());
}

}  // namespace
