// The command runner against real programs, host detection over recorded
// outputs, the text utilities and the thread class.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exception.h"
#include "thread.h"
#include "util.h"

namespace {

using OrvSb::Util;

// Checks the command runner, its run policy, the bounded output text, host detection, string
// helpers and threads, mostly through tables whose row name or input labels a failure. The
// ExecuteCmd tests start real programs and read /proc, so they need a Linux host, while CmdState
// and BoundedText are driven directly, with times and bytes supplied by the test. InitVersionInfo
// keeps its result inside Util, where IsKvm and the other getters read it, so each detection has
// to replace the one before.
struct CmdCase {
  const char *name;
  std::vector<std::string> argv;
  std::string input;
  // The exit code, 127 when the program cannot be started, or -1 when a signal ended it.
  int rc;
  std::string out;
  std::string err;
};

TEST(ExecuteCmd, ResultsAndTexts) {
  const std::string big(100000, 'a');
  // A Linux pipe holds 65536 bytes by default. A runner that wrote all the input before reading
  // would block for good: cat stops reading once its own output pipe is full.
  const std::string bigInput(300000, 'z');
  const CmdCase cases[] = {
      {"missing program", {"/nonexistent/program"}, "", 127, "", ""},
      {"exit code", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      // More than a pipe holds on standard output before anything on error.
      {"full output pipe",
       {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo done >&2"},
       "",
       0,
       big,
       "done\n"},
      // No input: the child sees end of file at once, or cat would hang.
      {"empty input", {"/bin/cat"}, "", 0, "", ""},
      // Input and output larger than the pipes, moving at the same time.
      {"input echoed", {"/bin/cat"}, bigInput, 0, bigInput, ""},
      {"killed by a signal", {"/bin/sh", "-c", "echo before; kill -KILL $$"}, "", -1, "before\n", ""},
      // A child that never reads its input must not hurt the caller.
      {"input not read", {"/bin/true"}, bigInput, 0, "", ""},
  };
  for (const CmdCase &c : cases) {
    // Filled beforehand to show that both texts are replaced, also when the program is missing and
    // there is nothing to return.
    std::string out = "stale", err = "stale";
    EXPECT_EQ(c.rc, Util::ExecuteCmd(c.argv, c.input, out, err)) << c.name;
    EXPECT_EQ(c.out.size(), out.size()) << c.name;
    // Compared as a bool so that a failure does not print 300000 characters; the size check before
    // it gives the first hint.
    EXPECT_TRUE(c.out == out) << c.name;
    EXPECT_EQ(c.err, err) << c.name;
  }
}

TEST(ExecuteCmd, ShorterFormsDiscardWhatTheyDoNotReturn) {
  std::string out, err;
  // The error text is dropped, not mixed into out.
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/sh", "-c", "cat; echo e >&2"}, "in", out));
  EXPECT_EQ("in", out);
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/sh", "-c", "echo o; echo e >&2"}, out));
  EXPECT_EQ("o\n", out);
  // This form returns both streams; cat meets end of file at once, so out is empty.
  EXPECT_EQ(0, Util::ExecuteCmdNoInput({"/bin/sh", "-c", "cat; echo e >&2"}, out, err));
  EXPECT_EQ("", out);
  EXPECT_EQ("e\n", err);
}

// The child gets nothing of the caller but its argument vector: no
// environment, no descriptor beyond 0 to 2, no blocked or ignored signal.
TEST(ExecuteCmd, ChildInheritsNothing) {
  setenv("SBUNDLE_SECRET", "x", 1);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // With 0 to 2 taken, the descriptor is one the child must not have. If it were inherited, the
  // listing below would gain a line.
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal stays blocked across exec, and so does an ignored one stay ignored, so the
  // runner has to reset both in the child.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  std::string env, fds, sigs;
  EXPECT_EQ(0, Util::ExecuteCmd({"/usr/bin/env"}, env));
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/ls", "/proc/self/fd"}, fds));
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, sigs));

  // The caller's state is put back before the results are checked, because the ASSERT below leaves
  // the test at once and later tests share this process.
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  unsetenv("SBUNDLE_SECRET");

  EXPECT_EQ("", env);
  // ls itself holds one more, the directory it lists.
  EXPECT_EQ("0\n1\n2\n3\n", fds);
  // The classic signals (1 to 31) only: the C library's own real-time ones
  // are outside a program's reach.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(2, std::sscanf(sigs.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored)) << sigs;
  // Signal n is bit n-1 of the mask: SIGTERM (15) would show as 0x4000 and SIGPIPE (13) as 0x1000.
  // 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(0u, blocked & 0x7fffffffu) << sigs;
  EXPECT_EQ(0u, ignored & 0x7fffffffu) << sigs;
}

// One recorded host: two command outputs go in; the return code, flags and version come out. Rows
// with rc -1 expect no flag and no version, so a failed detection must also clear what the
// previous row set.
struct HostCase {
  const char *uname;
  const char *lsb;
  int rc;
  bool kvm, ubuntu, redhat, kry;
  const char *kryVersion;
};

// Every command has a group of its own: what it leaves running when it
// exits is ended, and a deadline or a cancellation ends the whole group.
TEST(ExecuteCmd, GroupsDeadlinesAndCancellation) {
  std::string out, err;
  // The background sleep holds the output pipe open: without its group
  // being ended, the run would last an hour.
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/sh", "-c", "/bin/sleep 3600 & echo done"}, "", out, err));
  EXPECT_EQ("done\n", out);

  OrvSb::CmdLimits limits;
  // The shell waits for an hour's sleep, so only the deadline can end this run. What was printed
  // before then is still returned.
  limits.deadlineMs = 300;
  OrvSb::CmdEnd end;
  EXPECT_EQ(
      -1, Util::ExecuteBounded({"/bin/sh", "-c", "/bin/sleep 3600 & echo started; wait"}, "", limits, out, err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kDeadline, end);
  EXPECT_EQ("started\n", out);

  int asked = 0;
  // Zero means no deadline, which leaves the cancellation as the only way to end the sleep.
  limits.deadlineMs = 0;
  // Says no twice and yes the third time, so the run must keep asking while the command is
  // running.
  limits.cancelled = [&asked] { return ++asked > 2; };
  EXPECT_EQ(-1, Util::ExecuteBounded({"/bin/sleep", "3600"}, "", limits, out, err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kCancelled, end);

  // A cancellation that is never granted must not change an ordinary exit.
  limits.cancelled = [] { return false; };
  EXPECT_EQ(3, Util::ExecuteBounded({"/bin/sh", "-c", "exit 3"}, "", limits, out, err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kExited, end);
}

// The run's policy, event by event: the deadline and the cancellation hold
// until all of the command is reaped, whatever it does with its pipes.
TEST(CmdState, Table) {
  using OrvSb::CmdEnd;
  using OrvSb::CmdState;
  using A = CmdState::Verdict::Action;
  // kNext asks the policy what to do; the other events tell it what happened, except kAsk, which
  // checks whether the cancellation is due to be asked.
  enum Ev { kNext, kPipes, kExit, kCancel, kShutdown, kKilled, kReaped, kAsk };
  struct Step {
    // Milliseconds on the test's own clock. Only Next, Killed, AllReaped and AskCancel are given
    // it.
    int64_t at;
    Ev ev;
    // A wait status keeps the exit code in its second byte and the signal in the low bits: 3 << 8
    // is exit code 3, while 9 and 15 are deaths by signal, for which Result gives -1.
    int arg;         // kPipes: open pipes; kExit: wait status; kAsk: whether to ask
    // Not read for the other events, whose rows hold kWait as filler.
    A action;        // kNext
    int64_t waitMs;  // kNext: -1 for any
  };
  struct Case {
    const char *name;
    int64_t deadline;
    bool cancellable;
    // In the first case, Next at 10 waits the 990 left of 1000. The leader's exit at 20 still
    // leads to a kill, for the rest of its group, and Next then polls every kReapPollMs until all
    // is reaped.
    std::vector<Step> steps;
    // The first cause stands: in the second case the deadline passes at 1000, so the cancellation
    // at 1001 and the death by signal at 1010 leave it kDeadline.
    CmdEnd end;
    int result;
    // True when the run gave up kKillWaitMs after the kill without everything being reaped. A pipe
    // still open after reaping is another matter: it is waited for during kDrainMs and leaves this
    // false.
    bool unreaped;
  } cases[] = {
      {"exits by itself after closing its pipes",
       1000,
       false,
       {{0, kNext, 0, A::kWait, 1000},
        {10, kPipes, 0, A::kWait, 0},
        {10, kNext, 0, A::kWait, 990},
        {20, kExit, 3 << 8, A::kWait, 0},
        {20, kNext, 0, A::kKill, 0},
        {20, kKilled, 0, A::kWait, 0},
        {20, kNext, 0, A::kWait, CmdState::kReapPollMs},
        {30, kReaped, 0, A::kWait, 0},
        {30, kNext, 0, A::kFinish, 0}},
       CmdEnd::kExited,
       3,
       false},
      {"closes its pipes and runs past its deadline",
       1000,
       false,
       {{5, kPipes, 0, A::kWait, 0},
        {999, kNext, 0, A::kWait, 1},
        {1000, kNext, 0, A::kKill, 0},
        {1000, kKilled, 0, A::kWait, 0},
        {1001, kCancel, 0, A::kWait, 0},
        {1010, kExit, 9, A::kWait, 0},
        {1010, kReaped, 0, A::kWait, 0},
        {1010, kNext, 0, A::kFinish, 0}},
       CmdEnd::kDeadline,
       -1,
       false},
      {"cancelled while its pipes are closed",
       0,
       true,
       {{0, kPipes, 0, A::kWait, 0},
        {0, kAsk, 1, A::kWait, 0},
        {100, kAsk, 0, A::kWait, 0},
        {100, kNext, 0, A::kWait, 100},
        {200, kAsk, 1, A::kWait, 0},
        {200, kCancel, 0, A::kWait, 0},
        {200, kNext, 0, A::kKill, 0},
        {200, kAsk, 0, A::kWait, 0},
        {200, kKilled, 0, A::kWait, 0},
        {250, kExit, 9, A::kWait, 0},
        {250, kReaped, 0, A::kWait, 0},
        {250, kNext, 0, A::kFinish, 0}},
       CmdEnd::kCancelled,
       -1,
       false},
      {"killed and never reaped",
       1000,
       true,
       {{1000, kNext, 0, A::kKill, 0},
        {1000, kKilled, 0, A::kWait, 0},
        {1000 + CmdState::kKillWaitMs - 1, kNext, 0, A::kWait, 1},
        {1000 + CmdState::kKillWaitMs, kNext, 0, A::kFinish, 0}},
       CmdEnd::kDeadline,
       -1,
       true},
      {"a process that escaped holds a pipe once all is reaped",
       0,
       false,
       {{0, kNext, 0, A::kWait, INT64_MAX},
        {50, kExit, 0, A::kWait, 0},
        {50, kNext, 0, A::kKill, 0},
        {50, kKilled, 0, A::kWait, 0},
        {60, kReaped, 0, A::kWait, 0},
        {60, kPipes, 1, A::kWait, 0},
        {60, kNext, 0, A::kWait, CmdState::kDrainMs},
        {60 + CmdState::kDrainMs, kNext, 0, A::kFinish, 0}},
       CmdEnd::kExited,
       0,
       false},
      {"the process ends",
       0,
       false,
       {{10, kShutdown, 0, A::kWait, 0},
        {10, kNext, 0, A::kKill, 0},
        {10, kKilled, 0, A::kWait, 0},
        {11, kExit, 9, A::kWait, 0},
        {11, kReaped, 0, A::kWait, 0},
        {11, kPipes, 0, A::kWait, 0},
        {11, kNext, 0, A::kFinish, 0}},
       CmdEnd::kShutdown,
       -1,
       false},
      {"ended by a signal of its own",
       0,
       false,
       {{10, kExit, 15, A::kWait, 0},
        {10, kNext, 0, A::kKill, 0},
        {10, kKilled, 0, A::kWait, 0},
        {10, kReaped, 0, A::kWait, 0},
        {10, kPipes, 0, A::kWait, 0},
        {10, kNext, 0, A::kFinish, 0}},
       CmdEnd::kExited,
       -1,
       false},
  };
  for (const Case &c : cases) {
    // Starting at time 0 makes a deadline of 1000 fall at 1000 in the steps.
    CmdState st(0, c.deadline, c.cancellable);
    int n = 0;
    for (const Step &s : c.steps) {
      // All steps fail at the same source lines, so the trace gives the case and the step.
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(++n));
      switch (s.ev) {
        case kNext: {
          CmdState::Verdict v = st.Next(s.at);
          EXPECT_EQ(s.action, v.action);
          // The time counts only with kWait; a kill or a finish is due at once.
          if (s.waitMs >= 0 && s.action == A::kWait) {
            EXPECT_EQ(s.waitMs, v.waitMs);
          }
          break;
        }
        case kPipes:
          st.PipesOpen(s.arg);
          break;
        case kExit:
          st.LeaderExited(s.arg);
          break;
        case kCancel:
          st.Cancelled();
          break;
        case kShutdown:
          st.Shutdown();
          break;
        case kKilled:
          // Starts the kKillWaitMs count: killed at 1000, the run has 1 ms left at 1000 +
          // kKillWaitMs - 1.
          st.Killed(s.at);
          break;
        case kReaped:
          st.AllReaped(s.at);
          break;
        case kAsk:
          // Questions are spaced out: asked at 0, the cancellation is not due at 100, where Next
          // waits 100 more, and is due again at 200. Once cancelled, it is not asked again.
          EXPECT_EQ(s.arg != 0, st.AskCancel(s.at));
          break;
      }
    }
    EXPECT_EQ(c.end, st.end()) << c.name;
    EXPECT_EQ(c.result, st.Result()) << c.name;
    EXPECT_EQ(c.unreaped, st.unreaped()) << c.name;
  }
}

// A process gone, or a zombie: one that no longer runs.
bool Gone(pid_t pid) {
  // The file starts with the pid, the command name in parentheses and the state letter. Three
  // reads reach the state because the names of the commands used here hold no space. A file that
  // cannot be opened or read counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

// Commands that close their pipes and go on, or leave a child behind in a
// session of its own: the deadline and the cancellation still end them,
// and nothing they started outlives the run. A script touches "$1" once it
// has done all that; only then is it cancelled.
TEST(ExecuteCmd, ClosedPipesAndEscapedChildren) {
  struct Case {
    const char *name;
    // Prints the one pid to look for afterwards: $$ stays the same through exec, and $! is the
    // background child. It is printed before the script closes its own output.
    std::string script;
    int64_t deadlineMs;
    bool cancel;
    OrvSb::CmdEnd end;
    int rc;
  } cases[] = {
      {"closes its pipes, past the deadline", "echo $$; exec >&- 2>&-; exec /bin/sleep 3600", 1500, false,
       OrvSb::CmdEnd::kDeadline, -1},
      {"closes its pipes, cancelled", "echo $$; exec >&- 2>&-; : > \"$1\"; exec /bin/sleep 3600", 0, true,
       OrvSb::CmdEnd::kCancelled, -1},
      {"a setsid child holds the pipes", "/usr/bin/setsid /bin/sleep 3600 & echo $!; exit 4", 0, false,
       OrvSb::CmdEnd::kExited, 4},
      {"a setsid child without pipes", "/usr/bin/setsid /bin/sleep 3600 >&- 2>&- </dev/null & echo $!; exit 0", 0,
       false, OrvSb::CmdEnd::kExited, 0},
      {"a setsid child, past the deadline", "/usr/bin/setsid /bin/sleep 3600 & echo $!; exec /bin/sleep 3600", 1500,
       false, OrvSb::CmdEnd::kDeadline, -1},
      {"a setsid grandchild whose parent ended",
       "/bin/sh -c '/usr/bin/setsid /bin/sleep 3600 >&- 2>&- & echo $!'; exec >&- 2>&-; : > \"$1\"; "
       "exec /bin/sleep 3600",
       0, true, OrvSb::CmdEnd::kCancelled, -1},
  };
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char dir[] = "/tmp/sbundle-util.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string marker = std::string(dir) + "/ready";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by an earlier case would cancel this one before its script had done anything.
    unlink(marker.c_str());
    OrvSb::CmdLimits limits;
    limits.deadlineMs = c.deadlineMs;
    if (c.cancel) {
      limits.cancelled = [&marker] { return access(marker.c_str(), F_OK) == 0; };
    }
    std::string out, err;
    OrvSb::CmdEnd end;
    // After sh -c, the word behind the script becomes $0 and the next one $1, so "sh" fills the
    // first place and the marker lands in "$1".
    EXPECT_EQ(c.rc, Util::ExecuteBounded({"/bin/sh", "-c", c.script, "sh", marker}, "", limits, out, err, &end));
    EXPECT_EQ(c.end, end);
    // A deadline may pass before a loaded machine ran the script at all:
    // then there is nothing to look for.
    const pid_t left = static_cast<pid_t>(std::atoi(out.c_str()));
    if (c.deadlineMs == 0 || left > 0) {
      // Output without a number gives 0, and /proc has no process 0, so Gone would report success
      // for a pid that was never printed.
      ASSERT_GT(left, 1) << out;
      // Looked at right after the return, without a grace period: the runner must have ended the
      // process by then.
      EXPECT_TRUE(Gone(left)) << "pid " << left << " outlived the run";
    }
  }
  // rmdir removes only an empty directory, so the marker goes first.
  unlink(marker.c_str());
  rmdir(dir);
}

// Head and tail of a stream, as they arrived, with the count between.
TEST(BoundedText, KeepsHeadAndTail) {
  struct Case {
    // Bytes kept at each end, so a stream of up to twice this many comes out whole, such as
    // "12345678" with 4.
    size_t keep;
    std::vector<std::string> pieces;
    // The note stands on its own line: a line end is added after "a\nbc", but not after "ab\n",
    // which already has one. In the third row 13 bytes less 4 at each end leave 5 out.
    std::string text;
    uint64_t leftOut;
  } cases[] = {
      {8, {"abc", "def"}, "abcdef", 0},
      {4, {"12345678"}, "12345678", 0},
      {4, {"a\nbc", "d\nef", "gh\nij"}, "a\nbc\n[5 bytes left out]\nh\nij", 5},
      {4, {"ab\ncd\nef\ngh\nij\n"}, "ab\nc\n[7 bytes left out]\n\nij\n", 7},
      {3, {"ab\n", "cdef", "ghi"}, "ab\n[4 bytes left out]\nghi", 4},
      // One long line without a line end keeps its start and its end.
      {4, {"abcdefghijkl"}, "abcd\n[4 bytes left out]\nijkl", 4},
      {3, {"a", "b", "c", "d", "e", "f", "g"}, "abc\n[1 bytes left out]\nefg", 1},
  };
  for (const Case &c : cases) {
    OrvSb::BoundedText t(c.keep);
    std::string whole;
    for (const std::string &p : c.pieces) {
      // Pieces are cut at odd places, down to single bytes, because the result must depend on the
      // joined stream and not on how it arrived.
      t.Add(p.data(), p.size());
      whole += p;
    }
    EXPECT_EQ(c.text, t.Text()) << whole;
    EXPECT_EQ(c.leftOut, t.LeftOut()) << whole;
  }
}

TEST(InitVersionInfo, RecordedOutputs) {
  // The two long rows lie on either side of the length limit. "Linux ", 42 digits and the line end
  // make 49 bytes and are accepted; one digit more makes 50 and is refused.
  const HostCase cases[] = {
      {"Linux 6.1.0-18-amd64\n", "Ubuntu\n", 0, true, true, false, false, ""},
      {"Linux 6.1.0-18-amd64\n", "Debian\n", 0, true, false, false, false, ""},
      {"Linux 3.10.0\n", "RedHatEnterpriseServer\n", 0, true, false, true, false, ""},
      {"Torvane 7.0.3\n", "", 0, false, false, false, true, "7.0.3"},
      {"Linux 0123456789012345678901234567890123456789012\n", "Ubuntu\n", -1, false, false, false, false, ""},
      {"Linux 012345678901234567890123456789012345678901\n", "Ubuntu\n", 0, true, true, false, false, ""},
      {"Linux\n", "Ubuntu\n", -1, false, false, false, false, ""},
      {"", "Ubuntu\n", -1, false, false, false, false, ""},
      {"FreeBSD 13.2\n", "", -1, false, false, false, false, ""},
  };
  for (const HostCase &c : cases) {
    std::vector<std::vector<std::string>> ran;
    // Stands in for running programs and notes each argument vector in order. It returns 0 for
    // each command, so a result of -1 comes from the text alone.
    int rc = Util::InitVersionInfo([&](const std::vector<std::string> &argv, std::string &out) {
      ran.push_back(argv);
      out = argv[0] == "/bin/uname" ? c.uname : c.lsb;
      return 0;
    });
    EXPECT_EQ(c.rc, rc) << c.uname;
    EXPECT_EQ(c.kvm, Util::IsKvm()) << c.uname;
    EXPECT_EQ(c.ubuntu, Util::IsUbuntu()) << c.uname;
    EXPECT_EQ(c.redhat, Util::IsRedHat()) << c.uname;
    EXPECT_EQ(c.kry, Util::IsKry()) << c.uname;
    EXPECT_EQ(c.kryVersion, Util::GetKryVersion()) << c.uname;
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ((std::vector<std::string>{"/bin/uname", "-s", "-r"}), ran[0]);
    // A KVM host needs a second command to learn its distribution, and no third.
    if (c.kvm) {
      ASSERT_EQ(2u, ran.size());
      EXPECT_EQ((std::vector<std::string>{"/usr/bin/lsb_release", "-si"}), ran[1]);
    }
  }
}

// Without a runner passed in, the real host is examined, so this passes only where the tests run
// on Linux.
TEST(InitVersionInfo, ThisHostIsKvm) {
  EXPECT_EQ(0, Util::InitVersionInfo());
  EXPECT_TRUE(Util::IsKvm());
  EXPECT_FALSE(Util::IsKry());
}

TEST(UtilText, JoinSplitStrip) {
  EXPECT_EQ("", Util::ToString(std::vector<std::string>{}));
  EXPECT_EQ("a,,b", Util::ToString(std::vector<std::string>{"a", "", "b"}));
  // Sets and maps are joined in key order, so the text does not depend on the order of insertion.
  EXPECT_EQ("a,b", Util::ToString(std::set<std::string>{"b", "a"}));
  EXPECT_EQ("a:1, b:2", Util::ToString(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ("{a:x,y}", Util::ToString(std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}}));
  EXPECT_EQ("{a:}, {b:z}", Util::ToString(std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"z"}}}));

