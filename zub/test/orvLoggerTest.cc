// The shared logger, set up from files of the test's own and sending to a UDP
// listener of its own.
#include "orvLogger.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "logCapture.h"
#include "syslogCollector.h"
#include "textShape.h"

namespace {

// Runs the logger end to end: a test writes an issue file and an rsyslog configuration, has
// SetupSyslog read them, logs, and compares what arrives. A true result from the setup means UDP,
// so the record is read from the collector; otherwise it goes to syslog and is read from the log
// capture, which also holds the logger's own reports. The level, the environment variable and the
// outcome of the setup outlive a test, so the fixture saves or resets them around it. Setup has to
// come before logging, and datagrams are taken in order of arrival.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    dir_ = testing::TempDir() + "orvLogger-" + std::to_string(getpid()) + "-";
    issue_ = dir_ + "orv_issue";
    rsyslog_ = dir_ + "rsyslog.conf";
    // Port 0 lets the system choose a free port, so the real number has to be asked for before a
    // configuration can name it.
    collector_ = std::make_unique<Testbed::SyslogCollector>(0);
    port_ = collector_->Port();
    savedLevel_ = orv::Logger::logLevel;
    // A value inherited from the shell would make the setup replace the level a test relies on.
    unsetenv("ORV_LOG_LEVEL");
  }
  void TearDown() override {
    collector_.reset();
    std::remove(issue_.c_str());
    std::remove(rsyslog_.c_str());
    orv::Logger::logLevel = savedLevel_;
    unsetenv("ORV_LOG_LEVEL");
    // With the files gone and the variable unset, this setup finds nothing to apply: it drops the
    // UDP target of the closed collector and leaves the level just restored alone.
    orv::logger_detail::SetupSyslog(issue_.c_str(), rsyslog_.c_str());
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // setup reads it, and earlier content is truncated.
  static void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

  // The address line has to stay first: UdpOnlyWithBothRsyslogLines cuts at the first newline to
  // put another address in its place.
  std::string UdpConf() const {
    return "$UDPServerAddress 127.0.0.1\n$UDPServerRun " + std::to_string(port_) +
           "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";
  }
  bool WriteAndSetup(const std::string &issue, const std::string &rsyslog) {
    WriteFile(issue_, issue);
    WriteFile(rsyslog_, rsyslog);
    return orv::logger_detail::SetupSyslog(issue_.c_str(), rsyslog_.c_str());
  }
  // The next datagram, or "" after the wait; checks that nothing comes pass
  // a short wait.
  std::string Datagram(int waitMs = 20000) { return collector_->Next(&next_, waitMs); }

  // As a member it exists before SetUp and until after TearDown, so reports made during setup are
  // caught too.
  zubtest::LogCapture capture_;
  std::string dir_, issue_, rsyslog_;
  std::unique_ptr<Testbed::SyslogCollector> collector_;
  // Position in the collector's datagrams, kept between calls so that each Datagram() goes on
  // after the one before.
  size_t next_ = 0;
  int port_ = 0;
  int savedLevel_ = 4;
};

TEST_F(LoggerTest, ErrorRecordOverUdp) {
  ASSERT_TRUE(WriteAndSetup("# comment\nnode-type: orv-edge \n", UdpConf()));
  EXPECT_EQ(1, capture_.Count("Emit syslog via UDP 127.0.0.1:" + std::to_string(port_)));
  orv::Logger(orv::LVL_ERROR).subcomp("zublib").tag("errorCode:ZUB-128").put("x");
  char host[256] = "";
  // Passing one byte less than the zeroed buffer keeps a terminating null even if the name is cut.
  gethostname(host, sizeof host - 1);
  std::string got = Datagram();
  std::string ts, rest;
  // The priority is facility times 8 plus severity: 22 * 8 + 3 = 179 for an error. The time
  // differs on each run, so it is split off and the rest compared exactly.
  ASSERT_TRUE(zubtest::SplitRecord(got, "<179>1 ", ts, rest)) << got;
  EXPECT_EQ(std::string(host) + " ORV " + std::to_string(getpid()) +
                " - [orv@32473 comp=\"orv-edge\" subcomp=\"zublib\" level=\"ERROR\" errorCode=\"ZUB-128\"] x",
            rest);
}

