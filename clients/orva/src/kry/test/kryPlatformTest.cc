// The helper driver, the health keeper, the resynchronisation pass and the
// service-user utilities against the platform's stand-ins
// (testbed/kryHarness), installed over /usr inside the sandbox.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "KryCommand.h"
#include "Logger.h"
#include "OrvaHealthKeeper.h"
#include "QuardHandler.h"
#include "QurHandler.h"
#include "ResyncThread.h"
#include "UserUtils.h"
#include "kryTestSupport.h"
#include "orvaLogLines.h"

namespace {

using krytest::ReadFile;
using krytest::WriteFile;
using orvatest::LinesWith;
using orvatest::Param;

const char *const kState = "/run/kryfake";
const std::string kSecret = "S3cretPassw0rdZ";

std::string State(const std::string &name) { return std::string(kState) + "/" + name; }

// Lines of a recorder log that follow "argv", one call per entry, the
// arguments after the program joined by blanks.
std::vector<std::string> Calls(const std::string &tool) {
  std::vector<std::string> calls;
  std::string text = ReadFile(State(tool + ".log"));
  size_t at = 0;
  while ((at = text.find("argv\n", at)) != std::string::npos) {
    size_t end = text.find("\n--\n", at);
    std::string block = text.substr(at + 5, end - at - 5);
    size_t nl = block.find('\n');
    std::string args = nl == std::string::npos ? "" : block.substr(nl + 1);
    for (char &c : args) {
      if (c == '\n') c = ' ';
    }
    calls.push_back(args);
    at = end;
  }
  return calls;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

class KryPlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(0, system(KRY_FAKES));
    ASSERT_TRUE(krytest::CountHostAsKry("7.0.3"));
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    QurHandler::Init();
    OrvaHealthKeeper::Init(5);
  }
  void SetUp() override {
    zubtest::LogCapture::Clear();
    for (const char *f : {"qur.log", "qur.mode", "net-qsw.log", "resync.log", "resync.out", "resync.rc", "adduser.log",
                          "adduser.rc", "adduser.out", "passwd.log", "setOrvUserPermission.log"}) {
      unlink(State(f).c_str());
    }
  }
  // Restarts the helper with 'mode' in place.
  int Restart(const std::string &mode) {
    WriteFile(State("qur.mode"), mode);
    return QurHandler::GetInstance()->Start("orv-user", kSecret, false);
  }
  void ExpectNoSecretLogged() {
    for (const auto &l : zubtest::LogCapture::Taken()) {
      EXPECT_EQ(std::string::npos, l.second.find(kSecret)) << l.second;
    }
  }
  zubtest::LogCapture capture;
};

