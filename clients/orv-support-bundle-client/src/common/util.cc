#include "util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <google/protobuf/stubs/common.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sbLog.h"

namespace OrvSb {

int fdShutdown[2] = {-1, -1};

namespace {

bool isKry = false;
bool isKvm = false;
bool isUbuntu = false;
bool isRedHat = false;
std::string kryVersion;

const size_t kReadChunk = 255;

void CloseFd(int &fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Reads what is there; false at end of file or on an error.
bool Drain(int fd, BoundedText &to) {
  char buf[kReadChunk];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    to.Add(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The signals whose handlers or ignored state the daemon sets: the child gets
// the default action for each, whatever the parent has.
void DefaultSignals(sigset_t &set) {
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGHUP, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2, SIGCHLD, SIGINT, SIGTERM, SIGABRT}) {
    sigaddset(&set, sig);
  }
}

}  // namespace

void BoundedText::Add(const char *data, size_t n) {
  _total += n;
  if (_head.size() < _keep) {
    const size_t k = std::min(n, _keep - _head.size());
    _head.append(data, k);
    data += k;
    n -= k;
  }
  if (n == 0) {
    return;
  }
  if (n >= _keep) {
    _tail.assign(data + (n - _keep), _keep);
    return;
  }
  _tail.append(data, n);
  // Trimmed only once it holds twice the keep, so each byte moves once.
  if (_tail.size() >= 2 * _keep) {
    _tail.erase(0, _tail.size() - _keep);
  }
}

uint64_t BoundedText::LeftOut() const {
  const size_t tail = std::min(_tail.size(), _keep);
  return _total - _head.size() - tail;
}

std::string BoundedText::Text() const {
  const size_t tailSize = std::min(_tail.size(), _keep);
  const std::string tail(_tail.data() + (_tail.size() - tailSize), tailSize);
  if (LeftOut() == 0) {
    return _head + tail;
  }
  // The note on a line of its own, the head and the tail whole around it:
  // one long line without a line end keeps its start and its end.
  const bool headEnded = !_head.empty() && _head.back() == '\n';
  return _head + (headEnded ? "[" : "\n[") + std::to_string(LeftOut()) + " bytes left out]\n" + tail;
}

int Util::ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, std::string &out,
                     std::string &err) {
  return _ExecuteCmd(argv, input, CmdLimits(), out, err, nullptr);
}

int Util::ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, std::string &out) {
  std::string err;
  return _ExecuteCmd(argv, input, CmdLimits(), out, err, nullptr);
}

int Util::ExecuteCmd(const std::vector<std::string> &argv, std::string &out) {
  std::string err;
  return _ExecuteCmd(argv, "", CmdLimits(), out, err, nullptr);
}

int Util::ExecuteCmdNoInput(const std::vector<std::string> &argv, std::string &out, std::string &err) {
  return _ExecuteCmd(argv, "", CmdLimits(), out, err, nullptr);
}

int Util::ExecuteBounded(const std::vector<std::string> &argv, const std::string &input, const CmdLimits &limits,
                         std::string &out, std::string &err, CmdEnd *end, Printed *printed) {
  return _ExecuteCmd(argv, input, limits, out, err, end, printed);
}

namespace {

// What one reading of /proc/<pid>/stat says of a process.
struct ProcInfo {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  uint64_t start = 0;  // clock ticks after boot
  char state = '?';
};

// Parses the text of /proc/<pid>/stat: the fields after the command name,
// which ends at the last ')' (the name itself may hold one).
bool ParseStat(const std::string &text, ProcInfo &p) {
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return false;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  // Fields 3 (state), 4 (ppid), 5 (pgrp) and 22 (start time).
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 3) {
      p.state = f[0];
    } else if (i == 4) {
      p.ppid = static_cast<pid_t>(std::strtol(f.c_str(), nullptr, 10));
    } else if (i == 5) {
      p.pgrp = static_cast<pid_t>(std::strtol(f.c_str(), nullptr, 10));
    } else if (i == 22) {
      p.start = std::strtoull(f.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

bool ReadStat(pid_t pid, ProcInfo &p) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  p.pid = pid;
  return n > 0 && ParseStat(std::string(buf, static_cast<size_t>(n)), p);
}

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> all;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *e = readdir(proc)) {
      char *end;
      const long pid = std::strtol(e->d_name, &end, 10);
      ProcInfo p;
      // Processes of the whole host come and go while it is read.
      if (*end == '\0' && pid > 0 && ReadStat(static_cast<pid_t>(pid), p)) {
        all.push_back(p);
      }
    }
    closedir(proc);
  }
  return all;
}

