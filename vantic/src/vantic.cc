// The control-plane agent vantic: reads its options and XML configuration,
// brings up the channel, the state cache, the apps named in the
// configuration and the modules around them, restores the saved controller
// list, and then waits for signals for ever. There is no orderly shutdown:
// a terminating signal ends the process.
#include "vantic.h"

#include <execinfo.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "cli/cliServer.h"
#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/cpDomainManager.h"
#include "cpDomain/gombb/gombb.h"
#include "cpDomain/pathwispApp/pathwispApp.h"
#include "cpDomain/pigeon/pigeonApp.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "dfw/dfwMain.h"
#include "dpDomain/platform.h"
#include "framework/configMgr.h"
#include "framework/logger.h"
#include "framework/productVersion.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "qen/qenKeyClient.h"
#include "qen/qenMain.h"
#include "schemaRegistry.h"
#include "stateCache/stateCache.h"
#include "svc/svcMain.h"

using boost::property_tree::ptree;
using ORVChannel::LogArg;

namespace {

const char kConfigDir[] = "/etc/dravon/orv/";
const char kProgramName[] = "vantic";
const int kExitFailure = 255;

// Work items that hold a work-group thread for good: the orv-agent link's
// reader and writer, the bus app's send loop and the bus client's select
// loop, the command line server. The I/O workers hold ioThreads more; the
// pool needs at least one thread beyond both for short jobs (reconnects).
const int32_t kLongLivedItems = 5;
const int32_t kDefaultWorkThreads = 32;

ptree configTree;
int32_t instanceId = 0;
bool dumpConfigUpdateToLog = false;

// The dumps that signals asked for; the main loop performs them. A handler
// that ran on another thread passes the signal on to the main thread, whose
// wait it must end.
pthread_t mainThread;
std::atomic<int> supportDumpPending(0);
std::atomic<int> cacheDumpPending(0);

void OnDumpSignal(int sig) {
  int savedErrno = errno;
  if (sig == SIGUSR1) {
    supportDumpPending = 1;
  }
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, sig);
  }
  errno = savedErrno;
}

// Every SIGTSTP asks for one cache dump: they are counted, not flagged, so
// that one arriving while a dump runs is not folded into it. A handler on
// another thread counts and wakes the main thread with a signal of its own,
// which the main thread's handler then does not count again.
void OnCacheDumpSignal(int sig, siginfo_t *info, void *) {
  int savedErrno = errno;
  bool forwarded = info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid();
  if (!forwarded) {
    cacheDumpPending.fetch_add(1);
  }
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, sig);
  }
  errno = savedErrno;
}

void WriteStderr(const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) {
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The crash report may only use what is safe in a signal handler: the
// faulting thread may hold the allocator's or the logger's locks. So it
// writes to standard error itself and lets backtrace_symbols_fd write the
// frames; backtrace was called once at start-up, so that it loads nothing
// here. Then the fault is raised again with the default action.
void OnSegv(int) {
  static const char kText[] = "Vantic encountered a segmentation fault!!!";
  WriteStderr(kText, sizeof kText - 1);
  signal(SIGSEGV, SIG_DFL);
  void *frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    char index[16];
    size_t len = 0;
    index[len++] = '[';
    char digits[10];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(i);
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (d > 0) {
      index[len++] = digits[--d];
    }
    index[len++] = ']';
    index[len++] = ' ';
    WriteStderr(index, len);
    backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
  }
  raise(SIGSEGV);
}

// sigaction with every signal but SIGABRT blocked while the handler runs and
// interrupted calls restarted.
bool InstallHandler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sigdelset(&sa.sa_mask, SIGABRT);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0;
}

void PrintInvalidConfig(const std::string &path) {
  std::printf(
      "-----------------------------------\n* Error *: Vantic start failed.\n  Configuration file "
      "%s is invalid!\n-----------------------------------\n",
      path.c_str());
  std::fflush(stdout);
}

int ConfigFileFailure(const std::string &path) {
  VANTIC_LOG(Vantic::LVL_ERROR, "Failed loading config file: %1", LogArg::FromString(path))
      .AddTag("errorCode:LCP00003");
  PrintInvalidConfig(path);
  return kExitFailure;
}

int AppsFailure() {
  VANTIC_LOG(Vantic::LVL_ERROR, "Got error when initializing net applications").AddTag("errorCode:LCP00014");
  ORVChannel::IOWorker::StopAll();
  return kExitFailure;
}

