// The gateway's slot choice and its table, by tables of cases: no socket,
// no sleep, the time handed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publicCloudGateway/adapters/gwSlotPolicy.h"

namespace Vantic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

GwTime At(long s) { return GwTime() + seconds(1000 + s); }

boost::asio::ip::address Addr(const std::string &text) { return boost::asio::ip::make_address(text); }

GwNewcomer From(const std::string &text) {
  GwNewcomer n;
  n.peer = Addr(text);
  return n;
}

// One open connection: its address, where it is in its stream, and since
// when (its accept, or its last whole frame).
struct SlotSpec {
  uint64_t id;
  const char *peer;
  GwSlotState state;
  long since;
  bool holds = false;  // the gateway stores what it reported
};

void Fill(GwSlotTable &table, const std::vector<SlotSpec> &slots) {
  for (const SlotSpec &s : slots) {
    table.Open(s.id, Addr(s.peer), At(s.since));
    if (s.state != GwSlotState::kFirstFrame) {
      table.FrameDone(s.id, At(s.since));
    }
    if (s.state == GwSlotState::kInFrame) {
      table.FrameBegun(s.id, At(s.since));
    }
    table.SetHoldsState(s.id, s.holds);
  }
}

const GwSlotState kFirst = GwSlotState::kFirstFrame;
const GwSlotState kQuiet = GwSlotState::kBetweenFrames;
const GwSlotState kBusy = GwSlotState::kInFrame;

