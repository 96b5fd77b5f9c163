// The command line's connection rules, driven by scripts of connections
// and times: who waits and who is served, when a connection is closed,
// and which replies may be held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cliConnTable.h"

namespace {

using Vantic::CliConnBounds;
using Vantic::CliConnTable;
using Vantic::CliPeer;
typedef CliConnTable::Close Close;
typedef CliConnTable::Reply Reply;

// Bounds small enough for a handful of connections to reach: five slots, three of them for one
// account, and three waiting places. The times lie far apart (500, 1000 and 60000 ms), so an
// expected deadline shows which rule set it.
CliConnBounds Small() {
  CliConnBounds b;
  b.maxConnections = 5;
  b.maxConnectionsPerAccount = 3;
  b.maxWaiting = 3;
  b.maxPlacesPerPeer = 3;
  b.firstRequestMs = 1000;
  b.idleTimeoutMs = 60000;
  b.replyStallMs = 500;
  b.maxReplyBytes = 100;
  b.maxReplyBytesInAll = 150;
  // The rules below these are tested on their own.
  b.operatorConnections = 0;
  b.operatorWaiting = 0;
  // With no least rate, a queued reply has the whole idle time to be taken, as the slow replies in
  // WhenAConnectionIsClosed expect.
  b.minReplyBytesPerSecond = 0;
  return b;
}

// A connection of a process of its own, of account 'uid'.
CliConnTable::Id Alone(CliConnTable *t, uid_t uid, long long at) {
  // The counter lives on across tests, so no two connections made here share a process and the
  // bound on places per process stays out of these scripts. Tests of that bound give their own
  // pids to Add.
  static pid_t next = 1000;
  return t->Add({uid, next++}, at).id;
}

// One served connection of a script: its account, when it connected (and
// was served), when its request was read (-1: not yet) and, when 'unsent'
// is set, when its reply was queued.
struct ScriptConn {
  uid_t uid;
  long long opened;
  long long readAt;
  // 0 means that Fill queues no reply, so the connection counts as idle from readAt.
  size_t unsent;
  long long queuedAt;
};

// Takes each scripted connection through connect, first bytes, whole request and service before it
// adds the next. The ids come back in script order, so a case can name a connection by its index.
// A script must fit the bounds by itself, with at most five connections and three of one account.
std::vector<CliConnTable::Id> Fill(CliConnTable *t, const std::vector<ScriptConn> &script) {
  std::vector<CliConnTable::Id> ids;
  for (const ScriptConn &s : script) {
    CliConnTable::Id id = Alone(t, s.uid, s.opened);
    t->Received(id, s.opened);
    // Marked whole before Admit, since the last slot, of the table or of an account, is not given
    // to a request that is still arriving.
    t->Whole(id);
    CliConnTable::Turn turn = t->Admit(s.opened);
    // The turn must hold just this connection: an earlier one still waiting would be served here
    // too and shift the script.
    EXPECT_EQ(turn.serve, std::vector<CliConnTable::Id>{id}) << "the script's connections fit";
    // Left unread, the connection is served but its first-request time goes on, which is how a
    // case gets a fresh one that may not be taken from.
    if (s.readAt >= 0) {
      t->RequestRead(id, s.readAt);
    }
    if (s.unsent > 0) {
      t->Queued(id, s.unsent, s.queuedAt);
    }
    ids.push_back(id);
  }
  return ids;
}

// A connection that arrives while the script's are served: its account,
// when it connected, when its first bytes came (-1: none yet) and whether
// its request is still arriving rather than whole.
struct Newcomer {
  uid_t uid;
  long long at;
  long long bytesAt;
  // The default lets a row leave it out for a whole request. With bytesAt at -1 it has no effect.
  bool arriving = false;
};

// Each case fills the table from its script, enters the newcomers and calls Admit once. That one
// turn names both the waiting ones to serve, in order, and the idle ones closed for them.
TEST(CliConnTable, WhoWaitsAndWhoIsServed) {
  struct Case {
    const char *name;
    std::vector<ScriptConn> conns;
    std::vector<Newcomer> newcomers;
    long long now;
    std::vector<int> serve;     // indices into newcomers
    std::vector<int> makeRoom;  // indices into conns
  } cases[] = {
      {"a free slot: served at once", {{0, 0, 10, 0, 0}}, {{0, 100, 100}}, 100, {0}, {}},
      {"one that has said nothing never takes a slot", {{0, 0, 10, 0, 0}}, {{1, 100, -1}}, 5000, {}, {}},
      {"full: a third account waits while the idle ones are recent",
       {{1, 0, 10, 0, 0}, {1, 0, 20, 0, 0}, {2, 90, -1, 0, 0}, {2, 95, -1, 0, 0}, {2, 99, -1, 0, 0}},
       {{3, 100, 100}},
       100,
       {},
       {}},
      {"full: an idle one past the first-request time makes room, the longest idle first",
       {{1, 0, 10, 0, 0}, {1, 0, 20, 0, 0}, {2, 90, -1, 0, 0}, {2, 95, -1, 0, 0}, {2, 99, -1, 0, 0}},
       {{3, 100, 100}},
       1020,
       {0},
       {0}},
      {"fresh ones are never taken from, however many wait",
       {{2, 90, -1, 0, 0}, {2, 95, -1, 0, 0}, {2, 99, -1, 0, 0}, {1, 0, 50, 0, 0}, {1, 0, 60, 0, 0}},
       {{3, 100, 100}, {4, 101, 101}},
       1089,
       {0, 1},
       {3, 4}},
      {"its account at its bound: room only from its own account",
       {{0, 0, 10, 0, 0}, {0, 0, 20, 0, 0}, {1, 0, 900, 5, 900}, {1, 0, 900, 5, 900}, {1, 0, 900, 5, 900}},
       {{1, 100, 100}},
       30000,
       {},
       {}},
      {"arrival order within an account",
       {{0, 0, 10, 0, 0}, {0, 0, 20, 0, 0}, {0, 0, 30, 0, 0}},
       {{0, 100, 300}, {0, 200, 200}},
       1015,
       {0},
       {0}},
      {"an account at its bound does not hold up another's turn",
       {{0, 0, 900, 0, 0}, {0, 0, 900, 0, 0}, {0, 0, 900, 0, 0}},
       {{0, 100, 100}, {1, 200, 200}},
       1000,
       {1},
       {}},
      {"the last slot of all is kept for a whole request",
       {{1, 0, 10, 0, 0}, {2, 0, 20, 0, 0}, {2, 0, 30, 0, 0}, {4, 0, 40, 0, 0}},
       {{3, 100, 100, true}, {3, 200, 200}},
       300,
       {1},
       {}},
      {"the last slot of an account is kept for a whole request, and whole ones go first",
       {{0, 0, 10, 0, 0}, {0, 0, 20, 0, 0}},
       {{0, 100, 100, true}, {0, 150, 150, true}, {0, 200, 200}},
       300,
       {2},
       {}},
      {"with room beside the kept slot, those arriving are served in arrival order",
       {{0, 0, 10, 0, 0}},
       {{0, 100, 100, true}, {1, 150, 150, true}, {1, 200, 200}},
       300,
       {2, 0, 1},
       {}},
      {"one arriving takes an idle one's slot when the kept one stays free",
       {{1, 0, 10, 0, 0}, {1, 0, 20, 0, 0}, {2, 90, -1, 0, 0}, {2, 95, -1, 0, 0}},
       {{3, 100, 100, true}},
       1020,
       {0},
       {0}},
      {"replies being taken are never cut for a newcomer",
       {{0, 0, 10, 40, 10}, {0, 0, 10, 40, 10}, {1, 0, 10, 40, 10}, {1, 0, 10, 40, 10}, {2, 0, 10, 40, 10}},
       {{3, 100, 100}},
       59000,
       {},
       {}},
  };
  // In the arrival-order case, account 0 is at its bound of 3 with connections idle since 10, 20
  // and 30. At 1015 only the first is past 1000 ms, so one slot comes free. It goes to the
  // newcomer that connected at 100, although its bytes came at 300, after those of the other.
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids = Fill(&t, c.conns);
    std::vector<CliConnTable::Id> newIds;
    // All newcomers connect before any of them sends, so the order of connecting and the order of
    // first bytes can differ within a case.
    for (const Newcomer &n : c.newcomers) {
      newIds.push_back(Alone(&t, n.uid, n.at));
    }
    for (size_t i = 0; i < c.newcomers.size(); ++i) {
      if (c.newcomers[i].bytesAt >= 0) {
        t.Received(newIds[i], c.newcomers[i].bytesAt);
        if (!c.newcomers[i].arriving) {
          t.Whole(newIds[i]);
        }
      }
    }
    // In the case of the fresh ones, 1089 is one short of 90 + 1000, so the three of account 2
    // keep their slots. Those idle since 50 and 60 are past their 1000 ms and give way to the two
    // newcomers, the longest idle first.
    CliConnTable::Turn turn = t.Admit(c.now);
    std::vector<CliConnTable::Id> serve;
    for (int i : c.serve) {
      serve.push_back(newIds[static_cast<size_t>(i)]);
    }
    std::vector<CliConnTable::Id> room;
    for (int i : c.makeRoom) {
      room.push_back(ids[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(turn.serve, serve) << c.name;
    EXPECT_EQ(turn.makeRoom, room) << c.name;
    for (CliConnTable::Id id : serve) {
      EXPECT_FALSE(t.Waiting(id)) << c.name;
    }
    // The test never removes the connections named in makeRoom. With five served and one swapped
    // in, the count stays within 5 only if Admit has let go of them itself.
    EXPECT_LE(t.Served(), Small().maxConnections) << c.name;
  }
}

// Three connections of one account connect at 100 and stay at different stages: silent, arriving
// since 200, and whole since 300. Their deadlines are checked first while they wait, then again
// once they are served.
TEST(CliConnTable, EveryHeldOneHasADeadlineFromItsFirstByte) {
  CliConnTable t(Small());
  std::vector<CliConnTable::Id> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Alone(&t, 0, 100));
  }
  t.Received(held[1], 200);
  t.Received(held[2], 300);
  t.Whole(held[2]);
  struct Case {
    const char *name;
    size_t conn;
    long long deadline;
    Close verdict;
  } cases[] = {
      {"silent: the first-request time from the connect", 0, 1100, Close::kNoFirstRequest},
      {"arriving: its whole request within the first-request time of its first byte", 1, 1200,
       Close::kRequestNotWhole},
      {"whole: served within the idle time of its first byte", 2, 300 + Small().idleTimeoutMs, Close::kNotServed},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(t.Deadline(held[c.conn], 150), c.deadline) << c.name;
    // A deadline is the first moment at which the verdict is no longer kKeep: the silent one is
    // kept at 1099 and refused at 1100. Check only gives a verdict. The same connections are still
    // there to be admitted below, after checks at much later times.
    EXPECT_EQ(t.Check(held[c.conn], c.deadline - 1), Close::kKeep) << c.name;
    EXPECT_EQ(t.Check(held[c.conn], c.deadline), c.verdict) << c.name;
  }
  // Served, the request's time still counts from its first byte.
  EXPECT_EQ(t.Admit(900).serve, (std::vector<CliConnTable::Id>{held[2], held[1]}));
  // 1200 is the first byte at 200 plus 1000 ms. Counting from the turn at 900 would give 1900, and
  // a slow request would gain time by being served.
  EXPECT_EQ(t.Deadline(held[1], 900), 1200);
  EXPECT_EQ(t.Check(held[1], 1200), Close::kRequestNotWhole);
  t.RequestRead(held[2], 950);
  // Nothing is left unsent, so the reply counts as taken at 950 and the idle time runs from there.
  t.Queued(held[2], 0, 950);
  EXPECT_EQ(t.Deadline(held[2], 1000), 950 + Small().idleTimeoutMs);
  // Bytes of its next request: whole within the first-request time.
  t.Received(held[2], 1000);
  // The first byte of the next request, at 1000, replaces the idle deadline of 60950 with the much
  // nearer 1000 + 1000.
  EXPECT_EQ(t.Deadline(held[2], 1000), 2000);
  EXPECT_EQ(t.Check(held[2], 2000), Close::kRequestNotWhole);
}

// Each case puts up to three connections in the waiting room, which is its bound, and asks which
// one gives way. The process is chosen before the connection: in the last case process 1 has a
// silent one, yet process 0 holds two places and loses its arriving one.
TEST(CliConnTable, APlaceInTheWaitingRoomIsTakenFromOneWithoutAWholeRequest) {
  struct Held {
    uid_t uid;
    long long bytesAt;  // -1: silent
    bool whole;
  };
  struct Case {
    const char *name;
    std::vector<Held> held;
    int victim;  // index into held, -1: none
  } cases[] = {
      {"room left: none", {{0, -1, false}, {0, -1, false}}, -1},
      {"every held one whole: none, the newcomer stays in the backlog",
       {{0, 10, true}, {1, 10, true}, {2, 10, true}},
       -1},
      {"from the process that holds the most, the oldest", {{1, -1, false}, {0, -1, false}, {0, -1, false}}, 1},
      {"its silent ones before those arriving", {{0, 10, false}, {0, -1, false}, {0, -1, false}}, 1},
      {"one arriving when it has no silent one", {{0, 10, true}, {0, 10, false}, {1, -1, false}}, 1},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids;
    for (const Held &h : c.held) {
      // One process per account.
      ids.push_back(t.Add({h.uid, static_cast<pid_t>(h.uid) + 1}, 0).id);
      if (h.bytesAt >= 0) {
        t.Received(ids.back(), h.bytesAt);
      }
      if (h.whole) {
        t.Whole(ids.back());
      }
    }
    // Asked before MakeWaitingRoom, which changes the table. A connect may be accepted when a
    // place is free or when someone held can give one up.
    EXPECT_EQ(t.MayAccept(), c.held.size() < Small().maxWaiting || c.victim >= 0) << c.name;
    CliConnTable::Id victim = t.MakeWaitingRoom();
    // An id of 0 stands for no victim, so no connection can have it as its own.
    EXPECT_EQ(victim, c.victim < 0 ? 0 : ids[static_cast<size_t>(c.victim)]) << c.name;
    // MakeWaitingRoom has already taken the victim out of the table. A caller has only its
    // connection left to close.
    EXPECT_EQ(t.Size(), c.held.size() - (c.victim < 0 ? 0 : 1)) << c.name;
  }
}

// A process past its share of places: the flood of one process of the
// operator's own account, which cannot be told from the operator by its
// account or its requests.
TEST(CliConnTable, AProcessHoldsAtMostItsShareOfPlaces) {
  // Both peers are of account 0 and differ only in their pid, so a different outcome for them can
  // come only from the share per process.
  const CliPeer flood = {0, 10};
  const CliPeer other = {0, 11};
  // A place of the flood's: served, held with a whole request, or held
  // silent.
  enum Kind { kServed, kWhole, kSilent };
  struct Case {
    const char *name;
    std::vector<Kind> held;
    // This one is removed after the share has been filled and before the newcomer arrives.
    int closedFirst;  // index into held of one that closes first, -1: none
    CliPeer newcomer;
    bool entered;
    int victim;  // index into held, -1: none
  } cases[] = {
      {"at its share: closed at once", {kWhole, kWhole, kWhole}, -1, flood, false, -1},
      {"served places count too", {kServed, kServed, kWhole}, -1, flood, false, -1},
      {"another process of the same account is entered", {kServed, kServed, kWhole}, -1, other, true, -1},
      {"a place freed by its close is its own again", {kServed, kWhole, kWhole}, 0, flood, true, -1},
      {"a full room takes no one's place for a newcomer that is closed",
       {kSilent, kSilent, kSilent},
       -1,
       flood,
       false,
       -1},
      {"a full room takes the flood's oldest silent one for another process",
       {kSilent, kSilent, kSilent},
       -1,
       other,
       true,
       0},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids;
    for (Kind k : c.held) {
      ids.push_back(t.Add(flood, 0).id);
      if (k != kSilent) {
        t.Received(ids.back(), 10);
        t.Whole(ids.back());
      }
      // Admit runs right after a served one is entered, and the cases list served ones first. So
      // no whole one is waiting at that moment, and the turn holds just this id. The whole ones
      // entered later stay waiting because no further turn is taken.
      if (k == kServed) {
        ASSERT_EQ(t.Admit(20).serve, std::vector<CliConnTable::Id>{ids.back()}) << c.name;
      }
    }
    // Served and waiting places count alike towards the share. The cases rest on the flood being
    // exactly at its 3 places here.
    ASSERT_EQ(t.PeerPlaces(flood), c.held.size()) << c.name;
    if (c.closedFirst >= 0) {
      t.Remove(ids[static_cast<size_t>(c.closedFirst)]);
    }
    // Taken after the removal, so the size check below covers the effect of this one Add.
    size_t before = t.Size();
    CliConnTable::Entry entry = t.Add(c.newcomer, 100);
    EXPECT_EQ(entry.id != 0, c.entered) << c.name;
    EXPECT_EQ(entry.victim, c.victim < 0 ? 0 : ids[static_cast<size_t>(c.victim)]) << c.name;
    // Add takes its victim out by itself. For another process in a full room that makes 3 + 1 - 1
    // = 3. A newcomer that is closed leaves the 3 untouched.
    EXPECT_EQ(t.Size(), before + (c.entered ? 1 : 0) - (c.victim < 0 ? 0 : 1)) << c.name;
    EXPECT_LE(t.PeerPlaces(flood), Small().maxPlacesPerPeer) << c.name;
  }
}

// The turns go round the processes, the one with the fewest served first;
// within a process, and between processes with as many, arrival order.
TEST(CliConnTable, TheTurnsGoRoundTheProcesses) {
  // A served connection has to come first in its case, because the Admit that serves it would
  // serve any earlier waiting one as well.
  struct Conn {
    CliPeer peer;
    bool served;  // already served, idle since its request
    bool whole;   // waiting: its request is whole rather than arriving
  };
  struct Case {
    const char *name;
    std::vector<Conn> conns;  // in arrival order
    std::vector<int> serve;   // indices into conns
  } cases[] = {
      {"a process of its own before the queue of one that is served",
       {{{0, 10}, true, true}, {{0, 10}, false, true}, {{0, 10}, false, true}, {{0, 11}, false, true}},
       {3, 1}},
      {"one of each process before a second of any",
       {{{1, 10}, false, true},
        {{1, 10}, false, true},
        {{2, 11}, false, true},
        {{2, 11}, false, true},
        {{3, 12}, false, true}},
       {0, 2, 4, 1, 3}},
      {"whole requests still go first",
       {{{1, 10}, true, true}, {{2, 11}, false, false}, {{1, 10}, false, true}},
       {2, 1}},
  };
  for (const Case &c : cases) {
    // Room for every case's waiting ones.
    CliConnBounds b = Small();
    // The second case has five waiting with whole requests. With the 3 places of Small() the
    // fourth would find no room and nobody to take a place from.
    b.maxWaiting = 8;
    CliConnTable t(b);
    std::vector<CliConnTable::Id> ids;
    for (const Conn &k : c.conns) {
      ids.push_back(t.Add(k.peer, 0).id);
      t.Received(ids.back(), 10);
      if (k.whole) {
        t.Whole(ids.back());
      }
      if (k.served) {
        ASSERT_EQ(t.Admit(20).serve, std::vector<CliConnTable::Id>{ids.back()}) << c.name;
        t.RequestRead(ids.back(), 30);
        // An empty reply leaves the connection idle since 30. At the turn at 100 that is too
        // recent to make room, so it keeps its slot and still counts for its process and its
        // account.
        t.Queued(ids.back(), 0, 30);
      }
    }
    std::vector<CliConnTable::Id> serve;
    for (int i : c.serve) {
      serve.push_back(ids[static_cast<size_t>(i)]);
    }
    // In the first case process 11 has none served and goes before process 10, which has one. Then
    // the oldest waiting one of process 10 follows. That makes three served for account 0, its
    // bound, so the last one goes on waiting.
    EXPECT_EQ(t.Admit(100).serve, serve) << c.name;
  }
}

// Each case brings one served connection to a stage of its life and compares the verdict at 'now'
// with the deadline. While a reply is being taken, two limits run side by side, the stall time
// since the last bytes and the time for the whole reply, and the earlier one counts.
TEST(CliConnTable, WhenAConnectionIsClosed) {
  const long long idle = Small().idleTimeoutMs;
  const long long stall = Small().replyStallMs;
  // The reply's unsent bytes as the client takes them: at 'at', 'unsent'.
  struct Taken {
    long long at;
    size_t unsent;
  };
  struct Case {
    const char *name;
    ScriptConn conn;
    bool building;
    std::vector<Taken> taken;
    long long now;
    Close verdict;
    // -1 means no deadline: while its reply is being built, the connection is not closed for time,
    // even at ten times the idle time.
    long long deadline;
  } cases[] = {
      {"its request not whole yet", {0, 100, -1, 0, 0}, false, {}, 1099, Close::kKeep, 1100},
      {"its request not whole within the first-request time", {0, 100, -1, 0, 0}, false, {}, 1100,
       Close::kRequestNotWhole, 1100},
      {"idle after its request", {0, 0, 10, 0, 0}, false, {}, 10 + idle - 1, Close::kKeep, 10 + idle},
      {"idle too long", {0, 0, 10, 0, 0}, false, {}, 10 + idle, Close::kIdle, 10 + idle},
      {"nothing of a reply taken", {0, 0, 10, 50, 20}, false, {}, 20 + stall, Close::kReplyStalled, 20 + stall},
      {"a reply taken slowly: its stall time from the last bytes taken",
       {0, 0, 10, 50, 20},
       false,
       {{300, 40}, {700, 30}},
       700 + stall - 1,
       Close::kKeep,
       700 + stall},
      {"a reply taken slowly but never whole",
       {0, 0, 10, 50, 20},
       false,
       {{idle - 400, 40}, {idle, 30}},
       20 + idle,
       Close::kReplyNotTaken,
       20 + idle},
      {"a reply taken: idle from then", {0, 0, 10, 50, 20}, false, {{400, 10}, {500, 0}}, 20 + idle, Close::kKeep,
       500 + idle},
      {"a reply being built", {0, 0, 10, 0, 0}, true, {}, 10 * idle, Close::kKeep, -1},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    CliConnTable::Id id = Fill(&t, {c.conn})[0];
    if (c.building) {
      t.Building(id, 10);
    }
    // In the case never taken whole, the last bytes go at 60000, so the stall time would allow
    // 60500. The whole reply was due by 20 + 60000 = 60020, and that decides. Unsent itself gives
    // no verdict on the long gap before the first bytes.
    for (const Taken &k : c.taken) {
      t.Unsent(id, k.unsent, k.at);
    }
    EXPECT_EQ(t.Check(id, c.now), c.verdict) << c.name;
    EXPECT_EQ(t.Deadline(id, c.now), c.deadline) << c.name;
  }
}

// One connection of account 0 has 60 bytes reserved and another connection, or the same one, asks
// for more. 60 + 50 is past the 100 of one account but fits the 150 in all, so account 1 gets its
// 50. Its 95 would make 155 and are refused.
TEST(CliConnTable, RepliesAreBoundedPerAccountAndInAll) {
  struct Case {
    const char *name;
    int asker;  // 0, 1: account 0; 2: account 1
    size_t bytes;
    Reply verdict;
    // The bytes already reserved that stand in the way, here the 60 of the first connection. It is
    // 0 when the reply fits, and also when it is too long even alone.
    size_t waiting;
  } cases[] = {
      {"alone past the bound", 2, 101, Reply::kTooLong, 0},
      {"beside the account's other reply", 1, 50, Reply::kAccountFull, 60},
      {"its own reservation is not counted twice", 0, 90, Reply::kOk, 0},
      {"another account fits", 2, 50, Reply::kOk, 0},
      {"but not past all", 2, 95, Reply::kAllFull, 60},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids = Fill(&t, {{0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, {1, 0, 1, 0, 0}});
    // Reserves the 60 bytes before the reply exists. When the same connection then asks for 90,
    // they replace the 60 instead of making 150.
    t.Building(ids[0], 60);
    CliConnTable::ReplyCheck r = t.CheckReply(ids[static_cast<size_t>(c.asker)], c.bytes);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.waiting, c.waiting) << c.name;
  }
}

// Places kept for the operator (uid 0): other accounts, however many
// processes they run, never take them; past what they may hold, another
// account's newcomer takes the place of one of theirs without a whole
// request, or is closed at once. Each arrival comes with its request
// (whole unless said otherwise) and is served if it may be.
TEST(CliConnTable, TheOperatorsPlacesAreKeptFromOtherAccounts) {
  // Of four slots and three waiting places one each is kept, so other accounts share three slots
  // and two waiting places. The share per process is set to 10, out of reach of these cases, so
  // that a closed newcomer is closed for want of room.
  CliConnBounds b = Small();
  b.maxConnections = 4;
  b.maxConnectionsPerAccount = 2;
  b.maxWaiting = 3;
  b.maxPlacesPerPeer = 10;
  b.operatorConnections = 1;
  b.operatorWaiting = 1;
  struct Arrival {
    CliPeer peer;
    bool silent;
  };
  struct Case {
    const char *name;
    std::vector<Arrival> arrivals;
    // In the order they were served, since a turn is taken after each arrival.
    std::vector<int> served;  // indices into arrivals
    std::vector<int> closed;  // closed at once for want of room
    std::vector<int> victims;  // held ones that gave their place
  } cases[] = {
      {"two accounts take what they may, the operator its kept slot",
       {{{1, 10}, false}, {{1, 10}, false}, {{2, 20}, false}, {{2, 21}, false}, {{0, 30}, false}},
       {0, 1, 2, 4},
       {},
       {}},
      {"the operator takes the shared slots too",
       {{{0, 30}, false}, {{0, 31}, false}, {{1, 10}, false}, {{1, 10}, false}},
       {0, 1, 2, 3},
       {},
       {}},
      {"one account's whole requests fill what the others may hold: another's newcomer is closed, the operator's "
       "held and served",
       {{{1, 10}, false},
        {{1, 11}, false},
        {{1, 12}, false},
        {{1, 13}, false},
        {{2, 20}, false},
        {{1, 14}, false},
        {{0, 30}, false}},
       {0, 1, 6},
       {4, 5},
       {}},
      {"another's newcomer takes a place of theirs without a whole request",
       {{{1, 10}, false}, {{1, 11}, false}, {{1, 12}, true}, {{1, 13}, false}, {{2, 20}, false}},
       {0, 1, 4},
       {},
       {2}},
      {"the operator's silent one is not taken for another account",
       {{{1, 10}, false}, {{1, 11}, false}, {{0, 30}, true}, {{1, 12}, false}, {{1, 13}, false}, {{2, 20}, false}},
       {0, 1},
       {5},
       {}},
  };
  for (const Case &c : cases) {
    CliConnTable t(b);
    std::vector<CliConnTable::Id> ids;
    std::vector<int> served;
    std::vector<int> closed;
    std::vector<int> victims;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      // The arrival index is also the time in ms. All stays far below the first-request time, so
      // no connection is old enough to make room and only the kept places decide.
      const long long at = static_cast<long long>(i);
      CliConnTable::Entry entry = t.Add(c.arrivals[i].peer, at);
      for (size_t k = 0; k < ids.size(); ++k) {
        // Turns the victim's id into its arrival index. The test against 0 is needed because
        // closed arrivals stay in ids as 0 and would otherwise match an entry without a victim.
        victims.push_back(entry.victim != 0 && ids[k] == entry.victim ? static_cast<int>(k) : -1);
        if (victims.back() < 0) {
          victims.pop_back();
        }
      }
      // A closed arrival is stored too, as 0, so that positions in ids stay equal to arrival
      // indices.
      ids.push_back(entry.id);
      if (entry.id == 0) {
        EXPECT_TRUE(entry.noRoom) << c.name << ": " << i;
        closed.push_back(static_cast<int>(i));
        continue;
      }
      if (!c.arrivals[i].silent) {
        t.Received(entry.id, at);
        t.Whole(entry.id);
      }
      // In the third case arrivals 0 and 1 bring account 1 to its two slots, and 2 and 3 fill both
      // waiting places open to others. Arrivals 4 and 5 find only whole requests there and are
      // closed. The operator's, 6, enters the kept waiting place and is served in this same step.
      for (CliConnTable::Id id : t.Admit(at).serve) {
        for (size_t k = 0; k < ids.size(); ++k) {
          if (ids[k] == id) {
            served.push_back(static_cast<int>(k));
          }
        }
      }
    }
    EXPECT_EQ(served, c.served) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
    EXPECT_EQ(victims, c.victims) << c.name;
    EXPECT_LE(t.Served() - t.AccountConnections(0), b.maxConnections - b.operatorConnections) << c.name;
    EXPECT_TRUE(t.MayAccept()) << c.name << ": the operator's connect is not left in the backlog";
  }
}

