// The vantic program itself, run in the sandbox: its options, the start-ups
// that fail, the apps built by name, and its signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "vanticRunner.h"
#include "zubAgentStandIn.h"

namespace {

using Testbed::VanticRunner;
using testing::HasSubstr;

const char kMain[] = "/etc/dravon/orv/vantic.xml";

std::string App(const std::string &name, bool enabled, const std::string &config = "") {
  return "<app><name>" + name + "</name><enabled>" + (enabled ? "true" : "false") + "</enabled><config>" + config +
         "</config></app>";
}

// The process state letter of /proc/<pid>/stat ('T' when stopped).
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

TEST(VanticStartup, FailingStartUps) {
  const struct {
    std::vector<std::string> args;
    const char *main;       // written to kMain unless null
    const char *stderrIs;   // exact standard error, or null
    const char *stdoutHas;  // or null
    const char *logHas;     // or null
    const char *code;       // errorCode of that record, or null
  } cases[] = {
      {{"-s"}, nullptr, "Usage: vantic [-c configFile] [-i instanceID]\n", nullptr, nullptr, nullptr},
      {{"-x"}, nullptr, "Usage: vantic [-c configFile] [-i instanceID]\n", nullptr, nullptr, nullptr},
      {{"-c"}, nullptr, "Usage: vantic [-c configFile] [-i instanceID]\n", nullptr, nullptr, nullptr},
      {{"-c", kMain},
       "<config><vantic>",
       nullptr,
       "-----------------------------------\n* Error *: Vantic start failed.\n  Configuration file "
       "/etc/dravon/orv/vantic.xml is invalid!\n-----------------------------------\n",
       "Failed loading config file: /etc/dravon/orv/vantic.xml",
       "LCP00003"},
      // The default path, absent.
      {{},
       nullptr,
       nullptr,
       "Configuration file /etc/dravon/orv/vantic.xml is invalid!",
       "Failed loading config file: /etc/dravon/orv/vantic.xml",
       "LCP00003"},
      {{"-c", kMain},
       "<config><vantic><apps/><configManager/></vantic></config>",
       nullptr,
       nullptr,
       "Got error when initializing net applications",
       "LCP00014"},
      // No apps section, and an entry without its config: the same end.
      {{"-c", kMain},
       "<config><vantic><configManager/></vantic></config>",
       nullptr,
       nullptr,
       "Got error when initializing net applications",
       "LCP00014"},
      {{"-c", kMain},
       "<config><vantic><apps><app><name>vxlan</name></app></apps><configManager/></vantic>"
       "</config>",
       nullptr,
       nullptr,
       "Got error when initializing net applications",
       "LCP00014"},
      // The router bridge's settings are required once it has any.
      {{"-c", kMain},
       "<config><vantic><apps><app><name>gombb</name><enabled>true</enabled><config>"
       "<msgHexDump>true</msgHexDump></config></app></apps><configManager/></vantic></config>",
       nullptr,
       nullptr,
       "Got error when initializing net applications",
       "LCP00014"},
      // No thread left for short jobs beside 4 I/O workers and the 5
      // long-lived items.
      {{"-c", kMain},
       "<config><vantic><workGroup><ioThreads>4</ioThreads><workThreads>9</workThreads>"
       "</workGroup><apps/></vantic></config>",
       nullptr,
       "Configuration file /etc/dravon/orv/vantic.xml is invalid!",
       "Invalid work group in /etc/dravon/orv/vantic.xml: 9 work threads leave none for short jobs "
       "beside 4 I/O threads and 5 long-lived items",
       "LCP00002"},
      {{"-c", kMain},
       "<config><vantic><workGroup><ioThreads>0</ioThreads></workGroup><apps/></vantic></config>",
       nullptr,
       nullptr,
       "Invalid work group",
       "LCP00002"},
      // The configuration manager cannot run without its element.
      {{"-c", kMain},
       "<config><vantic><apps><app><name>vxlan</name><enabled>true</enabled><config/></app>"
       "</apps></vantic></config>",
       nullptr,
       "Configuration file /etc/dravon/orv/vantic.xml is invalid!",
       "Failed loading config file: /etc/dravon/orv/vantic.xml",
       "LCP00003"},
  };
  for (const auto &c : cases) {
    std::string what = c.main ? c.main : (c.args.empty() ? "(no args)" : c.args[0]);
    unlink(kMain);
    if (c.main != nullptr) {
      VanticRunner::WriteFile(kMain, c.main);
    }
    VanticRunner run;
    run.Start(c.args);
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << what << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 255) << what;
    if (c.stderrIs != nullptr) {
      EXPECT_EQ(run.Stderr(), c.stderrIs) << what;
    }
    if (c.stdoutHas != nullptr) {
      EXPECT_THAT(run.Stdout(), HasSubstr(c.stdoutHas)) << what;
    }
    if (c.logHas != nullptr) {
      int i = run.WaitForLog(c.logHas, 0, 20000);
      ASSERT_GE(i, 0) << what;
      EXPECT_THAT(run.Log(i), HasSubstr(std::string("errorCode=\"") + c.code + "\"")) << what;
    }
  }
}

