// The slice table: slice lengths, segments, lookups and the dump.
#include "orvChannel/shardingMgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {
namespace {

using testing::ElementsAre;

// A concrete element as the apps build theirs.
class Elem : public ShardingElemID {
 public:
  // The virtual call is made here, not in the base constructor, because only once the base part is
  // built does HashId resolve to this override.
  explicit Elem(uint32_t rawId) { SetShardingId(HashId(rawId)); }
  uint32_t HashId(uint32_t rawId) const override { return ShardingGoldenHash(rawId); }
};

// The new segment is handed to the counted pointer at once by the implicit conversion on return,
// so the caller never holds an unowned one.
boost::intrusive_ptr<ShardingSegment> Seg(const std::string &controller, uint32_t start, uint32_t num) {
  return new ShardingSegment(controller, start, num);
}

class ShardingMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    // Logged reads what the logger writes to stdout, so without this switch every check on a log
    // line would see nothing.
    Vantic::Logger::outputToConsole = true;
    Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
  }
  // The level is static and outlives the fixture; without the reset, the trivia level one test
  // sets would carry over into the next.
  void TearDown() override { Vantic::Logger::logLevel = Vantic::LVL_INFO; }

  // Runs 'f' and returns the messages of the lines it logged (the text
  // after the structured data).
  template <typename F>
  static std::vector<std::string> Logged(F f) {
    // Calls must not be nested, since googletest allows one stdout capture at a time. A failing
    // EXPECT inside 'f' also prints to stdout, so its text turns up among the messages.
    testing::internal::CaptureStdout();
    f();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> messages;
    for (std::string line; std::getline(out, line);) {
      // The cut is after the first "] ", two characters long: "[x] abc" gives "abc". A line
      // without it is kept whole, so unexpected output still fails a comparison.
      size_t sd = line.find("] ");
      messages.push_back(sd == std::string::npos ? line : line.substr(sd + 2));
    }
    return messages;
  }

  // Every slice's controller.
  std::vector<std::string> Table() {
    std::vector<std::string> table;
    mgr_.GetSliceTable(&table);
    return table;
  }

  ShardingMgr mgr_;
};

TEST_F(ShardingMgrTest, HashAndSliceOfARawId) {
  Elem one(1);
  EXPECT_EQ(one.GetShardingId(), 2654435761u);
  EXPECT_EQ(Elem(0).GetShardingId(), 0u);
  // Modulo 2^32: 3 * 0x9E3779B1 = 0x1DAA66D13.
  EXPECT_EQ(Elem(3).GetShardingId(), 0xDAA66D13u);
  // An element that has only its sharding ID starts without retries or session, and its controller
  // name is empty, which is why the empty name matches.
  EXPECT_EQ(one.GetRetryState(), 0u);
  EXPECT_EQ(one.GetRetryTicks(), 0u);
  EXPECT_FALSE(one.GetSession());
  EXPECT_FALSE(one.IsReady());
  EXPECT_TRUE(one.OnController(""));
  EXPECT_FALSE(one.OnController("127.0.0.2"));

  ASSERT_TRUE(mgr_.SetSliceLength(4194304));
  // 2654435761 / 4194304 is 632 with 3635633 left over, so the ID lies inside slice 632.
  EXPECT_EQ(mgr_.GetSliceId(one.GetShardingId()), 632u);
}

