// The utilities: host commands, text helpers, host id, sockets and the log
// context, mostly as tables of cases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "Util.h"
#include "orvaLogLines.h"

namespace {

using orvatest::LinesWith;
using orvatest::Param;
using orvatest::Text;

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    zubtest::LogCapture::Clear();
  }
  zubtest::LogCapture capture;
};

TEST_F(UtilTest, ExecuteCmdDecodesTheExitStatus) {
  struct Case {
    const char *cmd;
    int want;
  } cases[] = {
      {"true", 0},         {"exit 3", 3},
      {"kill -9 $$", 9},  // the raw wait status of a signal
      {"kill -15 $$", 15}, {"echo a | grep -q b", 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, Util::ExecuteCmd(c.cmd)) << c.cmd;
    std::string out;
    EXPECT_EQ(c.want, Util::ExecuteCmd(c.cmd, out)) << c.cmd;
    EXPECT_EQ(c.want, Util::ExecuteCmd(c.cmd, "", out)) << c.cmd;
  }
}

TEST_F(UtilTest, ReadingFormKeepsStdoutOnly) {
  std::string out = "stale";
  EXPECT_EQ(0, Util::ExecuteCmd("printf 'a\\nb\\n'; echo oops >&2", out));
  EXPECT_EQ("a\nb\n", out);
  // More than one read's worth arrives whole.
  EXPECT_EQ(0, Util::ExecuteCmd("head -c 5000 /dev/zero | tr '\\0' x", out));
  EXPECT_EQ(std::string(5000, 'x'), out);
}

TEST_F(UtilTest, WritingFormFeedsStdin) {
  char dir[] = "/tmp/orva-util-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string file = std::string(dir) + "/in";
  std::string out = "untouched";
  EXPECT_EQ(0, Util::ExecuteCmd("cat > " + file, "line one\nline two", out));
  EXPECT_EQ("untouched", out);
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("line one\nline two", got);
  EXPECT_EQ(4, Util::ExecuteCmd("cat >/dev/null; exit 4", "x", out));
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(UtilTest, ChildThatCannotBeWaitedForIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself and the wait
  // fails with ECHILD: that is no success.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  std::string out;
  int rc = Util::ExecuteCmd("true", out);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(-1, rc);
}

int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) {
      n++;
    }
    closedir(d);
  }
  return n;
}

std::vector<pid_t> PidsIn(const std::string &file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t p; in >> p;) {
    pids.push_back(p);
  }
  return pids;
}

