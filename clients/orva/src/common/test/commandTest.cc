// The command runner: its policy by a table of scripted runs, without a
// process or a clock; its I/O on real processes that hang, flood their
// output or leave a process behind holding the pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "Command.h"
#include "Util.h"

namespace {

using Action = CommandState::Verdict::Action;

// One event of a scripted run, or a check of the verdict at time 't'.
struct Step {
  enum Op { kNext, kRead, kExit, kKilled, kIdle, kPipes, kTighten, kShutdown, kWatchFails, kWaitFails } op;
  int64_t t = 0;                // the time of the event or verdict; the new deadline for kTighten/kShutdown
  int64_t arg = 0;              // kNext: the wait expected (-1: any); kRead: bytes; kExit: wait status; kPipes: open
                                // pipes; kWatchFails/kWaitFails: errno
  Action want = Action::kWait;  // kNext
  int64_t kept = -1;            // kRead: the bytes kept (-1: all)
};

Step Next(int64_t t, Action want, int64_t wait = -1) { return {Step::kNext, t, wait, want}; }
Step Read(int64_t n, int64_t kept = -1) { return {Step::kRead, 0, n, Action::kWait, kept}; }
Step Exit(int64_t t, int status) { return {Step::kExit, t, status}; }
Step Killed(int64_t t) { return {Step::kKilled, t}; }
Step Idle() { return {Step::kIdle}; }
Step Pipes(int open) { return {Step::kPipes, 0, open}; }
Step Tighten(int64_t deadline) { return {Step::kTighten, deadline}; }
Step Shutdown(int64_t deadline) { return {Step::kShutdown, deadline}; }
Step WatchFails(int err) { return {Step::kWatchFails, 0, err}; }
Step WaitFails(int err) { return {Step::kWaitFails, 0, err}; }

constexpr Action W = Action::kWait, K = Action::kKill, F = Action::kFinish;

TEST(CommandState, Table) {
  struct Row {
    const char *name;
    size_t maxOutput;
    std::vector<Step> steps;
    int result;
    std::string failure;  // the whole text after "command [c] "; "" for none
    int err;
  };
  const int kKill = CommandState::kKillWaitMs, kDrain = CommandState::kDrainMs;
  const Row rows[] = {
      {"ends in time; what the pipes hold is read, then it is done",
       100,
       {Next(0, W, 1000), Read(10), Next(40, W, 960), Exit(50, 0), Pipes(1), Next(50, W, 0), Read(5), Next(51, W, 0),
        Idle(), Next(51, F)},
       0,
       "",
       0},
      {"an exit code", 100, {Exit(10, 3 << 8), Pipes(0), Next(10, F)}, 3, "", 0},
      {"a signal gives the raw status", 100, {Exit(10, SIGKILL), Pipes(0), Next(10, F)}, SIGKILL, "", 0},
      {"past the deadline: killed, reaped, drained",
       100,
       {Next(999, W, 1), Next(1000, K), Next(1000, K), Killed(1000), Next(1000, W, kKill), Exit(1100, SIGKILL),
        Next(1100, W, 0), Idle(), Next(1100, F)},
       -1,
       "timed out after 1 s; its processes were killed",
       ETIMEDOUT},
      {"killed but never reaped: the wait for it ends too",
       100,
       {Next(1000, K), Killed(1000), Next(1000 + kKill - 1, W, 1), Next(1000 + kKill, F)},
       -1,
       "timed out after 1 s; its processes were killed; it was not reaped within 5 s",
       ETIMEDOUT},
      {"the shutdown cut-off comes first",
       100,
       {Shutdown(500), Next(400, W, 100), Next(500, K), Killed(500), Exit(510, SIGKILL), Pipes(0), Next(510, F)},
       -1,
       "cut off: orva is shutting down; its processes were killed",
       ETIMEDOUT},
      {"a later deadline never extends the run",
       100,
       {Shutdown(5000), Tighten(9000), Next(1000, K)},
       -1,
       "timed out after 1 s",
       ETIMEDOUT},
      {"output past the bound: kept up to it, the command killed at once",
       100,
       {Read(60), Read(60, 40), Read(10, 0), Next(10, K), Killed(10), Exit(20, SIGKILL), Pipes(0), Next(20, F)},
       -1,
       "output cut at 100 bytes; its processes were killed",
       EFBIG},
      {"output past the bound after the exit: reading stops",
       100,
       {Exit(10, 0), Read(150, 100), Next(10, F)},
       -1,
       "output cut at 100 bytes",
       EFBIG},
      {"the watch fails: killed rather than waited for without a deadline",
       100,
       {Next(0, W, 1000), WatchFails(ENOMEM), Next(10, K), Killed(10), WatchFails(ENOMEM), Next(20, W, kKill - 10),
        Exit(30, SIGKILL), Next(30, W, 0), Idle(), Next(30, F)},
       -1,
       std::string("could not be watched: ") + strerror(ENOMEM) + "; its processes were killed",
       ENOMEM},
      {"the wait fails",
       100,
       {WaitFails(ECHILD), Next(10, F)},
       -1,
       std::string("could not be waited for: ") + strerror(ECHILD),
       ECHILD},
      {"a process left behind keeps the pipes filling: read for a while only",
       100,
       {Exit(100, 0), Pipes(1), Next(100, W, 0), Next(100 + kDrain - 1, W, 0), Next(100 + kDrain, F)},
       0,
       "",
       0},
      {"nothing is read before the verdict: a run not yet reaped has no result", 100, {Next(0, W, 1000)}, -1, "", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CommandState s(1000, row.maxOutput);
    for (size_t i = 0; i < row.steps.size(); i++) {
      const Step &st = row.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (st.op) {
        case Step::kNext: {
          CommandState::Verdict v = s.Next(st.t);
          EXPECT_EQ(st.want, v.action);
          if (st.want == W && st.arg >= 0) {
            EXPECT_EQ(st.arg, v.waitMs);
          }
          break;
        }
        case Step::kRead:
          EXPECT_EQ(st.kept < 0 ? st.arg : st.kept, static_cast<int64_t>(s.Read(static_cast<size_t>(st.arg))));
          break;
        case Step::kExit:
          s.Exited(static_cast<int>(st.arg), st.t);
          break;
        case Step::kKilled:
          s.Killed(st.t);
          break;
        case Step::kIdle:
          s.Idle();
          break;
        case Step::kPipes:
          s.PipesOpen(static_cast<int>(st.arg));
          break;
        case Step::kTighten:
          s.Tighten(st.t, false);
          break;
        case Step::kShutdown:
          s.Tighten(st.t, true);
          break;
        case Step::kWatchFails:
          s.WatchFailed(static_cast<int>(st.arg));
          break;
        case Step::kWaitFails:
          s.WaitFailed(static_cast<int>(st.arg));
          break;
      }
    }
    EXPECT_EQ(row.result, s.Result());
    EXPECT_EQ(row.failure.empty() ? "" : "command [c] " + row.failure, s.Failure("c", 1));
    EXPECT_EQ(row.err, s.Errno());
  }
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

CommandJob Argv(std::vector<std::string> argv) {
  CommandJob job;
  job.argv = std::move(argv);
  job.inheritEnv = false;
  job.env = {"PATH=/usr/bin:/bin"};
  job.in = CommandJob::In::kNull;
  job.out = CommandJob::Out::kCollect;
  job.err = CommandJob::Out::kToOut;
  return job;
}

// A program that never ends is killed at its time-out, and the run says so.
TEST(RunCommand, HangingProgramEndsAtItsTimeout) {
  CommandJob job = Argv({"/bin/sleep", "300"});
  job.timeoutSeconds = 1;
  pid_t pid = -1;
  job.started = [&](pid_t p) { pid = p; };
  CommandRun run;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, RunCommand(job, run));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_LT(SecondsSince(t0), 60.0);
  EXPECT_EQ("command [/bin/sleep 300] timed out after 1 s; its processes were killed", run.failure);
  ASSERT_GT(pid, 0);
  EXPECT_NE(0, kill(pid, 0));  // reaped, not a zombie
}

// A program that floods its output is cut at the bound and killed at once,
// long before its time-out; what was kept is the bound's worth.
TEST(RunCommand, FloodingProgramIsCutAtTheBound) {
  CommandJob job = Argv({"/usr/bin/yes"});
  job.maxOutput = 1 << 16;
  job.timeoutSeconds = 600;
  CommandRun run;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, RunCommand(job, run));
  EXPECT_EQ(EFBIG, errno);
  EXPECT_LT(SecondsSince(t0), 300.0);
  std::string want;
  while (want.size() < size_t{1 << 16}) {
    want += "y\n";
  }
  EXPECT_EQ(want, run.out);
  EXPECT_EQ("command [/usr/bin/yes] output cut at 65536 bytes; its processes were killed", run.failure);
}

// The host task's form: a command line that floods is cut at the default
// bound instead of filling orva's memory until its time-out.
TEST(RunCommand, ShellCommandOutputIsBounded) {
  std::string out, errors;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, Util::ExecuteCmd("yes", out, &errors, 600));
  EXPECT_LT(SecondsSince(t0), 300.0);
  EXPECT_EQ("command [yes] output cut at " + std::to_string(kMaxCommandOutput) + " bytes; its processes were killed",
            out);
  EXPECT_NE(std::string::npos, errors.find("output cut at")) << errors;
}

