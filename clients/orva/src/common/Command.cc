/*
 * Runs external commands by alternating between a state machine that decides and a loop that acts.
 * Each round of RunCommand reports the current deadline and the open pipes, asks for a verdict,
 * then kills, finishes or polls; what it reads, writes and reaps goes back into the state for the
 * next round. Background commands share the spawning and tree-killing code but have no such loop,
 * so their caller reads the pipe and ends them. Both ways depend on the child leading its own
 * process group, because killing addresses that group by the child's pid.
 */
#include "Command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Logger.h"
#include "Util.h"

// ---- The policy of one run ----

void CommandState::Tighten(int64_t deadline, bool byShutdown) {
  // Strictly earlier: a shutdown cut-off equal to the time-out leaves the run counted as timed
  // out.
  if (deadline < _deadline) {
    _deadline = deadline;
    _byShutdown = byShutdown;
  }
}

// The bound covers both pipes together. With a bound of 10 and 8 bytes kept, a read of 5 keeps 2
// and marks the overflow; a read of 2 fills the bound exactly and does not.
size_t CommandState::Read(size_t n) {
  size_t keep = std::min(n, _maxOutput - _kept);
  _kept += keep;
  if (keep < n) {
    _overflow = true;
  }
  return keep;
}

void CommandState::Exited(int waitStatus, int64_t now) {
  _reaped = true;
  _status = waitStatus;
  _phase = Phase::kReaped;
  // An idle poll from before the exit proves nothing, since the command may have written
  // afterwards. Only one seen after the reaping may end the draining.
  _idle = false;
  _drainUntil = now + kDrainMs;
}

void CommandState::WatchFailed(int err) {
  if (_phase == Phase::kReading) {
    _err = err;
    Kill(Cut::kWatchFailed);
  } else if (_phase == Phase::kReaped) {
    // Only what is left in the pipes is lost.
    _phase = Phase::kDone;
  }
  // While killing, the kill's own deadline bounds the wait.
}

// An earlier cut stays the reported reason; the failed wait only ends the run.
void CommandState::WaitFailed(int err) {
  _err = err;
  if (_cut == Cut::kNone) {
    _cut = Cut::kWaitFailed;
  }
  _phase = Phase::kDone;
}

void CommandState::Killed(int64_t now) {
  _killed = true;
  _phase = Phase::kKilling;
  _killWaitUntil = now + kKillWaitMs;
}

void CommandState::Kill(Cut why) {
  if (_cut == Cut::kNone) {
    _cut = why;
  }
  _phase = _reaped ? Phase::kDone : Phase::kPastDeadline;
}

// Where a phase changes, the function calls itself to get the verdict of the new phase. Phases
// only move forward, so this ends after a few steps. Overflow is tested before the deadline and is
// the reason given when both apply.
CommandState::Verdict CommandState::Next(int64_t now) {
  auto waitFor = [now](int64_t until, bool watchExit) {
    // A time already past gives 0, and the upper limit of about 12 days keeps the value within an
    // int.
    int64_t ms = std::max<int64_t>(0, std::min<int64_t>(until - now, 1 << 30));
    return Verdict{Verdict::kWait, static_cast<int>(ms), watchExit};
  };
  switch (_phase) {
    case Phase::kReading:
      if (_overflow) {
        Kill(Cut::kOutput);
        return Next(now);
      }
      if (now >= _deadline) {
        Kill(_byShutdown ? Cut::kShutdown : Cut::kTimedOut);
        return Next(now);
      }
      return waitFor(_deadline, true);
    case Phase::kPastDeadline:
      // Repeated until the I/O reports the kill through Killed, which starts the limited wait for
      // the reaping.
      return Verdict{Verdict::kKill, 0, true};
    case Phase::kKilling:
      if (now >= _killWaitUntil) {
        _unreaped = true;
        _phase = Phase::kDone;
        return Next(now);
      }
      return waitFor(_killWaitUntil, true);
    case Phase::kReaped:
      // A command that ended by itself but wrote too much still counts as cut, so its exit code is
      // not returned.
      if (_overflow && _cut == Cut::kNone) {
        _cut = Cut::kOutput;
      }
      // Draining ends at the first of these: too much output, no pipe open, one empty poll, or the
      // time limit, which matters when a surviving process keeps writing.
      if (_overflow || _pipesOpen == 0 || _idle || now >= _drainUntil) {
        _phase = Phase::kDone;
        return Next(now);
      }
      return Verdict{Verdict::kWait, 0, false};
    case Phase::kDone:
      break;
  }
  return Verdict{Verdict::kFinish, 0, false};
}

