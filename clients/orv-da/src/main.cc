// orv-da: reports the host, its virtual machines and their network
// interfaces to the management plane through the bus agent.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/select.h>
#include <unistd.h>

#include "communicationHandler.h"
#include "daConstants.h"
#include "daLog.h"
#include "daProperties.h"
#include "dataCollector.h"
#include "dataSender.h"
#include "hostInfo.h"
#include "libvirtDataCollector.h"
#include "stubDataCollector.h"
#include "zubClient.h"

namespace {

namespace ida = com::dravon::orv::ida;

volatile sig_atomic_t isShuttingDown = 0;

// How long a stop waits for the collector to end.
const long kCollectorStopWaitMs = 100;

void SigUser1Handler(int) {}

void ExitSigHandler(int sig) {
  if (sig == SIGINT || sig == SIGTERM || sig == SIGABRT) {
    isShuttingDown = 1;
  }
}

const int kHandled[] = {SIGUSR1, SIGINT, SIGTERM, SIGABRT};

// The handled signals stay blocked everywhere but in the main thread's wait,
// so that each one wakes that wait instead of landing on another thread.
void BlockHandledSignals(sigset_t &previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) {
    sigaddset(&set, s);
  }
  sigprocmask(SIG_BLOCK, &set, &previous);
}

void SetSignalHandlers() {
  for (int s : {SIGPIPE, SIGHUP, SIGTSTP, SIGCONT, SIGUSR2}) {
    signal(s, SIG_IGN);
  }
  signal(SIGCHLD, SIG_DFL);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SigUser1Handler;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = ExitSigHandler;
  for (int s : {SIGINT, SIGTERM, SIGABRT}) {
    sigaction(s, &sa, nullptr);
  }
}

// Bus connections are file descriptors and the bus library refuses a cookie
// id of 0: keep 0 to 2 taken so that no connection gets one of them.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

// Drops root for the service user. False when the user exists and the
// switch did not complete: the agent must not run on as root then.
bool SwitchToServiceUser() {
  errno = 0;
  passwd *pw = getpwnam(OrvDa::SERVICE_USER);
  if (!pw) {
    if (errno != 0) {
      DA_LOG_E("ZUB22001", "getpwnam failed for user %s: %s", OrvDa::SERVICE_USER, std::strerror(errno));
    } else {
      DA_LOG_V("User %s is not found.", OrvDa::SERVICE_USER);
    }
    return true;
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  DA_LOG_V("Found user %s with uid = %u gid = %u", OrvDa::SERVICE_USER, uid, gid);
  if (uid == 0) {
    return true;
  }
  bool ok = true;
  if (initgroups(OrvDa::SERVICE_USER, gid) != 0) {
    DA_LOG_E("ZUB22002", "initgroups: Failed to drop group privileges: %s", std::strerror(errno));
    ok = false;
  }
  if (setgid(gid) != 0) {
    DA_LOG_E("ZUB22002", "setgid: Failed to drop group privileges: %s", std::strerror(errno));
    ok = false;
  }
  if (setuid(uid) != 0) {
    DA_LOG_E("ZUB22003", "setuid: Failed to drop user privileges: %s", std::strerror(errno));
    ok = false;
  }
  if (ok && (setuid(0) == 0 || getuid() == 0 || geteuid() == 0)) {
    DA_LOG_E("ZUB22003", "setuid: Failed to drop user privileges: %s", "root can be regained");
    ok = false;
  }
  if (ok) {
    DA_LOG_I("Switched to user %s with uid = %u", OrvDa::SERVICE_USER, getuid());
  }
  return ok;
}

// The pause between registration attempts on the main thread: the handled
// signals are let in as in the wait for them, so that a termination signal
// ends the attempts at once instead of staying pending until a bus agent
// answers. False once the process is stopping.
bool PauseForSignals(const sigset_t &waitMask, std::chrono::steady_clock::duration length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (!isShuttingDown) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      break;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pselect(0, nullptr, nullptr, nullptr, &t, &waitMask);
  }
  return !isShuttingDown;
}

// The main thread: the only one on which the termination signals are let
// in while it waits.
pthread_t mainThread;

// A stop during start-up, before anything was started: the same lines as an
// orderly shutdown, and status 0.
int StoppedWhileStarting() {
  DA_LOG_I("Shutting down Discovery Agent - Start");
  DA_LOG_I("Shutting down Discovery Agent - Complete");
  std::fflush(nullptr);
  return 0;
}

