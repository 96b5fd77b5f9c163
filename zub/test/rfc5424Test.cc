// The RFC 5424 pieces both loggers share: escaping, the timestamp's offset
// form, and the reading of the rsyslog configuration with each port rule.
#include "rfc5424.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using orv::rfc5424::ReadRsyslogConf;

// AppendParam writes the space before the name itself and puts a backslash before a quote, a
// backslash and a closing bracket; the opening bracket goes through as it is, since it cannot end
// anything.
TEST(Rfc5424, EscapesWhatWouldEndAnElement) {
  std::string sd;
  orv::rfc5424::AppendParam(sd, "tag", "a\"b\\c]d[e");
  EXPECT_EQ(" tag=\"a\\\"b\\\\c\\]d[e\"", sd);
}

// POSIX TZ offsets give what is added to local time to reach UTC, so their sign is the reverse of
// the one printed: -5:30 must come out as +05:30 and 3 as -03:00, where 10 seconds past the epoch
// is still the day before. The 42 microseconds are padded to six digits.
TEST(Rfc5424, TimestampOffsetIsZOrHoursColonMinutes) {
  const char *old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char *tz;
    const char *want;
  } cases[] = {
      {"UTC0", "1970-01-01T00:00:10.000042Z"},
      {"<+0530>-5:30", "1970-01-01T05:30:10.000042+05:30"},
      {"<-03>3", "1969-12-31T21:00:10.000042-03:00"},
  };
  for (const Case &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(c.want, orv::rfc5424::Timestamp(10, 42)) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Plays the caller's port rule and writes through 'port' even when it refuses: "x" leaves 0 there
// and returns false.
bool AnyNumber(const std::string &text, int *port) {
  *port = std::atoi(text.c_str());
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST(Rfc5424, ReadsTheUdpServerLines) {
  const std::string path = testing::TempDir() + "rsyslog-" + std::to_string(getpid()) + ".conf";
  struct Case {
    const char *name;
    std::string text;
    std::string address;
    int port;
    bool udpRun;
    bool template23;
  } cases[] = {
      {"all three, last line without its end",
       "$UDPServerAddress 10.0.0.9\n$UDPServerRun 5514\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format",
       "10.0.0.9", 5514, true, true},
      {"comments and other field counts are skipped",
       "#$UDPServerRun 1\n$UDPServerRun  7\n$UDPServerRun 8 9\n$ActionFileDefaultTemplate RSYSLOG_TraditionalFormat\n",
       "127.0.0.1", 0, false, false},
      {"a refused port keeps an earlier one running", "$UDPServerRun 600\n$UDPServerRun x\n", "127.0.0.1", 0, true,
       false},
      {"a long line ends the reading", std::string(256, 'x') + "\n$UDPServerRun 600\n", "127.0.0.1", 0, false, false},
  };
  for (const Case &c : cases) {
    std::ofstream(path) << c.text;
    auto conf = ReadRsyslogConf(path.c_str(), 0, AnyNumber);
    EXPECT_EQ(c.address, conf.address) << c.name;
    EXPECT_EQ(c.udpRun, conf.udpRun) << c.name;
    EXPECT_EQ(c.template23, conf.template23) << c.name;
    // 0 marks the cases whose port is left unchecked.
    if (c.port != 0) {
      EXPECT_EQ(c.port, conf.port) << c.name;
    }
  }
  std::remove(path.c_str());
  // The file is gone by now, so the default port passed in must come back.
  auto missing = ReadRsyslogConf(path.c_str(), 514, AnyNumber);
  EXPECT_FALSE(missing.udpRun);
  EXPECT_EQ(514, missing.port);
}

}  // namespace
