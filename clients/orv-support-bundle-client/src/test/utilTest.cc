// The command runner against real programs, host detection over recorded
// outputs, the text utilities and the thread class.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exception.h"
#include "thread.h"
#include "util.h"

namespace {

using OrvSb::Util;

struct CmdCase {
  const char *name;
  std::vector<std::string> argv;
  std::string input;
  int rc;
  std::string out;
  std::string err;
};

TEST(ExecuteCmd, ResultsAndTexts) {
  const std::string big(100000, 'a');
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
    std::string out = "stale", err = "stale";
    EXPECT_EQ(c.rc, Util::ExecuteCmd(c.argv, c.input, out, err)) << c.name;
    EXPECT_EQ(c.out.size(), out.size()) << c.name;
    EXPECT_TRUE(c.out == out) << c.name;
    EXPECT_EQ(c.err, err) << c.name;
  }
}

TEST(ExecuteCmd, ShorterFormsDiscardWhatTheyDoNotReturn) {
  std::string out, err;
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/sh", "-c", "cat; echo e >&2"}, "in", out));
  EXPECT_EQ("in", out);
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/sh", "-c", "echo o; echo e >&2"}, out));
  EXPECT_EQ("o\n", out);
  EXPECT_EQ(0, Util::ExecuteCmdNoInput({"/bin/sh", "-c", "cat; echo e >&2"}, out, err));
  EXPECT_EQ("", out);
  EXPECT_EQ("e\n", err);
}

// The child gets nothing of the caller but its argument vector: no
// environment, no descriptor beyond 0 to 2, no blocked or ignored signal.
TEST(ExecuteCmd, ChildInheritsNothing) {
  setenv("SBUNDLE_SECRET", "x", 1);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  std::string env, fds, sigs;
  EXPECT_EQ(0, Util::ExecuteCmd({"/usr/bin/env"}, env));
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/ls", "/proc/self/fd"}, fds));
  EXPECT_EQ(0, Util::ExecuteCmd({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, sigs));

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
  EXPECT_EQ(0u, blocked & 0x7fffffffu) << sigs;
  EXPECT_EQ(0u, ignored & 0x7fffffffu) << sigs;
}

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
  limits.deadlineMs = 300;
  OrvSb::CmdEnd end;
  EXPECT_EQ(-1, Util::ExecuteBounded({"/bin/sh", "-c", "/bin/sleep 3600 & echo started; wait"}, "", limits, out,
                                     err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kDeadline, end);
  EXPECT_EQ("started\n", out);

  int asked = 0;
  limits.deadlineMs = 0;
  limits.cancelled = [&asked] { return ++asked > 2; };
  EXPECT_EQ(-1, Util::ExecuteBounded({"/bin/sleep", "3600"}, "", limits, out, err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kCancelled, end);

  limits.cancelled = [] { return false; };
  EXPECT_EQ(3, Util::ExecuteBounded({"/bin/sh", "-c", "exit 3"}, "", limits, out, err, &end));
  EXPECT_EQ(OrvSb::CmdEnd::kExited, end);
}

TEST(ExecuteCmd, JudgeCmd) {
  struct Case {
    int64_t elapsed, deadline;
    bool cancelled;
    OrvSb::CmdEnd end;
  } cases[] = {
      {0, 0, false, OrvSb::CmdEnd::kExited},        {999999, 0, false, OrvSb::CmdEnd::kExited},
      {999, 1000, false, OrvSb::CmdEnd::kExited},   {1000, 1000, false, OrvSb::CmdEnd::kDeadline},
      {10, 1000, true, OrvSb::CmdEnd::kCancelled},  {5000, 1000, true, OrvSb::CmdEnd::kCancelled},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.end, OrvSb::JudgeCmd(c.elapsed, c.deadline, c.cancelled)) << c.elapsed << " " << c.deadline;
  }
}

// Head and tail of a stream, cut at line ends, with the count between.
TEST(BoundedText, KeepsHeadAndTail) {
  struct Case {
    size_t keep;
    std::vector<std::string> pieces;
    std::string text;
    uint64_t leftOut;
  } cases[] = {
      {8, {"abc", "def"}, "abcdef", 0},
      {4, {"12345678"}, "12345678", 0},
      {4, {"a\nbc", "d\nef", "gh\nij"}, "a\n[9 bytes left out]\nij", 5},
      {4, {"ab\ncd\nef\ngh\nij\n"}, "ab\n[9 bytes left out]\nij\n", 7},
      {4, {"abcdefghijkl"}, "[12 bytes left out]\n", 4},
      {3, {"a", "b", "c", "d", "e", "f", "g"}, "[7 bytes left out]\n", 1},
  };
  for (const Case &c : cases) {
    OrvSb::BoundedText t(c.keep);
    std::string whole;
    for (const std::string &p : c.pieces) {
      t.Add(p.data(), p.size());
      whole += p;
    }
    EXPECT_EQ(c.text, t.Text()) << whole;
    EXPECT_EQ(c.leftOut, t.LeftOut()) << whole;
  }
}

TEST(InitVersionInfo, RecordedOutputs) {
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
    if (c.kvm) {
      ASSERT_EQ(2u, ran.size());
      EXPECT_EQ((std::vector<std::string>{"/usr/bin/lsb_release", "-si"}), ran[1]);
    }
  }
}

TEST(InitVersionInfo, ThisHostIsKvm) {
  EXPECT_EQ(0, Util::InitVersionInfo());
  EXPECT_TRUE(Util::IsKvm());
  EXPECT_FALSE(Util::IsKry());
}

TEST(UtilText, JoinSplitStrip) {
  EXPECT_EQ("", Util::ToString(std::vector<std::string>{}));
  EXPECT_EQ("a,,b", Util::ToString(std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ("a,b", Util::ToString(std::set<std::string>{"b", "a"}));
  EXPECT_EQ("a:1, b:2", Util::ToString(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ("{a:x,y}", Util::ToString(std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}}));
  EXPECT_EQ("{a:}, {b:z}", Util::ToString(std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"z"}}}));

  struct SplitCase {
    std::string s;
    std::vector<std::string> items;
  } splits[] = {
      {"", {}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {",a", {"", "a"}},
  };
  for (const SplitCase &c : splits) {
    std::vector<std::string> out = {"stale"};
    Util::Split(c.s, ',', out);
    EXPECT_EQ(c.items, out) << c.s;
  }

  struct StripCase {
    std::string s, prefix;
    size_t n;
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
  EXPECT_EQ("10.1.2.3", Util::ToStringIpAddress(0x0a010203u));
  EXPECT_EQ(0x0a010203u, Util::ToIntIpAddress("10.1.2.3"));
}

class Counter : public OrvSb::Runnable {
 public:
  explicit Counter(std::atomic<int> &n) : _n(n) {}
  void Run() override {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    _n += sigismember(&now, SIGTERM) ? 10 : 1;
  }

 private:
  std::atomic<int> &_n;
};

TEST(Thread, StartJoinAndErrors) {
  std::atomic<int> n{0};
  OrvSb::Thread t(OrvSb::Thread::JOINABLE, new Counter(n));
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
    t.Start();
    ADD_FAILURE() << "second Start";
  } catch (const OrvSb::Exception &e) {
    EXPECT_EQ("thread has been started", e.GetMsg());
  }
  t.Join();
  EXPECT_EQ(10, n.load()) << "the runnable ran once, with SIGTERM blocked";
}

}  // namespace
