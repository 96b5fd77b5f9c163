// Test tool, not product: runs orva's second-platform back-end as on the
// hypervisor. Counts the host as the hypervisor with the given release,
// starts the health keeper on the given switches, the helper driver (with
// the user and the password read from a file), the host-daemon socket
// server and the task threads, and connects to the bus agent on
// 127.0.0.1:9002. Runs until SIGTERM or SIGINT.
//
// Usage: kryHarness --kry-version V --user NAME --password-file F
//                   --qsw NAME[,NAME] [--config FILE]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Logger.h"
#include "OrvManager.h"
#include "OrvaHealthKeeper.h"
#include "OrvaUtil.h"
#include "QuardHandler.h"
#include "QurHandler.h"
#include "Util.h"
#include "ZubClient.h"
#include "kryHost.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kryHarness --kry-version V --user NAME --password-file F --qsw NAME[,NAME] [--config FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string version, user, passwordFile, qsw, config;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    std::string value = argv[i + 1];
    if (opt == "--kry-version")
      version = value;
    else if (opt == "--user")
      user = value;
    else if (opt == "--password-file")
      passwordFile = value;
    else if (opt == "--qsw")
      qsw = value;
    else if (opt == "--config")
      config = value;
    else
      return Usage();
  }
  if (argc % 2 == 0 || version.empty() || user.empty() || passwordFile.empty() || qsw.empty()) {
    return Usage();
  }
  setLoggerContext("MainThread");
  if (!config.empty()) {
    std::string arg = "-config=" + config;
    char *args[] = {argv[0], &arg[0], nullptr};
    int n = 2;
    bool daemonize = false;
    if (Util::ParseOptions(n, args, daemonize) < 0) {
      std::fprintf(stderr, "kryHarness: bad configuration %s\n", config.c_str());
      return 1;
    }
  }
  if (!krytest::CountHostAsKry(version)) {
    std::fprintf(stderr, "kryHarness: the host does not count as the hypervisor\n");
    return 1;
  }
  std::vector<std::string> names;
  Util::Split(qsw, ',', names);

  // The shutdown signals are taken by sigwait below; every thread started
  // from here on inherits the block.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  OrvManager::Init(false);
  QurHandler::Init();
  if (pipe(fdShutdown) != 0) {
    std::perror("kryHarness: pipe");
    return 1;
  }
  OrvaHealthKeeper::Init(Util::GetOrvaHealthUpdateRetryCount());
  OrvaHealthKeeper *keeper = OrvaHealthKeeper::getOrvaHealthKeeper();
  keeper->setQswNames(names);

  std::string password;
  {
    std::ifstream in(passwordFile);
    std::getline(in, password);
  }
  int rc = QurHandler::GetInstance()->Start(user, password, Util::IsSimulator());
  WipeSecret(password);
  std::printf("kryHarness: helper %s\n", rc == 0 ? "ready" : "not ready");
  std::fflush(stdout);

  QuardHandler::GetInstance()->Start();
  if (OrvaUtil::StartTaskThreads() == -1) {
    return 1;
  }
  ZubClient::GetInstance()->Open();

  // The agent connection is the keeper's third condition.
  bool zub = false;
  timespec tick = {0, 100 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    bool now = ZubClient::GetInstance()->IsZubConnected();
    if (now != zub) {
      zub = now;
      std::printf("kryHarness: bus agent %s\n", zub ? "connected" : "disconnected");
      std::fflush(stdout);
      if (zub)
        keeper->zubConnected();
      else
        keeper->zubDisconnected();
    }
  }

  char one = 1;
  if (write(fdShutdown[1], &one, 1) != 1) {
    // Nothing waits on a pipe that could not be told.
  }
  QuardHandler::GetInstance()->Join();
  OrvaUtil::StopTaskThreads();
  ZubClient::GetGlobalIOService().stop();
  ZubClient::StopGlobalIoThread();
  ZubClient::GetInstance()->DisconnectZub();
  QurHandler::GetInstance()->sendExitCommand();
  QurHandler::GetInstance()->TerminateOrvaQurPy();
  std::printf("kryHarness: stopped\n");
  std::fflush(stdout);
  _exit(0);
}
