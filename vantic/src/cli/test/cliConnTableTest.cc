// The command line's connection rules, driven by scripts of connections
// and times: who makes room for a newcomer, when a connection is closed,
// and which replies may be held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cliConnTable.h"

namespace {

using Vantic::CliConnBounds;
using Vantic::CliConnTable;
typedef CliConnTable::Admit Admit;
typedef CliConnTable::Close Close;
typedef CliConnTable::Reply Reply;

CliConnBounds Small() {
  CliConnBounds b;
  b.maxConnections = 4;
  b.maxConnectionsPerAccount = 3;
  b.firstRequestMs = 1000;
  b.idleTimeoutMs = 60000;
  b.maxReplyBytes = 100;
  b.maxReplyBytesInAll = 150;
  return b;
}

// One connection of a script: its account, when it connected, when its
// request was read (-1: not yet) and, when 'unsent' is set, when its reply
// was queued.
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

TEST(CliConnTable, WhoMakesRoomForANewcomer) {
  struct Case {
    const char *name;
    std::vector<ScriptConn> conns;
    uid_t newcomer;
    long long now;
    Admit verdict;
    int victim;  // index into conns; -1 for none
  } cases[] = {
      {"a free slot", {{0, 0, 10, 0, 0}}, 0, 100, Admit::kAccept, -1},
      {"full: the longest idle of the only account goes",
       {{0, 0, 30, 0, 0}, {0, 0, 10, 0, 0}, {0, 0, 20, 0, 0}, {1, 0, 5, 0, 0}},
       7, 100, Admit::kEvict, 1},
      {"a connection without its request is spared, however idle",
       {{0, 0, -1, 0, 0}, {0, 0, 50, 0, 0}, {0, 0, 60, 0, 0}, {1, 0, 70, 0, 0}},
       0, 500, Admit::kEvict, 1},
      {"every one of the account waits for its request: refused",
       {{0, 400, -1, 0, 0}, {0, 450, -1, 0, 0}, {0, 480, -1, 0, 0}, {1, 0, 5, 0, 0}},
       0, 500, Admit::kRefuse, -1},
      {"past the first-request time it may go",
       {{0, 400, -1, 0, 0}, {0, 450, -1, 0, 0}, {0, 480, -1, 0, 0}, {1, 0, 5, 0, 0}},
       0, 1400, Admit::kEvict, 0},
      {"the account holding the most gives up one, not the newcomer's own",
       {{0, 0, 50, 0, 0}, {0, 0, 60, 0, 0}, {0, 0, 70, 0, 0}, {1, 0, 5, 0, 0}},
       1, 100, Admit::kEvict, 0},
      {"an account at its own bound takes from itself beside free slots",
       {{0, 0, 50, 0, 0}, {0, 0, 20, 0, 0}, {0, 0, 70, 0, 0}},
       0, 100, Admit::kEvict, 1},
      {"the biggest account all waiting for requests: a fresh account is refused",
       {{0, 90, -1, 0, 0}, {0, 95, -1, 0, 0}, {0, 99, -1, 0, 0}, {1, 0, 5, 0, 0}},
       2, 100, Admit::kRefuse, -1},
      {"an idle one goes before one whose reply waits",
       {{0, 0, 10, 40, 10}, {0, 0, 90, 0, 0}, {1, 0, 95, 0, 0}, {2, 0, 96, 0, 0}},
       3, 100, Admit::kEvict, 1},
      {"all holding replies: the one waiting longest",
       {{0, 0, 10, 40, 30}, {0, 0, 10, 40, 20}, {1, 0, 10, 5, 80}, {2, 0, 10, 5, 90}},
       0, 100, Admit::kEvict, 1},
  };
  for (const Case &c : cases) {
    CliConnTable t(Small());
    std::vector<CliConnTable::Id> ids = Fill(&t, c.conns);
    CliConnTable::Admission a = t.Decide(c.newcomer, c.now);
    EXPECT_EQ(a.verdict, c.verdict) << c.name;
    if (c.victim >= 0 && a.verdict == Admit::kEvict) {
      EXPECT_EQ(a.victim, ids[static_cast<size_t>(c.victim)]) << c.name;
    }
    EXPECT_EQ(a.why.empty(), c.verdict != Admit::kRefuse) << c.name;
  }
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
    EXPECT_EQ(t.Deadline(id), c.deadline) << c.name;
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
