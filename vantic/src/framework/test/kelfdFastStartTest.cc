// The bus app's first registration in many fast starts, each a process of
// its own as an agent start is: the bus loop's thread has only just been
// posted when the app registers, and the registration must still be
// acknowledged at once, not on a retry seconds later.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configMgrTestSupport.h"
#include "framework/configMgr.h"
#include "linkTestSupport.h"
#include "orvChannel/ioWorker.h"
#include "zubAgentStandIn.h"

extern char **environ;

namespace {

using linktest::LogCapture;

const int kStarts = 24;
const char kAcked[] = "first registration acknowledged after ";

// One start, run by the test below in a child: the manager and with it the
// bus app made as start-up makes them, against the stand-in of the parent.
TEST(BusAppStart, DISABLED_OneStart) {
  Vantic::test::ManagerDir dir;
  Vantic::test::WriteText(dir.ControllerInfo(), "<config/>\n");
  ORVChannel::IOWorker::StartAll();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Vantic::ConfigManager::Init(dir.MainConfig()));
  Vantic::ConfigManager::GetInstance()->ConfigLoad();
  Vantic::ConfigManager::GetInstance()->ApplyConfig();
  ASSERT_TRUE(LogCapture::WaitLine(0, {"Received Registration ACK for ControllerMgmtVertical"}, std::chrono::seconds(8)));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s%.3f s\n", kAcked, took);
  std::fflush(stdout);
  EXPECT_TRUE(LogCapture::Lines(0, "connecting to ZUB.").empty()) << "a registration failed";
}

// What one child printed, and how it ended.
struct Start {
  int status = -1;
  std::string output;
};

// 'dir' is the run's own folder: a pid names no file alone in the sandbox,
// whose pid namespace other runs of the suite have too.
Start RunOne(const std::string &dir, int i) {
  Start s;
  std::string out = dir + "/start." + std::to_string(i);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string self = "/proc/self/exe";
  char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("--gtest_also_run_disabled_tests"),
                  const_cast<char *>("--gtest_filter=BusAppStart.DISABLED_OneStart"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) == 0) {
    waitpid(pid, &s.status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  s.output = text.str();
  unlink(out.c_str());
  return s;
}

TEST(BusAppStart, FirstRegistrationIsAcknowledgedAtOnceInManyStarts) {
  orvtest::ZubAgentStandIn agent;
  char dir[] = "/tmp/orv-kelfd-fast-start.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  int late = 0;
  double slowest = 0;
  for (int i = 0; i < kStarts; ++i) {
    Start s = RunOne(dir, i);
    size_t at = s.output.find(kAcked);
    double took = at == std::string::npos ? 99 : std::stod(s.output.substr(at + sizeof kAcked - 1));
    slowest = std::max(slowest, took);
    // Well within the 5-s retry of a failed registration.
    if (!WIFEXITED(s.status) || WEXITSTATUS(s.status) != 0 || took >= 3) {
      late++;
      ADD_FAILURE() << "start " << i << ": exit status " << s.status << ", acknowledged after " << took << " s";
    }
  }
  rmdir(dir);
  std::printf("%d of %d starts late; slowest acknowledgement %.3f s\n", late, kStarts, slowest);
  EXPECT_EQ(0, late);
}

}  // namespace
