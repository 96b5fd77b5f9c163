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

const char kGetLogLevel[] = "{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}";

// The clients of one child process.
struct Clients {
  // Threads that connect, ask for the log level and close, over and over.
  int loopers;
  // Threads that connect, say nothing and connect again once the server
  // has closed them.
  int silent;
  // Threads that connect, ask once, take the answer and idle.
  int idle;
  // Threads that connect, ask, never read and connect again once the
  // server has closed them.
  int flooders;
};

// Clients of one local account, in a child process of that account. It
// writes one byte on 'ready' once the first reply came, or, without
// loopers, once every idle one has its answer, or every silent one and
// flooder has connected (and asked).
pid_t ClientsAs(uid_t uid, const Clients &k, int ready) {
  const int loopers = k.loopers;
  const int silent = k.silent;
  const int idle = k.idle;
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  // The socket's group may connect: keep the group, change the user.
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(uid, uid, uid) != 0)) {
    _exit(2);
  }
  std::atomic<bool> told{false};
  std::atomic<int> connected{0};
  auto tell = [&] {
    if (!told.exchange(true)) {
      char byte = 1;
      if (write(ready, &byte, 1) != 1) {
        _exit(3);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < loopers; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        RawClient c(kSocket);
        if (c.Write(kGetLogLevel) && c.ReadReply(nullptr)) {
          tell();
        }
      }
    });
  }
  for (int i = 0; i < silent; ++i) {
    threads.emplace_back([&] {
      for (bool first = true;; first = false) {
        RawClient c(kSocket);
        if (first && ++connected == silent + k.flooders && loopers == 0 && idle == 0) {
          tell();
        }
        c.WaitClosed(60000);
      }
    });
  }
  std::atomic<int> answered{0};
  for (int i = 0; i < idle; ++i) {
    threads.emplace_back([&] {
      RawClient c(kSocket);
      if (c.Write(kGetLogLevel) && c.ReadReply(nullptr) && ++answered == idle && loopers == 0) {
        tell();
      }
      c.WaitClosed(600000);
    });
  }
  for (int i = 0; i < k.flooders; ++i) {
    threads.emplace_back([&] {
      for (bool counted = false;;) {
        RawClient c(kSocket);
        // Closed at once as its process's excess, it may fail.
        if (!c.Write(kGetLogLevel)) {
          continue;
        }
        if (!counted && ++connected == silent + k.flooders && loopers == 0 && idle == 0) {
          tell();
        }
        counted = true;
        c.WaitClosed(600000);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  _exit(0);
}

// Child processes of clients, killed at the end of the scope.
class Crowd {
 public:
  Crowd() { EXPECT_EQ(pipe(ready_), 0); }
  ~Crowd() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    close(ready_[0]);
    close(ready_[1]);
  }
  // Starts one child of ClientsAs and waits until it tells it is under way.
  bool Add(uid_t uid, const Clients &clients) {
    pid_t pid = ClientsAs(uid, clients, ready_[1]);
    if (pid <= 0) {
      return false;
    }
    pids_.push_back(pid);
    struct pollfd p = {ready_[0], POLLIN, 0};
    char byte;
    return poll(&p, 1, 60000) == 1 && read(ready_[0], &byte, 1) == 1;
  }

 private:
  int ready_[2];
  std::vector<pid_t> pids_;
};

// Many clients and long arguments against the running daemon: the operator
// is served, arguments past what a command needs are refused before they
// reach a handler or the log, and a burst of idle connections closed to
// make room logs one line.
TEST(CliDaemon, ManyClientsAndLongArgumentsAreBounded) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  size_t mark = road.Vantic().LogCount();
  // Each asks once and then idles: past its first request, it may make
  // room for a newcomer. Five processes of eight: one process holds no
  // more places than that.
  Crowd crowd;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(crowd.Add(0, Clients{0, 0, 8, 0})) << i;
  }
  AppctlResult get = Appctl(kSocket, {"get/loglevel"});
  EXPECT_EQ(get.out, "Current vantic logging level is: verbose\n") << get.err;
  EXPECT_GE(road.Vantic().WaitForLog("closed to make room for one waiting", mark), 0);
  EXPECT_LE(road.Vantic().CountLogs("closed to make room for one waiting", mark), 2u) << "one line a second";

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

// Of 'calls' calls of the operator's ovs-appctl for the log level, how many
// failed; the last failure's text in '*last'.
int FailedCalls(int calls, std::string *last) {
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    AppctlResult r = Appctl(kSocket, {"get/loglevel"});
    if (r.status != 0 || r.out != "Current vantic logging level is: verbose\n") {
      ++failed;
      *last = r.err + " (status " + std::to_string(r.status) + ")";
    }
  }
  return failed;
}

// The operator's calls all succeed among crowds of clients: a connection
// is not closed for a newcomer, and one account cannot hold the slots
// another needs. The operator is root, and so in practice is every other
// client of the socket.
TEST(CliDaemon, TheOperatorIsAnsweredAmongCrowdsOfClients) {
  struct Crowding {
    uid_t uid;
    Clients clients;
  };
  struct Case {
    const char *name;
    std::vector<Crowding> crowds;
    int calls;
  } cases[] = {
      {"200 clients of another account that loop", {{4321, {200, 0, 0, 0}}}, 20},
      {"200 root clients that loop, 40 silent root ones that connect again as soon as they are closed, and 40 "
       "silent ones of each of two other accounts",
       {{4321, {0, 40, 0, 0}}, {4322, {0, 40, 0, 0}}, {0, {0, 40, 0, 0}}, {0, {200, 0, 0, 0}}},
       18},
      {"one root process of 300 clients that ask, never read and connect again as soon as they are closed",
       {{0, {0, 0, 0, 300}}},
       6},
  };
  for (const Case &c : cases) {
    std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
    VanticRoad road("", Testbed::SliceLengthTlv());
    ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
    ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
    Crowd crowd;
    for (const Crowding &k : c.crowds) {
      ASSERT_TRUE(crowd.Add(k.uid, k.clients)) << c.name << ": the crowd of " << k.uid << " is not under way";
    }
    std::string last;
    EXPECT_EQ(FailedCalls(c.calls, &last), 0) << c.name << ": " << last;
  }
}

// Descriptors the process 'pid' holds open now.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// 300 clients that each send one byte of a request and close: the daemon
// frees each at once, not when a newcomer happens to wake it, and the
// operator is answered.
TEST(CliDaemon, ClientsGoneBeforeTheirTurnAreFreedAtOnce) {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  VanticRoad road("", Testbed::SliceLengthTlv());
  ASSERT_EQ(road.Up(), "") << road.Vantic().Stderr();
  ASSERT_TRUE(Testbed::WaitUntil(SocketExists, 10000));
  ASSERT_EQ(Appctl(kSocket, {"get/loglevel"}).status, 0);
  size_t before = OpenDescriptors(road.Vantic().Pid());
  for (int i = 0; i < 300; ++i) {
    RawClient c(kSocket);
    ASSERT_TRUE(c.Connected()) << i;
    // Past this process's share of places the daemon may have closed it
    // before the byte is written: its descriptor is freed all the same.
    c.Write("{");
  }
  // Within the first-request time the requests' own deadlines would free
  // them: the verdict is taken before.
  EXPECT_TRUE(Testbed::WaitUntil([&] { return OpenDescriptors(road.Vantic().Pid()) <= before; }, 4000))
      << OpenDescriptors(road.Vantic().Pid()) - before << " descriptors of gone clients kept";
  std::string last;
  EXPECT_EQ(FailedCalls(3, &last), 0) << last;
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
