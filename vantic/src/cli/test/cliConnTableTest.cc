// The command line's connection rules, driven by scripts of connections
// and times: who waits and who is served, when a connection is closed,
// and which replies may be held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cliConnTable.h"

namespace {

using Vantic::CliConnBounds;
using Vantic::CliConnTable;
typedef CliConnTable::Close Close;
typedef CliConnTable::Reply Reply;

CliConnBounds Small() {
  CliConnBounds b;
  b.maxConnections = 5;
  b.maxConnectionsPerAccount = 3;
  b.maxWaiting = 3;
  b.firstRequestMs = 1000;
  b.idleTimeoutMs = 60000;
  b.maxReplyBytes = 100;
  b.maxReplyBytesInAll = 150;
  return b;
}

// One served connection of a script: its account, when it connected (and
// was served), when its request was read (-1: not yet) and, when 'unsent'
// is set, when its reply was queued.
struct ScriptConn {
  uid_t uid;
  long long opened;
  long long readAt;
  size_t unsent;
  long long queuedAt;
};

std::vector<CliConnTable::Id> Fill(CliConnTable *t, const std::vector<ScriptConn> &script) {
  std::vector<CliConnTable::Id> ids;
  for (const ScriptConn &s : script) {
    CliConnTable::Id id = t->Add(s.uid, s.opened);
    t->Received(id, s.opened);
    CliConnTable::Turn turn = t->Admit(s.opened);
    EXPECT_EQ(turn.serve, std::vector<CliConnTable::Id>{id}) << "the script's connections fit";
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
// when it connected and when its first bytes came (-1: none yet).
struct Newcomer {
  uid_t uid;
  long long at;
  long long bytesAt;
};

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
      {"replies being taken are never cut for a newcomer",
       {{0, 0, 10, 40, 10}, {0, 0, 10, 40, 10}, {1, 0, 10, 40, 10}, {1, 0, 10, 40, 10}, {2, 0, 10, 40, 10}},
       {{3, 100, 100}},
       59000,
       {},
       {}},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids = Fill(&t, c.conns);
    std::vector<CliConnTable::Id> newIds;
    for (const Newcomer &n : c.newcomers) {
      newIds.push_back(t.Add(n.uid, n.at));
    }
    for (size_t i = 0; i < c.newcomers.size(); ++i) {
      if (c.newcomers[i].bytesAt >= 0) {
        t.Received(newIds[i], c.newcomers[i].bytesAt);
      }
    }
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
    EXPECT_LE(t.Served(), Small().maxConnections) << c.name;
  }
}

TEST(CliConnTable, HeldOnesAreBoundedAndOnlySilentOnesHaveADeadline) {
  CliConnTable t(Small());
  std::vector<CliConnTable::Id> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.MayAccept()) << i;
    held.push_back(t.Add(0, 100));
  }
  EXPECT_FALSE(t.MayAccept()) << "past the bound newcomers stay in the backlog";
  t.Received(held[1], 200);
  // Silent: closed at the first-request time from the connect.
  EXPECT_EQ(t.Deadline(held[0], 150), 1100);
  EXPECT_EQ(t.Check(held[0], 1099), Close::kKeep);
  EXPECT_EQ(t.Check(held[0], 1100), Close::kNoFirstRequest);
  // Its request waiting: kept however long it waits for its turn.
  EXPECT_EQ(t.Deadline(held[1], 150), -1);
  EXPECT_EQ(t.Check(held[1], 1000000), Close::kKeep);
  EXPECT_EQ(t.Admit(300).serve, std::vector<CliConnTable::Id>{held[1]});
  EXPECT_TRUE(t.MayAccept());
  // Served: its whole first request within the time from being served.
  EXPECT_EQ(t.Deadline(held[1], 300), 1300);
  EXPECT_EQ(t.Check(held[1], 1300), Close::kNoFirstRequest);
  t.RequestRead(held[1], 400);
  t.Queued(held[1], 0, 400);
  EXPECT_EQ(t.Deadline(held[1], 500), 400 + Small().idleTimeoutMs);
  // While one waits with its request, an idle one's time to make room.
  t.Received(held[2], 450);
  EXPECT_EQ(t.Deadline(held[1], 500), 1400);
  EXPECT_EQ(t.Deadline(held[1], 1400), 400 + Small().idleTimeoutMs) << "no wake-up already past";
}

TEST(CliConnTable, WhenAConnectionIsClosed) {
  const long long idle = Small().idleTimeoutMs;
  struct Case {
    const char *name;
    ScriptConn conn;
    bool building;
    long long takenAt;  // the reply taken whole at this time; -1 not
    long long now;
    Close verdict;
    long long deadline;
  } cases[] = {
      {"no request yet", {0, 100, -1, 0, 0}, false, -1, 1099, Close::kKeep, 1100},
      {"no request within the first-request time", {0, 100, -1, 0, 0}, false, -1, 1100, Close::kNoFirstRequest, 1100},
      {"idle after its request", {0, 0, 10, 0, 0}, false, -1, 10 + idle - 1, Close::kKeep, 10 + idle},
      {"idle too long", {0, 0, 10, 0, 0}, false, -1, 10 + idle, Close::kIdle, 10 + idle},
      {"a reply not taken in time", {0, 0, 10, 50, 20}, false, -1, 20 + idle, Close::kReplyNotTaken, 20 + idle},
      {"a reply taken: idle from then", {0, 0, 10, 50, 20}, false, 500, 20 + idle, Close::kKeep, 500 + idle},
      {"a reply being built", {0, 0, 10, 0, 0}, true, -1, 10 * idle, Close::kKeep, -1},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    CliConnTable::Id id = Fill(&t, {c.conn})[0];
    if (c.building) {
      t.Building(id, 10);
    }
    if (c.takenAt >= 0) {
      t.Unsent(id, 10, c.takenAt - 1);
      t.Unsent(id, 0, c.takenAt);
    }
    EXPECT_EQ(t.Check(id, c.now), c.verdict) << c.name;
    EXPECT_EQ(t.Deadline(id, c.now), c.deadline) << c.name;
  }
}

TEST(CliConnTable, RepliesAreBoundedPerAccountAndInAll) {
  struct Case {
    const char *name;
    int asker;  // 0, 1: account 0; 2: account 1
    size_t bytes;
    Reply verdict;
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
    t.Building(ids[0], 60);
    CliConnTable::ReplyCheck r = t.CheckReply(ids[static_cast<size_t>(c.asker)], c.bytes);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.waiting, c.waiting) << c.name;
  }
}

}  // namespace