TEST(VanticStartup, DisabledAndUnknownAppsBuildNothing) {
  VanticRunner::WriteFile(
      kMain, VanticRunner::MainConfig(5, App("vxlan", false) + App("Vxlan", true) + App("vxlan", false, "<x>1</x>")));
  VanticRunner run;
  run.Start({"-c", kMain, "-i", "3"});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  EXPECT_GE(run.WaitForLog("App count: 3", 0, 0), 0);
  EXPECT_EQ(run.CountLogs("register app"), 0u);
}

TEST(VanticStartup, ARestoredControllerReachesTheSessionApp) {
  VanticRunner::WriteFile("/etc/dravon/orv/controller-info.xml",
                          "<config><connectionList><connection id=\"0\"><server>10.0.0.7</server>"
                          "<port>6632</port><sslEnabled>false</sslEnabled></connection>"
                          "</connectionList><transportNode>"
                          "<UUID>0a1b2c3d-0000-4000-8000-00000000abcd</UUID></transportNode>"
                          "</config>");
  VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(5, App("session", true) + App("vxlan", true)));
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  EXPECT_GE(run.WaitForLog("Restored conn 10.0.0.7:6632::ssl disabled", 0, 0), 0);
  EXPECT_GE(run.WaitForLog("Restored node UUID 0a1b2c3d-0000-4000-8000-00000000abcd", 0, 0), 0);
  EXPECT_GE(run.WaitForLog("Session: Receive new controller cfg list (#num 1)", 0, 0), 0);
  EXPECT_GE(run.WaitForLog("register app vxlan", 0, 0), 0);
  // The first request for the list goes out 5 seconds after the manager
  // is built; the stand-in bus app is not registered, so it is refused.
  EXPECT_GE(run.WaitForLog("Request controller info ...", 0, 30000), 0);
  EXPECT_GE(run.WaitForLog("ControllerMgmtVertical not connected to ZUB", 0, 20000), 0);
}

// A bus agent that acknowledges the registration at once calls the
// acknowledgement handler while start-up may still be building the
// configuration manager; the handler must always find it.
TEST(VanticStartup, AnAcknowledgementAtOnceFindsTheConfigurationManager) {
  orvtest::ZubAgentStandIn zub;
  VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(4, App("vxlan", true)));
  for (int i = 0; i < 50; ++i) {
    VanticRunner run;
    run.Start({"-c", kMain});
    ASSERT_GE(run.WaitForLog("Received Registration ACK for ControllerMgmtVertical"), 0)
        << "start " << i << run.Stdout() << run.Stderr();
    ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << "start " << i << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.Wait(0), -1) << "start " << i << run.Stdout() << run.Stderr();
    EXPECT_THAT(run.Stdout() + run.Stderr(), testing::Not(HasSubstr("ASSERT"))) << "start " << i;
  }
}

TEST(VanticStartup, ATooLongAgentLinkPathIsRefusedNotCut) {
  std::string path = "/var/run/dravon/" + std::string(120, 'p');
  VanticRunner::WriteFile(
      kMain, VanticRunner::MainConfig(5, App("vxlan", true), "<orvagentLink><path>" + path + "</path></orvagentLink>"));
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  int i = run.WaitForLog("the path is longer than 107 characters", 0, 20000);
  ASSERT_GE(i, 0);
  EXPECT_THAT(run.Log(i), HasSubstr(path));
  EXPECT_THAT(run.Log(i), HasSubstr("level=\"error\""));
}