// Reads the work-group, log and console settings (a value that does not
// read as its type takes its default). Returns false, logged, when the work
// group would have no thread left for short jobs.
bool ReadSettings(const std::string &path) {
  unsigned hw = std::thread::hardware_concurrency();
  int32_t ioThreads =
      configTree.get<int32_t>("config.vantic.workGroup.ioThreads", hw > 0 ? static_cast<int32_t>(hw) : 1);
  // The default grows with the I/O threads, so that a host with many
  // hardware threads still has threads beside its I/O workers.
  int32_t workThreads = configTree.get<int32_t>("config.vantic.workGroup.workThreads",
                                                std::max(kDefaultWorkThreads, ioThreads + kLongLivedItems + 1));

  int32_t level = configTree.get<int32_t>("config.log.level", Vantic::LVL_INFO);
  Vantic::Logger::logLevel = level >= Vantic::LVL_NONE && level <= Vantic::LVL_TRIVIA ? level : Vantic::LVL_INFO;
  Vantic::Logger::outputToConsole = configTree.get<bool>("config.log.outputToConsole", true);
  dumpConfigUpdateToLog = configTree.get<bool>("config.log.dumpConfigUpdateToLog", false);

  if (ioThreads < 1 || workThreads <= ioThreads + kLongLivedItems) {
    VANTIC_LOG(Vantic::LVL_ERROR,
               "Invalid work group in %1: %2 work threads leave none for short jobs beside %3 I/O "
               "threads and %4 long-lived items",
               LogArg::FromString(path), LogArg::FromInt(workThreads), LogArg::FromInt(ioThreads),
               LogArg::FromInt(kLongLivedItems))
        .AddTag("errorCode:LCP00002");
    PrintInvalidConfig(path);
    return false;
  }
  ORVChannel::Configuration::SetWorkGroupConfig(ioThreads, workThreads);
  return true;
}

void RegisterApp(const boost::intrusive_ptr<ORVChannel::App> &app, const std::string &name) {
  VANTIC_LOG(Vantic::LVL_VERBOSE, "register app %1", LogArg::FromString(name));
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->RegisterApp(app);
}

// Builds the apps named and enabled in 'apps', in document order. Raises
// boost::property_tree::ptree_error for an entry without "config" or an
// app whose required settings are missing.
void CreateApps(const ptree &apps) {
  VANTIC_LOG(Vantic::LVL_VERBOSE, "App count: %1", LogArg::FromUInt(static_cast<uint32_t>(apps.size())));
  for (const ptree::value_type &entry : apps) {
    std::string name = entry.second.get<std::string>("name", "");
    bool enabled = entry.second.get<bool>("enabled", false);
    ptree config = entry.second.get_child("config");
    if (!enabled) {
      continue;
    }
    if (name == "vxlan") {
      RegisterApp(new Vantic::L2App(config), name);
    } else if (name == "gombb") {
      RegisterApp(new Vantic::Gombb(config), name);
    } else if (name == "config") {
      Vantic::ConfigApp::createInstance(config);
    } else if (name == "pathwisp") {
      RegisterApp(new Vantic::PathwispApp(config), name);
    } else if (name == "pigeon") {
      boost::intrusive_ptr<ORVChannel::App> pigeon(new Vantic::PigeonApp(config));
      VANTIC_LOG(Vantic::LVL_VERBOSE, "create pigeon app");
      RegisterApp(pigeon, name);
    } else if (name == "session") {
      Vantic::ProductVersionProvider version;
      Vantic::SessionApp::createInstance(config, version.Get());
    }
  }
}

void StartPigeonModules() {
  boost::intrusive_ptr<ORVChannel::App> app =
      ORVChannel::AppManager::GetInstance()->FindApp(ORVChannel::kAppTypePigeon, 0);
  boost::intrusive_ptr<Vantic::PigeonApp> pigeon(dynamic_cast<Vantic::PigeonApp *>(app.get()));
  if (pigeon) {
    Vantic::CPDomainManager::getInstance()->RegisterPhysicalMasterSessionApp(
        pigeon->GetKey(), [pigeon](const boost::intrusive_ptr<ORVChannel::CtrlSession> &session, uint32_t state) {
          pigeon->OnPhysicalMasterSessionStatus(session, state);
        });
    VANTIC_LOG(Vantic::LVL_VERBOSE, "start dfwMain");
    Vantic::DfwMain::createInstance(pigeon);
    VANTIC_LOG(Vantic::LVL_VERBOSE, "start svcMain");
    Vantic::SvcMain::createInstance(pigeon);
  }
  Vantic::QenKeyClient::createInstance();
  if (pigeon) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "start qenMain");
    Vantic::QenMain::createInstance(pigeon);
  }
}

void SupportDump() {
  VANTIC_LOG(Vantic::LVL_VERBOSE, std::string(10, '\n'));
  VANTIC_LOG(Vantic::LVL_VERBOSE, "Start support dump, received signal %1", LogArg::FromInt(SIGUSR1));
  VANTIC_LOG(Vantic::LVL_VERBOSE, std::string(82, '='));
  if (!configTree.get_child_optional("config.vantic.support")) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "No vantic/support in configuration file");
  }
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->PostEvent(new ORVChannel::SupportEvent);
}