TEST_F(LoggerTest, LevelsTagsAndEscaping) {
  ASSERT_TRUE(WriteAndSetup("", UdpConf()));
  orv::Logger::logLevel = orv::LVL_TRIVIA;
  struct Case {
    orv::LibraryLogLevel level;
    const char *pri;
    const char *name;
  };
  // With facility 22 the base is 176, so severities 2, 4, 6 and 7 give 178, 180, 182 and 183.
  // VERBOSE and TRIVIA share 183 and differ only in the level name.
  for (const Case &c : {Case{orv::LVL_PANIC, "<178>", "CRIT"}, Case{orv::LVL_WARNING, "<180>", "WARN"},
                        Case{orv::LVL_INFO, "<182>", "INFO"}, Case{orv::LVL_VERBOSE, "<183>", "VERBOSE"},
                        Case{orv::LVL_TRIVIA, "<183>", "DEBUG"}}) {
    orv::Logger(c.level).put("t");
    std::string got = Datagram();
    EXPECT_EQ(0u, got.find(c.pri)) << got;
    EXPECT_NE(std::string::npos, got.find("[orv@32473 comp=\"orv-kvm\" level=\"" + std::string(c.name) + "\"] t"))
        << got;
  }

  // A tag splits at its first colon, so "a:b:c" becomes a="b:c". Without a colon, or with nothing
  // before it, the name is "tag"; empty and null tags add nothing. Quotes, closing brackets and
  // backslashes in values get a backslash.
  orv::Logger(orv::LVL_INFO)
      .msgid("M1")
      .entid("e-1")
      .subcomp("s\"q")
      .tag("errorCode:ZUB-2")
      .tag("bare")
      .tag("a:b:c")
      .tag("")
      .tag(nullptr)
      .tag(":v")
      .tag("k:x]y\\z")
      .put("%d-%s", 7, "end");
  std::string got = Datagram();
  // The fields have a fixed order, subcomp before entId, although the calls came the other way
  // round.
  EXPECT_NE(std::string::npos, got.find(" M1 [orv@32473 comp=\"orv-kvm\" subcomp=\"s\\\"q\" entId=\"e-1\" "
                                        "level=\"INFO\" errorCode=\"ZUB-2\" tag=\"bare\" a=\"b:c\" tag=\"v\" "
                                        "k=\"x\\]y\\\\z\"] 7-end"))
      << got;
}

TEST_F(LoggerTest, FiltersByLevelAndSizesTexts) {
  ASSERT_TRUE(WriteAndSetup("", UdpConf()));
  orv::Logger::logLevel = orv::LVL_WARNING;
  orv::Logger(orv::LVL_INFO).put("hidden");
  orv::Logger(orv::LVL_WARNING).put("shown");
  EXPECT_NE(std::string::npos, Datagram().find("] shown"));
  EXPECT_EQ("", Datagram(100)) << "the info record is not emitted";

  std::string longText(3000, 'a');
  orv::Logger(orv::LVL_ERROR).put("%s", longText.c_str());
  std::string got = Datagram();
  EXPECT_EQ(longText, got.substr(got.size() - 3000)) << "formatted whole on a second attempt";

  // One datagram carries at most 65507 bytes: the record is cut there.
  std::string big(100000, 'b');
  // 65507 is the 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for the UDP header.
  orv::Logger(orv::LVL_ERROR).put("%s", big.c_str());
  got = Datagram();
  EXPECT_EQ(orv::logger_detail::kMaxDatagram, got.size());

  std::string huge(2 * 1024 * 1024, 'c');
  // Only the oversized put is lost; the record itself and the later put survive, so the text
  // starts right after the closing bracket.
  orv::Logger(orv::LVL_ERROR).put("%s", huge.c_str()).put("|after");
  got = Datagram();
  EXPECT_EQ("] |after", got.substr(got.size() - 8)) << "a text beyond 2 MiB is dropped";
}