// A command that leaves a process behind holding its pipes ends when the
// command itself ends; the process left behind is its own.
TEST(RunCommand, ChildHoldingThePipesDoesNotHoldUpTheCaller) {
  CommandJob job = Argv({"/bin/sh", "-c", "sleep 300 & echo $!"});
  job.timeoutSeconds = 600;
  CommandRun run;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, RunCommand(job, run)) << run.failure;
  EXPECT_LT(SecondsSince(t0), 60.0);
  EXPECT_EQ("", run.failure);
  pid_t left = static_cast<pid_t>(std::stol(run.out));
  EXPECT_EQ(0, kill(left, SIGKILL));
}

// The argument-vector form: no shell, no environment but the one given,
// standard input /dev/null, standard error where asked.
TEST(RunCommand, ArgumentsEnvironmentAndStreams) {
  CommandRun run;
  EXPECT_EQ(0, RunCommand(Argv({"/usr/bin/env"}), run));
  EXPECT_EQ("PATH=/usr/bin:/bin\n", run.out);
  EXPECT_EQ(0, RunCommand(Argv({"/bin/echo", "a;b", "$(c)"}), run));
  EXPECT_EQ("a;b $(c)\n", run.out);
  EXPECT_EQ(0, RunCommand(Argv({"/bin/cat"}), run));
  EXPECT_EQ("", run.out);
  CommandJob both = Argv({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
  EXPECT_EQ(4, RunCommand(both, run));
  EXPECT_EQ("out\nerr\n", run.out);
  both.err = CommandJob::Out::kNull;
  EXPECT_EQ(4, RunCommand(both, run));
  EXPECT_EQ("out\n", run.out);
  CommandJob fed = Argv({"/bin/cat"});
  fed.in = CommandJob::In::kText;
  fed.input = "no line end";
  EXPECT_EQ(0, RunCommand(fed, run));
  EXPECT_EQ("no line end", run.out);
  EXPECT_EQ(-1, RunCommand(Argv({"/nonexistent/program"}), run));
  EXPECT_EQ(0u, run.failure.find("popen failed: ")) << run.failure;
}

// A background program is killed with what it started and reaped.
TEST(RunCommand, SpawnedProgramIsKilledAndReaped) {
  int fd = -1;
  std::string error;
  pid_t pid = SpawnCommand(Argv({"/bin/sh", "-c", "echo up; sleep 300"}), &fd, error);
  ASSERT_GT(pid, 0) << error;
  char buf[8] = {};
  EXPECT_EQ(3, read(fd, buf, 3));
  EXPECT_TRUE(KillCommand(pid));
  EXPECT_EQ(0, read(fd, buf, sizeof buf));  // the sleep is gone too: the pipe has no writer left
  close(fd);
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
  EXPECT_FALSE(KillCommand(pid));
}

}  // namespace
