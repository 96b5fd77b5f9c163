// SIGTERM ends a single-vertical program with Start returning 0, whatever
// moment it arrives at once the handlers are in place: during registration,
// in the pause before the wait, or while the program is entering its wait.
// 200 runs, a pool of programs at a time (runs in the sandbox).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "programSupport.h"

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

}  // namespace