  // A separator at the end adds no empty item, while one at the start or a doubled one does: "a,"
  // gives one item, ",a" gives two.
  struct SplitCase {
    std::string s;
    std::vector<std::string> items;
  } splits[] = {
      {"", {}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {",a", {"", "a"}},
  };
  for (const SplitCase &c : splits) {
    // The old item must be gone afterwards, even for an empty string, which yields no items.
    std::vector<std::string> out = {"stale"};
    Util::Split(c.s, ',', out);
    EXPECT_EQ(c.items, out) << c.s;
  }

  struct StripCase {
    std::string s, prefix;
    // Characters also cut from the end once the prefix is off: ".conf" less 2 is ".co". A count
    // above the remaining length, as 9 here, leaves an empty string.
    size_t n;
    // False when the prefix does not match, and the string then stays as it was.
    bool ok;
    std::string after;
  } strips[] = {
      {"abc.conf", "abc", 5, true, ""},        {"abc.conf", "abc", 9, true, ""},
      {"abc.conf", "abc", 0, true, ".conf"},   {"abc.conf", "abc", 2, true, ".co"},
      {"abc.conf", "x", 5, false, "abc.conf"}, {"ab", "abc", 0, false, "ab"},
  };
  for (const StripCase &c : strips) {
    std::string s = c.s;
    EXPECT_EQ(c.ok, Util::StripPrefix(s, c.prefix, c.n)) << c.s << " " << c.prefix << " " << c.n;
    EXPECT_EQ(c.after, s) << c.s << " " << c.prefix << " " << c.n;
  }
  EXPECT_EQ("-7", Util::Int2String(-7));
  // The highest byte is the first number: 0x0a is 10, followed by 1, 2 and 3.
  EXPECT_EQ("10.1.2.3", Util::ToStringIpAddress(0x0a010203u));
  EXPECT_EQ(0x0a010203u, Util::ToIntIpAddress("10.1.2.3"));
}

// Adds 10 when its thread has SIGTERM blocked and 1 when not, so one sum tells both how often it
// ran and under which mask: 10 is right, 20 would be two runs.
class Counter : public OrvSb::Runnable {
 public:
  explicit Counter(std::atomic<int> &n) : _n(n) {}
  void Run() override {
    sigset_t now;
    // With a null new set the call changes nothing and only reads the thread's current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    _n += sigismember(&now, SIGTERM) ? 10 : 1;
  }

 private:
  // Refers to the test's own variable, which must outlive the thread.
  std::atomic<int> &_n;
};

TEST(Thread, StartJoinAndErrors) {
  std::atomic<int> n{0};
  OrvSb::Thread t(OrvSb::Thread::JOINABLE, new Counter(n));
  // The id before Start is the largest 32-bit value; once started, the thread must report another.
  EXPECT_EQ(4294967295u, t.GetId());
  try {
    t.Join();
    ADD_FAILURE() << "Join before Start";
  } catch (const OrvSb::Exception &e) {
    EXPECT_EQ("Thread not started yet", e.GetMsg());
  }
  EXPECT_EQ(0, t.Start());
  EXPECT_NE(4294967295u, t.GetId());
  try {
    // Must throw instead of running the object again. The first thread stays joinable, as the Join
    // below shows.
    t.Start();
    ADD_FAILURE() << "second Start";
  } catch (const OrvSb::Exception &e) {
    EXPECT_EQ("thread has been started", e.GetMsg());
  }
  // Waits for Run to end; reading n earlier could still find 0.
  t.Join();
  EXPECT_EQ(10, n.load()) << "the runnable ran once, with SIGTERM blocked";
}

}  // namespace