TEST_F(ShardingMgrTest, SliceLengths) {
  // Without a length in force there is no table and nothing is owned.
  EXPECT_EQ(mgr_.GetController(2654435761u), "");
  EXPECT_TRUE(Table().empty());
  // Zero is accepted silently only while no length is in force; the cases below show it refused
  // once there is one.
  std::vector<std::string> logged = Logged([&] { EXPECT_TRUE(mgr_.SetSliceLength(0)); });
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(Table().empty());

  logged = Logged([&] { EXPECT_TRUE(mgr_.SetSliceLength(4194304)); });
  EXPECT_THAT(logged, ElementsAre("sharding slice length is set to 4194304"));
  // 2^32 / 4194304 = 1024 slices, each with an empty controller name.
  EXPECT_EQ(Table(), std::vector<std::string>(1024));
  // Slice 632 holds the ID 2654435761, so looking that ID up later tells whether the table
  // survived a call.
  ASSERT_TRUE(mgr_.UpdateSegments({Seg("127.0.0.2", 632, 1)}));

  const struct {
    uint32_t length;
    bool accepted;
    const char *log;
  } cases[] = {
      {4194304, true, nullptr},  // unchanged: the assignments stay
      {4194303, false, "sharding slice length 4194303 is too small, the min length is 4194304"},
      {6291456, false, "sharding slice length 6291456 is not power of 2"},
      {0, false, "sharding slice length 0 is too small, the min length is 4194304"},
      {0xFFFFFFFF, false, "sharding slice length 4294967295 is not power of 2"},
  };
  // Whatever the outcome, each call must leave the length and the assignment alone. 4194303 fails
  // both rules and logs the minimum, so that check comes first; 6291456 is one and a half times
  // the minimum and fails only the power of 2 check.
  for (const auto &c : cases) {
    logged = Logged([&] { EXPECT_EQ(mgr_.SetSliceLength(c.length), c.accepted) << c.length; });
    if (c.log) {
      EXPECT_THAT(logged, ElementsAre(c.log));
    } else {
      EXPECT_TRUE(logged.empty());
    }
    EXPECT_EQ(mgr_.GetSliceLength(), 4194304u);
    EXPECT_EQ(mgr_.GetController(2654435761u), "127.0.0.2") << c.length;
  }

  // A new length empties the table.
  EXPECT_TRUE(mgr_.SetSliceLength(0x80000000u));
  // 2^32 / 2^31 leaves two slices. The old owner is gone even though the ID is still valid; it now
  // falls into slice 1.
  EXPECT_EQ(Table(), std::vector<std::string>(2));
  EXPECT_EQ(mgr_.GetController(2654435761u), "");
  ASSERT_TRUE(mgr_.UpdateSegments({Seg("127.0.0.3", 1, 1)}));
  // Slice 1 starts exactly at 0x80000000, so the ID just below it still belongs to the unowned
  // slice 0.
  EXPECT_EQ(mgr_.GetController(0x7FFFFFFF), "");
  EXPECT_EQ(mgr_.GetController(0x80000000u), "127.0.0.3");
  EXPECT_EQ(mgr_.GetController(0xFFFFFFFF), "127.0.0.3");
}

TEST_F(ShardingMgrTest, Segments) {
  std::vector<std::string> logged = Logged([&] { EXPECT_FALSE(mgr_.UpdateSegments({Seg("127.0.0.2", 0, 1)})); });
  EXPECT_THAT(logged, ElementsAre("update sharding before slice array is created"));

  ASSERT_TRUE(mgr_.SetSliceLength(4194304));
  EXPECT_TRUE(mgr_.UpdateSegments({}));
  // 512 slices of 4194304 IDs make 2^31, so A gets the lower half of the ID space and B the upper
  // half.
  EXPECT_TRUE(mgr_.UpdateSegments({Seg("A", 0, 512), Seg("B", 512, 512)}));
  EXPECT_EQ(mgr_.GetController(0), "A");
  EXPECT_EQ(mgr_.GetController(0x7FFFFFFF), "A");
  EXPECT_EQ(mgr_.GetController(0x80000000u), "B");
  EXPECT_EQ(mgr_.GetController(0xFFFFFFFF), "B");

  // A refused segment ends the update: the one before it stays applied,
  // the one after it is not applied.
  logged = Logged([&] { EXPECT_FALSE(mgr_.UpdateSegments({Seg("C", 0, 1), Seg("C", 1000, 25), Seg("C", 2, 1)})); });
  // 1000 + 25 = 1025 is one past the 1024 slices. The refusal covers the whole segment: slice 1000
  // still belongs to B below, not just the slice that does not fit.
  EXPECT_THAT(logged, ElementsAre("sharding segment (startID 1000/num 25) exceeds the slice array "
                                  "boundary(len 1024)"));
  std::vector<std::string> table = Table();
  EXPECT_EQ(table[0], "C");
  EXPECT_EQ(table[1], "A");
  EXPECT_EQ(table[2], "A");
  EXPECT_EQ(table[1000], "B");

  // Slices no segment names keep their owner.
  EXPECT_TRUE(mgr_.UpdateSegments({Seg("D", 1000, 24)}));
  table = Table();
  // 1000 + 24 = 1024 fits exactly, so the last slice, 1023, changes hands while 999 does not.
  EXPECT_EQ(table[999], "B");
  EXPECT_EQ(table[1000], "D");
  EXPECT_EQ(table[1023], "D");
  EXPECT_EQ(table[0], "C");
  // An empty segment may start at the very end, since 1024 + 0 does not exceed the length; it
  // changes nothing.
  EXPECT_TRUE(mgr_.UpdateSegments({Seg("E", 1024, 0)}));
  EXPECT_EQ(Table(), table);
}

