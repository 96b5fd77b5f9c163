// The orva program as a process in the sandbox: refused options and
// configurations, host detection through uname and lsb_release shims,
// signals, daemonising, the privilege drop, and start/SIGTERM cycles while
// the bus-agent stand-in pushes host configurations. Its records arrive at
// a syslog collector through the sandbox's /etc/rsyslog.conf.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agentSupport.h"
#include "orvaProcess.h"
#include "syslogCollector.h"

using orvatest::Doc;
using orvatest::HostConfigBytes;
using orvatest::NewConn;
using orvatest::Orva;
using orvatest::WaitFramesOf;
using orvtest::ZubAgentStandIn;
using Testbed::SyslogCollector;

namespace {

const char *const kHostConfig = "com.dravon.orv.switching.HostConfigMsg";
const char *const kAck = "com.dravon.orv.switching.HostConfigAckMsg";

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of 0. A file that can't be opened gives "", which callers scanning /proc take as no match.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    syslog = new SyslogCollector(5514);
    syslog->WriteRsyslogConf();
  }
  static void TearDownTestSuite() { delete syslog; }
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orva-process-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700. Opening it to 0755 lets a process that runs
    // under another account reach the configuration and the shims.
    chmod(dir_.c_str(), 0755);
    from_ = syslog->Count();
  }
  // Runs after the test body has returned, when its local Orva objects have already killed and
  // reaped what they started.
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  // Returns the whole option, not just the path. Each call in a test overwrites the same
  // orva.json. The temporary stream is closed at the end of its statement, so the content is on
  // disk before orva starts.
  std::string Config(const std::string &json) {
    std::string path = dir_ + "/orva.json";
    std::ofstream(path) << json;
    chmod(path.c_str(), 0644);
    return "-config=" + path;
  }
  // A PATH whose uname and lsb_release print the given texts.
  std::string Shims(const std::string &uname, const std::string &lsb) {
    for (auto [name, out] : {std::pair<std::string, std::string>{"uname", uname}, {"lsb_release", lsb}}) {
      std::string p = dir_ + "/" + name;
      // The text sits between single quotes in the script, so it must not contain one itself.
      // printf adds a newline: "Linux" comes out as "Linux\n", which is why HostDetection expects
      // that newline inside the brackets of the error text.
      std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' '" << out << "'\n";
      chmod(p.c_str(), 0755);
    }
    return dir_ + ":" + getenv("PATH");
  }
  // The first record from here on that holds 'text', or "".
  std::string Record(const std::string &text, int ms = 30000) {
    // from_ is not moved by a match, so several calls search the same range and say nothing about
    // the order of the records they find.
    int i = syslog->WaitFor(text, from_, ms);
    return i < 0 ? "" : syslog->Record(static_cast<size_t>(i));
  }
  static std::string Code(const std::string &record) { return SyslogCollector::Param(record, "errorCode"); }
  static std::string Text(const std::string &record) { return SyslogCollector::Message(record); }

  static SyslogCollector *syslog;
  std::string dir_;
  size_t from_ = 0;
  // Connection number of the previous cycle in StartStopCyclesUnderLoadAllExitZero; -1 before the
  // first one.
  int prev_ = -1;
};
SyslogCollector *ProcessTest::syslog = nullptr;

// Keeps the process root, for the tests that are not about the privilege drop.
// DropsRootRightsToTheServiceUser passes "{}" instead.
const char *const kRoot = "{\"orva\":{\"runAsRoot\":true}}";