TEST_F(KryPlatform, HelperStartLoginReadinessAndHealth) {
  OrvaHealthKeeper *keeper = OrvaHealthKeeper::getOrvaHealthKeeper();
  keeper->setQswNames({"qsw0", "qsw1"});
  ASSERT_EQ(0, Restart("ready_after=2\n"));
  QurHandler *qur = QurHandler::GetInstance();
  std::string log = ReadFile(State("qur.log"));
  // The very first bytes on the socket: a ping framed as a text command.
  EXPECT_NE(std::string::npos, log.find("first 01000000040000000a00000070696e67\n")) << log;
  EXPECT_NE(std::string::npos, log.find("start pid=" + std::to_string(qur->GetPid()) + " argv=\n")) << log;
  std::string login = "login=7.0.3|orv-user|" + kSecret;
  EXPECT_NE(std::string::npos, log.find("req fn=10 len=" + std::to_string(login.size()) + " " + login + "\n")) << log;
  EXPECT_EQ(3u, LinesWith("waiting for /usr/lib/dravon/orva/orvaQur.py to be ready: status:[not ready]").size() +
                    LinesWith("is ready ...").size());
  EXPECT_TRUE(keeper->isOrvaQurReady());
  // Ready, but neither the daemon socket nor the agent connection: down.
  EXPECT_EQ(
      (std::vector<std::string>{"-s com.dravon.common.opaqueQsw.status.component.orva=down -p hostPropList qsw0",
                                "-s com.dravon.common.opaqueQsw.status.component.orva=down -p hostPropList qsw1"}),
      Calls("net-qsw"));
  keeper->opaqueSocketConnected();
  EXPECT_EQ(2u, Calls("net-qsw").size()) << "the agent connection is still missing";
  keeper->zubConnected();
  std::vector<std::string> calls = Calls("net-qsw");
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ("-s com.dravon.common.opaqueQsw.status.component.orva=up -p hostPropList qsw0", calls[2]);
  EXPECT_TRUE(keeper->isOrvaHealthy());
  // The tool runs with the fixed search path and nothing else inherited.
  std::string qswLog = ReadFile(State("net-qsw.log"));
  EXPECT_NE(std::string::npos, qswLog.find("env[PATH=/usr/bin:/bin PWD=")) << qswLog;
  keeper->opaqueSocketDisconnected();
  calls = Calls("net-qsw");
  ASSERT_EQ(6u, calls.size());
  EXPECT_EQ("-s com.dravon.common.opaqueQsw.status.component.orva=down -p hostPropList qsw1", calls[5]);
  EXPECT_FALSE(keeper->isOrvaHealthy());
  keeper->opaqueSocketConnected();
  EXPECT_TRUE(keeper->isOrvaHealthy());

  std::string reply;
  EXPECT_EQ(0, qur->InvokeCommand("createOpaqueNetwork(uuid=x)", "ok", reply));
  EXPECT_EQ(-1, qur->InvokeCommand("createOpaqueNetwork(uuid=x)", "ok\n", reply));
  EXPECT_EQ(0, qur->InvokeCommand("anything", "", reply));
  std::string error;
  EXPECT_EQ(SUCESS, qur->InvokeRPC(LOGICALSWITCHFULLSYNC, "\x08\x00", 2, error));
  ExpectNoSecretLogged();
}

TEST_F(KryPlatform, SilentHelperIsRestartedByPid) {
  // The start takes three requests; the fourth is never answered.
  ASSERT_EQ(0, Restart("silent_after=3\n"));
  QurHandler *qur = QurHandler::GetInstance();
  // Short enough for the unanswered request, long enough for the helper's
  // answers to the start sequences on a loaded machine.
  qur->SetReplyTimeout(5000);
  pid_t before = qur->GetPid();
  ASSERT_EQ(0, qur->SpawnPyQur());
  pid_t first = qur->GetPid();
  EXPECT_FALSE(Alive(before)) << "the earlier helper was killed by its pid";
  std::string reply;
  EXPECT_EQ(-1, qur->InvokeCommand("deleteOpaqueNetwork(uuid=y)", "ok", reply));
  EXPECT_EQ("socket read failed", reply);
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42061\"").size());
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(qur->GetPid()));
  EXPECT_NE(first, qur->GetPid());
  EXPECT_NE(-1, qur->GetSocket()) << "restarted inside the failing request";
  qur->SetReplyTimeout(30000);
}

TEST_F(KryPlatform, FailuresInsideTheStartSequenceDoNotNest) {
  // Closed right after the first ping: the login cannot be answered.
  EXPECT_EQ(-1, Restart("close_after=1\n"));
  EXPECT_EQ(1u, LinesWith("Spawning").size());
  EXPECT_EQ(-1, QurHandler::GetInstance()->GetSocket());
  EXPECT_FALSE(OrvaHealthKeeper::getOrvaHealthKeeper()->isOrvaQurReady());
  // A refused login ends the start with the connection kept.
  EXPECT_EQ(-1, Restart("login=bad\n"));
  EXPECT_EQ(1u, LinesWith("Unexpected reply for username command: bad login").size());
  EXPECT_NE(-1, QurHandler::GetInstance()->GetSocket());
  EXPECT_FALSE(OrvaHealthKeeper::getOrvaHealthKeeper()->isOrvaQurReady());
  // A user name that is not an account name never reaches the helper.
  EXPECT_EQ(-1, QurHandler::GetInstance()->Start("orv user;rm", kSecret, false));
  ExpectNoSecretLogged();
}

