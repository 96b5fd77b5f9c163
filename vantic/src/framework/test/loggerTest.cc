// Runs in the sandbox: it writes /etc/rsyslog.conf and listens on the
// syslog ports of 127.0.0.1.
#include "framework/logger.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "syslogCollector.h"

namespace Vantic {
namespace {

using ORVChannel::LogArg;

// Both lines are needed for UDP to be chosen; the destination cases near the end expect false when
// either is missing. The port is the one listener_ of the fixture uses.
const char kUdpConf[] =
    "$UDPServerRun 5514\n"
    "$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";

// What the logger sends to 'addr':'port', one record after another.
class Listener {
 public:
  explicit Listener(uint16_t port, const char *addr = "127.0.0.1") : collector_(port, addr) {}

  // The next datagram, or "" when none comes within 'ms'.
  std::string Next(int ms = 20000) { return collector_.Next(&next_, ms); }

 private:
  Testbed::SyslogCollector collector_;
  // Passed by address to the collector on each call, so reading goes on where it stopped. A record
  // that a test logs but does not take would turn up in its next check.
  size_t next_ = 0;
};

// The stream is a temporary: it is flushed and closed at the end of the statement, so the whole
// text is in the file before ReadSyslogDestination() is called.
void WriteConf(const std::string &text) { std::ofstream("/etc/rsyslog.conf") << text; }

// Logger's settings are static and outlive a test, so each test starts by setting them again: UTC,
// all levels, no console copy, UDP to port 5514.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ. Without it the local time could keep the zone an
    // earlier test had set, and the "Z" in the expected timestamps would not match.
    tzset();
    Logger::logLevel = LVL_TRIVIA;
    Logger::outputToConsole = false;
    WriteConf(kUdpConf);
    // Has to follow WriteConf(), whose text it reads. A fatal failure in SetUp() makes gtest skip
    // the test body.
    ASSERT_TRUE(ReadSyslogDestination());
  }
  void TearDown() override { Logger::logLevel = LVL_INFO; }

  // Members are constructed before SetUp() runs, so the listener exists before a test logs its
  // first line.
  Listener listener_{5514};
};

// The PRI is facility * 8 + severity, so 182 is 22 * 8 + 6. The "-" before the bracket is the
// message id field when none was set; TagsIdsAndEscaping puts M7 there.
TEST_F(LoggerTest, UdpRecordCarriesHeaderStructuredDataAndText) {
  VANTIC_LOG(LVL_INFO, "hello").AddTag("errorCode:LCP00022");
  std::string got = listener_.Next();
  // MatchesRegex must match the whole record, so nothing may stand before the PRI or follow the
  // text.
  EXPECT_THAT(got, testing::MatchesRegex("<182>1 [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                         "[^ ]+ ORV " +
                                         std::to_string(getpid()) +
                                         " - \\[orv@32473 comp=\"orv-controller\" subcomp=\"vantic\" "
                                         "tid=\"[0-9A-F]+\" level=\"info\" errorCode=\"LCP00022\"] hello"));
}

// With facility 22 the PRI is 176 plus the severity: 3 for panic and error, 4 for warning, 6 for
// info, 7 for verbose and trivia. Two pairs of levels share a PRI, so the level name in the
// structured data is what tells them apart.
TEST_F(LoggerTest, PriFollowsTheLevel) {
  const struct {
    int32_t level;
    const char *prefix;
    const char *name;
  } cases[] = {
      {LVL_PANIC, "<179>1 ", "panic"}, {LVL_ERROR, "<179>1 ", "error"},     {LVL_WARNING, "<180>1 ", "warning"},
      {LVL_INFO, "<182>1 ", "info"},   {LVL_VERBOSE, "<183>1 ", "verbose"}, {LVL_TRIVIA, "<183>1 ", "trivia"},
  };
  for (const auto &c : cases) {
    VANTIC_LOG(c.level, "line %1", LogArg::FromInt(c.level));
    std::string got = listener_.Next();
    // rfind() with position 0 can match at the start only, which makes this a test for a prefix.
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    EXPECT_THAT(got, testing::EndsWith(std::string(" level=\"") + c.name + "\"] line " + std::to_string(c.level)));
  }
}

// POSIX counts offsets west of UTC as positive, so the sign in TZ is the reverse of the one in the
// record. The next SetUp() puts UTC back.
TEST_F(LoggerTest, NonZeroOffsetIsWrittenWithAColon) {
  setenv("TZ", "UTC-1", 1);  // one hour east of UTC
  tzset();
  VANTIC_LOG(LVL_INFO, "east");
  EXPECT_THAT(listener_.Next(), testing::ContainsRegex("T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}[+]01:00 [^ ]+ ORV "));
}