// Whether 'pid', an orphan that comes to this process as subreaper once
// its parent is gone, ended by SIGKILL within a few seconds.
bool EndedByKill(pid_t pid) {
  for (int i = 0; i < 250; i++) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A command past its time-out is killed with everything it started, also
// what ignores SIGTERM, moved to a group of its own (timeout(1)) or to a
// session of its own; the call fails saying so, with what the command wrote
// to standard error so far, and leaves no descriptor open.
TEST_F(UtilTest, TimedOutCommandIsKilledWithAllItStarted) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  char dir[] = "/tmp/orva-util-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string pids = std::string(dir) + "/pids";
  // Each hanging process writes its pid, then sleeps ignoring SIGTERM.
  std::string hang = "sh -c 'trap \"\" TERM; echo $$ >> " + pids + "; while :; do sleep 1; done'";
  struct Case {
    const char *what;
    std::string cmd;
  } cases[] = {
      {"child and grandchild in the group", "trap '' TERM; " + hang + " & wait"},
      {"a group of its own", "timeout 300 " + hang},
      {"a session of its own", "setsid " + hang + " & wait"},
  };
  for (const Case &c : cases) {
    unlink(pids.c_str());
    int fds = OpenDescriptors();
    std::string out, errors;
    auto t0 = std::chrono::steady_clock::now();
    int rc = Util::ExecuteCmd("echo partial >&2; " + c.cmd, out, &errors, 1);
    double took = SecondsSince(t0);
    EXPECT_EQ(-1, rc) << c.what;
    EXPECT_EQ(ETIMEDOUT, errno) << c.what;
    EXPECT_LT(took, 60.0) << c.what;  // the hang never ends by itself
    EXPECT_EQ(0u, errors.find("partial\n")) << c.what << ": " << errors;
    EXPECT_NE(std::string::npos, errors.find("] timed out after 1 s; its processes were killed")) << c.what;
    EXPECT_EQ(0u, out.find("command [echo partial")) << c.what << ": " << out;
    EXPECT_EQ(fds, OpenDescriptors()) << c.what;
    std::vector<pid_t> hung = PidsIn(pids);
    EXPECT_FALSE(hung.empty()) << c.what;
    for (pid_t p : hung) {
      EXPECT_TRUE(EndedByKill(p)) << c.what << ": pid " << p;
    }
  }
  // The other forms fail the same way, and say so where they report.
  std::string out;
  EXPECT_EQ(-1, Util::ExecuteCmd("sleep 300", 1));
  EXPECT_EQ(-1, Util::ExecuteCmd("sleep 300", out, 1));
  EXPECT_NE(std::string::npos, out.find("command [sleep 300] timed out after 1 s")) << out;
  out.clear();
  EXPECT_EQ(-1, Util::ExecuteCmd("sleep 300", "input", out, 1));
  EXPECT_NE(std::string::npos, out.find("command [sleep 300] timed out after 1 s")) << out;
  // One within its time-out is untouched.
  EXPECT_EQ(0, Util::ExecuteCmd("sleep 0.2; echo done", out, 60));
  EXPECT_EQ("done\n", out);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  unlink(pids.c_str());
  rmdir(dir);
}

// A time-out's kill reads /proc/PID/stat of every process of the host, and
// any of them may end between the open and the read: that read fails
// (ESRCH) and must leave the kill going, never throw out of it.
TEST_F(UtilTest, ProcFileOfAProcessThatEndedReadsEmpty) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  int fd = open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  kill(child, SIGKILL);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  // The open descriptor, opened again, reads as a stream's underflow would.
  EXPECT_EQ("", Util::ReadProcFile("/proc/self/fd/" + std::to_string(fd)));
  close(fd);
  EXPECT_EQ("", Util::ReadProcFile("/proc/" + std::to_string(child) + "/stat"));
  std::string self = Util::ReadProcFile("/proc/self/stat");
  EXPECT_EQ(0u, self.find(std::to_string(getpid()) + " (")) << self;
  EXPECT_NE(std::string::npos, self.rfind(')')) << self;
}

// The parent's pid follows the state after the last ")": a command name
// may hold blanks and parentheses of its own.
TEST_F(UtilTest, ParentOfProcStat) {
  const struct {
    const char *stat;
    long ppid;  // -1: not read
  } cases[] = {
      {"12 (sh) S 1 12 12 0", 1},  {"12 (a) b) R 77 1\n", 77}, {"12 (x (y)) Z 0", 0},
      {"12 (sh) S 4194304\n", 4194304}, {"12 (sh) S", -1},         {"12 (sh) S -1 2", -1},
      {"12 (sh)  S 1 2", -1},      {"12 sh S 1", -1},           {"12 (sh) S 12345678901 2", -1},
      {"12 (sh) S 1x", -1},        {"", -1},
  };
  for (const auto &c : cases) {
    long ppid = -1;
    EXPECT_EQ(c.ppid >= 0, Util::ParentOfProcStat(c.stat, &ppid)) << c.stat;
    EXPECT_EQ(c.ppid, ppid) << c.stat;
  }
  long ppid = -1;
  ASSERT_TRUE(Util::ParentOfProcStat(Util::ReadProcFile("/proc/self/stat"), &ppid));
  EXPECT_EQ(getppid(), ppid);
}