// One command that runs: its leader, which stays unreaped until nothing
// else of it is left, so that its process group id cannot be taken, and
// the processes seen to be its own.
struct Run {
  pid_t leader;
  uint64_t start;
  std::set<std::pair<pid_t, uint64_t>> seen;
};

// The commands that run. A command is spawned and listed under the lock,
// so EndAllCommands misses none; /proc is read under it too.
std::mutex runsLock;
std::map<pid_t, Run *> runs;
bool runsClosed = false;

// The processes of 'run' but its leader, from one reading of /proc: its
// group, its descendants, and what they left behind. This process is the
// subreaper of what it runs, so a process whose parent ended becomes its
// child; such a child that no run leads, started after this run's leader,
// is taken for this run's (this process starts children only through
// this runner). Called under runsLock.
std::vector<ProcInfo> Members(Run &run) {
  const std::vector<ProcInfo> all = AllProcesses();
  const pid_t self = getpid();
  std::set<pid_t> mine{run.leader};
  std::vector<ProcInfo> out;
  auto own = [&](const ProcInfo &p) {
    if (p.pid == run.leader || p.pid == self) {
      return false;
    }
    if (p.pgrp == run.leader || mine.count(p.ppid) != 0 || run.seen.count({p.pid, p.start}) != 0) {
      return true;
    }
    return p.ppid == self && runs.count(p.pid) == 0 && p.start >= run.start;
  };
  // Parents may be listed after their children: go on until none is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcInfo &p : all) {
      if (mine.count(p.pid) == 0 && own(p)) {
        mine.insert(p.pid);
        out.push_back(p);
        run.seen.insert({p.pid, p.start});
        grew = true;
      }
    }
  }
  return out;
}

