// The command line of the running daemon, inside the sandbox: vantic with
// the master controller and orv-agent stand-ins, the real ovs-appctl on
// "/var/run/dravon/vantic/vantic-cli". SIGTERM removes the socket file and
// ends the process by that signal, also when the orv-agent link drops;
// without the socket's directory the daemon runs on without a command line.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cliAppctl.h"
#include "cliRawClient.h"
#include "roadApps.h"

namespace {

using clitest::Appctl;
using clitest::AppctlResult;
using clitest::RawClient;
using clitest::SameJson;
using Testbed::VanticRoad;
using testing::HasSubstr;

const char kSocket[] = "/var/run/dravon/vantic/vantic-cli";

bool SocketExists() {
  struct stat st;
  return lstat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(CliDaemon, ServesItsCommandsAndSigtermRemovesTheSocket) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  struct stat st;
  ASSERT_EQ(stat(kSocket, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  EXPECT_EQ(Appctl(kSocket, {"get/loglevel"}).out, "Current vantic logging level is: verbose\n");
  AppctlResult vni = Appctl(kSocket, {"mac/local", "abc"});
  EXPECT_NE(vni.status, 0);
  EXPECT_EQ(vni.err, "invalid vni\n");
  EXPECT_EQ(Appctl(kSocket, {"mac/local", "5000"}).out, "[]\n");
  EXPECT_NE(Appctl(kSocket, {"config/entity"}).status, 0);

  AppctlResult conn = Appctl(kSocket, {"controller/connection"});
  ASSERT_EQ(conn.status, 0) << conn.err;
  EXPECT_TRUE(SameJson(conn.out, "[{\"controller_ip\":\"" + road.Master().Address() +
                                     "\",\"port\":" + std::to_string(road.Master().Port()) +
                                     ",\"ssl\":\"disabled\",\"status\":\"connected\"}]"))
      << conn.out;

  ASSERT_TRUE(road.SendUpdate(Testbed::kSessionAppType, road.MasterSessionId(), Testbed::ShardingToMaster(road)));
  std::string slices = "[{\"start_slice\":0,\"end_slice\":1023,\"controller\":\"" + road.Master().Address() + "\"}]";
  EXPECT_TRUE(Testbed::WaitUntil([&] { return SameJson(Appctl(kSocket, {"sharding/table"}).out, slices); }, 10000));

  // Only the configured controller-information file is reread.
  AppctlResult other = Appctl(kSocket, {"controller/reload", "/tmp/other.xml"});
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(other.err, "FAIL\n");
  AppctlResult reload = Appctl(kSocket, {"controller/reload", VanticRoad::kControllerInfo});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out, "OK\n");

  for (const char *command : {"ccp/session", "cache/table", "l2/local", "config/remote", "DRVtep/local"}) {
    AppctlResult r = Appctl(kSocket, {command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_TRUE(clitest::IsJson(r.out)) << command << ": " << r.out;
  }
  // Without the vxlan app there is no routing domain to show.
  EXPECT_EQ(Appctl(kSocket, {"routing-domain/show"}).out, "[]\n");
  EXPECT_EQ(Appctl(kSocket, {"tn/del"}).out, "OK\n");

  road.Vantic().Signal(SIGTERM);
  int status = road.Vantic().Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(SocketExists());
}

// Many clients and long arguments against the running daemon: the operator
// is served, arguments past what a command needs are refused before they
// reach a handler or the log, and a burst of evictions logs one line.
TEST(CliDaemon, ManyClientsAndLongArgumentsAreBounded) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  size_t mark = road.Vantic().LogCount();
  // Each asks once and then idles: past its first request, it may make
  // room for a newcomer.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(new RawClient(kSocket));
    ASSERT_TRUE(idle.back()->Write("{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}"));
    ASSERT_TRUE(idle.back()->ReadReply(nullptr)) << i;
  }
  AppctlResult get = Appctl(kSocket, {"get/loglevel"});
  EXPECT_EQ(get.out, "Current vantic logging level is: verbose\n") << get.err;
  EXPECT_GE(road.Vantic().WaitForLog("the one idle longest is closed", mark), 0);
  EXPECT_LE(road.Vantic().CountLogs("the one idle longest is closed", mark), 2u) << "one line a second";

  AppctlResult longId = Appctl(kSocket, {"vif", std::string(60000, 'v')});
  EXPECT_NE(longId.status, 0);
  EXPECT_THAT(longId.err, HasSubstr("\"vif\" command has an argument of 60000 bytes, longer than 4096"));
  // A request far past what any command needs closes its connection.
  RawClient big(kSocket);
  big.Write("{\"method\":\"vif\",\"params\":[\"" + std::string(200000, 'w') + "\"],\"id\":0}");
  std::string answer;
  EXPECT_TRUE(big.ReadToClose(&answer));
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Appctl(kSocket, {"get/loglevel"}).status, 0);
  for (size_t i = mark; i < road.Vantic().LogCount(); ++i) {
    EXPECT_LT(road.Vantic().Log(i).size(), 9000u) << road.Vantic().Log(i).substr(0, 200);
  }
}

// Clients of one local account that connect, ask for the log level and
// close, over and over from 200 threads, in a child process of that
// account; it writes one byte on 'ready' once the first reply came.
pid_t FloodAs(uid_t uid, int ready) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  // The socket's group may connect: keep the group, change the user.
  if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(uid, uid, uid) != 0) {
    _exit(2);
  }
  std::atomic<bool> told{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        RawClient c(kSocket);
        if (!c.Write("{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}")) {
          continue;
        }
        if (c.ReadReply(nullptr) && !told.exchange(true)) {
          char byte = 1;
          if (write(ready, &byte, 1) != 1) {
            _exit(3);
          }
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  _exit(0);
}

// The operator's calls under another account all succeed while one
// account's clients keep every slot busy: a connection is not closed for a
// newcomer before its request has been read, and one account cannot hold
// the slots another needs.
TEST(CliDaemon, OneAccountsClientsCannotLockAnotherOut) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t flood = FloodAs(4321, pipeFds[1]);
  ASSERT_GT(flood, 0);
  struct pollfd p = {pipeFds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the flood got no reply";
  int failed = 0;
  std::string lastError;
  for (int i = 0; i < 20; ++i) {
    AppctlResult r = Appctl(kSocket, {"get/loglevel"});
    if (r.status != 0 || r.out != "Current vantic logging level is: verbose\n") {
      ++failed;
      lastError = r.err;
    }
  }
  kill(flood, SIGKILL);
  int status = 0;
  waitpid(flood, &status, 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(failed, 0) << lastError;
}

// The adapter ends the process with SIGTERM when orv-agent's link drops;
// that goes the same way as an outside SIGTERM.
TEST(CliDaemon, LinkLossRemovesTheSocketToo) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  road.Orva().Close();
  int status = road.Vantic().Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(SocketExists());
}

TEST(CliDaemon, WithoutItsDirectoryTheDaemonRunsOnWithoutCli) {
  std::filesystem::remove_all(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  int at = road.Vantic().WaitForLog("Cannot create vantic unixctl server: No such file or directory");
  ASSERT_GE(at, 0);
  EXPECT_THAT(road.Vantic().Log(static_cast<size_t>(at)), HasSubstr("LCP00701"));
  // The terminating signals keep their default action.
  road.Vantic().Signal(SIGTERM);
  int status = road.Vantic().Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