// The index of the first record in [from, to) whose message is 'text', or -1.
int FindMessage(const VanticRunner &run, const std::string &text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (VanticRunner::Message(run.Log(i)) == text) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Opens the pipe 'path' for writing once the daemon opened it for reading;
// -1 when it did not within 20 seconds.
int OpenWhenRead(const char *path) {
  for (int i = 0; i < 2000; ++i) {
    int fd = open(path, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The apps of a full configuration, and the name each logs events with.
const char *const kAppNames[] = {"L2App", "Config", "Session", "Gombb", "Pathwisp", "Pigeon"};

std::string AllApps() {
  return App("vxlan", true) + App("config", true) + App("session", true) + App("gombb", true) + App("pathwisp", true) +
         App("pigeon", true, "<deduplicate>true</deduplicate>");
}

TEST(VanticSignals, SupportDumpReachesEveryAppAndIsNotLostDuringStartUp) {
  // The main file is a pipe: the daemon's second read of it, by the
  // configuration manager after the channel started, waits for this test,
  // which sends SIGUSR1 while start-up is held there.
  VanticRunner::WriteFile(kMain, "");
  unlink(kMain);
  ASSERT_EQ(mkfifo(kMain, 0644), 0);
  VanticRunner run;
  run.Start({"-c", kMain});
  std::string config = VanticRunner::MainConfig(5, AllApps());
  for (int read = 0; read < 2; ++read) {
    if (read == 1) {
      // The apps are built: the first read is over.
      ASSERT_GE(run.WaitForLog("register app pigeon"), 0);
    }
    int fd = OpenWhenRead(kMain);
    ASSERT_GE(fd, 0) << "read " << read << run.Stdout() << run.Stderr();
    if (read == 1) {
      run.Signal(SIGUSR1);
    }
    ASSERT_EQ(write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
    close(fd);
  }
  int first = run.WaitForLog("Start support dump, received signal 10");
  ASSERT_GE(first, 0) << run.Stdout() << run.Stderr();
  int loop = run.WaitForLog("Vantic daemon is looping...");
  ASSERT_GT(loop, first);
  EXPECT_EQ(run.CountLogs("Start support dump"), 1u);

  size_t from = run.LogCount();
  run.Signal(SIGUSR1);
  int dump = run.WaitForLog("Start support dump, received signal 10", from);
  ASSERT_GE(dump, 0);
  int again = run.WaitForLog("Vantic daemon is looping...", dump);
  ASSERT_GT(again, dump);
  // Other threads' lines may come between the dump's own.
  EXPECT_GE(FindMessage(run, std::string(10, '\n'), from, dump), 0);
  int rule = FindMessage(run, std::string(82, '='), dump, again);
  EXPECT_GT(rule, dump);
  EXPECT_GT(run.WaitForLog("No vantic/support in configuration file", rule, 0), rule);
  for (const char *name : kAppNames) {
    // The configuration, packet-trace, session and L2 apps have nothing to
    // log for it here (the session app dumps the slice table, empty before
    // any controller's HELLO); the router bridge answers with its instance
    // dump, which ends so.
    const std::string app(name);
    if (app == "Config" || app == "Pathwisp" || app == "Session" || app == "L2App") {
      continue;
    }
    std::string line = app == "Gombb" ? std::string("recvUpdateMsg = 0") : app + ": got event category 2";
    int seen = run.WaitForLog(line, dump, 0);
    EXPECT_GT(seen, dump) << name;
    EXPECT_LT(seen, again) << name;
  }

  // Two more in a row: each one is dumped.
  from = run.LogCount();
  run.Signal(SIGUSR1);
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping...", from), 0);
  run.Signal(SIGUSR1);
  for (int i = 0; i < 1000 && run.CountLogs("Start support dump", from) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(run.CountLogs("Start support dump", from), 2u);
}

TEST(VanticSignals, StateCacheDumpKeepsTheDaemonRunning) {
  VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(4, App("vxlan", true)));
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  size_t from = run.LogCount();
  run.Signal(SIGTSTP);
  int dump = run.WaitForLog("Vantic received DumpCache signal, start DumpCache.", from);
  ASSERT_GE(dump, 0);
  EXPECT_GT(run.WaitForLog("Vantic daemon is looping...", dump), dump);
  EXPECT_NE(ProcessState(run.Pid()), 'T');
  // Nothing below level 5 reached the log at level 4.
  EXPECT_EQ(run.CountLogs("level=\"verbose\""), 0u);
}

TEST(VanticSignals, SegmentationFaultIsReportedAndEndsTheProcess) {
  VanticRunner::WriteFile(kMain, VanticRunner::MainConfig(4, App("vxlan", true)));
  VanticRunner run;
  run.Start({"-c", kMain});
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stdout() << run.Stderr();
  run.Signal(SIGSEGV);
  int status = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_THAT(run.Stderr(), testing::StartsWith("Vantic encountered a segmentation fault!!![0] "));
  EXPECT_THAT(run.Stderr(), testing::ContainsRegex("\n\\[1\\] [^\n]+\n"));
}

}  // namespace
