// SIGTERM ends a single-vertical program with Start returning 0, whatever
// moment it arrives at once the handlers are in place: during registration,
// in the pause before the wait, or while the program is entering its wait.
// 200 runs, a pool of programs at a time (runs in the sandbox).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "programSupport.h"
#include "syslogCollector.h"

namespace {

using namespace crestoltest;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  std::unique_ptr<Program> program;
  std::string name;
  bool registered = false;
  bool signalled = false;
  Clock::time_point signalAt;
  Clock::time_point deadline;
};

TEST(Sigterm, NeverLostNorHangs) {
  const int kRuns = 200;
  const size_t kPool = 30;
  orvtest::ZubAgentStandIn agent;
  std::mt19937 rng(12345);
  // The program sleeps a second after registering before it waits:
  // spread the signals over that pause and a little beyond it.
  std::uniform_int_distribution<int> delayMs(0, 1400);
  std::vector<ProgramRun> running;
  int started = 0, finished = 0;
  std::vector<std::string> failures;
  while (finished < kRuns && failures.size() < 5) {
    while (running.size() < kPool && started < kRuns) {
      ProgramRun r;
      r.name = "DfwSig" + std::to_string(started++);
      r.program.reset(new Program({CRESTOL_DFW_PROGRAM, r.name, "/run/dravon/none"}));
      r.deadline = Clock::now() + std::chrono::seconds(30);
      running.push_back(std::move(r));
    }
    for (auto it = running.begin(); it != running.end();) {
      ProgramRun &r = *it;
      if (!r.registered && agent.Command("conn " + r.name).compare(0, 3, "ok ") == 0) {
        r.registered = true;
        r.signalAt = Clock::now() + std::chrono::milliseconds(delayMs(rng));
      }
      if (r.registered && !r.signalled && Clock::now() >= r.signalAt) {
        r.program->Signal(SIGTERM);
        r.signalled = true;
      }
      int status = r.signalled ? r.program->Wait(0) : -1;
      if (status != -1) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          failures.push_back(r.name + " ended with status " + std::to_string(status));
        }
        ++finished;
        it = running.erase(it);
      } else if (Clock::now() > r.deadline) {
        failures.push_back(r.name + (r.signalled ? " hung after SIGTERM" : " never registered"));
        ++finished;
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

// With no bus agent at all a program keeps retrying its registration; a
// SIGTERM then still ends it, with status 0, instead of waiting for an
// agent that never comes.
TEST(Sigterm, ObeyedWhileTheAgentIsDown) {
  Testbed::SyslogCollector syslog(5514);
  syslog.WriteRsyslogConf();
  WriteFile("/etc/orv_issue", "node-type: orv-kvm\n");
  struct Case {
    const char *app;
    std::vector<std::string> argv;
  } cases[] = {
      {"HostNodeStatusVertical", {NODE_STATUS_PROGRAM}},
      {"TransportNodeStatusVertical", {TN_STATUS_PROGRAM, "unix:/run/dravon/none.sock"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv[0]);
    size_t from = syslog.Count();
    Program p(c.argv);
    // The second attempt is the first that waits in the back-off.
    ASSERT_GE(syslog.WaitFor(std::string("connecting to ZUB, retry in 4 secs"), from, 30000), 0);
    p.Signal(SIGTERM);
    int status = p.Wait(30000);
    ASSERT_NE(-1, status) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_GE(syslog.WaitFor("stopping, registration with zub given up", from, 20000), 0);
  }
}

}  // namespace
