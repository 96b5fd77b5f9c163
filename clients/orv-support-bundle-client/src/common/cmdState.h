// The policy of one bounded command run: it holds no descriptor, makes no
// call and is handed the steady-clock time, so a table drives it. The
// runner in util.cc is the I/O around it: it spawns, pumps the pipes,
// watches the command's own exit, kills and reaps as the state says.
//
// The deadline and the cancellation are looked at until the command and
// everything it started have been reaped, not until its pipes close: a
// command may close them and go on.
#ifndef SBUNDLE_COMMON_CMD_STATE_H
#define SBUNDLE_COMMON_CMD_STATE_H

#include <cstdint>

namespace OrvSb {

// How a command's run ends.
enum class CmdEnd {
  kExited,     // it ended by itself (normally or by a signal)
  kDeadline,   // its deadline passed: its processes were killed
  kCancelled,  // 'cancelled' said so: its processes were killed
  kShutdown,   // the process is ending: not started, or its processes killed
};

class CmdState {
 public:
  enum class Phase {
    kRunning,   // its pipes are read, its exit, deadline and cancellation watched
    kMustKill,  // the I/O has to kill what is left of it now
    kKilling,   // killed: the reaping of all of it is awaited, for a while
    kDraining,  // all reaped: what its pipes still hold is read, for a while
    kDone,
  };
  struct Verdict {
    enum Action { kWait, kKill, kFinish } action;
    // kWait: the longest the I/O may block before it asks again.
    int64_t waitMs;
  };

  // How often a running command's cancellation is asked for.
  static const int64_t kCancelPollMs = 200;
  // How long what was killed may take to be reaped, how often the I/O
  // looks meanwhile, and how long pipes are read once all is reaped (a
  // process that escaped every look may hold them).
  static const int64_t kKillWaitMs = 5000;
  static const int64_t kReapPollMs = 20;
  static const int64_t kDrainMs = 1000;

  // A run started at 'start' (ms) that must end by 'start + deadlineMs'
  // (no deadline when 0); 'cancellable' says whether a cancellation is to
  // be asked for.
  CmdState(int64_t start, int64_t deadlineMs, bool cancellable)
      : _deadline(deadlineMs > 0 ? start + deadlineMs : INT64_MAX), _cancellable(cancellable) {}

  // The cancellation said so, or the process is ending.
  void Cancelled() { Cut(CmdEnd::kCancelled); }
  void Shutdown() { Cut(CmdEnd::kShutdown); }
  // The command itself exited with 'waitStatus' (it is reaped later, once
  // nothing of it is left): what it left running is killed.
  void LeaderExited(int waitStatus);
  // The I/O killed what it found (after a kKill verdict).
  void Killed(int64_t now);
  // Nothing of the command is left: it and all it started are reaped.
  void AllReaped(int64_t now);
  // How many of its output pipes are still open.
  void PipesOpen(int open) { _pipesOpen = open; }

  // What the I/O must do next.
  Verdict Next(int64_t now);

  Phase phase() const { return _phase; }
  CmdEnd end() const { return _end; }
  bool exited() const { return _exited; }
  // Killed, and not all reaped within kKillWaitMs: the I/O gave up.
  bool unreaped() const { return _unreaped; }
  // Whether the cancellation is to be asked for now: while running, once a
  // kCancelPollMs.
  bool AskCancel(int64_t now);
  // The exit code, or -1 when it was cut, ended by a signal or not reaped.
  int Result() const;

 private:
  void Cut(CmdEnd why);

  Phase _phase = Phase::kRunning;
  CmdEnd _end = CmdEnd::kExited;
  int64_t _deadline;
  bool _cancellable;
  bool _exited = false;
  bool _unreaped = false;
  int _status = 0;
  int _pipesOpen = 2;
  int64_t _killUntil = 0;
  int64_t _drainUntil = 0;
  int64_t _nextAsk = 0;
};

}  // namespace OrvSb

#endif
