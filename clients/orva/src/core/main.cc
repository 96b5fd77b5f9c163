// The entry of the host agent orva: options, rights, host type, singletons,
// optional daemon, signals, task threads and the management-plane client;
// then it waits for a termination signal and shuts down in order.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "NicMove.h"
#include "HostConfigLock.h"
#include "HostConfigTaskKvm.h"
#include "Logger.h"
#include "OrvManager.h"
#include "OrvaUtil.h"
#include "QurHandler.h"
#include "Util.h"
#include "ZubClient.h"

#ifndef ORVA_BUILD_NUMBER
#define ORVA_BUILD_NUMBER 0
#endif

namespace {

volatile sig_atomic_t shuttingDown = 0;
const char *const kServiceUser = "orva";

// After a termination signal the process ends within 30 s even while a
// command hangs: the command running then gets 10 s more, so a unit it
// belongs to still has 10 s to put the host back; by 20 s every command is
// killed, none starts, and the task threads are joined.
const int kShutdownRunningSeconds = 10;
const int kShutdownCommandSeconds = 20;
// "clear" stops as the daemon does on a signal once its own steps have
// had 20 s: a unit of it then starts no further step, the command running
// gets 5 s more, and its put-back's first steps carry the host by 10 s
// after the stop, so it ends within 30 s as the daemon does. Without the
// split a slow clear used its whole budget on its own steps and left none
// to put back the unit it was cut off in.
const int kClearStepSeconds = 20;
const int kClearRunningSeconds = 5;
const int kClearCommandSeconds = 10;

// Marks the stop at once, the start-up's put-back included: a put-back
// under way sees it between its steps. Only lock-free atomics and the
// monotonic clock: safe in a signal handler.
void ExitSigHandler(int signum) {
  if (signum == SIGINT || signum == SIGABRT || signum == SIGTERM) {
    shuttingDown = 1;
    Util::MarkStopping();
    Util::EndCommandsWithin(kShutdownRunningSeconds, kShutdownCommandSeconds);
  }
}

void SigUser1Handler(int) {}

void Install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void SetSignalHandlers() {
  Install(SIGPIPE, SIG_IGN);
  Install(SIGCHLD, SIG_DFL);
  Install(SIGHUP, SIG_IGN);
  Install(SIGTSTP, SIG_IGN);
  Install(SIGCONT, SIG_IGN);
  Install(SIGUSR2, SIG_IGN);
  Install(SIGUSR1, SigUser1Handler);
  Install(SIGINT, ExitSigHandler);
  Install(SIGTERM, ExitSigHandler);
  Install(SIGABRT, ExitSigHandler);
}

int Daemonize() {
  const char *fn = "Daemonize";
  ORVA_INFO("[%s] Demonize the orva process", fn);
  pid_t pid = fork();
  if (pid < 0) {
    ORVA_ERROR("41505", "[%s] fork failed: %s", fn, strerror(errno));
    return -1;
  }
  if (pid > 0) {
    _exit(0);
  }
  setsid();
  return 0;
}

// Drops root rights to the service user. Every step is checked: a process
// that meant to drop its rights never runs on with them. Returns 0 or -1.
int ChangeUser() {
  errno = 0;
  struct passwd *pw = getpwnam(kServiceUser);
  if (!pw) {
    if (errno != 0) {
      ORVA_ERROR("41500", "getpwnam failed for user %s: %s", kServiceUser, strerror(errno));
    } else {
      ORVA_ERROR("41506", "User %s is not found.", kServiceUser);
    }
    return -1;
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  ORVA_INFO("Found user %s with uid = %u gid = %u", kServiceUser, static_cast<unsigned>(uid),
            static_cast<unsigned>(gid));
  if (uid == 0) {
    return 0;
  }
  if (initgroups(kServiceUser, gid) != 0) {
    ORVA_ERROR("41501", "initgroups: Failed to set supplementary groups of user[%s]: %s", kServiceUser,
               strerror(errno));
    return -1;
  }
  if (setgid(gid) != 0) {
    ORVA_ERROR("41501", "setgid: Failed to lower process access privilege to group[%u]: %s", static_cast<unsigned>(gid),
               strerror(errno));
    return -1;
  }
  if (setuid(uid) != 0) {
    ORVA_ERROR("41502", "setuid: Failed to lower process access privilege to user[%s]: %s", kServiceUser,
               strerror(errno));
    return -1;
  }
  if (setuid(0) == 0) {
    ORVA_ERROR("41502", "setuid: root rights could be regained after switching to user[%s]", kServiceUser);
    return -1;
  }
  ORVA_INFO("Running as user %s with uid = %u", kServiceUser, static_cast<unsigned>(getuid()));
  return 0;
}

const char *const kUsage =
    "usage: orva [-config=FILE] [-d] [clear [-f]]\n"
    "  -config=FILE  the JSON configuration (default /etc/dravon/orva/orva.json)\n"
    "  -d            run in the background\n"
    "  clear         remove the host switches orva made, then exit\n"
    "  -f            with clear: force the clean-up\n";

// 0 when every host switch is gone; otherwise the reason was said (log and
// standard error) and the result is 1. Runs on the main thread; a second
// thread only marks the stop when the clear's steps have had their time.
int CleanUp(bool) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(kClearStepSeconds), [&] { return done; })) {
      Util::MarkStopping();
      Util::EndCommandsWithin(kClearRunningSeconds, kClearCommandSeconds);
    }
  });
  std::string failure;
  int rc = OrvManager::GetInstance()->SimulatorCleanup(failure);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  stopper.join();
  if (rc == 0) {
    return 0;
  }
  ORVA_ERROR("41532", "[%s] clear failed: %s", "CleanUp", failure.c_str());
  return 1;
}

