// The currency policy of the OVSDB replica, driven by scripts of IDL runs
// and pull times: no server, no sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replicaCurrency.h"

namespace {

using Crestol::ReplicaCurrency;
using Verdict = ReplicaCurrency::Verdict;
using ms = std::chrono::milliseconds;

// One event of a script: a run of the IDL, a pull beginning, or a pull's
// verdict asked for at a time.
struct Event {
  // Selects which of the fields below count; the helpers fill the rest with placeholders that the
  // test loop does not read for that kind.
  enum Kind { kRun, kBegin, kJudge } kind;
  ReplicaCurrency::Replica replica;  // kRun: what the run left
  bool ping;                         // kRun: whether a round trip must be sent
  int pull;                          // kBegin/kJudge: which pull (0, 1, ...)
  // An offset from the script's zero time: for kBegin it becomes the pull's start, for kJudge the
  // 'now' handed to Judge.
  int atMs;                          // kBegin/kJudge: the time
  Verdict verdict;                   // kJudge: the expected verdict
};

ReplicaCurrency::Replica R(bool connected, bool synced, unsigned losses, bool answered) {
  ReplicaCurrency::Replica r;
  r.connected = connected;
  r.synced = synced;
  r.losses = losses;
  r.answered = answered;
  return r;
}
// The kWait here and in Begin is filler, not an expectation; only Judge events compare a verdict.
Event Run(ReplicaCurrency::Replica r, bool ping) { return {Event::kRun, r, ping, 0, 0, Verdict::kWait}; }
Event Begin(int pull, int atMs) { return {Event::kBegin, {}, false, pull, atMs, Verdict::kWait}; }
Event Judge(int pull, int atMs, Verdict v) { return {Event::kJudge, {}, false, pull, atMs, v}; }

// Connected, synced, nothing lost, and the last trip not back. Using it after kLiveAnswered means
// that a newer trip is now in flight.
const ReplicaCurrency::Replica kLive = R(true, true, 0, false);
const ReplicaCurrency::Replica kLiveAnswered = R(true, true, 0, true);

struct Case {
  const char *name;
  std::vector<Event> script;
};

// Times are measured against the default 800 ms budget, and the deadline itself is already too
// late: a pull begun at 0 still waits at 799 and is busy at 800. In the shared-trip case pulls 0,
// 1 and 2 hold tickets 1, 2 and 3. The first trip goes out for ticket 1, and its return makes only
// pull 0 current; the same run sends the next trip for ticket 3, whose return covers pulls 1 and 2
// together. In the lost-connection case 'losses' has gone from 0 to 1 since the trip was sent, so
// 'answered' is not believed.
const Case kCases[] = {
    {"a round trip sent after the pull began makes it current",
     {Run(kLive, false), Begin(0, 0), Judge(0, 10, Verdict::kWait), Run(kLive, true), Run(kLive, false),
      Judge(0, 20, Verdict::kWait), Run(kLiveAnswered, false), Judge(0, 30, Verdict::kCurrent)}},
    {"updates streaming without an answer never make it current, then busy",
     {Run(kLive, false), Begin(0, 0), Run(kLive, true), Run(kLive, false), Run(kLive, false), Run(kLive, false),
      Judge(0, 799, Verdict::kWait), Judge(0, 800, Verdict::kBusy)}},
    {"an answer to a round trip sent before the pull does not count",
     {Begin(0, 0), Run(kLive, true), Run(kLiveAnswered, false), Judge(0, 5, Verdict::kCurrent), Begin(1, 10),
      Run(kLiveAnswered, true), Judge(1, 11, Verdict::kWait), Run(kLive, false), Judge(1, 12, Verdict::kWait),
      Run(kLiveAnswered, false), Judge(1, 13, Verdict::kCurrent)}},
    {"no connection: unreachable at the deadline",
     {Run(R(false, false, 0, false), false), Begin(0, 0), Run(R(false, false, 0, false), false),
      Judge(0, 100, Verdict::kWait), Judge(0, 800, Verdict::kUnreachable)}},
    {"connected but the contents not there yet: the trip waits for them, busy if they never come",
     {Run(R(true, false, 0, false), false), Begin(0, 0), Run(R(true, false, 0, true), false),
      Judge(0, 10, Verdict::kWait), Judge(0, 900, Verdict::kBusy)}},
    {"the trip is sent once the contents arrive",
     {Begin(0, 0), Run(R(true, false, 0, false), false), Run(kLive, true), Run(kLiveAnswered, false),
      Judge(0, 50, Verdict::kCurrent)}},
    {"a connection lost under the trip: its answer over the new one does not count, the trip goes again",
     {Begin(0, 0), Run(kLive, true), Run(R(false, false, 1, false), false), Run(R(true, false, 1, true), false),
      Judge(0, 100, Verdict::kWait), Run(R(true, true, 1, true), true), Judge(0, 110, Verdict::kWait),
      Run(R(true, true, 1, false), false), Run(R(true, true, 1, true), false), Judge(0, 120, Verdict::kCurrent)}},
    {"answered, then the connection lost before the pull looked: not current",
     {Begin(0, 0), Run(kLive, true), Run(kLiveAnswered, false), Run(R(false, false, 1, false), false),
      Judge(0, 10, Verdict::kWait), Judge(0, 800, Verdict::kUnreachable)}},
    {"one trip in flight at a time; pulls that began meanwhile share the next",
     {Begin(0, 0), Run(kLive, true), Begin(1, 1), Begin(2, 2), Run(kLive, false), Run(kLiveAnswered, true),
      Judge(0, 3, Verdict::kCurrent), Judge(1, 3, Verdict::kWait), Run(kLive, false), Run(kLiveAnswered, false),
      Judge(1, 4, Verdict::kCurrent), Judge(2, 4, Verdict::kCurrent)}},
    {"nothing asked, nothing sent",
     {Run(kLive, false), Run(kLiveAnswered, false), Run(R(false, false, 1, false), false), Run(kLive, false)}},
};

TEST(ReplicaCurrency, Table) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so tickets start again at 1 and no trip or loss carries over from the
    // script before.
    ReplicaCurrency currency;
    // The clock's epoch, not the current time: only differences from it matter, so the verdicts do
    // not depend on the machine's speed.
    ReplicaCurrency::Clock::time_point t0{};
    // Indexed by Event::pull without a bounds check, so a script may use pulls 0 to 3 only.
    std::vector<unsigned> tickets(4);
    std::vector<ReplicaCurrency::Clock::time_point> starts(4);
    int step = 0;
    for (const Event &e : c.script) {
      SCOPED_TRACE("event " + std::to_string(step++));
      switch (e.kind) {
        case Event::kRun:
          // Checked on every run, so a trip sent too early or twice fails the case just as a
          // missing one does.
          EXPECT_EQ(e.ping, currency.AfterRun(e.replica));
          break;
        case Event::kBegin:
          // Kept for the later Judge events, so a script must begin a pull before it judges it.
          tickets[e.pull] = currency.Begin();
          starts[e.pull] = t0 + ms(e.atMs);
          break;
        case Event::kJudge:
          // Cast to int so that a mismatch prints as a number in the enum's order: 0 wait, 1
          // current, 2 busy, 3 unreachable.
          EXPECT_EQ(static_cast<int>(e.verdict),
                    static_cast<int>(currency.Judge(tickets[e.pull], starts[e.pull], t0 + ms(e.atMs))));
          break;
      }
    }
  }
}

}  // namespace