// A tag is split at its first colon: "k:a:b" gives k the value "a:b". Without a name the value
// goes under "tag", and with neither name nor value nothing is added, while "k:" still gives an
// empty value. Quote, backslash and closing bracket get a backslash inside a value.
TEST_F(LoggerTest, TagsIdsAndEscaping) {
  const struct {
    std::string tag;
    std::string param;  // "" when the tag adds none
  } cases[] = {
      {"nocolon", " tag=\"nocolon\""},
      {":v", " tag=\"v\""},
      {"k:", " k=\"\""},
      {"k:a:b", " k=\"a:b\""},
      {":", ""},
      {"", ""},
      {"k:q\"b\\s]e", " k=\"q\\\"b\\\\s\\]e\""},
  };
  for (const auto &c : cases) {
    VANTIC_LOG(LVL_INFO, "t").AddTag(c.tag);
    std::string got = listener_.Next();
    // The expected end begins at the level, so for the tags that add nothing the bracket must
    // follow it directly.
    EXPECT_THAT(got, testing::EndsWith("level=\"info\"" + c.param + "] t")) << c.tag;
  }

  // The empty id set last does not replace M7. The entity id takes its place between subcomp and
  // tid.
  VANTIC_LOG(LVL_INFO, "ids").SetEntityId("e\"1").SetMsgId("M7").SetMsgId("");
  std::string got = listener_.Next();
  EXPECT_THAT(got, testing::HasSubstr(" ORV " + std::to_string(getpid()) + " M7 [orv@32473 "));
  EXPECT_THAT(got, testing::HasSubstr(" subcomp=\"vantic\" entId=\"e\\\"1\" tid=\""));
}

// FromOutside() writes newline, return and tab in their short forms and other control bytes, 0x7f
// included, as \x and two hex digits. UTF-8 bytes and backslashes already in the text stay as they
// are.
TEST_F(LoggerTest, ControlCharactersFromOutsideAreEscaped) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"1\nFAKE LOG LINE", "1\\nFAKE LOG LINE"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"soh\x01x\x1b[2J\x7f", "soh\\x01x\\x1b[2J\\x7f"},
      {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
  };
  for (const auto &c : cases) {
    VANTIC_LOG(LVL_INFO, "level %1", FromOutside(c.text));
    EXPECT_THAT(listener_.Next(), testing::EndsWith("] level " + c.written)) << c.written;
  }
  // The agent's own multi-line texts stay as they are.
  VANTIC_LOG(LVL_INFO, "dump\n%1", LogArg::FromString("a\nb"));
  EXPECT_THAT(listener_.Next(), testing::EndsWith("] dump\na\nb"));
  // Tag, entity id and message id are escaped without FromOutside(). The message id stands outside
  // the structured data, so its newline takes one step and becomes a backslash and an n.
  VANTIC_LOG(LVL_INFO, std::string("verbatim")).AddTag("errorCode:LCP\n00001").SetEntityId("e\n1").SetMsgId("M\n");
  std::string got = listener_.Next();
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  EXPECT_THAT(got, testing::HasSubstr(" M\\n [orv@32473 "));
  // Inside a parameter value the escape's backslash is escaped in turn.
  EXPECT_THAT(got, testing::HasSubstr(" entId=\"e\\\\n1\" "));
  EXPECT_THAT(got, testing::EndsWith(" errorCode=\"LCP\\\\n00001\"] verbatim"));

  // The console copy is one line too.
  Logger::outputToConsole = true;
  testing::internal::CaptureStdout();
  std::string forged = "1\nFAKE LOG LINE";
  VANTIC_LOG(LVL_INFO, "level %1", FromOutside(forged));
  std::string out = testing::internal::GetCapturedStdout();
  Logger::outputToConsole = false;
  // The one newline allowed is the line end; a second would mean that the text had started a line
  // of its own.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_THAT(out, testing::EndsWith("] level 1\\nFAKE LOG LINE\n"));
  // The console copy comes on top of the datagram, which is taken here.
  listener_.Next();
}

// The limit of 4096 counts bytes of the text before escaping, so 5000 newlines leave 4096 escapes,
// or 8192 characters. The number in the suffix is the full length: 4095 + 2 + 10 = 4107 for the
// third text. A text of exactly 4096 bytes gets no suffix.
TEST_F(LoggerTest, OutsideTextsAreCutInTheRecord) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(1 << 20, 'b'), std::string(4096, 'b') + "... (1048576 bytes)"},
      // Not inside a character: the two-byte one across the cut is left out.
      {std::string(4095, 'c') + "\xc3\xa9" + std::string(10, 'd'), std::string(4095, 'c') + "... (4107 bytes)"},
      {std::string(5000, '\n'), [] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\\n";
         return s + "... (5000 bytes)";
       }()},
  };
  for (const auto &c : cases) {
    VANTIC_LOG(LVL_INFO, "id %1", FromOutside(c.text));
    EXPECT_THAT(listener_.Next(), testing::EndsWith("] id " + c.written)) << c.written.size();
  }
}