// Four slots in all, three per address, 300 s of quiet before a slot may
// be taken back; now is 1,000 s.
TEST(GwSlotPolicy, DecidesEveryRefusalBeforeAnyEviction) {
  const long now = 1000;
  struct Case {
    const char *name;
    std::vector<SlotSpec> slots;
    GwNewcomer peer;
    GwSlotVerdict::Kind kind;
    uint64_t evict;
    const char *why;
  } cases[] = {
      {"room left", {{2, "10.0.0.1", kQuiet, 0}}, From("10.0.0.2"), GwSlotVerdict::kAccept, 0, ""},
      {"room left, its address with one slot to spare",
       {{2, "10.0.0.1", kQuiet, 0}, {3, "10.0.0.1", kQuiet, 0}},
       From("10.0.0.1"),
       GwSlotVerdict::kAccept,
       0,
       ""},
      {"its address at its limit gives up its own quietest idle slot, not another's older one",
       {{2, "10.0.0.9", kQuiet, 0}, {3, "10.0.0.1", kQuiet, 600}, {4, "10.0.0.1", kQuiet, 500},
        {5, "10.0.0.1", kQuiet, 650}},
       From("10.0.0.1"),
       GwSlotVerdict::kEvict,
       4,
       "quiet for 500 s"},
      {"its address at its limit with no idle slot is refused: another address's idle slot stays",
       {{2, "10.0.0.9", kQuiet, 0}, {3, "10.0.0.1", kFirst, 0}, {4, "10.0.0.1", kBusy, 0},
        {5, "10.0.0.1", kQuiet, 800}},
       From("10.0.0.1"),
       GwSlotVerdict::kRefuse,
       0,
       "3 connections from that address already open"},
      {"full: a fresh address takes the quietest slot of the address holding the most",
       {{2, "10.0.0.9", kQuiet, 0}, {3, "10.0.0.1", kBusy, 10}, {4, "10.0.0.1", kQuiet, 990},
        {5, "10.0.0.1", kFirst, 900}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       5,
       "holding one of the 3 slots of its address, the most any address holds"},
      {"full: of the addresses holding the most, the quietest slot of any",
       {{2, "10.0.0.1", kQuiet, 900}, {3, "10.0.0.1", kQuiet, 950}, {4, "10.0.0.2", kQuiet, 800},
        {5, "10.0.0.2", kQuiet, 990}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       4,
       "holding one of the 2 slots"},
      {"full: a slot in the middle of a frame goes only when its address has no other",
       {{2, "10.0.0.9", kQuiet, 0}, {3, "10.0.0.1", kBusy, 0}, {4, "10.0.0.1", kBusy, 100},
        {5, "10.0.0.1", kBusy, 50}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       3,
       "holding one"},
      {"full: one slot more than the newcomer's is not taken (it would only change hands)",
       {{2, "10.0.0.1", kQuiet, 990}, {3, "10.0.0.1", kQuiet, 990}, {4, "10.0.0.2", kQuiet, 990},
        {5, "10.0.0.3", kQuiet, 990}},
       From("10.0.0.2"),
       GwSlotVerdict::kRefuse,
       0,
       "4 remote agents already connected"},
      {"full, one slot each: the idle slot goes",
       {{2, "10.0.0.1", kQuiet, 990}, {3, "10.0.0.2", kQuiet, 600}, {4, "10.0.0.3", kQuiet, 100},
        {5, "10.0.0.4", kBusy, 0}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       4,
       "quiet for 900 s"},
      {"full, one slot each: an idle slot whose reports are stored goes after one without",
       {{2, "10.0.0.1", kQuiet, 0, true}, {3, "10.0.0.2", kQuiet, 600}, {4, "10.0.0.3", kQuiet, 100, true},
        {5, "10.0.0.4", kBusy, 0}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       3,
       "quiet for 400 s"},
      {"full, one slot each, every idle slot's reports stored: refused, no report is withdrawn for it",
       {{2, "10.0.0.1", kQuiet, 10, true}, {3, "10.0.0.2", kQuiet, 600, true}, {4, "10.0.0.3", kQuiet, 100, true},
        {5, "10.0.0.4", kBusy, 0}},
       From("10.0.0.5"),
       GwSlotVerdict::kRefuse,
       0,
       "4 remote agents already connected"},
      {"full: of the address holding the most, a slot without stored reports goes first",
       {{2, "10.0.0.9", kQuiet, 0}, {3, "10.0.0.1", kQuiet, 10, true}, {4, "10.0.0.1", kQuiet, 990},
        {5, "10.0.0.1", kQuiet, 900, true}},
       From("10.0.0.5"),
       GwSlotVerdict::kEvict,
       4,
       "holding one of the 3 slots"},
      {"full, one slot each, none idle between frames: refused",
       {{2, "10.0.0.1", kQuiet, 990}, {3, "10.0.0.2", kQuiet, 701}, {4, "10.0.0.3", kFirst, 0},
        {5, "10.0.0.4", kBusy, 0}},
       From("10.0.0.5"),
       GwSlotVerdict::kRefuse,
       0,
       "4 remote agents already connected"},
      {"full: an idle slot of an address holding no more than the newcomer's stays",
       {{2, "10.0.0.1", kQuiet, 0}, {3, "10.0.0.2", kQuiet, 990}, {4, "10.0.0.2", kQuiet, 990},
        {5, "10.0.0.3", kQuiet, 990}},
       From("10.0.0.3"),
       GwSlotVerdict::kRefuse,
       0,
       "4 remote agents already connected"},
      {"full: an idle slot of an address holding more than the newcomer's goes",
       {{2, "10.0.0.1", kQuiet, 0}, {3, "10.0.0.2", kQuiet, 990}, {4, "10.0.0.2", kQuiet, 100},
        {5, "10.0.0.3", kQuiet, 990}},
       From("10.0.0.3"),
       GwSlotVerdict::kEvict,
       4,
       "quiet for 900 s"},
      {"full: its own address's idle slot is taken too, the quietest first",
       {{2, "10.0.0.1", kQuiet, 0}, {3, "10.0.0.2", kQuiet, 600}, {4, "10.0.0.2", kQuiet, 650},
        {5, "10.0.0.3", kQuiet, 100}},
       From("10.0.0.3"),
       GwSlotVerdict::kEvict,
       5,
       "quiet for 900 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GwAcceptPolicy policy;
    policy.maxConnections = 4;
    policy.maxPerAddress = 3;
    GwSlotTable table(policy);
    Fill(table, c.slots);
    GwSlotVerdict v = Decide(c.peer, table, At(now));
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.evict, c.evict);
    EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
  }
}

// Refusals by who the newcomer is come before any slot count, even with a
// full gateway of idle slots.
TEST(GwSlotPolicy, AllowListAndUnknownAddressesAreRefusedWithoutCost) {
  GwAcceptPolicy policy;
  policy.maxConnections = 2;
  policy.restricted = true;
  policy.allowed = {boost::asio::ip::make_address_v4("10.0.0.1"), boost::asio::ip::make_address_v4("10.0.0.2")};
  GwSlotTable table(policy);
  Fill(table, {{2, "10.0.0.1", kQuiet, 0}, {3, "10.0.0.2", kQuiet, 0}});
  GwNewcomer unknown;
  unknown.known = false;
  unknown.unknownWhy = "Transport endpoint is not connected";
  struct Case {
    GwNewcomer peer;
    GwSlotVerdict::Kind kind;
    const char *why;
  } cases[] = {
      {From("10.0.0.3"), GwSlotVerdict::kRefuse, "not in allowedAgents"},
      {From("::ffff:10.0.0.1"), GwSlotVerdict::kRefuse, "not in allowedAgents"},
      {unknown, GwSlotVerdict::kRefuse, "not in allowedAgents"},
      {From("10.0.0.1"), GwSlotVerdict::kEvict, "quiet for 1000 s"},
  };
  for (const Case &c : cases) {
    GwSlotVerdict v = Decide(c.peer, table, At(1000));
    EXPECT_EQ(v.kind, c.kind) << c.why;
    EXPECT_EQ(v.why, c.why);
  }
  GwSlotTable open{GwAcceptPolicy()};
  GwSlotVerdict v = Decide(unknown, open, At(0));
  EXPECT_EQ(v.kind, GwSlotVerdict::kRefuse);
  EXPECT_EQ(v.why, "its address is unknown (Transport endpoint is not connected)");
}

// 1,024 slots held by 32 addresses: fresh addresses are served one after
// the other, each from an address holding the most, until every address
// holds about as many; the per-address limit stays.
TEST(GwSlotPolicy, FreshAddressesAreServedWhileAnyAddressHoldsMoreThanOne) {
  GwSlotTable table{GwAcceptPolicy()};
  uint64_t id = 2;
  for (int a = 1; a <= 32; ++a) {
    for (int i = 0; i < 32; ++i) {
      table.Open(id, Addr("10.0.0." + std::to_string(a)), At(0));
      table.FrameDone(id++, At(a));
    }
  }
  GwNewcomer same = From("10.0.0.7");
  EXPECT_EQ(Decide(same, table, At(10)).why, "32 connections from that address already open");
  int served = 0;
  for (int fresh = 0; fresh < 2000; ++fresh) {
    GwNewcomer n = From("10.1." + std::to_string(fresh / 250) + "." + std::to_string(fresh % 250));
    GwSlotVerdict v = Decide(n, table, At(20));
    if (v.kind != GwSlotVerdict::kEvict) {
      EXPECT_EQ(v.why, "1024 remote agents already connected");
      break;
    }
    size_t before = table.HeldBy(table.Find(v.evict)->peer);
    for (const auto &use : table.Addresses()) {
      ASSERT_LE(use.second.slots, before) << "taken from the address holding the most";
    }
    table.Close(v.evict);
    table.Open(id++, n.peer, At(20));
    ++served;
  }
  // Every old address is down to one slot, and each fresh one holds one.
  EXPECT_EQ(served, 1024 - 32);
  EXPECT_EQ(table.Size(), 1024u);
  for (const auto &use : table.Addresses()) {
    EXPECT_EQ(use.second.slots, 1u);
  }
}

TEST(GwSlotPolicy, TableCountsSlotsPerAddressAndIgnoresRepeats) {
  GwSlotTable table{GwAcceptPolicy()};
  table.Open(2, Addr("10.0.0.1"), At(0));
  table.Open(2, Addr("10.0.0.1"), At(5));  // reported up once more
  table.Open(3, Addr("10.0.0.1"), At(0));
  table.Open(4, Addr("10.0.0.2"), At(0));
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.HeldBy(Addr("10.0.0.1")), 2u);
  EXPECT_EQ(table.Find(2)->since, At(0));
  table.FrameBegun(9, At(1));  // not open
  table.FrameDone(9, At(1));
  EXPECT_TRUE(table.FrameCarriedNothing(9, At(1)));
  EXPECT_EQ(table.Find(9), nullptr);
  table.FrameBegun(2, At(6));
  EXPECT_EQ(table.Find(2)->state, GwSlotState::kInFrame);
  table.FrameDone(2, At(7));
  EXPECT_EQ(table.Find(2)->state, GwSlotState::kBetweenFrames);
  EXPECT_EQ(table.Find(2)->since, At(7));
  table.Close(2);
  table.Close(2);  // a second down report
  EXPECT_EQ(table.HeldBy(Addr("10.0.0.1")), 1u);
  table.Close(3);
  EXPECT_EQ(table.HeldBy(Addr("10.0.0.1")), 0u);
  EXPECT_EQ(table.Addresses().count(Addr("10.0.0.1")), 0u) << "an address with no slot is forgotten";
  EXPECT_EQ(table.Size(), 1u);
}

// Frames that carry nothing are not activity, and one address may send a
// burst of them and then one a period, over all its connections.
TEST(GwSlotPolicy, FramesThatCarryNothingSpendTheirAddresssBudget) {
  GwAcceptPolicy policy;
  policy.emptyFrameBurst = 3;
  policy.emptyFrameEvery = milliseconds(1000);
  GwSlotTable table(policy);
  table.Open(2, Addr("10.0.0.1"), At(0));
  table.Open(3, Addr("10.0.0.1"), At(0));
  table.Open(4, Addr("10.0.0.2"), At(0));
  table.FrameDone(2, At(10));  // carried something
  struct Step {
    uint64_t id;
    long ms;  // after 20 s
    bool allowed;
  } steps[] = {
      {2, 0, true},   {3, 0, true},    {2, 0, true},    {3, 0, false},  // a burst of 3 for the address
      {4, 0, true},                                                      // another address has its own
      {2, 999, false}, {2, 1000, true}, {3, 1000, false},                // then one a second
      {3, 5000, true}, {3, 5000, true}, {3, 5000, true}, {2, 5000, false},  // refilled up to the burst
  };
  for (const Step &s : steps) {
    GwTime now = At(20) + milliseconds(s.ms);
    table.FrameDone(s.id, now);
    EXPECT_EQ(table.FrameCarriedNothing(s.id, now), s.allowed) << s.id << " at +" << s.ms << " ms";
  }
  EXPECT_EQ(table.Find(2)->since, At(10)) << "an empty frame is not activity";
  EXPECT_EQ(table.Find(3)->since, At(0));
  EXPECT_EQ(table.Find(3)->state, GwSlotState::kBetweenFrames);
  // The budget goes with the address's last slot.
  table.Close(2);
  table.Close(3);
  table.Open(5, Addr("10.0.0.1"), At(30));
  table.FrameDone(5, At(21));
  EXPECT_TRUE(table.FrameCarriedNothing(5, At(21)));
}

// A slot's deadlines, by a script of stream events and questions: what the
// table answers at each moment (close, for what, or when to ask again).
// First frame 30 s from the accept, a frame 10 s from its first byte.
TEST(GwSlotPolicy, DeadlinesSayWhenToCloseAndWhenToAskAgain) {
  enum Op { kBegin, kDone, kAsk };
  struct Step {
    Op op;
    long at;        // s after the accept
    bool close;     // kAsk: closed
    const char *what;
    long askAt;     // kAsk, not closed: when to ask again (-1: never)
  } steps[] = {
      {kAsk, 0, false, "", 30},
      {kAsk, 29, false, "", 30},
      // A first frame begun late keeps the first frame's deadline.
      {kBegin, 25, false, "", 0},
      {kAsk, 26, false, "", 30},
      {kDone, 28, false, "", 0},
      // Quiet between frames: no deadline at all.
      {kAsk, 500, false, "", -1},
      {kBegin, 600, false, "", 0},
      {kAsk, 601, false, "", 610},
      {kAsk, 610, true, "the rest of a frame", 0},
  };
  GwAcceptPolicy policy;
  policy.firstFrameTimeout = seconds(30);
  policy.frameTimeout = seconds(10);
  GwSlotTable table(policy);
  table.Open(2, Addr("10.0.0.1"), At(0));
  for (const Step &s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at) + " s");
    if (s.op == kBegin) {
      table.FrameBegun(2, At(s.at));
    } else if (s.op == kDone) {
      table.FrameDone(2, At(s.at));
    } else {
      GwDeadlineVerdict v = table.CheckDeadline(2, At(s.at));
      EXPECT_EQ(v.close, s.close);
      EXPECT_STREQ(v.what, s.what);
      EXPECT_EQ(v.askAgain, s.askAt >= 0 && !s.close);
      if (v.askAgain) {
        EXPECT_EQ(v.when, At(s.askAt));
      }
    }
  }
  // A first frame that never comes; a connection not open has no deadline.
  table.Open(3, Addr("10.0.0.1"), At(0));
  GwDeadlineVerdict first = table.CheckDeadline(3, At(30));
  EXPECT_TRUE(first.close);
  EXPECT_STREQ(first.what, "its first frame");
  GwDeadlineVerdict none = table.CheckDeadline(9, At(30));
  EXPECT_FALSE(none.close || none.askAgain);
}

// The gateway-wide bound of bytes waiting to be written: 100 per address,
// 300 in all; now is 1,000 s. Each holder: id, bytes waiting, and since
// when it has read nothing (seconds from now, negative: before).
TEST(GwSlotPolicy, TheQueueBoundClosesFirstWhatHasReadNothingLongest) {
  struct Holder {
    uint64_t id;
    size_t queued;
    long unreadSince;
  };
  const struct Case {
    const char *name;
    std::vector<Holder> holders;
    uint64_t asker;
    size_t ofAddress;
    size_t length;
    GwQueueVerdict::Kind kind;
    bool pastInAll;
    uint64_t close;      // kCloseHolder
    long unreadFor;      // kCloseHolder, seconds
  } cases[] = {
      {"it fits", {{2, 50, -10}}, 3, 0, 50, GwQueueVerdict::kTake, false, 0, 0},
      {"past its address's own bound", {{2, 90, -1}}, 2, 90, 20, GwQueueVerdict::kCloseAsker, false, 0, 0},
      {"a slow reader holding the most outlives those that never read",
       {{2, 90, -1}, {3, 70, -100}, {4, 70, -300}, {5, 70, -200}}, 2, 90, 10, GwQueueVerdict::kCloseHolder, false, 4,
       300},
      {"the asker that has read nothing longest goes itself", {{2, 100, -1}, {3, 60, -100}, {4, 100, -50}, {5, 30, -2}},
       3, 60, 20, GwQueueVerdict::kCloseAsker, true, 0, 0},
      {"an asker with nothing waiting reads as of now", {{2, 100, -1}, {3, 100, -2}, {4, 100, -3}}, 5, 0, 10,
       GwQueueVerdict::kCloseHolder, false, 4, 3},
      {"as long unread as the asker: the asker goes", {{2, 100, -5}, {3, 100, -5}, {4, 100, 0}}, 2, 100 - 1, 1,
       GwQueueVerdict::kCloseAsker, true, 0, 0},
      {"equally long unread: the one holding more, then the lower id",
       {{2, 50, 0}, {3, 50, -9}, {4, 100, -9}, {5, 100, -9}}, 2, 50, 10, GwQueueVerdict::kCloseHolder, false, 4, 9},
      {"larger than any bound", {{2, 10, -100}}, 3, 0, 301, GwQueueVerdict::kCloseAsker, false, 0, 0},
      {"the others have read since the asker; one with nothing waiting is not closed",
       {{2, 80, -100}, {3, 0, -500}, {4, 215, -1}}, 2, 80, 10, GwQueueVerdict::kCloseAsker, true, 0, 0},
  };
  const GwTime now = At(0);
  for (const Case &c : cases) {
    std::vector<GwQueueHolder> holders;
    size_t inAll = 0;
    for (const Holder &h : c.holders) {
      GwQueueHolder holder;
      holder.id = h.id;
      holder.queued = h.queued;
      holder.unreadSince = now + seconds(h.unreadSince);
      holders.push_back(holder);
      inAll += h.queued;
    }
    GwQueueVerdict v = DecideQueueRoom(holders, c.asker, c.ofAddress, inAll, c.length, 100, 300, now);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.pastInAll, c.pastInAll) << c.name;
    if (c.kind == GwQueueVerdict::kCloseHolder) {
      EXPECT_EQ(v.close, c.close) << c.name;
      EXPECT_EQ(v.unreadFor.count(), c.unreadFor) << c.name;
    }
  }
}

}  // namespace
}  // namespace Vantic
