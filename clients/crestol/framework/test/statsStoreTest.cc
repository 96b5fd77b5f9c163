// The statistics stores: counters and error codes per target, and the
// error marks that refuse stores under a failed type, parent or parent type.
#include "statsStore.h"

#include <gtest/gtest.h>

#include "crestolTestSupport.h"
#include "statsEncoder.h"
#include "threads.h"

namespace {

using namespace Crestol;
using crestoltest::Tag;
using zubtest::LogCapture;

// A second value for a counter is refused with -3001 and logged, and the first one stays. A
// repeated error code is not stored again, but its result, 5001, is positive, so a caller testing
// for negative results does not take it for a failure.
TEST(TargetStatsMap, FirstValueOfACounterStays) {
  LogCapture log;
  TargetStatsMap m;
  EXPECT_EQ(0, m.AddStat("rx", 10));
  EXPECT_EQ(-3001, m.AddStat("rx", 12));
  EXPECT_EQ(10, m.GetStats()->at("rx"));
  EXPECT_EQ(1, LogCapture::Count(Tag(10069)));
  EXPECT_EQ(-3000, m.AddStat("", 1));
  EXPECT_EQ(0, m.AddError(-1001));
  EXPECT_EQ(5001, m.AddError(-1001));
  EXPECT_EQ(1u, m.GetErrorsCount());
}

// Each level takes the codes of its own thousand: -1000s for a target, -2000s for a target type,
// -3000s for a parent id and -4000s for a parent type. The codes tried from -5000 down pass as
// custom ones, and the rest give -3007. Several cases sit right at an edge, such as -3999 against
// -4000.
TEST(ErrorStore, EachLevelAcceptsItsRangeAndCustomCodes) {
  struct Case {
    int level;  // 0 target, 1 target type, 2 parent id, 3 parent type
    int code;
    int want;
  };
  const Case cases[] = {
      {0, -1500, 0}, {0, -2500, -3007}, {0, -6000, 0},     {0, -999, -3007}, {1, -2000, 0},
      {1, -2999, 0}, {1, -4000, -3007}, {1, -5000, 0},     {2, -3500, 0},    {2, -2999, -3007},
      {3, -4000, 0}, {3, -4999, 0},     {3, -3999, -3007}, {3, -7000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.code));
    // A new factory for each case keeps the mark left by one from refusing the next.
    ProtoStoreFactoryImpl f;
    spIErrorStore e = f.GetErrorStore();
    // No case wants -1, so a level that the switch does not handle fails the comparison.
    int got = -1;
    switch (c.level) {
      case 0:
        got = e->AddTargetError("t1", "Rule", "", "", c.code);
        break;
      case 1:
        got = e->AddTargetTypeError("Rule", "p1", "Section", c.code);
        break;
      case 2:
        got = e->AddParentIdError("p1", "Section", c.code);
        break;
      case 3:
        got = e->AddParentTypeError("Section", c.code);
        break;
    }
    EXPECT_EQ(c.want, got);
  }
}

TEST(StatsStoreFactory, MarksRefuseStoresUnderThem) {
  ProtoStoreFactoryImpl f;
  auto before = f.GetTargetStatsStore("t0", "Rule", "p1", "T");
  ASSERT_TRUE(before);
  EXPECT_EQ(before, f.GetTargetStatsStore("t0", "Rule", "p1", "T")) << "the same names give the same store";
  EXPECT_FALSE(f.GetTargetStatsStore("t0", "Rule", "p1", "")) << "a parent id without its type";

  ASSERT_EQ(0, f.GetErrorStore()->AddParentIdError("p2", "U", -3500));
  ASSERT_EQ(0, f.GetErrorStore()->AddParentTypeError("T", -4500));
  LogCapture log;
  EXPECT_FALSE(f.GetTargetStatsStore("t1", "Rule", "p1", "T"));
  EXPECT_FALSE(f.GetTargetStatsStore("t2", "Other", "p9", "T")) << "any parent of a marked type";
  // Counts the two refusals under T just above; the one under p2 comes after this check.
  EXPECT_EQ(2, LogCapture::Count(Tag(10025)));
  EXPECT_FALSE(f.GetTargetStatsStore("t3", "Rule", "p2", "U"));
  EXPECT_TRUE(f.GetTargetStatsStore("t4", "Rule", "p3", "U")) << "another parent of an unmarked type";
  EXPECT_TRUE(f.GetTargetStatsStore("t5", "Rule", "", ""));
  // -1001 is a valid code for a target, so the refusal comes from the mark on T and not from the
  // range check.
  EXPECT_EQ(-1006, f.GetErrorStore()->AddTargetError("t6", "Rule", "p1", "T", -1001))
      << "no store for a target under a mark";
}

TEST(TargetMetaData, RefusesIncompleteKeys) {
  EXPECT_EQ("::Rule", TargetMetaData("Rule", "", "").ToString());
  EXPECT_EQ("T:p:Rule", TargetMetaData("Rule", "p", "T").ToString());
  // The run of spaces in the two parent messages is part of the compared text and must match what
  // is thrown.
  const struct {
    const char *type, *pid, *ptype, *what;
  } bad[] = {
      {"", "", "", "TargetType field cant be empty"},
      {"Rule", "p", "", "ParentType and ParentId should both be,           empty or both should be non-empty"},
      {"Rule", "", "T", "ParentType and ParentId should both be,           empty or both should be non-empty"},
  };
  for (const auto &b : bad) {
    try {
      TargetMetaData m(b.type, b.pid, b.ptype);
      // Without this a constructor that accepts a bad key would let the case pass unnoticed.
      ADD_FAILURE() << "accepted " << m.ToString();
    } catch (const Exception &e) {
      EXPECT_EQ(b.what, e.GetMsg());
      EXPECT_EQ(0, e.GetErrno());
    }
  }
}

}  // namespace