// A queued reply is taken whole within the stall time and its bytes at the
// least rate, at most the idle time, however steadily a trickle of it is
// taken.
TEST(CliConnTable, AReplysWholeTimeIsBoundedByItsSize) {
  CliConnBounds b = Small();
  // 1000 bytes a second is one byte per ms, so a reply's bytes can be added to the stall time as
  // ms: 5000 bytes give 500 + 5000 = 5500 ms, and queued at 20 the reply is due at 5520.
  b.minReplyBytesPerSecond = 1000;
  const long long stall = b.replyStallMs;
  const long long idle = b.idleTimeoutMs;
  struct Case {
    const char *name;
    size_t bytes;
    // 100 bytes every 400 ms keep within the stall time of 500 but make only 250 bytes a second,
    // so the trickle can fail only on the time for the whole reply.
    size_t step;      // bytes taken every 'every' ms from 20 (0: none)
    long long every;
    long long now;
    Close verdict;
    long long deadline;
  } cases[] = {
      {"a trickle of 5,000 bytes: the stall time and 5 s", 5000, 100, 400, 20 + stall + 5000, Close::kReplyNotTaken,
       20 + stall + 5000},
      {"a trickle of 5,000 bytes, before its time", 5000, 100, 400, 20 + stall + 4999, Close::kKeep,
       20 + stall + 5000},
      {"nothing taken: the stall time", 5000, 0, 400, 20 + stall, Close::kReplyStalled, 20 + stall},
      {"a trickle of a large reply: the idle time at most", 100000000, 100, 400, 20 + idle, Close::kReplyNotTaken,
       20 + idle},
      {"taken whole in its time: idle from then", 5000, 1000, 100, 20 + stall + 5000, Close::kKeep, 520 + idle},
  };
  for (const Case &c : cases) {
    CliConnTable t(b);
    CliConnTable::Id id = Fill(&t, {{0, 0, 10, c.bytes, 20}})[0];
    // For 100,000,000 bytes the sum would be over a day, and the idle time caps it at 60000 ms.
    EXPECT_EQ(t.ReplyTimeMs(id), std::min(idle, stall + static_cast<long long>(c.bytes))) << c.name;
    size_t unsent = c.bytes;
    // Plays the client up to 'now' or until nothing is left. The trickle last takes bytes at 5220,
    // which would move the stall deadline to 5720, past the 5520 for the whole. The fast client
    // takes its fifth 1000 bytes at 520, and its idle time runs from there.
    for (long long at = 20 + c.every; c.step > 0 && unsent > 0 && at <= c.now; at += c.every) {
      // The step is cut to what is left, since the unsigned count would wrap round below 0.
      unsent -= std::min(unsent, c.step);
      t.Unsent(id, unsent, at);
    }
    EXPECT_EQ(t.Check(id, c.now), c.verdict) << c.name;
    EXPECT_EQ(t.Deadline(id, c.now), c.deadline) << c.name;
  }
}

}  // namespace