int CommandState::Result() const {
  if (_cut != Cut::kNone || _unreaped || !_reaped) {
    return -1;
  }
  // Exit code 3 arrives as wait status 768 and gives 3; an end by signal 15 without a core dump
  // gives the raw status 15.
  return WIFEXITED(_status) ? WEXITSTATUS(_status) : _status;
}

int CommandState::Errno() const {
  switch (_cut) {
    case Cut::kNone:
      return _unreaped ? ETIMEDOUT : 0;
    case Cut::kTimedOut:
    case Cut::kShutdown:
      return ETIMEDOUT;
    case Cut::kOutput:
      return EFBIG;
    case Cut::kWatchFailed:
    case Cut::kWaitFailed:
      return _err;
  }
  return 0;
}

std::string CommandState::Failure(const std::string &cmd, int limitSeconds) const {
  std::string why;
  switch (_cut) {
    // A non-zero exit status is no failure in this sense, so it yields no text.
    case Cut::kNone:
      return "";
    case Cut::kTimedOut:
      why = "timed out after " + std::to_string(limitSeconds) + " s";
      break;
    case Cut::kShutdown:
      why = "cut off: orva is shutting down";
      break;
    case Cut::kOutput:
      why = "output cut at " + std::to_string(_maxOutput) + " bytes";
      break;
    case Cut::kWatchFailed:
      why = std::string("could not be watched: ") + strerror(_err);
      break;
    case Cut::kWaitFailed:
      why = std::string("could not be waited for: ") + strerror(_err);
      break;
  }
  std::string text = "command [" + cmd + "] " + why;
  if (_killed) {
    text += "; its processes were killed";
  }
  if (_unreaped) {
    text += "; it was not reaped within " + std::to_string(kKillWaitMs / 1000) + " s";
  }
  return text;
}