TEST_F(ProcessTest, RefusedStartsExit255) {
  // The text is both the search key and the complete expected message, so a longer message fails
  // even though it is found. The batch row sits just over its limit: 11 against 10 is refused,
  // while IgnoredSignalsThenOrderlyShutdown starts with 10 against 10.
  struct Case {
    std::string json;
    std::vector<std::string> extra;
    const char *code;
    std::string text;
  } cases[] = {
      {kRoot, {"bogus"}, "ZUB41011", "[ParseOptions] Invalid input from command line: [bogus]"},
      {kRoot, {"clearx"}, "ZUB41011", "[ParseOptions] Invalid input from command line: [clearx]"},
      {"{\"orva\":{\"runAsRoot\":true},\"mp\":{\"lsAckBatchInterval\":10,\"lsIncomingWaitInBatch\":11}}",
       {},
       "ZUB41013",
       "[ParseOptions] lsIncomingWaitInBatch(11) cannot be greater than lsAckBatchInterval(10)"},
      {"{\"orva\":", {}, "ZUB41020", "[ParseOptions] Wrong json format ConfigFile [" + dir_ + "/orva.json] "},
      {"{\"orva\":{\"runAsRoot\":true},\"qur\":{\"opaqueNetworkApplyMax\":0}}",
       {},
       "ZUB41015",
       "[ParseOptions] opaqueNetworkApplyMax(0) and opaqueNetworkDeleteMax(1000) cannot be less than 1"},
      {"{\"orva\":{\"runAsRoot\":true},\"mp\":{\"lsMsgBatchInterval\":0,\"lsMsgIncomingWaitInBatch\":0}}",
       {},
       "ZUB41528",
       "[StartTaskThreads] failed to start logicalSwitchTaskThread: mp.lsMsgBatchInterval must not be 0\n"},
  };
  for (const Case &c : cases) {
    from_ = syslog->Count();
    std::vector<std::string> args = {Config(c.json)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Orva orva(args);
    // 255 can't be confused with the other endings: Wait gives -1 on a timeout, 127 if the exec
    // failed, and 128 plus the signal number if a signal killed the process.
    EXPECT_EQ(255, orva.Wait()) << c.text;
    std::string r = Record(c.text);
    EXPECT_EQ(c.code, Code(r)) << c.text;
    EXPECT_EQ(c.text, Text(r));
    EXPECT_EQ(0u, SyslogCollector::Param(r, "subcomp").find("ORVA[MainThread:")) << r;
  }
  from_ = syslog->Count();
  Orva missing({"-config=" + dir_ + "/none.json"});
  EXPECT_EQ(255, missing.Wait());
  EXPECT_EQ("ZUB41006", Code(Record("is empty or does not exist")));
}

TEST_F(ProcessTest, HostDetection) {
  struct Case {
    const char *uname, *lsb;
    int rc;  // -1: runs
    const char *code;
    const char *text;
  } cases[] = {
      {"Plan9 1.0", "", 255, "ZUB41018", "[InitVersionInfo] unrecognized host type:[Plan9]\n"},
      {"Linux", "", 255, "ZUB41019", "[InitVersionInfo] unrecognized uname output:[Linux\n]\n"},
      {"Linux 01234567890123456789012345678901234567890123", "", 255, "ZUB41019", nullptr},
      {"Linux 6.1", "Ubuntu", -1, "", "[InitVersionInfo] running on Ubuntu KVM...\n"},
      {"Linux 6.1", "Debian", -1, "", "[InitVersionInfo] running on unknown KVM...\n"},
  };
  // Refused rows are looked up by error code, because their text may be null where only the code
  // matters. Rows that run are looked up by text, and the process is then stopped by the test.
  for (const Case &c : cases) {
    from_ = syslog->Count();
    Orva orva({Config(kRoot)}, Shims(c.uname, c.lsb));
    if (c.rc == 255) {
      EXPECT_EQ(255, orva.Wait()) << c.uname;
      std::string r = Record(c.code);
      EXPECT_EQ(c.code, Code(r)) << c.uname;
      if (c.text) {
        EXPECT_EQ(c.text, Text(r));
      }
    } else {
      std::string r = Record(c.text);
      EXPECT_EQ(c.text, Text(r)) << c.lsb;
      // Waits until start-up has got this far before sending SIGTERM, so the exit status 0 speaks
      // for a stop of the running program and not of one still starting.
      ASSERT_NE("", Record("[Open] Starting ZUB client thread"));
      kill(orva.Pid(), SIGTERM);
      EXPECT_EQ(0, orva.Wait());
    }
  }
}

TEST_F(ProcessTest, IgnoredSignalsThenOrderlyShutdown) {
  ZubAgentStandIn agent;
  int conn = -1;
  // Each terminating signal gets a fresh process, while the agent outlives them all. conn carries
  // the last run's number into NewConn, so the old registration is not taken for the new one.
  for (int term : {SIGTERM, SIGINT, SIGABRT}) {
    from_ = syslog->Count();
    Orva orva(
        {Config("{\"orva\":{\"runAsRoot\":true},\"mp\":{\"lsAckBatchInterval\":10,"
                "\"lsIncomingWaitInBatch\":10}}")});
    EXPECT_NE("", Record("[lsBatchAckThread:")) << "the fourth task thread runs";
    EXPECT_NE("", Record("started (batchInterval=10 waitThreshold=10)"));
    conn = NewConn(agent, conn);
    ASSERT_GE(conn, 0);
    ASSERT_NE("", Record("Received client registration ACK"));
    // The default action of SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE is to end the process. If SIGHUP
    // did so here, Wait below would return 128 + 1 = 129 instead of -1.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT, SIGPIPE}) {
      kill(orva.Pid(), sig);
    }
    // Signals are handled asynchronously, so the process gets time to react before it is found
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-1, orva.Wait(10)) << "still running";
    EXPECT_NE('T', orva.State()) << "and not stopped";
    // Still answering.
    int before = agent.FrameCount(conn);
    agent.Push(conn, Doc(8, kHostConfig, HostConfigBytes()));
    EXPECT_EQ(1u, WaitFramesOf(agent, conn, kHostConfig, 1, 30000, before).size());
    EXPECT_EQ(1u, WaitFramesOf(agent, conn, kAck, 1, 30000, before).size());
    kill(orva.Pid(), term);
    // The default action of these signals would show as 143 for SIGTERM, 130 for SIGINT and 134
    // for SIGABRT; 0 means that orva ended itself.
    EXPECT_EQ(0, orva.Wait()) << term;
    std::string r = Record("orva shutdown completed");
    EXPECT_EQ("[main] orva shutdown completed", Text(r));
    EXPECT_NE("", SyslogCollector::Param(r, "subcomp"));
  }
}