// Start-up failures are told on standard error as well as in the log: an
// agent that does not start must say why to whoever started it.
int Fail(int status, const std::string &why) {
  std::fprintf(stderr, "orv-da: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::printf(
          "usage: orv-da\n"
          "Reports the host, its virtual machines and their network interfaces to the management plane.\n"
          "Takes no arguments; its properties are read from %s.\n",
          OrvDa::DA_CONFIG_PATH);
      return 0;
    }
    DA_LOG_E("ZUB20011", "Unexpected argument %s, exiting.", argv[1]);
    return Fail(1, std::string("unexpected argument ") + argv[1] + " (see --help)");
  }
  KeepStandardDescriptors();
  sigset_t waitMask;
  BlockHandledSignals(waitMask);
  sigdelset(&waitMask, SIGUSR1);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGABRT);

  DA_LOG_I("Starting Discovery Agent.");
  DA_LOG_I("Loading Discovery Agent properties.");
  try {
    OrvDa::DaProperties::Init(OrvDa::DA_CONFIG_PATH);
  } catch (const std::exception &e) {
    return Fail(1, std::string("cannot load the properties file ") + OrvDa::DA_CONFIG_PATH + ": " + e.what());
  }
  SetSignalHandlers();
  DA_LOG_I("Signal handlers set.");

  DA_LOG_I("Loading host information.");
  // Host detection runs its commands and pauses on the main thread at
  // start-up and again before each registration, also on other threads:
  // on the main thread a termination signal ends the command or the pause.
  mainThread = pthread_self();
  const OrvDa::CommandStop stop{&waitMask, [] { return isShuttingDown != 0; }};
  auto onMain = [] { return pthread_equal(pthread_self(), mainThread) != 0; };
  OrvDa::CommandRunner runner = [stop, onMain](const OrvDa::shellCommand &command, std::string &out) {
    return OrvDa::ExecuteCommandUntil(command, out, onMain() ? stop : OrvDa::CommandStop());
  };
  OrvDa::HostInfo::Pause pause = [&waitMask, onMain](long ms) {
    if (!onMain()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    }
    return PauseForSignals(waitMask, std::chrono::milliseconds(ms));
  };
  const bool detected = OrvDa::HostInfo::Init(runner, OrvDa::HOST_REGISTRATION_RETRY_WAIT * 1000L, pause);
  if (isShuttingDown) {
    return StoppedWhileStarting();
  }
  if (!detected) {
    DA_LOG_E("ZUB20001", "Host information could not be loaded, exiting.");
    return Fail(-1, "host information could not be loaded (see the log), exiting");
  }
  ida::HostType hostType = OrvDa::HostInfo::GetInstance()->GetHostType();
  if (hostType == ida::UBUNTUKVM || hostType == ida::RHELKVM) {
    if (!SwitchToServiceUser()) {
      return Fail(-1, std::string("could not switch to the service user ") + OrvDa::SERVICE_USER + " (see the log)");
    }
  }

  DA_LOG_I("Creating Message Queue for communication between DC and DS.");
  auto queue = std::make_shared<OrvDa::DcQueue>();
  DA_LOG_I("Creating DataSender.");
  auto sender = std::make_shared<OrvDa::DataSender>("DataSenderThread", queue, OrvDa::WAITING);

  // The stub is chosen by setting only; detection never yields it here.
  ida::HostType collectorType =
      OrvDa::DaProperties::GetInstance()->GetDataCollectorType() == "STUB" ? ida::STUB : hostType;
  DA_LOG_I("Creating DataCollector %s.", ida::HostType_Name(collectorType).c_str());
  OrvDa::DataCollectorStore &store = OrvDa::DataCollectorStore::GetInstance();
  store.RegisterDCProxy(&OrvDa::StubDataCollectorProxy());
  store.RegisterDCProxy(&OrvDa::LibvirtDataCollectorProxy());
  OrvDa::DataCollectorProxyBase *proxy = store.GetDCProxy(collectorType);
  if (!proxy) {
    DA_LOG_E("ZUB20002", "DataCollectorProxyBase not found for hostType %s.",
             ida::HostType_Name(collectorType).c_str());
    return Fail(-1, "no data collector for host type " + ida::HostType_Name(collectorType));
  }
  std::shared_ptr<OrvDa::DataCollector> collector = proxy->CreateObject(queue);

  DA_LOG_I("Creating Communication Handler.");
  OrvDa::CommunicationHandler::Init(sender, collector);
  DA_LOG_I("Initializing ZUB Client.");
  OrvDa::ZubClient::Init();
  DA_LOG_I("Connecting to ZUB.");
  OrvDa::ZubClient::GetInstance()->Connect(
      [&waitMask](int seconds) { return PauseForSignals(waitMask, std::chrono::seconds(seconds)); });

  while (!isShuttingDown) {
    DA_LOG_V("Select wait until receive a signal.");
    pselect(0, nullptr, nullptr, nullptr, nullptr, &waitMask);
  }

  DA_LOG_I("Shutting down Discovery Agent - Start");
  DA_LOG_I("Shutting down Data Collector");
  if (collector->IsStarted()) {
    collector->Stop();
    // A libvirt call is no interruption point (opening a host of 1,000
    // domains takes seconds): past this wait the collector, which only
    // reads, ends with the process.
    if (!collector->JoinFor(kCollectorStopWaitMs)) {
      DA_LOG_I("Data Collector is still in a libvirt call, not waiting for it.");
    }
  }
  DA_LOG_I("Shutting down Data Sender");
  if (sender->IsStarted()) {
    sender->Stop();
    sender->Join();
  }
  DA_LOG_I("Shutting down ZUB Client");
  OrvDa::ZubClient::GetInstance()->Disconnect();
  DA_LOG_I("Shutting down Discovery Agent - Complete");
  // The timer and the bus loop end with the process: no destructor may wait for them.
  std::fflush(nullptr);
  _exit(0);
}
