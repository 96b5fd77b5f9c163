// orv-support-bundle-client: produces diagnostic bundles on request of the
// management plane, reached through the zub agent.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ioService.h"
#include "sbLog.h"
#include "supportBundleClient.h"
#include "util.h"

namespace {

volatile sig_atomic_t shuttingDown = 0;

void ExitSigHandler(int) { shuttingDown = 1; }

void SigUser1Handler(int) {}

const char *const kProgram = "orv-support-bundle-client";

// Start-up failures are told on standard error as well as in the log: a
// daemon that does not start must say why to whoever started it.
void Tell(const char *why, const char *what) { std::fprintf(stderr, "%s: %s%s\n", kProgram, why, what); }

bool WantsHelp(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return true;
    }
  }
  return false;
}

int ParseOptions(int argc, char **argv, bool &daemon) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "-d", 2) == 0) {
      daemon = true;
    } else {
      SB_ERROR(60010, "[%s] Invalid input from command line: [%s]", "ParseOptions", argv[i]);
      Tell("invalid argument (see --help): ", argv[i]);
      return -1;
    }
  }
  return 0;
}

int SetUp() { return 0; }

int CleanUp(bool) { return 0; }

// No thread exists yet: the I/O service and every other thread start after
// this, so the child has all of them.
int Daemonize() {
  SB_INFO("[%s] Daemonize support-bundle-client process", "Daemonize");
  pid_t pid = fork();
  if (pid < 0) {
    const char *why = std::strerror(errno);
    SB_ERROR(60010, "[%s] fork failed: %s", "Daemonize", why);
    Tell("fork failed: ", why);
    return -1;
  }
  if (pid > 0) {
    _exit(0);
  }
  setsid();
  return 0;
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void SetSignalHandlers() {
  for (int sig : {SIGPIPE, SIGHUP, SIGTSTP, SIGCONT, SIGUSR2}) {
    Handle(sig, SIG_IGN);
  }
  Handle(SIGCHLD, SIG_DFL);
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
    Handle(sig, ExitSigHandler);
  }
  Handle(SIGUSR1, SigUser1Handler);
}

}  // namespace

int main(int argc, char **argv) {
  using namespace OrvSb;
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: %s [-d]\n"
        "Generates, uploads, follows and cancels diagnostic bundles on request of the management plane.\n"
        "  -d  run in the background (any argument beginning with -d)\n",
        kProgram);
    return 0;
  }
  if (Util::InitVersionInfo() != 0) {
    Tell("the host type could not be detected from uname and lsb_release", "");
    return -1;
  }
  bool daemon = false;
  if (ParseOptions(argc, argv, daemon) != 0) {
    return -1;
  }
  if (pipe2(fdShutdown, O_CLOEXEC) != 0) {
    const char *why = std::strerror(errno);
    SB_ERROR(60010, "[%s] failed to create pipe: %s", "main", why);
    Tell("failed to create pipe: ", why);
    return -1;
  }
  if (SetUp() != 0) {
    return -1;
  }
  // The termination signals stay blocked except inside sigsuspend, so one
  // that arrives before the wait is not missed, even the moment the daemon
  // has its own session; the child and every thread inherit the mask.
  sigset_t term, waitMask;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGABRT);
  sigprocmask(SIG_BLOCK, &term, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGABRT);
  SetSignalHandlers();
  if (daemon && Daemonize() != 0) {
    return -1;
  }

  GetGlobalIOService();
  SupportBundleClient *client = SupportBundleClient::GetInstance();
  client->Open();
  sleep(1);
  while (!shuttingDown) {
    sigsuspend(&waitMask);
  }

  SB_VERBOSE("[%s] shutting down ...", "main");
  client->Close();
  // No script outlives the client, whatever it started.
  Util::EndAllCommands();
  char zero = 0;
  if (write(fdShutdown[1], &zero, 1) != 1) {
    SB_VERBOSE("[%s] could not wake the shutdown pipe: %s", "main", std::strerror(errno));
  }
  StopGlobalIOService();
  CleanUp(true);
  SB_INFO("[%s] support-bundle-client shutdown completed", "main");
  // The worker, status-check and bus threads are not joined and may still
  // use the process's objects: end without running static destructors.
  std::fflush(nullptr);
  _exit(0);
}
