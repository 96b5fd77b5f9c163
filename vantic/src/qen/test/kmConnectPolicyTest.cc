// The key-manager session's connect policy as a table of events at given
// times: the step deadlines, the pause before the next attempt, and the
// pacing of failure lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen/kmConnectPolicy.h"

namespace Vantic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
typedef KmConnectPolicy P;

P::Time At(int ms) { return P::Time() + milliseconds(ms); }

TEST(KmConnectPolicyTest, DeadlinesAndPauses) {
  enum Event { kConnect, kHandshake, kEstablished, kAnswered, kEnded };
  struct Step {
    Event event;
    int at;         // ms
    int overdueAt;  // ms at which to ask whether the step is overdue, or -1
    bool overdue;   // the answer
    int pauseMs;    // for kEnded: the pause before the next attempt
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a connect that never completes",
       {{kConnect, 0, 4999, false, 0}, {kConnect, 0, 5000, true, 0}, {kEnded, 5000, -1, false, 5000}}},
      {"a handshake that never completes (one byte a second)",
       {{kConnect, 0, -1, false, 0},
        {kHandshake, 100, 5099, false, 0},
        {kHandshake, 100, 5100, true, 0},
        {kEnded, 5100, -1, false, 5000}}},
      {"a connection closed right after the handshake",
       {{kConnect, 0, -1, false, 0},
        {kHandshake, 10, -1, false, 0},
        {kEstablished, 20, 60000, false, 0},
        {kEnded, 30, -1, false, 5000}}},
      {"a connection that carried an answer, then broke",
       {{kConnect, 0, -1, false, 0},
        {kHandshake, 10, -1, false, 0},
        {kEstablished, 20, -1, false, 0},
        {kAnswered, 30, -1, false, 0},
        {kEnded, 40, -1, false, 0}}},
      {"the next connection after one that answered starts afresh",
       {{kConnect, 0, -1, false, 0},
        {kHandshake, 10, -1, false, 0},
        {kEstablished, 20, -1, false, 0},
        {kAnswered, 30, -1, false, 0},
        {kEnded, 40, -1, false, 0},
        {kConnect, 40, -1, false, 0},
        {kHandshake, 50, -1, false, 0},
        {kEstablished, 60, -1, false, 0},
        {kEnded, 70, -1, false, 5000}}},
      {"an answer before the handshake counts for nothing",
       {{kConnect, 0, -1, false, 0}, {kAnswered, 5, -1, false, 0}, {kEnded, 10, -1, false, 5000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    P policy(seconds(5), seconds(5));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step &s = c.steps[i];
      switch (s.event) {
        case kConnect:
          EXPECT_EQ(policy.Connecting(At(s.at)), seconds(5));
          break;
        case kHandshake:
          EXPECT_EQ(policy.Handshaking(At(s.at)), seconds(5));
          break;
        case kEstablished:
          policy.Established();
          break;
        case kAnswered:
          policy.Answered();
          break;
        case kEnded:
          EXPECT_EQ(policy.Ended(), milliseconds(s.pauseMs));
          EXPECT_FALSE(policy.Overdue(At(s.at + 100000)));
          break;
      }
      if (s.overdueAt >= 0) {
        EXPECT_EQ(policy.Overdue(At(s.overdueAt)), s.overdue);
      }
    }
  }
}

// One failure line per retry interval is written; the next one written
// tells how many were held back.
TEST(KmConnectPolicyTest, FailureLinesArePacedWithACount) {
  struct Line {
    int at;  // ms
    bool written;
    uint32_t held;  // when written
  };
  const std::vector<Line> lines = {
      {0, true, 0},    {1, false, 0},    {10, false, 0},   {4999, false, 0},
      {5000, true, 3}, {5001, false, 0}, {60000, true, 1}, {65000, true, 0},
  };
  P policy(seconds(5), seconds(5));
  for (const Line &l : lines) {
    SCOPED_TRACE(l.at);
    uint32_t held = 99;
    EXPECT_EQ(policy.Admit(At(l.at), &held), l.written);
    if (l.written) {
      EXPECT_EQ(held, l.held);
    }
  }
}

}  // namespace
}  // namespace Vantic