TEST_F(LoggerTest, SyslogPathNeverFormatsTheRecord) {
  EXPECT_FALSE(WriteAndSetup("", ""));
  EXPECT_EQ(1, capture_.Count("Use default syslog"));
  capture_.Clear();
  // put expands its format once, leaving a literal "%s%n" in the record. Used as a format again,
  // it would read an argument that is not there and write through another.
  orv::Logger(orv::LVL_ERROR).subcomp("zublib").tag("errorCode:ZUB-5").put("%s", "100%s%n done");
  auto lines = capture_.Taken();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(179, lines[0].first);
  // The syslog path passes on only the structured data and the text, without the time, host and
  // process id of the UDP form.
  EXPECT_EQ("[orv@32473 comp=\"orv-kvm\" subcomp=\"zublib\" level=\"ERROR\" errorCode=\"ZUB-5\"] 100%s%n done",
            lines[0].second);

  capture_.Clear();
  orv::Logger(static_cast<orv::LibraryLogLevel>(9)).put("never");
  EXPECT_EQ(1, capture_.Count("Invalid log level 9"));
  EXPECT_EQ(0, capture_.Count("never"));
}

TEST_F(LoggerTest, ComponentFromOrvIssue) {
  struct Case {
    const char *what;
    std::string issue;
    const char *comp;
  };
  const std::vector<Case> cases = {
      {"value trimmed", "node-type:  edge-node\t\n", "edge-node"},
      {"a later line wins", "node-type:a\nnode-type:b\n", "b"},
      {"a second colon voids the line", "node-type:a:b\n", "orv-kvm"},
      {"the key must match exactly", "node-type :a\nnodetype:b\n", "orv-kvm"},
      {"comment lines are skipped", "#node-type:a\n", "orv-kvm"},
      {"reading ends at an overlong line", "node-type:a\n" + std::string(256, 'x') + "\nnode-type:b\n", "a"},
      {"a 255-character line still counts", std::string(255, 'x') + "\nnode-type:c\n", "c"},
  };
  // Without a configuration there is no UDP either, so this record is looked for in the capture.
  orv::logger_detail::SetupSyslog((dir_ + "absent").c_str(), (dir_ + "absent").c_str());
  orv::Logger(orv::LVL_ERROR).put("none");
  EXPECT_EQ(1, capture_.Count("comp=\"orv-kvm\"")) << "without the file";
  for (const Case &c : cases) {
    // Each setup has to start again from the default component, or the "b" of the second case
    // would still show in the third, which expects "orv-kvm".
    ASSERT_TRUE(WriteAndSetup(c.issue, UdpConf()));
    orv::Logger(orv::LVL_ERROR).put("x");
    EXPECT_NE(std::string::npos, Datagram().find("comp=\"" + std::string(c.comp) + "\"")) << c.what;
  }
}

TEST_F(LoggerTest, UdpOnlyWithBothRsyslogLines) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char *what;
    std::string conf;
    bool udp;
  };
  // The failing cases each spoil one thing, which shows that port, template and a valid address
  // are needed together. Leaving the address out is fine and means 127.0.0.1.
  const std::vector<Case> cases = {
      {"port without the template", "$UDPServerRun " + port + "\n", false},
      {"template without the port", "$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n", false},
      {"two spaces do not count",
       "$UDPServerRun  " + port + "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n", false},
      {"a port that is no number", "$UDPServerRun 51x\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n",
       false},
      {"another template", "$UDPServerRun " + port + "\n$ActionFileDefaultTemplate RSYSLOG_TraditionalFormat\n", false},
      {"an unparsable address", "$UDPServerAddress nowhere\n" + UdpConf().substr(UdpConf().find('\n') + 1), false},
      {"both lines, default address",
       "$UDPServerRun " + port + "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.udp, WriteAndSetup("", c.conf)) << c.what;
  }
  // The capture is not cleared between cases, so these counts cover the whole loop: one bad
  // address and one switch to UDP.
  EXPECT_EQ(1, capture_.Count("Invalid syslog server address nowhere"));
  EXPECT_EQ(1, capture_.Count("Emit syslog via UDP 127.0.0.1:" + port));
}