// ---- The I/O ----

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The processes descending from 'root', from one reading of /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR *proc = opendir("/proc")) {
    while (struct dirent *e = readdir(proc)) {
      char *end;
      long pid = std::strtol(e->d_name, &end, 10);
      // Skips entries that are not process numbers, such as "self".
      if (*end != '\0' || pid <= 0) {
        continue;
      }
      // Processes of the whole host end while it is read.
      long ppid;
      if (Util::ParentOfProcStat(Util::ReadProcFile(std::string("/proc/") + e->d_name + "/stat"), &ppid)) {
        children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
      }
    }
    closedir(proc);
  }
  // Walks down from the root through children, grandchildren and so on; the root itself is not in
  // the result.
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Kills the command's process group and every process it started, also
// those that moved to a group of their own (timeout(1) does): stopped first,
// so none forks away while the tree is read, then killed. The command
// itself is reaped by the caller.
void KillTree(pid_t pid) {
  std::set<pid_t> tree;
  // A process may fork between the reading of /proc and its own stop, so the tree is read again
  // until a pass finds nothing new. The limit of 8 keeps a fast-forking tree from holding the
  // caller here.
  for (int pass = 0; pass < 8; pass++) {
    kill(-pid, SIGSTOP);
    bool grew = false;
    for (pid_t p : Descendants(pid)) {
      if (tree.insert(p).second) {
        kill(p, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) {
      break;
    }
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed. The group signal reaches members
  // whose parent has ended and which no longer show up as descendants.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  for (pid_t p : tree) {
    kill(p, SIGKILL);
  }
}

// Blocks SIGPIPE on the calling thread while a command's standard input is
// written, so a command that exits without reading gives EPIPE, not a
// signal; a SIGPIPE raised meanwhile is taken before the mask goes back.
class SigPipeBlock {
 public:
  SigPipeBlock() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
  }
  ~SigPipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // If the thread had SIGPIPE blocked before, a pending one may be older than this object and is
    // left alone. The zero time-out keeps the call from waiting.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&_old, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&_pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }

 private:
  sigset_t _pipe, _old;
};

// The -1 makes a second close harmless and lets poll skip the entry.
void CloseFd(int &fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string Joined(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv) {
    s += (s.empty() ? "" : " ") + a;
  }
  return s;
}

// Starts 'job' in a process group of its own with standard input from
// 'inFd', output on 'outFd' and error on 'errFd' where the job collects
// them; nothing of orva's other descriptors, no blocked signal and the
// default action for every signal (an ignored SIGPIPE would outlive exec,
// and task threads block the termination signals). Returns 0 or the error.
int Spawn(const CommandJob &job, int inFd, int outFd, int errFd, pid_t *pid) {
  if (job.argv.empty()) {
    return EINVAL;
  }
  using Out = CommandJob::Out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (job.in == CommandJob::In::kText && inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  } else if (job.in != CommandJob::In::kInherit) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // An error mode of kToOut is replaced by the mode of standard output: with output collected both
  // share outFd, with output on kNull both go to /dev/null. Inherited streams get no action.
  struct {
    Out mode;
    int fd, target;
  } outs[] = {{job.out, outFd, STDOUT_FILENO},
              {job.err == Out::kToOut ? job.out : job.err, job.err == Out::kToOut ? outFd : errFd, STDERR_FILENO}};
  for (const auto &o : outs) {
    if (o.mode == Out::kCollect || o.mode == Out::kToOut) {
      posix_spawn_file_actions_adddup2(&actions, o.fd, o.target);
    } else if (o.mode == Out::kNull) {
      posix_spawn_file_actions_addopen(&actions, o.target, "/dev/null", O_WRONLY, 0);
    }
  }
  // File actions run in the order they were added, so this must come last; earlier it would close
  // the pipe ends before they are duplicated onto 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a group numbered by its own pid, which KillTree needs
  // for its kill of -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char *> args;
  for (const std::string &a : job.argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char *> env;
  for (const std::string &e : job.env) {
    env.push_back(const_cast<char *>(e.c_str()));
  }
  env.push_back(nullptr);
  // posix_spawn returns the error number itself, so callers use rc and not errno.
  int rc = posix_spawn(pid, job.argv[0].c_str(), &actions, &attr, args.data(), job.inheritEnv ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

int RunCommand(const CommandJob &job, CommandRun &run) {
  const char *fn = "ExecuteCmd";
  run = CommandRun();
  const std::string text = job.text.empty() ? Joined(job.argv) : job.text;
  const int64_t start = SteadyMs();
  const int limit = job.timeoutSeconds > 0 ? job.timeoutSeconds : Util::GetCommandTimeout();
  const int64_t limitMs = static_cast<int64_t>(limit) * 1000;
  bool cut;
  int64_t deadline = Util::CommandDeadline(start, limitMs, cut);
  if (deadline <= start && cut) {
    run.failure = "command [" + text + "] not started: orva is shutting down";
    ORVA_WARN("[%s] %s", fn, run.failure.c_str());
    errno = ECANCELED;
    return -1;
  }
  // A command that inherits standard output writes straight to the descriptor; flushing first
  // keeps text buffered by orva ahead of it.
  fflush(stdout);
  using Out = CommandJob::Out;
  const bool feed = job.in == CommandJob::In::kText;
  const bool collectOut = job.out == Out::kCollect;
  const bool collectErr = job.err == Out::kCollect;
  int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
  auto closeAll = [&] {
    for (int *p : {in, o, e}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((feed && pipe2(in, O_CLOEXEC) != 0) || (collectOut && pipe2(o, O_CLOEXEC) != 0) ||
      (collectErr && pipe2(e, O_CLOEXEC) != 0)) {
    int saved = errno;
    run.failure = std::string("popen failed: ") + strerror(saved);
    closeAll();
    errno = saved;
    return -1;
  }
  pid_t pid;
  int rc = Spawn(job, in[0], o[1], e[1], &pid);
  // The child's ends must be closed here. With a write end still open in orva the output pipes
  // would never reach their end, and with the read end open a write to a command that is gone
  // would not give EPIPE.
  CloseFd(in[0]);
  CloseFd(o[1]);
  CloseFd(e[1]);
  if (rc != 0) {
    run.failure = std::string("popen failed: ") + strerror(rc);
    closeAll();
    errno = rc;
    return -1;
  }
  // Called before the first waitpid, so the pid cannot have been reaped and reused yet.
  if (job.started) {
    job.started(pid);
  }
  // Wakes the wait when the command ends; without it the wait polls.
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<SigPipeBlock> pipeBlock;
  size_t written = 0;
  int writeErrno = 0;
  if (feed) {
    pipeBlock.reset(new SigPipeBlock);
    // A blocking write could hang on a command that is itself blocked on a full output pipe, and
    // the deadline would go unchecked meanwhile.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    if (job.input.empty()) {
      CloseFd(in[1]);
    }
  }
  CommandState state(start + limitMs, job.maxOutput);
  std::string *sinks[] = {&run.out, &run.err};
  for (;;) {
    int64_t now = SteadyMs();
    // Asked again each round, because a shutdown may begin while the command runs.
    deadline = Util::CommandDeadline(start, limitMs, cut);
    state.Tighten(deadline, cut);
    state.PipesOpen((o[0] >= 0) + (e[0] >= 0));
    CommandState::Verdict v = state.Next(now);
    if (v.action == CommandState::Verdict::kFinish) {
      break;
    }
    if (v.action == CommandState::Verdict::kKill) {
      KillTree(pid);
      state.Killed(SteadyMs());
      continue;
    }
    // Entries with a negative descriptor are ignored by poll. The pidfd is left out after the
    // exit: it stays readable, so poll would never return 0 and the idle end of draining would not
    // be seen.
    struct pollfd fds[4] = {
        {o[0], POLLIN, 0}, {e[0], POLLIN, 0}, {in[1], POLLOUT, 0}, {v.watchExit ? pidFd : -1, POLLIN, 0}};
    // The wait is cut to 1000 ms so that a changed deadline is noticed within about a second, and
    // to 20 ms without a pidfd, when nothing signals the exit.
    int wait = v.watchExit ? std::min(v.waitMs, pidFd >= 0 ? 1000 : 20) : v.waitMs;
    int ready = poll(fds, 4, wait);
    if (ready < 0) {
      if (errno != EINTR) {
        state.WatchFailed(errno);
      }
      continue;
    }
    if (ready == 0 && wait == 0) {
      state.Idle();
    }
    for (int i = 0; i < 2; i++) {
      int &fd = i == 0 ? o[0] : e[0];
      // POLLHUP can come without POLLIN once the writers are gone; the read must still be made to
      // get the 0 that closes the pipe.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[4096];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        // Bytes past the bound are taken from the pipe but not stored.
        sinks[i]->append(buf, state.Read(static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes may be partial, so the next one continues at 'written'. Of 100000 bytes, 65536 are
      // offered first and, if all are taken, 34464 next.
      ssize_t put = write(in[1], job.input.data() + written, std::min<size_t>(job.input.size() - written, 65536));
      if (put > 0) {
        written += static_cast<size_t>(put);
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        writeErrno = errno;
      }
      // A failed write only closes the input; the command runs on and the error is reported after
      // its end.
      if (written == job.input.size() || writeErrno != 0) {
        CloseFd(in[1]);
      }
    }
    if (v.watchExit && !state.reaped()) {
      int status = 0;
      // Tried each round whatever poll reported, since there may be no pidfd to announce the exit.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        state.Exited(status, SteadyMs());
      } else if (w < 0 && errno != EINTR) {
        state.WaitFailed(errno);
      }
    }
  }
  closeAll();
  CloseFd(pidFd);
  pipeBlock.reset();
  run.status = state.Result();
  run.failure = state.Failure(text, limit);
  if (!run.failure.empty() || state.unreaped()) {
    if (state.cut() != CommandState::Cut::kWaitFailed) {
      ORVA_WARN("[%s] %s", fn, run.failure.c_str());
    }
    // Set after the closing and logging, which may change errno.
    errno = state.Errno();
    return run.status = -1;
  }
  // A command that ended before taking all its input is reported as EPIPE even without a failed
  // write. Its exit status is replaced by -1, while the collected output stays in 'run'.
  if (feed && (writeErrno != 0 || written < job.input.size())) {
    int err = writeErrno != 0 ? writeErrno : EPIPE;
    run.failure = std::string("fputs failed: ") + strerror(err);
    errno = err;
    return run.status = -1;
  }
  return run.status;
}

// The time-out, the output bound and the 'started' callback of the job are not applied here.
pid_t SpawnCommand(const CommandJob &job, int *outFd, std::string &error) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe failed: ") + strerror(errno);
    return -1;
  }
  CommandJob background = job;
  if (background.in == CommandJob::In::kText) {
    background.in = CommandJob::In::kNull;
  }
  background.out = CommandJob::Out::kCollect;
  background.err = CommandJob::Out::kToOut;
  pid_t pid;
  int rc = Spawn(background, -1, out[1], -1, &pid);
  // Leaves the write end to the command and its children, so the reader sees the end once they
  // have all closed it.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    error = std::string("spawn failed: ") + strerror(rc);
    return -1;
  }
  *outFd = out[0];
  return pid;
}

bool KillCommand(pid_t pid) {
  // Zero and negative values address process groups, 0 being orva's own. Signal 0 only probes; it
  // also succeeds for a child that has ended but is not reaped, so such a child is still reaped
  // below.
  if (pid <= 0 || kill(pid, 0) != 0) {
    return false;
  }
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  KillTree(pid);
  const int64_t until = SteadyMs() + CommandState::kKillWaitMs;
  for (;;) {
    int status;
    pid_t w = waitpid(pid, &status, WNOHANG);
    int64_t now = SteadyMs();
    // Also stops when waitpid fails, for instance because the process is no child of orva or was
    // reaped elsewhere; the result is true all the same.
    if (w == pid || (w < 0 && errno != EINTR) || now >= until) {
      break;
    }
    struct pollfd p = {pidFd, POLLIN, 0};
    // Without a pidfd no entry is passed and poll is a plain sleep of at most 20 ms.
    poll(&p, pidFd >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(until - now, pidFd >= 0 ? 1000 : 20)));
  }
  if (pidFd >= 0) {
    close(pidFd);
  }
  return true;
}
