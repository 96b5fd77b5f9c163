// A terminating signal while a rewrite of the controller-information file
// never ends (its flush hangs, as on a disk that stopped answering): the
// process still ends by that signal, and the file is left whole.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "configMgrTestSupport.h"
#include "core_types.pb.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "framework/configMgr.h"
#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ioWorker.h"
#include "qen/qenKeyClient.h"

// The rewrite's flush comes here: the executable's definition is found
// before the C library's.
std::atomic<bool> flushHangs{false};
extern "C" int fsync(int fd) {
  while (flushHangs) {
    usleep(10000);
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace Vantic {
namespace test {
namespace {

// The child: the daemon's start-up, a controller list whose rewrite hangs
// in its flush, and SIGTERM once the rewrite is under way.
[[noreturn]] void RewriteAndTerminate(const ManagerDir &dir) {
  ConfigManager::HoldTerminationForRewrites();
  Logger::logLevel = LVL_WARNING;
  ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
  ORVChannel::IOWorker::StartAll();
  SessionApp::createInstance(boost::property_tree::ptree(), com::dravon::orv::ProductVersionMsg());
  QenKeyClient::createInstance();
  boost::intrusive_ptr<ConfigManager> m = ConfigManager::Create(dir.MainConfig(), new FakeBus);
  if (!m) {
    _exit(2);
  }
  m->ConfigLoad();
  flushHangs = true;
  const std::string list = ControllerList({{0x0A000005, 1234, 0, ""}});
  std::thread rewriter([&] {
    m->HandleMpMessage(ConfigManager::kControllerListType, "corr", "reply",
                       reinterpret_cast<const uint8_t *>(list.data()), static_cast<uint32_t>(list.size()));
  });
  const std::string tmp = ConfigManager::TemporaryFileOf(dir.ControllerInfo());
  while (access(tmp.c_str(), F_OK) != 0) {
    usleep(1000);
  }
  kill(getpid(), SIGTERM);
  for (;;) {
    pause();
  }
}

TEST(ConfigManagerEnd, ATerminatingSignalDoesNotWaitForARewriteThatNeverEnds) {
  ManagerDir dir;
  WriteText(dir.ControllerInfo(), "<config/>");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RewriteAndTerminate(dir);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) {
      usleep(10000);
    }
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(ended, pid) << "the process did not end within 30 s of SIGTERM";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ReadText(dir.ControllerInfo()), "<config/>");
}

}  // namespace
}  // namespace test
}  // namespace Vantic