// Blocks the termination signals and waits for one with sigsuspend, so a
// signal that arrives between the flag test and the wait is not missed.
void WaitForTermination() {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  sigdelset(&old, SIGINT);
  sigdelset(&old, SIGTERM);
  sigdelset(&old, SIGABRT);
  while (!shuttingDown) {
    sigsuspend(&old);
  }
}

// Puts back a host change that a killed run left half done, before any
// request is served. Only a unit holding the host lock writes a record, so
// while another orva holds it the record is that live unit's, not this
// start's to put back: start without waiting; if that unit dies, the first
// request here recovers under the lock.
void RecoverInterruptedHostChange() {
  HostConfigLock lock(HostConfigLock::kPath, 0);
  std::string error;
  if (!lock.Acquire(error)) {
    ORVA_INFO("[%s] %s; the first host configuration puts back what a killed run left",
              "RecoverInterruptedHostChange", error.c_str());
    return;
  }
  HostConfigJournal::RecoverAtStart();
}

}  // namespace

int main(int argc, char **argv) {
  const char *fn = "main";
  // Files created later must not depend on the mask the agent inherited.
  umask(022);
  setLoggerContext("MainThread");
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  SetErrorsToStderr(true);
  ORVA_WARN("[%s] Build: %d", fn, ORVA_BUILD_NUMBER);
  bool daemonize = false;
  if (Util::ParseOptions(argc, argv, daemonize) < 0) {
    std::fputs(kUsage, stderr);
    return -1;
  }
  if (!Util::GetCoreOptions()._runAsRoot) {
    // While still root: the lock file must be the service user's to take.
    if (struct passwd *pw = getpwnam(kServiceUser)) {
      HostConfigLock::Prepare(HostConfigLock::kPath, pw->pw_uid, pw->pw_gid);
    }
    if (ChangeUser() != 0) {
      return -1;
    }
    HostConfigTaskKvm::SetUuidCmd();
  }
  int rc = Util::InitVersionInfo();
  if (rc != 0) {
    return rc;
  }
  bool simulator = Util::IsSimulator();
  OrvManager::Init(simulator);
  QurHandler::Init();
  if (Util::IsClearSetUp()) {
    return CleanUp(Util::IsForceCleanup());
  }
  if (pipe(fdShutdown) != 0) {
    ORVA_ERROR("41503", "[%s] failed to create pipe: %s", fn, strerror(errno));
    return -1;
  }
  // Before the fork: a SIGTERM that reaches the daemon as soon as it has
  // its own session still ends it in order.
  SetSignalHandlers();
  if (daemonize && Daemonize() < 0) {
    return -1;
  }
  if (OrvaUtil::StartQuardHandler() == -1 || OrvaUtil::StartTaskThreads() == -1) {
    _exit(255);
  }
  if (simulator) {
    OrvManager::GetInstance()->SimulatorInit(Util::GetSimOptions());
    ORVA_INFO("[%s] orva sim completed", fn);
    // Task threads are still running: leave without destroying what
    // they use.
    fflush(stdout);
    _exit(0);
  }
  RecoverInterruptedHostChange();
  // A stop during the put-back ends orva now, not after a registration.
  if (!shuttingDown) {
    OrvManager::GetInstance()->RestoreHostSwitch();
    ZubClient::GetInstance()->Open();
  }
  SetErrorsToStderr(false);

  WaitForTermination();
  Util::MarkStopping();
  Util::EndCommandsWithin(kShutdownRunningSeconds, kShutdownCommandSeconds);
  ORVA_VERBOSE("[%s] shutting down ...", fn);
  char zero = 0;
  if (write(fdShutdown[1], &zero, 1) != 1) {
    // Nothing waits on the pipe that could not be told; go on.
  }
  OrvaUtil::StopQuardHandler();
  OrvaUtil::StopTaskThreads();
  ZubClient::GetGlobalIOService().stop();
  ZubClient::StopGlobalIoThread();
  ZubClient::GetInstance()->DisconnectZub();
  OrvaUtil::DeleteTaskThreadObjects();
  ORVA_INFO("[%s] orva shutdown completed", fn);
  // The bus thread and the acknowledgement batch thread still run: end
  // the process here rather than destroy what they use.
  fflush(stdout);
  _exit(0);
}
