// The agent's own bus client where no trustworthy bus agent answers: before
// its event loop runs, with nothing listening, with a listener of another
// user, on a port of its own, with the kernel's socket diagnostics out of
// reach; and its host id reader. Runs in the sandbox.
#include "lunNetClient.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agentPeer.h"
#include "lunNetClientSupport.h"
#include "zubAgentStandIn.h"

namespace {

using netclienttest::SyslogCapture;
using orvtest::ZubAgentStandIn;
using zubtest::Recorder;

SyslogCapture *logs;
// What a registration met before the event loop had started.
COOKIE_ID beforeLoop;
int descriptorsBefore;
int descriptorsAfter;
int warningsBefore;

class LoopEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    logs = new SyslogCapture;
    descriptorsBefore = netclienttest::OpenDescriptors();
    beforeLoop = lunClient_InitNETClient("x", "Early", 1, &Recorder::Callback);
    descriptorsAfter = netclienttest::OpenDescriptors();
    warningsBefore =
        logs->Count(LOG_WARNING, "[WARN] lunNETClients hashmap NULL, NETEventLoop thread not started fully\n");
    netclienttest::StartEventLoop();
  }
  void TearDown() override { delete logs; }
};
testing::Environment *const env = testing::AddGlobalTestEnvironment(new LoopEnvironment);

class Refusal : public testing::Test {
 protected:
  void SetUp() override {
    Recorder::Clear();
    logs->Clear();
  }
};

TEST_F(Refusal, RegistrationBeforeTheLoopOpensNothing) {
  EXPECT_EQ(-2024, beforeLoop);
  EXPECT_EQ(descriptorsBefore, descriptorsAfter);
  EXPECT_EQ(1, warningsBefore);
}

TEST_F(Refusal, NothingListens) {
  EXPECT_EQ(-2008, netclienttest::Register("Alone"));
  EXPECT_EQ(1, logs->Count(LOG_DEBUG, "[DEBUG] Socket Connect Failed. [Err 111]- Connection refused\n"));
}

// With 9002 the only local port, a connect to 127.0.0.1:9002 with nothing
// there connects the socket to itself. That connection lingers in TIME_WAIT
// on port 9002, so it is made by a child in a network namespace of its own.
TEST_F(Refusal, SocketConnectedToItself) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ifreq lo;
    std::memset(&lo, 0, sizeof lo);
    std::strcpy(lo.ifr_name, "lo");
    int s = -1;
    bool ready = unshare(CLONE_NEWNET) == 0 && (s = socket(AF_INET, SOCK_DGRAM, 0)) >= 0 &&
                 ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "9002 9002\n";
    int before = netclienttest::OpenDescriptors();
    COOKIE_ID c = lunClient_InitNETClient("x", "Itself", 1, &Recorder::Callback);
    bool logged = logs->Count(LOG_ERR, "[ERROR] Using invalid ephemeral port 9002. Client should reconnect") == 1;
    _exit(!ready ? 2 : c != -2027 ? 3 : !logged ? 4 : before != netclienttest::OpenDescriptors() ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "2 no namespace, 3 other result, 4 no log line, 5 socket left open";
}

TEST_F(Refusal, ListenerOfAnotherUser) {
  ZubAgentStandIn foreign({"--uid", "65534"});
  EXPECT_EQ(-1, netclienttest::Register("Trusting"));
  EXPECT_EQ(1, logs->Count(LOG_ERR,
                           "[ERROR] The listening socket on 127.0.0.1:9002 belongs to uid 65534, not root; "
                           "not registering\n"));
  EXPECT_EQ("err no connection registered Trusting", foreign.Command("conn Trusting"));
  EXPECT_TRUE(foreign.WaitClosed(0)) << "connected, checked, closed";
  EXPECT_EQ(0, foreign.FrameCount(0)) << "and nothing sent";
}

int NoSockDiag(uint16_t, std::vector<OrvZub::DiagSocket> *) { return ENOENT; }

// Where the kernel cannot be asked, the listener's owner is read from
// /proc/net/tcp: a root agent is still trusted, another user's refused.
TEST_F(Refusal, ListenerCheckedInProcWithoutSockDiag) {
  OrvZub::agentpeer_detail::SetSockDiagQuery(&NoSockDiag);
  const std::string fellBack =
      "[WARN] The kernel's socket diagnostics could not be asked (No such file or directory); looked for the "
      "listener on 127.0.0.1:9002 in /proc/net/tcp and /proc/net/tcp6\n";
  {
    ZubAgentStandIn root;
    COOKIE_ID c = netclienttest::Register("ByProc");
    EXPECT_GT(c, 0);
    EXPECT_TRUE(c > 0 && netclienttest::WaitAck(c));
    EXPECT_EQ(1, logs->Count(LOG_WARNING, fellBack));
    lunClient_CloseClient(c);
  }
  logs->Clear();
  {
    ZubAgentStandIn foreign({"--uid", "65534"});
    EXPECT_EQ(-1, netclienttest::Register("ByProcTrusting"));
    EXPECT_EQ(1, logs->Count(LOG_WARNING, fellBack));
    EXPECT_EQ(1, logs->Count(LOG_ERR,
                             "[ERROR] The listening socket on 127.0.0.1:9002 belongs to uid 65534, not root; "
                             "not registering\n"));
    EXPECT_EQ("err no connection registered ByProcTrusting", foreign.Command("conn ByProcTrusting"));
  }
  OrvZub::agentpeer_detail::SetSockDiagQuery(nullptr);
}

TEST_F(Refusal, CustomPort) {
  ZubAgentStandIn agent({"--port", "9102"});
  netClientInitSettings_t settings{9102};
  COOKIE_ID c = netclienttest::Register("Elsewhere", 1, nullptr, &settings);
  ASSERT_GT(c, 0);
  EXPECT_TRUE(netclienttest::WaitAck(c));
  EXPECT_EQ(1, logs->Count(LOG_DEBUG, "[DEBUG] InitNETClient Custom: Custom ZUB port 9102 was provided.\n"));
  EXPECT_EQ(-2008, netclienttest::Register("Default")) << "nothing on 9002";
  lunClient_CloseClient(c);
}

// The host id tool, stood in by a script over a private /sbin.
TEST_F(Refusal, HostId) {
  char sbin[PATH_MAX];
  ASSERT_NE(nullptr, realpath("/sbin", sbin));
  ASSERT_EQ(0, mount("hostid", sbin, "tmpfs", 0, "mode=0755"));
  {
    std::ofstream tool(std::string(sbin) + "/krycfg-advcfg");
    tool << "#!/bin/sh\n"
            "[ \"$*\" = \"-q -g /UserVars/LunHostId\" ] || exit 3\n"
            "cat /etc/dravon/hostid\n";
  }
  chmod((std::string(sbin) + "/krycfg-advcfg").c_str(), 0755);
  struct Case {
    const char *output;
    int rc;
    const char *id;
  } cases[] = {
      {"4c4c4544-0042-3510-8048-b4c04f4d4d31\n", 0, "4c4c4544-0042-3510-8048-b4c04f4d4d31"},
      {"unset\n", -1, nullptr},
      {"UnSet\n", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const Case &c : cases) {
    std::ofstream("/etc/dravon/hostid") << c.output;
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.rc, lunClientGetHostId(buffer)) << c.output;
    if (c.id) {
      EXPECT_STREQ(c.id, buffer);
    }
  }
  umount(sbin);
  char buffer[256];
  EXPECT_EQ(-1, lunClientGetHostId(buffer)) << "no tool";
}

}  // namespace