// The first call passes, the 80 after it are refused and counted, and the next one to pass hands
// over that count. The loop has to finish within the 200 ms period, and the sleep of 250 ms
// outlasts it.
TEST(LogRateLimiter, OneLineAPeriodWithTheCountHeldBack) {
  LogRateLimiter limiter(std::chrono::milliseconds(200));
  // Starts at a value that is not expected, so the check for 0 shows that Allow() wrote it.
  uint64_t heldBack = 99;
  EXPECT_TRUE(limiter.Allow(&heldBack));
  EXPECT_EQ(heldBack, 0u);
  for (int i = 0; i < 80; ++i) {
    EXPECT_FALSE(limiter.Allow(&heldBack));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(limiter.Allow(&heldBack));
  EXPECT_EQ(heldBack, 80u);
  // The call that passed opened a new period, so this one is refused again.
  EXPECT_FALSE(limiter.Allow(&heldBack));
}

// 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
// header. The text does not go through FromOutside(), so the limit of 4096 does not apply. The end
// is what gets cut; the header stays.
TEST_F(LoggerTest, RecordIsCutToOneDatagram) {
  VANTIC_LOG(LVL_INFO, std::string(70000, 'x'));
  std::string got = listener_.Next();
  EXPECT_EQ(got.size(), 65507u);
  EXPECT_EQ(got.rfind("<182>1 ", 0), 0u);
  // The cut record did not count as a failed write: the next line goes out.
  VANTIC_LOG(LVL_INFO, "after");
  EXPECT_THAT(listener_.Next(), testing::EndsWith("] after"));
}

// A global, because the render function is a plain function and has nowhere else to keep its
// count. The test sets it to 0 before use.
int renders = 0;
void CountingRender(std::string &out, const LogArg &) {
  ++renders;
  out += "counted";
}

// A line above the threshold is dropped before its arguments are rendered, so a costly argument
// costs nothing. A line at the threshold itself goes out.
TEST_F(LoggerTest, LevelAboveTheThresholdBuildsNothing) {
  const LogArg counting = {0, CountingRender};
  Logger::logLevel = LVL_ERROR;
  renders = 0;
  VANTIC_LOG(LVL_WARNING, "w %1", counting);
  EXPECT_EQ(renders, 0);
  // An empty string means that nothing came within 200 ms, so this line has to wait out the full
  // time.
  EXPECT_EQ(listener_.Next(200), "");
  VANTIC_LOG(LVL_ERROR, "e %1", counting);
  EXPECT_EQ(renders, 1);
  EXPECT_THAT(listener_.Next(), testing::EndsWith("] e counted"));
}

// Builds Logger directly instead of through VANTIC_LOG. With the threshold at trivia, which is 6,
// the 7 lies just past the last level and LVL_NONE below the first.
TEST_F(LoggerTest, InvalidLevelEmitsNothing) {
  Logger(LVL_NONE, "zero");
  Logger(7, "seven");
  EXPECT_EQ(listener_.Next(200), "");
}

// Names must match exactly: another case or a trailing blank is refused, and a refusal leaves the
// level as it was. A level without a name, such as 9, reads back as an empty string.
TEST_F(LoggerTest, LevelNames) {
  Logger::logLevel = LVL_WARNING;
  EXPECT_FALSE(Logger::SetLevelByName("Info"));
  EXPECT_EQ(Logger::logLevel, LVL_WARNING);
  EXPECT_FALSE(Logger::SetLevelByName("info "));
  EXPECT_TRUE(Logger::SetLevelByName("trivia"));
  EXPECT_EQ(Logger::logLevel, 6);
  EXPECT_EQ(Logger::GetLevelName(), "trivia");
  EXPECT_TRUE(Logger::SetLevelByName("none"));
  EXPECT_EQ(Logger::logLevel, 0);
  Logger::logLevel = 9;
  EXPECT_EQ(Logger::GetLevelName(), "");
}

TEST_F(LoggerTest, ConsoleCopyOnlyWhenSwitchedOn) {
  testing::internal::CaptureStdout();
  VANTIC_LOG(LVL_INFO, "quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Logger::outputToConsole = true;
  testing::internal::CaptureStdout();
  VANTIC_LOG(LVL_INFO, "loud").AddTag("errorCode:LCP00001");
  std::string out = testing::internal::GetCapturedStdout();
  // The console line has the timestamp, the structured data and the text, without PRI, host or
  // process id.
  EXPECT_THAT(out, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                         "\\[orv@32473 [^]]*errorCode=\"LCP00001\"] loud\n"));
}

TEST_F(LoggerTest, FailedWriteDropsLinesForThreeSeconds) {
  // Nobody listens on 5515: the first datagram draws a port-unreachable
  // answer, so the second write fails.
  WriteConf("$UDPServerRun 5515\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n");
  ASSERT_TRUE(ReadSyslogDestination());
  VANTIC_LOG(LVL_INFO, "a");
  // Leaves time for the port-unreachable answer to arrive, since the write of "b" is the one that
  // has to fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  VANTIC_LOG(LVL_INFO, "b");
  // Taken once the write failed: the quiet time cannot end after this.
  auto failed = std::chrono::steady_clock::now();
  // Opened before the dropped lines are logged, so their absence comes from the logger holding
  // back and not from a closed port.
  Listener late(5515);
  for (int i = 0; i < 3; ++i) {
    VANTIC_LOG(LVL_INFO, "dropped");
  }
  EXPECT_EQ(late.Next(200), "");
  // Three seconds of quiet time plus 100 ms of margin, counted from a moment after the failure.
  std::this_thread::sleep_until(failed + std::chrono::milliseconds(3100));
  VANTIC_LOG(LVL_INFO, "again");
  EXPECT_THAT(late.Next(), testing::EndsWith("] again"));
}

// Port and address say where the case listens. With 'udp' true the probe must arrive there; with
// false it must not.
struct DestinationCase {
  const char *name;
  std::string conf;  // "-": no file at all
  bool udp;
  uint16_t port;
  const char *addr;
};

// A line counts only in its exact form: a second blank, a leading # or a bad number rules it out.
// Of two run lines the later wins, 5516 over 9. The line of 300 characters ends the reading, so
// the two good lines after it have no effect.
TEST(ReadSyslogDestination, ChoosesUdpOnlyWhenBothLinesAreThere) {
  Logger::outputToConsole = false;
  const std::string tmpl = "$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";
  const DestinationCase cases[] = {
      {"both lines", "$UDPServerRun 5514\n" + tmpl, true, 5514, "127.0.0.1"},
      {"default port", "$UDPServerRun 514\n" + tmpl, true, 514, "127.0.0.1"},
      {"address and last line without line end", "$UDPServerAddress 127.0.0.2\n" + tmpl + "$UDPServerRun 5514", true,
       5514, "127.0.0.2"},
      {"later line wins", "$UDPServerRun 9\n" + tmpl + "$UDPServerRun 5516\n", true, 5516, "127.0.0.1"},
      {"run line only", "$UDPServerRun 5514\n", false, 5514, "127.0.0.1"},
      {"template only", tmpl, false, 514, "127.0.0.1"},
      {"two blanks", "$UDPServerRun  514\n" + tmpl, false, 514, "127.0.0.1"},
      {"other template", "$UDPServerRun 5514\n$ActionFileDefaultTemplate RSYSLOG_Trad\n", false, 5514, "127.0.0.1"},
      {"commented out", "#$UDPServerRun 5514\n" + tmpl, false, 5514, "127.0.0.1"},
      {"port not a number", "$UDPServerRun 55x4\n" + tmpl, false, 5514, "127.0.0.1"},
      {"bad address", "$UDPServerAddress 10.0.0\n$UDPServerRun 5514\n" + tmpl, false, 5514, "127.0.0.1"},
      {"long line ends the reading", std::string(300, '#') + "\n$UDPServerRun 5514\n" + tmpl, false, 5514, "127.0.0.1"},
      {"no file", "-", false, 514, "127.0.0.1"},
  };
  for (const DestinationCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, so that "-" really finds none.
    unlink("/etc/rsyslog.conf");
    if (c.conf != "-") {
      WriteConf(c.conf);
    }
    Listener listener(c.port, c.addr);
    EXPECT_EQ(ReadSyslogDestination(), c.udp);
    VANTIC_LOG(LVL_INFO, "probe");
    std::string got = listener.Next(c.udp ? 20000 : 100);
    if (c.udp) {
      EXPECT_THAT(got, testing::EndsWith("] probe"));
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

// Each statement runs in a child process, whose end and error output are checked. gtest runs
// suites named ...DeathTest ahead of the others, before those have started threads.
TEST(LoggerDeathTest, PanicAndAllocationFailure) {
  EXPECT_EXIT(Panic("ASSERT %s:%d\n", "x/y.cc", 12), testing::KilledBySignal(SIGABRT), "^Panic: ASSERT x/y\\.cc:12\n$");
  EXPECT_EXIT(VANTIC_ASSERT(1 + 1 == 3), testing::KilledBySignal(SIGABRT),
              "Panic: ASSERT [^ ]*framework/test/loggerTest\\.cc:[0-9]+");
  EXPECT_EXIT(ExitOnAllocFailure(), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace Vantic