TEST_F(UtilTest, CommandTimeoutLeavesIfupItsOwnLimitFirst) { EXPECT_EQ(90, Util::GetCommandTimeout()); }

// Once shutdown begins, a command already running gets the first bound, a
// later one the second, and after that none starts. The bounds are far
// apart so that a loaded machine cannot blur which one applied.
TEST_F(UtilTest, ShutdownCutsCommandsOff) {
  Util::ResetCommandCutOffForTest();
  char dir[] = "/tmp/orva-util-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string mark = std::string(dir) + "/running";
  std::string out, errors;
  int rc = 0;
  std::thread running([&] { rc = Util::ExecuteCmd(": > " + mark + "; exec sleep 300", out, &errors); });
  while (access(mark.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Start times are in milliseconds: the cut-off must come in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto cut = std::chrono::steady_clock::now();
  Util::EndCommandsWithin(1, 8);
  running.join();
  EXPECT_EQ(-1, rc);
  EXPECT_LT(SecondsSince(cut), 7.0);  // by the first bound, not the second
  EXPECT_NE(std::string::npos, errors.find("exec sleep 300] cut off: orva is shutting down")) << errors;
  EXPECT_TRUE(Util::CommandsMayStart());
  // Started after the signal: ends by the second bound.
  EXPECT_EQ(-1, Util::ExecuteCmd("sleep 300", out, &errors));
  EXPECT_GE(SecondsSince(cut), 7.0);
  EXPECT_LT(SecondsSince(cut), 60.0);
  EXPECT_NE(std::string::npos, errors.find("command [sleep 300] cut off: orva is shutting down")) << errors;
  // Nothing starts any more.
  EXPECT_FALSE(Util::CommandsMayStart());
  EXPECT_EQ(-1, Util::ExecuteCmd("true", out));
  EXPECT_EQ("command [true] not started: orva is shutting down", out);
  EXPECT_EQ(-1, Util::ExecuteCmd("true"));
  Util::ResetCommandCutOffForTest();
  EXPECT_EQ(0, Util::ExecuteCmd("true"));
  unlink(mark.c_str());
  rmdir(dir);
}

// orva ignores SIGPIPE, and an ignored signal stays ignored across exec: a
// command must get the default back, or every "a | head" pipeline writes a
// broken-pipe error where the failure texts collect standard error.
TEST_F(UtilTest, CommandsRunWithDefaultSignalActions) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  std::string out, errors;
  int rc = Util::ExecuteCmd("yes | head -n 1", out, &errors);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("y\n", out);
  EXPECT_EQ("", errors);
}

// A command that exits without reading its input is a write failure, not a
// signal that ends orva.
TEST_F(UtilTest, InputNobodyReadsIsAFailure) {
  std::string out;
  std::string big(1 << 20, 'x');
  EXPECT_EQ(-1, Util::ExecuteCmd("exit 0", big, out));
  EXPECT_EQ(0u, out.find("fputs failed: ")) << out;
}

TEST_F(UtilTest, Trim) {
  struct Case {
    const char *in, *ws, *want;
  } cases[] = {
      {"  x y\n", " \n", "x y"}, {"   ", " ", ""}, {"", " ", ""}, {"x", " ", "x"}, {"\t-x-\t", "\t-", "x"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, Util::Trim(c.in, c.ws)) << "[" << c.in << "]";
  }
}

TEST_F(UtilTest, StripPrefix) {
  struct Case {
    const char *in, *prefix;
    int stripEnd;
    int want;
    const char *after;
  } cases[] = {
      {"orv-vtep0", "orv-vtep", 0, 1, "0"},
      {"orv-vtep0.1", "orv-vtep", 2, 1, "0"},
      {"orv-vtep0", "orv-vtep", 5, 1, "0"},  // fewer than stripEnd remain: the whole rest
      {"x-orv-vtep0", "orv-vtep", 0, 0, "x-orv-vtep0"},
      {"orv-vtep", "orv-vtep", 0, 1, ""},
  };
  for (const Case &c : cases) {
    std::string s = c.in;
    EXPECT_EQ(c.want, Util::StripPrefix(s, c.prefix, c.stripEnd)) << c.in;
    EXPECT_EQ(c.after, s) << c.in;
  }
}

TEST_F(UtilTest, StripValue) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"[\"a\", \"b\"]\n", "a, b"},
      {"{k=v, x=y}", "k=v, x=y"},
      {"\"plain\"", "plain"},
      {"[{a}]", "a"},  // brackets first, then braces
      {"[", "["},
  };
  for (const Case &c : cases) {
    std::string s = c.in;
    Util::StripValue(s);
    EXPECT_EQ(c.want, s) << c.in;
  }
}