TEST_F(ProcessTest, RegistersAgainAfterDropAndUnrecognisedType) {
  ZubAgentStandIn agent;
  Orva orva({Config(kRoot)});
  // Each registration in turn acknowledged before anything is pushed on it.
  const char *acked = "Received client registration ACK";
  int conn = NewConn(agent, -1);
  ASSERT_GE(conn, 0);
  int ack = syslog->WaitFor(acked, from_, 30000);
  ASSERT_GE(ack, 0);
  agent.Drop(conn);
  int next = NewConn(agent, conn);
  ASSERT_GE(next, 0);
  // Searches from the record after the last acknowledgement: if that was record 17, from 18 on.
  // Starting at from_ would find the first one again and not wait for the new registration.
  ack = syslog->WaitFor(acked, static_cast<size_t>(ack + 1), 30000);
  ASSERT_GE(ack, 0);
  agent.Push(next, Doc(12, kHostConfig, HostConfigBytes()));
  EXPECT_EQ("ZUB41520", Code(Record("Unrecognized LUN messageType [12]")));
  // Type 12 makes the client give up its registration, so the next push has to go to a third
  // connection.
  int third = NewConn(agent, next);
  ASSERT_GE(third, 0);
  ASSERT_GE(syslog->WaitFor(acked, static_cast<size_t>(ack + 1), 30000), 0);
  agent.Push(third, Doc(8, kHostConfig, HostConfigBytes()));
  EXPECT_EQ(1u, WaitFramesOf(agent, third, kHostConfig, 1).size());
  kill(orva.Pid(), SIGTERM);
  EXPECT_EQ(0, orva.Wait());
}

// Matches by prefix, so the key should include the colon. Gives "" if the process is gone or has
// no such line.
std::string StatusLine(pid_t pid, const std::string &key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      return line;
    }
  }
  return "";
}