TEST_F(LoggerTest, FailedUdpWritesAreThrottled) {
  ASSERT_TRUE(WriteAndSetup("", UdpConf()));
  collector_.reset();  // the port refuses from now on
  orv::Logger(orv::LVL_ERROR).put("one");
  // Sending to a closed port succeeds at first; the refusal arrives later and is returned by the
  // next send. Without the pause "two" could go out before it is known.
  usleep(50000);  // the refusal of the first datagram comes back
  orv::Logger(orv::LVL_ERROR).put("two");
  orv::Logger(orv::LVL_ERROR).put("three");
  EXPECT_EQ(1, capture_.Count("Failed to emit message to syslog via UDP")) << "the third is dropped unsent";
}

TEST_F(LoggerTest, LevelFromEnvironment) {
  struct Case {
    const char *value;
    int level;
    const char *report;
  };
  for (const Case &c :
       {Case{"VERBOSE", 5, "Set log level to VERBOSE"}, Case{"PANIC", 1, "Set log level to PANIC"},
        Case{"verbose", 4, "Invalid log level verbose, ignore"}, Case{"7", 4, "Set log level to INFO"}}) {
    capture_.Clear();
    // 6 is none of the expected levels, so a match proves that the setup assigned it. Even the
    // rejected "verbose" ends at 4 and does not keep the 6.
    orv::Logger::logLevel = 6;
    setenv("ORV_LOG_LEVEL", c.value, 1);
    WriteAndSetup("", "");
    EXPECT_EQ(c.level, orv::Logger::logLevel) << c.value;
    EXPECT_EQ(1, capture_.Count(c.report)) << c.value;
  }
  unsetenv("ORV_LOG_LEVEL");
  capture_.Clear();
  orv::Logger::logLevel = 6;
  WriteAndSetup("", "");
  EXPECT_EQ(6, orv::Logger::logLevel) << "unset: the level stays";
  EXPECT_EQ(0, capture_.Count("Set log level"));
}

TEST_F(LoggerTest, TimestampOffsetsAndConsole) {
  ASSERT_TRUE(WriteAndSetup("", UdpConf()));
  const char *savedTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; the pointer itself then only
  // tells whether TZ was set.
  std::string saved = savedTz ? savedTz : "";
  struct Case {
    const char *tz;
    const char *suffix;
  };
  // POSIX writes these offsets with the opposite sign: "IST-05:30" lies east of UTC and must
  // appear as +05:30. A zero offset is written as Z.
  for (const Case &c : {Case{"UTC0", "Z "}, Case{"IST-05:30", "+05:30 "}, Case{"EST+05", "-05:00 "}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    orv::Logger(orv::LVL_ERROR).put("t");
    std::string got = Datagram();
    // The time starts one past the first space and takes 26 characters up to its microseconds,
    // hence 27. The space in each suffix checks that the offset ends there.
    EXPECT_EQ(std::string(c.suffix), got.substr(got.find(' ') + 27, std::strlen(c.suffix))) << got;
  }
  if (savedTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone for the tests that follow.
  tzset();

  orv::Logger::logLevel = orv::LVL_ERROR;
  orvLogConsoleOutput = true;
  testing::internal::CaptureStdout();
  orv::Logger(orv::LVL_INFO).subcomp("c").put("to the console");
  // The switch is global and TearDown does not reset it, so it is turned off here.
  orvLogConsoleOutput = false;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find(" [orv@32473 comp=\"orv-kvm\" subcomp=\"c\" level=\"INFO\"] to the console\n"))
      << out;
  EXPECT_EQ("", Datagram(100)) << "the console copy ignores the level, the record does not";
}

}  // namespace