TEST_F(KryPlatform, ResyncPass) {
  ASSERT_EQ(0, Util::SetHostId("host-1"));
  ResyncThread resync(QuardHandler::GetInstance());
  WriteFile(State("resync.out"), "attach|v2|ls2|jex2,detach|v1|lp1|ls1,attach|v3|ls3,other|x,attach||ls4|jex4");
  resync.Resync();
  EXPECT_EQ("7.0.3\n", ReadFile(State("resync.log"))) << "the release is one argument";
  std::string bad = orvatest::WaitLine("invaild attach cmd", 0);
  EXPECT_EQ("ZUB42042", Param(bad, "errorCode"));
  EXPECT_NE(std::string::npos, bad.find("[ResyncCommand] invaild attach cmd, token number 3"));
  // Detachments first, whatever the order printed; positions are kept.
  int detach = -1, attach = -1, i = 0;
  for (const auto &l : zubtest::LogCapture::Taken()) {
    if (detach < 0 && l.second.find("synchronized host local detachment [opId:[sync-detach-0]") != std::string::npos) {
      detach = i;
    }
    if (attach < 0 && l.second.find("synchronized host local attachment [opId:[sync-attach-0]") != std::string::npos) {
      attach = i;
    }
    i++;
  }
  EXPECT_GE(detach, 0);
  EXPECT_GT(attach, detach);
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42041\"").size());
  EXPECT_TRUE(LinesWith("sync-attach-1").empty()) << "the empty-VIF item keeps its position and is skipped";

  zubtest::LogCapture::Clear();
  WriteFile(State("resync.out"), "ok\n");
  resync.Resync();
  EXPECT_EQ("ZUB42040", Param(orvatest::WaitLine("error reply", 0), "errorCode"));
  zubtest::LogCapture::Clear();
  WriteFile(State("resync.out"), "ok");
  resync.Resync();
  EXPECT_EQ(1u, LinesWith("sync command returned ok, nothing need to be synchronized.").size());
  Util::UnsetHostId();
}

TEST_F(KryPlatform, ServiceUser) {
  // The tool's "in use" text alone is no account.
  WriteFile(State("adduser.rc"), "1");
  WriteFile(State("adduser.out"), "user name in use");
  EXPECT_EQ(-1, CreateUser("nosuchuser9"));
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42048\"").size());
  EXPECT_EQ(0, CreateUser("root"));
  EXPECT_EQ(1u, LinesWith("found existing user [root]").size());
  EXPECT_EQ("-H -h / -s /sbin/nologin -g KRYi User -D root", Calls("adduser").back());
  EXPECT_EQ(-1, CreateUser("bad;name"));

  // The password goes on standard input only, never on a command line.
  ASSERT_EQ(0, SetPassword("orv-user"));
  std::string passwdLog = ReadFile(State("passwd.log"));
  EXPECT_EQ("--stdin orv-user", Calls("passwd").back());
  size_t at = passwdLog.find("stdin[");
  ASSERT_NE(std::string::npos, at);
  std::string pw = passwdLog.substr(at + 6, passwdLog.find(']', at) - at - 6);
  EXPECT_EQ(40u, pw.size());
  for (const auto &l : zubtest::LogCapture::Taken()) {
    EXPECT_EQ(std::string::npos, l.second.find(pw));
  }
  EXPECT_EQ(0, AssignPermission("orv-user"));
  EXPECT_EQ(0, RemovePermission());
  EXPECT_EQ("--add orv-user\n--remove\n", ReadFile(State("setOrvUserPermission.log")));

  // Sealing and opening with the host's certificate and key.
  mkdir("/etc/dravon/ssl", 0700);
  std::string out;
  ASSERT_EQ(0, KryCommand::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", privatekey_file,
                                "-out", certificate_file, "-days", "1", "-subj", "/CN=kry-test"},
                               out))
      << out;
  CreateEncryptedPasswordFile(kSecret, "/etc/dravon/ssl/orv-user.pw");
  EXPECT_EQ(kSecret, UserUtils::DecryptPasswordFromFile("/etc/dravon/ssl/orv-user.pw"));
  EXPECT_EQ("", UserUtils::DecryptPasswordFromFile("/etc/dravon/ssl/missing.pw"));
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42049\"").size());
  ExpectNoSecretLogged();
}

}  // namespace