// The process whose session it leads and whose command line names 'arg'.
pid_t SessionLeaderWith(const std::string &arg) {
  // The daemon is not a child of the test, so its id has to be found by scanning /proc. The
  // configuration path contains this test's own directory, which keeps other orva processes out.
  for (int pid = 2; pid < 4096; pid++) {
    std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(arg) == std::string::npos || cmd.find(ORVA_PATH) == std::string::npos) {
      continue;
    }
    // A session leader's session id equals its own process id. This tells the daemon from the
    // invoking process, which has the same command line.
    if (getsid(pid) == pid) {
      return pid;
    }
  }
  return -1;
}

TEST_F(ProcessTest, DaemonisesWithDashD) {
  std::string config = Config(kRoot);
  // Files the daemon creates must not depend on the mask it inherits.
  mode_t old = umask(077);
  // The constructor forks, so the child inherits the mask 077 in force at this moment. The test's
  // own mask is restored right after.
  Orva orva({config, "-dx"});
  umask(old);
  EXPECT_EQ(0, orva.Wait()) << "the invoking process ends while the daemon runs on";
  pid_t daemon = -1;
  // Polls for up to 1500 times 10 ms, about 15 s plus the time of the scans.
  for (int i = 0; i < 1500 && (daemon = SessionLeaderWith(config)) < 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(daemon, 0);
  EXPECT_EQ("Umask:\t0022", StatusLine(daemon, "Umask:"));
  // At once: a termination signal the moment the daemon has its own session
  // still ends it in order.
  kill(daemon, SIGTERM);
  EXPECT_NE("", Record("[Daemonize] Demonize the orva process"));
  // The daemon's exit status can't be waited for here, so its last record stands in for it.
  EXPECT_NE("", Record("[main] orva shutdown completed"));
}

TEST_F(ProcessTest, DropsRootRightsToTheServiceUser) {
  // Without the account, start-up ends.
  system("userdel orva >/dev/null 2>&1");
  Orva without({Config("{}")});
  EXPECT_EQ(255, without.Wait());
  std::string r = Record("User orva is not found.");
  EXPECT_EQ("ZUB41506", Code(r));

  // With it, orva runs as that user and cannot become root again.
  ASSERT_EQ(0, system("useradd -r -M -s /usr/sbin/nologin orva"));
  from_ = syslog->Count();
  Orva with({Config("{}")});
  r = Record("Running as user orva with uid = ");
  // Must stop the test on failure: with an empty text the substr below would start past the end
  // and throw.
  ASSERT_NE("", r);
  std::string uid = Text(r).substr(std::string("Running as user orva with uid = ").size());
  // The Uid line holds the real, effective, saved and filesystem ids. With uid 998 all four must
  // read 998; a saved id of 0 would allow a return to root.
  std::string want = "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid;
  EXPECT_EQ(want, StatusLine(with.Pid(), "Uid:"));
  // The record is expected to be absent, so the wait is cut to 200 ms instead of the default 30 s.
  EXPECT_EQ("", Record("root rights could be regained", 200));
  ASSERT_NE("", Record("[Open] Starting ZUB client thread"));
  kill(with.Pid(), SIGTERM);
  EXPECT_EQ(0, with.Wait());
  system("userdel orva >/dev/null 2>&1");
}

TEST_F(ProcessTest, StartStopCyclesUnderLoadAllExitZero) {
  ZubAgentStandIn agent;
  for (int cycle = 0; cycle < 5; cycle++) {
    from_ = syslog->Count();
    Orva orva({Config(kRoot)});
    int conn = NewConn(agent, prev_);
    ASSERT_GE(conn, 0);
    prev_ = conn;
    ASSERT_NE("", Record("Received client registration ACK"));
    // The replies are not awaited: SIGTERM follows the twenty pushes at once, so the stop can meet
    // configurations still being handled.
    for (int i = 0; i < 20; i++) {
      agent.Push(conn, Doc(8, kHostConfig, HostConfigBytes(std::to_string(i))));
    }
    kill(orva.Pid(), SIGTERM);
    EXPECT_EQ(0, orva.Wait()) << "cycle " << cycle;
  }
}

}  // namespace