// Counts whose sum wraps 32 bits round to a small end are refused, not
// written past the table.
TEST_F(ShardingMgrTest, SegmentEndsDoNotWrap) {
  ASSERT_TRUE(mgr_.SetSliceLength(4194304));
  // In 32 bits 1000 + 4294966297 and 4294967295 + 2 both wrap to 1, which a plain comparison of
  // the sum with 1024 would let through. The third sum does not wrap and is simply too large.
  const struct {
    uint32_t start;
    uint32_t num;
    const char *log;
  } cases[] = {
      {1000, 0xFFFFFC19u, "sharding segment (startID 1000/num 4294966297) exceeds the slice array boundary(len 1024)"},
      {0xFFFFFFFFu, 2, "sharding segment (startID 4294967295/num 2) exceeds the slice array boundary(len 1024)"},
      {0, 0xFFFFFFFFu, "sharding segment (startID 0/num 4294967295) exceeds the slice array boundary(len 1024)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> logged = Logged([&] { EXPECT_FALSE(mgr_.UpdateSegments({Seg("X", c.start, c.num)})); });
    EXPECT_THAT(logged, ElementsAre(c.log));
  }
  EXPECT_EQ(Table(), std::vector<std::string>(1024));
}

TEST(ShardingSegmentTest, CoversExactlyItsSlices) {
  // The start is included and the end is not: 10/5 covers 10 to 14, and a count of 0 covers
  // nothing. In the last two rows start + count wraps to 0x10; slice 0xFFFFFFFF is 15 past the
  // start and so covered, but coverage must not run on into slice 0.
  const struct {
    uint32_t start;
    uint32_t num;
    uint32_t slice;
    bool covered;
  } cases[] = {
      {10, 5, 9, false},
      {10, 5, 10, true},
      {10, 5, 14, true},
      {10, 5, 15, false},
      {10, 0, 10, false},
      {0, 1, 0, true},
      {0, 1, 1, false},
      {0xFFFFFFF0u, 0x20, 0, false},
      {0xFFFFFFF0u, 0x20, 0xFFFFFFFFu, true},
  };
  for (const auto &c : cases) {
    ShardingSegment s("A", c.start, c.num);
    EXPECT_EQ(s.Covers(c.slice), c.covered) << c.start << "/" << c.num << " slice " << c.slice;
  }
}

TEST_F(ShardingMgrTest, DumpSlicesAtTrivia) {
  EXPECT_TRUE(Logged([&] { mgr_.DumpSlices(); }).empty());
  ASSERT_TRUE(mgr_.SetSliceLength(0x80000000u));
  ASSERT_TRUE(mgr_.UpdateSegments({Seg("127.0.0.2", 0, 1)}));
  // The table now has entries, so the silence here comes from the verbose level set in SetUp,
  // unlike the first dump, which had no table.
  EXPECT_TRUE(Logged([&] { mgr_.DumpSlices(); }).empty());
  Vantic::Logger::logLevel = Vantic::LVL_TRIVIA;
  // Each slice prints its first and last ID, both included. Slice 1 has no owner, so its empty
  // name leaves two spaces at the end of the line.
  EXPECT_THAT(Logged([&] { mgr_.DumpSlices(); }), ElementsAre("slice 0(sid 0-2147483647), controller 127.0.0.2 ",
                                                              "slice 1(sid 2147483648-4294967295), controller  "));
}

TEST_F(ShardingMgrTest, SliceTableAppends) {
  ASSERT_TRUE(mgr_.SetSliceLength(0x80000000u));
  ASSERT_TRUE(mgr_.UpdateSegments({Seg("B", 1, 1)}));
  std::vector<std::string> table{"kept"};
  // Existing entries are kept, so a caller that wants slice numbers to match the indexes must pass
  // an empty vector, as Table() does.
  mgr_.GetSliceTable(&table);
  EXPECT_THAT(table, ElementsAre("kept", "", "B"));
}

TEST(ShardingMgrInstanceTest, CreatedOnceAndNeededFirst) {
  // This must come before CreateInstance, as the lookup panics only while there is no instance.
  // Death tests run their statement in a child process, so this one goes on.
  EXPECT_DEATH(ShardingMgr::GetInstance(), "ASSERT");
  boost::intrusive_ptr<ShardingMgr> mgr = ShardingMgr::CreateInstance();
  EXPECT_EQ(ShardingMgr::GetInstance(), mgr);
  EXPECT_DEATH(ShardingMgr::CreateInstance(), "ASSERT");
  mgr->ResetTimer();
}

}  // namespace
}  // namespace ORVChannel
