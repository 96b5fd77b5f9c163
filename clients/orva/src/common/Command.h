// The one command runner of orva: the host task's shell command lines and
// the second platform's argument vectors both run here, each in a process
// group of its own, with a deadline on every wait and a bound on the output
// kept.
//
// CommandState is the policy of one run: it holds no descriptor, makes no
// call and is handed the steady-clock time, so a table drives it. RunCommand
// is the I/O around it: it spawns, pumps the pipes, reaps and kills as the
// state says. Every function may be called from any thread; a run blocks
// its caller until it ends.
#ifndef ORVA_COMMON_COMMAND_H
#define ORVA_COMMON_COMMAND_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a command's output may hold before the run is cut: far above the
// largest reply orva reads (an ovs-vsctl listing of a large host), far below
// what would hurt the agent.
constexpr size_t kMaxCommandOutput = 8u << 20;

// One run of a command, from its spawn to its end.
class CommandState {
 public:
  enum class Phase {
    kReading,       // running: its pipes are read, its exit awaited
    kPastDeadline,  // must be killed: the I/O has to kill it now
    kKilling,       // killed: its reaping is awaited, for a while
    kReaped,        // ended: what its pipes still hold is read
    kDone,          // nothing more to do
  };
  // Why the run ended otherwise than by the command's own exit.
  enum class Cut {
    kNone,
    kTimedOut,     // ran past its time-out
    kShutdown,     // ran past the shutdown cut-off
    kOutput,       // wrote more than the bound
    kWatchFailed,  // its pipes or its exit could not be watched (poll)
    kWaitFailed,   // it could not be waited for (waitpid)
  };
  struct Verdict {
    enum Action { kWait, kKill, kFinish } action;
    int waitMs;      // kWait: the longest the I/O may block before asking again
    bool watchExit;  // kWait: whether the command's exit is still awaited
  };

  // How long a killed command may take to be reaped, and how long pipes
  // that a process left behind keeps filling are read once the command
  // ended: both bound a wait that nothing else bounds.
  static const int kKillWaitMs = 5000;
  static const int kDrainMs = 1000;

  // A run that must end by 'deadline' (steady-clock ms), keeping at most
  // 'maxOutput' bytes of output.
  CommandState(int64_t deadline, size_t maxOutput) : _deadline(deadline), _maxOutput(maxOutput) {}

  // Brings the deadline forward (never back); 'byShutdown' says why.
  void Tighten(int64_t deadline, bool byShutdown);
  // 'n' bytes were read from one of the pipes: returns how many of them to
  // keep; the rest is past the bound and cuts the run.
  size_t Read(size_t n);
  // A pipe reached its end (or failed); 'open' pipes remain.
  void PipesOpen(int open) { _pipesOpen = open; }
  // A wait that was told to block for 0 ms found nothing to read.
  void Idle() { _idle = true; }
  // The command was reaped with 'waitStatus'.
  void Exited(int waitStatus, int64_t now);
  // poll failed with 'err': the run can no longer be watched.
  void WatchFailed(int err);
  // waitpid failed with 'err'.
  void WaitFailed(int err);
  // The I/O killed the command (after a kKill verdict).
  void Killed(int64_t now);

  // What the I/O must do next.
  Verdict Next(int64_t now);

  Phase phase() const { return _phase; }
  Cut cut() const { return _cut; }
  bool reaped() const { return _reaped; }
  // Killed, and not reaped within kKillWaitMs: the I/O gave up on it.
  bool unreaped() const { return _unreaped; }
  // The run's result: the exit code, the raw wait status when a signal
  // ended the command, -1 when it was cut or could not be waited for.
  int Result() const;
  // The failure text of a cut run ("" when none), naming 'cmd' and, for a
  // time-out, 'limitSeconds'.
  std::string Failure(const std::string &cmd, int limitSeconds) const;
  // The errno that fits the result: ETIMEDOUT for a kill, else the error
  // of the failed call; 0 when the command ended by itself.
  int Errno() const;

 private:
  void Kill(Cut why);

  Phase _phase = Phase::kReading;
  Cut _cut = Cut::kNone;
  int64_t _deadline;
  bool _byShutdown = false;
  size_t _maxOutput;
  size_t _kept = 0;
  bool _overflow = false;
  int _pipesOpen = -1;  // not told yet
  bool _idle = false;
  bool _reaped = false;
  bool _killed = false;
  bool _unreaped = false;
  int _status = 0;
  int _err = 0;
  int64_t _killWaitUntil = 0;
  int64_t _drainUntil = 0;
};

// What to run and how.
struct CommandJob {
  // The program and its arguments; argv[0] is the program's path, run as
  // it stands (no search). For a shell command line: {"/bin/sh", "-c", line}.
  std::vector<std::string> argv;
  // The text shown in failure texts; argv joined by blanks when empty.
  std::string text;
  // The environment: orva's own when 'inheritEnv', else exactly 'env'.
  bool inheritEnv = true;
  std::vector<std::string> env;
  // Standard input: orva's own, /dev/null, or a pipe fed 'input' (no line
  // end added) and then closed.
  enum class In { kInherit, kNull, kText } in = In::kInherit;
  std::string input;
  // Standard output and standard error: orva's own, /dev/null, collected,
  // or (standard error only) into the same collection as standard output.
  enum class Out { kInherit, kNull, kCollect, kToOut };
  Out out = Out::kInherit;
  Out err = Out::kInherit;
  // Seconds the command may run; 0: Util::GetCommandTimeout. The shutdown
  // cut-off (Util::EndCommandsWithin) bounds it as well.
  int timeoutSeconds = 0;
  size_t maxOutput = kMaxCommandOutput;
  // Called with the pid once the command is started (on the caller's
  // thread), for a caller that may have to kill it from elsewhere.
  std::function<void(pid_t)> started;
};

struct CommandRun {
  int status = -1;      // CommandState::Result, -1 when it did not start
  std::string out;      // what was collected from standard output
  std::string err;      // what was collected from standard error
  std::string failure;  // why the run failed otherwise than by its exit status
};

// Runs 'job' to its end and fills 'run'; returns run.status, with errno
// set as CommandState::Errno says when it is -1. A command that could not be
// started gives "popen failed: " and the reason, one whose input could not
// be written "fputs failed: " and the reason; the texts of a cut run are
// those of CommandState::Failure. Output collection ends once the command
// is reaped and what its pipes hold is read, so a process it leaves behind
// holding them does not hold up the caller.
int RunCommand(const CommandJob &job, CommandRun &run);

// Starts 'job' in the background with standard output and standard error
// on a pipe whose read end goes to '*outFd' (close-on-exec; the caller owns
// it); standard input as job.in says ('kText' is taken as /dev/null).
// Returns the pid, or -1 with the reason in 'error'. The caller ends it
// with KillCommand.
pid_t SpawnCommand(const CommandJob &job, int *outFd, std::string &error);

// Kills 'pid' and every process it started, and reaps it, waiting at most
// CommandState::kKillWaitMs. True when a process was there.
bool KillCommand(pid_t pid);

#endif