// Kills the group of 'run' and every process of it, also one that left the
// group: stopped first, so that none forks away while /proc is read, then
// killed. Called under runsLock.
void KillRun(Run &run) {
  std::set<pid_t> stopped;
  for (int pass = 0; pass < 8; ++pass) {
    kill(-run.leader, SIGSTOP);
    bool grew = false;
    for (const ProcInfo &p : Members(run)) {
      if (stopped.insert(p.pid).second) {
        kill(p.pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) {
      break;
    }
  }
  kill(-run.leader, SIGKILL);
  kill(run.leader, SIGKILL);
  for (pid_t p : stopped) {
    kill(p, SIGKILL);
  }
}

// Reaps what of 'run' has become this process's child and ended; true when
// nothing of it but its leader is left. Called under runsLock.
bool ReapRun(Run &run) {
  bool left = false;
  const pid_t self = getpid();
  for (const ProcInfo &p : Members(run)) {
    int status;
    if (p.ppid == self && waitpid(p.pid, &status, WNOHANG) == p.pid) {
      continue;
    }
    // A process that appeared since the kill is killed too.
    kill(p.pid, SIGKILL);
    left = true;
  }
  return !left;
}

// The waitpid-style status of a child that waitid saw end.
int WaitStatus(const siginfo_t &si) {
  if (si.si_code == CLD_EXITED) {
    return (si.si_status & 0xff) << 8;
  }
  return (si.si_status & 0x7f) | (si.si_code == CLD_DUMPED ? 0x80 : 0);
}

}  // namespace

void Util::EndAllCommands() {
  std::lock_guard<std::mutex> g(runsLock);
  runsClosed = true;
  for (auto &r : runs) {
    KillRun(*r.second);
  }
}

// The child is started with posix_spawn rather than fork: a threaded daemon
// may run nothing but dup2, close and exec between the two, and the spawn's
// file actions are exactly that. Every descriptor above 2 is closed in the
// child, so the bus and log sockets never reach a script.
int Util::_ExecuteCmd(const std::vector<std::string> &argv, const std::string &input, const CmdLimits &limits,
                      std::string &out, std::string &err, CmdEnd *endp, Printed *printed) {
  out.clear();
  err.clear();
  CmdEnd ignored;
  CmdEnd &end = endp ? *endp : ignored;
  end = CmdEnd::kExited;
  if (argv.empty()) {
    return -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);

  int errPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    SB_ERROR(60010, "%s: Pipe failed to open. Err=%s\n", "_ExecuteCmd", std::strerror(errno));
    for (int *p : {errPipe, outPipe, inPipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  DefaultSignals(defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so that it ends with everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  char *noEnv[] = {nullptr};
  // What the command leaves behind when a parent of it ends comes to this
  // process, not to init, so that it can still be found and ended. Not
  // inherited by a fork (the daemon's), so set for every run.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Run run{-1, 0, {}};
  int rc;
  {
    std::lock_guard<std::mutex> g(runsLock);
    rc = runsClosed ? ECANCELED : posix_spawn(&run.leader, argv[0].c_str(), &actions, &attr, args.data(), noEnv);
    if (rc == 0) {
      ProcInfo p;
      run.start = ReadStat(run.leader, p) ? p.start : 0;
      runs[run.leader] = &run;
    }
  }
  const pid_t pid = run.leader;
  const int64_t started = NowMs();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  if (rc != 0) {
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    if (rc == ECANCELED) {
      end = CmdEnd::kShutdown;
      return -1;
    }
    if (rc == EAGAIN || rc == ENOMEM) {
      SB_ERROR(60010, "%s: Fork failed. errno=%d\n", "_ExecuteCmd", rc);
      SB_ERROR(60010, "%s: Fork failed. Err=%s\n", "_ExecuteCmd", std::strerror(rc));
      return -1;
    }
    // The program itself could not be executed: as a shell reports it.
    return 127;
  }

  // A child that stops reading its input must not kill us with SIGPIPE:
  // block it while writing and take back one that we caused.
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool brokePipe = false;

  size_t written = 0;
  if (input.empty()) {
    CloseFd(inPipe[1]);
  } else {
    fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
  }
  BoundedText outText(limits.keepBytes), errText(limits.keepBytes);
  // Readable once the leader has exited; without it the wait polls.
  int leaderFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  CmdState state(started, limits.deadlineMs, static_cast<bool>(limits.cancelled));
  for (;;) {
    {
      std::lock_guard<std::mutex> g(runsLock);
      if (runsClosed) {
        state.Shutdown();
      }
    }
    state.PipesOpen((outPipe[0] >= 0) + (errPipe[0] >= 0));
    const CmdState::Verdict v = state.Next(NowMs());
    if (v.action == CmdState::Verdict::kFinish) {
      break;
    }
    if (v.action == CmdState::Verdict::kKill) {
      std::lock_guard<std::mutex> g(runsLock);
      KillRun(run);
      state.Killed(NowMs());
      continue;
    }
    const bool watchExit = !state.exited();
    int timeout = static_cast<int>(std::min<int64_t>(v.waitMs, 1 << 30));
    if (watchExit && leaderFd < 0) {
      timeout = std::min(timeout, 50);
    }
    // Input, output and error move together, so that a child that fills one
    // pipe before reading or writing another never blocks.
    pollfd fds[4] = {{outPipe[0], POLLIN, 0},
                     {errPipe[0], POLLIN, 0},
                     {inPipe[1], POLLOUT, 0},
                     {watchExit ? leaderFd : -1, POLLIN, 0}};
    if (poll(fds, 4, timeout) < 0 && errno != EINTR) {
      // Nothing can be watched: the wait polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 50)));
    }
    if (fds[0].revents && !Drain(outPipe[0], outText)) {
      CloseFd(outPipe[0]);
    }
    if (fds[1].revents && !Drain(errPipe[0], errText)) {
      CloseFd(errPipe[0]);
    }
    if (fds[2].revents) {
      ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        brokePipe = errno == EPIPE;
        SB_ERROR(60010, "%s: failed to write the command's input: %s\n", "_ExecuteCmd", std::strerror(errno));
        written = input.size();
      }
      if (written == input.size() || (fds[2].revents & (POLLERR | POLLHUP))) {
        CloseFd(inPipe[1]);
      }
    }
    if (watchExit) {
      // Seen, not reaped: the leader keeps its group id taken until the
      // rest of it is gone.
      siginfo_t si{};
      if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        state.LeaderExited(WaitStatus(si));
      }
    }
    const int64_t now = NowMs();
    if (state.AskCancel(now) && limits.cancelled()) {
      state.Cancelled();
    }
    if (state.phase() == CmdState::Phase::kKilling && state.exited()) {
      std::lock_guard<std::mutex> g(runsLock);
      if (ReapRun(run)) {
        state.AllReaped(now);
      }
    }
  }
  CloseFd(inPipe[1]);
  CloseFd(outPipe[0]);
  CloseFd(errPipe[0]);
  CloseFd(leaderFd);
  out = outText.Text();
  err = errText.Text();
  if (printed) {
    printed->out = outText.Total();
    printed->err = errText.Total();
  }
  int status = 0;
  pid_t w = -1;
  if (state.exited()) {
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
  }
  {
    std::lock_guard<std::mutex> g(runsLock);
    runs.erase(pid);
  }
  if (brokePipe) {
    timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  end = state.end();
  if (state.unreaped()) {
    SB_ERROR(60010, "%s: the command's processes were not all reaped within %lld s\n", "_ExecuteCmd",
             static_cast<long long>(CmdState::kKillWaitMs / 1000));
  }
  if (end != CmdEnd::kExited) {
    return -1;
  }
  if (w == pid && WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  SB_ERROR(60010, "%s: process terminated abnormally, err=%s, status=%d\n", "_ExecuteCmd",
           std::strerror(w < 0 ? errno : 0), status);
  return -1;
}

bool Util::ParseUname(const std::string &text, std::string &kernel, std::string &release) {
  if (text.size() > 49) {
    return false;
  }
  std::istringstream words(text);
  return static_cast<bool>(words >> kernel >> release);
}

int Util::InitVersionInfo() {
  return InitVersionInfo([](const std::vector<std::string> &argv, std::string &out) { return ExecuteCmd(argv, out); });
}

int Util::InitVersionInfo(const CommandRunner &run) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  isKry = isKvm = isUbuntu = isRedHat = false;
  kryVersion.clear();

  std::string out;
  run({"/bin/uname", "-s", "-r"}, out);
  std::string kernel, release;
  if (!ParseUname(out, kernel, release)) {
    SB_ERROR(60011, "[%s] unrecognized uname output:[%s]\n", "InitVersionInfo", out.c_str());
    return -1;
  }
  if (kernel == "Torvane") {
    SB_VERBOSE("[%s] running on KRY...\n", "InitVersionInfo");
    isKry = true;
    kryVersion = release;
    SB_VERBOSE("[%s] kry version:[%s]\n", "InitVersionInfo", kryVersion.c_str());
  } else if (kernel == "Linux") {
    isKvm = true;
    std::string dist;
    run({"/usr/bin/lsb_release", "-si"}, dist);
    if (dist.find("Ubuntu") != std::string::npos) {
      isUbuntu = true;
      SB_VERBOSE("[%s] running on Ubuntu KVM...\n", "InitVersionInfo");
    } else if (dist.find("RedHat") != std::string::npos) {
      isRedHat = true;
      SB_VERBOSE("[%s] running on RedHat KVM...\n", "InitVersionInfo");
    } else {
      SB_VERBOSE("[%s] running on unknown KVM...\n", "InitVersionInfo");
    }
  } else {
    SB_ERROR(60011, "[%s] unrecognized host type:[%s]\n", "InitVersionInfo", kernel.c_str());
    return -1;
  }
  return 0;
}

bool Util::IsKry() { return isKry; }
bool Util::IsKvm() { return isKvm; }
bool Util::IsUbuntu() { return isUbuntu; }
bool Util::IsRedHat() { return isRedHat; }
std::string Util::GetKryVersion() { return kryVersion; }

namespace {

template <typename It, typename F>
std::string Join(It begin, It end, const char *sep, F item) {
  std::string s;
  for (It i = begin; i != end; ++i) {
    if (i != begin) {
      s += sep;
    }
    s += item(*i);
  }
  return s;
}

}  // namespace

std::string Util::ToString(const std::vector<std::string> &v) {
  return Join(v.begin(), v.end(), ",", [](const std::string &e) { return e; });
}

std::string Util::ToString(const std::set<std::string> &s) {
  return Join(s.begin(), s.end(), ",", [](const std::string &e) { return e; });
}

std::string Util::ToString(const std::map<std::string, std::string> &m) {
  return Join(m.begin(), m.end(), ", ",
              [](const std::pair<const std::string, std::string> &e) { return e.first + ":" + e.second; });
}

std::string Util::ToString(const std::map<std::string, std::vector<std::string>> &m) {
  return Join(m.begin(), m.end(), ", ", [](const std::pair<const std::string, std::vector<std::string>> &e) {
    return "{" + e.first + ":" + ToString(e.second) + "}";
  });
}

void Util::Split(const std::string &s, char delim, std::vector<std::string> &out) {
  out.clear();
  size_t start = 0;
  while (start < s.size()) {
    size_t at = s.find(delim, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Util::Int2String(int i) { return std::to_string(i); }

bool Util::StripPrefix(std::string &s, const std::string &prefix, size_t n) {
  if (s.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::string rest = s.substr(prefix.size());
  s = rest.substr(0, rest.size() > n ? rest.size() - n : 0);
  return true;
}

int Util::IsReadyToBeRead(int fd, bool *shutdown) {
  fd_set set;
  FD_ZERO(&set);
  int top = -1;
  if (fd >= 0) {
    FD_SET(fd, &set);
    top = fd;
  }
  if (fdShutdown[0] >= 0) {
    FD_SET(fdShutdown[0], &set);
    top = std::max(top, fdShutdown[0]);
  }
  timeval tv{10, 0};
  int rc = select(top + 1, &set, nullptr, nullptr, &tv);
  if (rc < 0) {
    SB_ERROR(60010, "[%s] select failed: [%s]\n", "IsReadyToBeRead", std::strerror(errno));
    return -1;
  }
  if (shutdown && fdShutdown[0] >= 0 && FD_ISSET(fdShutdown[0], &set)) {
    *shutdown = true;
  }
  return fd >= 0 && FD_ISSET(fd, &set) ? 1 : 0;
}

std::string Util::ToStringIpAddress(uint32_t hostOrder) {
  in_addr a;
  a.s_addr = htonl(hostOrder);
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  if (buf[0] == '\0') {
    SB_ERROR(60011, "[%s]: Invalid IPv4 address\n", "ToStringIpAddress");
  } else {
    SB_INFO("[%s]: IPv4 address in human readable format: [%s]\n", "ToStringIpAddress", buf);
  }
  return buf;
}

uint32_t Util::ToIntIpAddress(const std::string &text) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    return 0;
  }
  return ntohl(a.s_addr);
}

bool Util::IsFileEmptyOrNonExistent(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return !in || is_empty(in);
}

bool Util::is_empty(std::ifstream &in) { return in.peek() == std::ifstream::traits_type::eof(); }

uint64_t Util::GetTime() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace OrvSb