void CacheDump() {
  VANTIC_LOG(Vantic::LVL_INFO, "Vantic received DumpCache signal, start DumpCache.");
  Vantic::StateCache::getInstance()->DumpCache();
}

[[noreturn]] void MainLoop() {
  InstallHandler(SIGPIPE, SIG_IGN);
  // The dump signals stay blocked outside the wait, so that one arriving
  // while a dump runs ends the next wait instead of being missed.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTSTP);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  sigset_t wait = previous;
  sigdelset(&wait, SIGINT);
  sigdelset(&wait, SIGUSR1);
  sigdelset(&wait, SIGTSTP);
  for (;;) {
    if (supportDumpPending.exchange(0) != 0) {
      SupportDump();
    }
    for (int n = cacheDumpPending.exchange(0); n > 0; --n) {
      CacheDump();
    }
    VANTIC_LOG(Vantic::LVL_INFO, "Vantic daemon is looping...");
    sigsuspend(&wait);
  }
}

}  // namespace

namespace Vantic {

int32_t GetInstanceId() { return instanceId; }

}  // namespace Vantic

int main(int argc, char **argv) {
  Vantic::RegisterSchemaFiles();
  mainThread = pthread_self();

  std::string configPath = std::string(kConfigDir) + kProgramName + ".xml";
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "sc:i:")) != -1) {
    if (opt == 'c') {
      configPath = optarg;
    } else if (opt == 'i') {
      instanceId = static_cast<int32_t>(std::strtol(optarg, nullptr, 10));
    } else {
      std::fprintf(stderr, "Usage: %s [-c configFile] [-i instanceID]%s%s\n", argv[0], "", "");
      return kExitFailure;
    }
  }

  if (!InstallHandler(SIGPIPE, SIG_IGN)) {
    VANTIC_LOG(Vantic::LVL_WARNING, "Failed to register SIGPIPE handler");
  }
  if (!InstallHandler(SIGUSR1, OnDumpSignal)) {
    VANTIC_LOG(Vantic::LVL_WARNING, "Failed to register SIGUSR1 handler");
  }
  // A controller list may be rewriting its file from the first bus frame
  // on, long before the command line's library catches the terminating
  // signals (or when it never starts).
  Vantic::ConfigManager::HoldTerminationForRewrites();
  void *warmUp[1];
  backtrace(warmUp, 1);
  signal(SIGSEGV, OnSegv);

  VANTIC_LOG(Vantic::LVL_VERBOSE, "Try loading config file: %1", LogArg::FromString(configPath));
  try {
    boost::property_tree::read_xml(
        configPath, configTree,
        boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace);
  } catch (const boost::property_tree::ptree_error &) {
    return ConfigFileFailure(configPath);
  }
  if (!ReadSettings(configPath)) {
    return kExitFailure;
  }

  openlog(kProgramName, LOG_PID, LOG_DAEMON);
  setlogmask(LOG_UPTO(LOG_DEBUG));

  ORVChannel::IOWorker::StartAll();
  Vantic::StateCache::createInstance();

  try {
    ptree apps = configTree.get_child("config.vantic.apps");
    if (apps.empty()) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "No App configured");
      return AppsFailure();
    }
    CreateApps(apps);
  } catch (const boost::property_tree::ptree_error &e) {
    VANTIC_LOG(Vantic::LVL_WARNING, "App configuration is invalid: %1", LogArg::FromCStr(e.what()));
    return AppsFailure();
  }

  if (!Vantic::ConfigManager::Init(configPath)) {
    int status = ConfigFileFailure(configPath);
    ORVChannel::IOWorker::StopAll();
    return status;
  }
  Vantic::CPDomainManager::getInstance()->Startup();

  VANTIC_LOG(Vantic::LVL_VERBOSE, "Init platform");
  Vantic::InitPlatform(configTree);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "Done init platform");
  VANTIC_LOG(Vantic::LVL_VERBOSE, "start pigeon");
  StartPigeonModules();

  {
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    ORVChannel::AppManager::GetInstance()->StartAllApps();
  }

  boost::intrusive_ptr<Vantic::ConfigManager> configManager = Vantic::ConfigManager::GetInstance();
  configManager->ConfigLoad();
  configManager->ApplyConfig();

  Vantic::CliServer::createInstance();
  Vantic::CliServer::getInstance()->Start();

  struct sigaction tstp;
  std::memset(&tstp, 0, sizeof tstp);
  tstp.sa_sigaction = OnCacheDumpSignal;
  sigfillset(&tstp.sa_mask);
  sigdelset(&tstp.sa_mask, SIGABRT);
  tstp.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGTSTP, &tstp, nullptr);
  MainLoop();
}