TEST_F(UtilTest, Split) {
  struct Case {
    const char *in;
    std::vector<std::string> want;
  } cases[] = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"", {}}, {",a", {"", "a"}}, {",", {""}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> tokens = {"stale"};
    Util::Split(c.in, ',', tokens);
    EXPECT_EQ(c.want, tokens) << c.in;
  }
}

TEST_F(UtilTest, ToStringOfContainers) {
  EXPECT_EQ("a,b,c", Util::ToString(std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ("", Util::ToString(std::vector<std::string>{}));
  // An empty first element leaves the text empty, so no comma follows it.
  EXPECT_EQ("b", Util::ToString(std::vector<std::string>{"", "b"}));
  EXPECT_EQ("x,y", Util::ToString(std::set<std::string>{"y", "x"}));
  EXPECT_EQ("a:1, b:2", Util::ToString(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ("{a:1,2}, {b:}",
            Util::ToString(std::map<std::string, std::vector<std::string>>{{"b", {}}, {"a", {"1", "2"}}}));
  EXPECT_EQ("-42", Util::Int2String(-42));
  EXPECT_EQ("-9000000000", Util::Long2String(-9000000000L));
}

TEST_F(UtilTest, OperationTexts) {
  EXPECT_EQ("unknown op code", Util::OpStr(0));
  EXPECT_EQ("ATTACH_PORT", Util::OpStr(1));
  EXPECT_EQ("ATTACH_PORT_TO_VIF_UUID", Util::OpStr(8));
  EXPECT_EQ("unknown op code", Util::OpStr(9));
  EXPECT_EQ("unknown op code", Util::OpStr(-1));
  EXPECT_EQ("NETWORK_OP_SUCCESS", Util::OpResultStr(0));
  EXPECT_EQ("NETWORK_OP_TIMEOUT", Util::OpResultStr(4));
  EXPECT_EQ("unknown result code", Util::OpResultStr(5));
  EXPECT_EQ("unknown result code", Util::OpResultStr(-3));
}

TEST_F(UtilTest, Addresses) {
  EXPECT_EQ(0xc0a80102u, Util::ToIntIpAddress("192.168.1.2"));
  EXPECT_EQ("192.168.1.2", Util::ToStringIpAddress(0xc0a80102u));
  std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  EXPECT_EQ("2001:db8::1", Util::ToStringIPv6Address(v6));
  EXPECT_EQ("", Util::ToStringIPv6Address("short"));
}

TEST_F(UtilTest, HostId) {
  std::string id = "keep";
  EXPECT_FALSE(Util::GetHostId(id));
  EXPECT_EQ("keep", id);
  Util::SetHostId("h-7");
  EXPECT_TRUE(Util::GetHostId(id));
  EXPECT_EQ("h-7", id);
  Util::UnsetHostId();
  EXPECT_FALSE(Util::GetHostId(id));
}

TEST_F(UtilTest, FileEmptyOrMissing) {
  char path[] = "/tmp/orva-empty-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Util::IsFileEmptyOrNonExistent(path));
  ASSERT_EQ(1, write(fd, "x", 1));
  close(fd);
  EXPECT_FALSE(Util::IsFileEmptyOrNonExistent(path));
  unlink(path);
  EXPECT_TRUE(Util::IsFileEmptyOrNonExistent(path));
}

TEST_F(UtilTest, UnixSocketPathTooLongFailsAtOnce) {
  std::string path = "/tmp/" + std::string(103, 'p');
  ASSERT_EQ(108u, path.size());
  EXPECT_EQ(-1, Util::ConnectToUnixSocket(path, true, nullptr));
  auto lines = LinesWith("is longer than 107");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("ZUB41016", Param(lines[0], "errorCode"));
  // Missing socket without retry: -1 and nothing logged.
  zubtest::LogCapture::Clear();
  EXPECT_EQ(-1, Util::ConnectToUnixSocket("/tmp/orva-no-such-socket", false, nullptr));
  EXPECT_TRUE(LinesWith("errorCode").empty());
}

TEST_F(UtilTest, ReadDataReportsWhatArrivedBeforeTheClose) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  char out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(0, Util::WriteData(sv[0], out, 4));
  close(sv[0]);
  char in[8] = {};
  int got = -1;
  EXPECT_EQ(-1, Util::ReadData(sv[1], in, sizeof in, &got));
  EXPECT_EQ(4, got);
  EXPECT_EQ(0, std::memcmp(in, out, 4));
  close(sv[1]);

  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(0, Util::WriteData(sv[0], out, sizeof out));
  EXPECT_EQ(0, Util::ReadData(sv[1], in, sizeof in, &got));
  EXPECT_EQ(8, got);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(UtilTest, ShutdownPipeEndsEveryWait) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(0, pipe(fdShutdown));
  char zero = 0;
  ASSERT_EQ(1, write(fdShutdown[1], &zero, 1));
  bool shutting = false;
  EXPECT_EQ(0, Util::IsReadyToBeRead(sv[1], &shutting));
  EXPECT_TRUE(shutting);
  ASSERT_EQ(1, write(sv[0], "x", 1));
  shutting = false;
  EXPECT_EQ(1, Util::IsReadyToBeRead(sv[1], &shutting));
  EXPECT_TRUE(shutting) << "the byte is never consumed";
  // A descriptor above the select limit is watched as well.
  int high = dup2(sv[1], 1500);
  ASSERT_EQ(1500, high);
  EXPECT_EQ(1, Util::IsReadyToBeRead(high, nullptr));
  close(high);
  close(fdShutdown[0]);
  close(fdShutdown[1]);
  fdShutdown[0] = fdShutdown[1] = -1;
  close(sv[0]);
  close(sv[1]);
}

TEST_F(UtilTest, LogContextPrefix) {
  std::string prefix;
  std::thread([&prefix] { prefix = getThreadLoggerPrifix(); }).join();
  EXPECT_EQ(0u, prefix.find("ORVA[UNKNOWN:")) << prefix;
  std::thread([&prefix] {
    setLoggerContext("first");
    setLoggerContext("second");
    ORVA_INFO("[%s] hello", "LogContextPrefix");
    prefix = getThreadLoggerPrifix();
  }).join();
  EXPECT_EQ(0u, prefix.find("ORVA[second:"));
  auto lines = LinesWith("[LogContextPrefix] hello");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(prefix, Param(lines[0], "subcomp"));
  EXPECT_EQ("", Param(lines[0], "errorCode"));
}

TEST_F(UtilTest, LinesBelowTheLevelAreNotBuilt) {
  orv::Logger::logLevel = orv::LVL_INFO;
  int built = 0;
  auto arg = [&built] {
    built++;
    return "x";
  };
  ORVA_VERBOSE("%s", arg());
  ORVA_ERROR("41000", "%s", arg());
  EXPECT_EQ(1, built);
  auto lines = LinesWith("ZUB41000");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("x", Text(lines[0]));
}

}  // namespace
