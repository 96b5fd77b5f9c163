// The absolute and the difference encoders, driven as the summation
// handler drives them: fill, encode, flip.
#include "statsEncoder.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "crestol.pb.h"
#include "crestolTestSupport.h"

namespace {

using namespace Crestol;
using crestoltest::Tag;
using zubtest::LogCapture;
namespace agg = ::com::dravon::orv::management::agg::messaging;

using Counters = std::map<std::string, int64_t>;

// Writes 'c' into the store of one Rule target. Without 'ptype' the parent id is left empty too,
// since a store is refused when only one of the two is given; with it the parent is p1. A failed
// ASSERT returns from this helper only, so the calling test goes on.
void Fill(IStatsStoreFactory &f, const std::string &target, const Counters &c, const std::string &ptype = "") {
  auto s = f.GetTargetStatsStore(target, "Rule", ptype.empty() ? "" : "p1", ptype);
  ASSERT_TRUE(s);
  for (const auto &e : c) {
    ASSERT_EQ(0, s->AddStat(e.first, e.second));
  }
}

// target id -> counter -> value of an encoded response.
std::map<std::string, Counters> Read(const agg::StatsResponseMsg &m) {
  std::map<std::string, Counters> out;
  for (const auto &t : m.target_type_stats()) {
    for (const auto &s : t.target_stats()) {
      // Taking the entry with operator[] creates it even when the target has no counters, so a
      // target sent empty still shows up in the result. SendsValuesAsTheyAre relies on that.
      Counters &c = out[s.target_id().sid()];
      for (const auto &v : s.stats()) {
        c[v.counter()] = static_cast<int64_t>(v.value());
      }
    }
  }
  return out;
}

// One delta round: flip, fill 'target' with 'c', encode.
std::map<std::string, Counters> Round(DiffStoreFactoryImpl &d, const Counters &c, const std::string &target = "r1") {
  // Update comes before the fill: it turns the last round's values into the base and opens a new
  // collection. Filling first would put 'c' on the wrong side of the difference.
  d.Update();
  Fill(d, target, c);
  agg::StatsResponseMsg m;
  EXPECT_TRUE(d.GetResponse(&m));
  return Read(m);
}

// A decrease is held back and logged, yet it still becomes the new base. The values 100, 150, 150,
// 90, 95 therefore give 50, nothing, nothing and 5 after the first round; against a base of 150
// the last one would give nothing.
TEST(DiffEncoder, ReportsOnlyIncreases) {
  DiffStoreFactoryImpl d(false);
  Round(d, {{"hits", 100}});
  EXPECT_EQ(50, (Round(d, {{"hits", 150}})["r1"]["hits"]));
  EXPECT_TRUE(Round(d, {{"hits", 150}}).empty()) << "no change, nothing sent";
  LogCapture log;
  EXPECT_TRUE(Round(d, {{"hits", 90}}).empty()) << "a decrease is not sent";
  EXPECT_EQ(1, LogCapture::Count(Tag(10042)));
  EXPECT_EQ(5, (Round(d, {{"hits", 95}})["r1"]["hits"])) << "taken against the lower value";
}

// The flag matters only when a target is first seen. With false its non-zero counters are sent
// whole, so a gives 5 and b, being 0, is left out; with true nothing is sent and the values just
// become the base. From the second round on both give 7 - 5 = 2.
TEST(DiffEncoder, NewTargetAndSkipFlag) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    DiffStoreFactoryImpl d(skip);
    auto got = Round(d, {{"a", 5}, {"b", 0}});
    if (skip) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ((Counters{{"a", 5}}), got["r1"]);
    }
    EXPECT_EQ((Counters{{"a", 2}}), (Round(d, {{"a", 7}, {"b", 0}})["r1"])) << "then differences either way";
  }
}

// A counter that misses a round keeps its last value as the base: b is 10, absent, then 14, which
// gives 4. A counter new to a known target is not sent at first sight, unlike those of a new
// target: c = 3 only sets the base, and 5 then gives 2.
TEST(DiffEncoder, MissingCounterCarriedAndNewCounterWaits) {
  DiffStoreFactoryImpl d(false);
  Round(d, {{"a", 10}, {"b", 10}});
  EXPECT_EQ((Counters{{"a", 5}}), (Round(d, {{"a", 15}})["r1"])) << "b is missing: not sent";
  EXPECT_EQ((Counters{{"a", 1}, {"b", 4}}), (Round(d, {{"a", 16}, {"b", 14}, {"c", 3}})["r1"]))
      << "b against its carried value; the new counter c waits";
  EXPECT_EQ((Counters{{"c", 2}}), (Round(d, {{"a", 16}, {"b", 14}, {"c", 5}})["r1"]));
}

// While a parent type is marked it has no targets, but its last good collection must survive as
// the base, so that 12 after 10 gives 2. If the mark dropped it, r1 would look new and its full 12
// would be sent.
TEST(DiffEncoder, MarkedTypeIsCarriedForward) {
  DiffStoreFactoryImpl d(false);
  d.Update();
  Fill(d, "r1", {{"hits", 10}}, "Section");
  agg::StatsResponseMsg m;
  ASSERT_TRUE(d.GetResponse(&m));

  d.Update();
  ASSERT_EQ(0, d.GetErrorStore()->AddParentTypeError("Section", -4500));
  // The message is reused, so the entries of the previous answer are dropped before the size check
  // below.
  m.Clear();
  ASSERT_TRUE(d.GetResponse(&m));
  ASSERT_EQ(1, m.target_type_stats_size()) << "only the mark, no targets";
  EXPECT_EQ(0, m.target_type_stats(0).target_stats_size());
  EXPECT_EQ("Section", m.target_type_stats(0).parent_type());
  EXPECT_EQ(1, m.target_type_stats(0).error_code_size());

  d.Update();
  Fill(d, "r1", {{"hits", 12}}, "Section");
  m.Clear();
  ASSERT_TRUE(d.GetResponse(&m));
  EXPECT_EQ(2, (Read(m)["r1"]["hits"])) << "differenced against the carried collection";
}

// An error on a target that has no counters must still produce a target entry, holding the code
// and no stats. The difference factory has its skip flag set here to show that the flag holds back
// first values but not errors.
TEST(Encoders, ErrorsOnlyTargetCarriesCodes) {
  ProtoStoreFactoryImpl p;
  DiffStoreFactoryImpl d(true);
  d.Update();
  for (IStatsStoreFactory *f : {static_cast<IStatsStoreFactory *>(&p), static_cast<IStatsStoreFactory *>(&d)}) {
    ASSERT_EQ(0, f->GetErrorStore()->AddTargetError("r9", "Rule", "", "", -1200));
  }
  for (IStatsResponseEncoder *e :
       {static_cast<IStatsResponseEncoder *>(&p), static_cast<IStatsResponseEncoder *>(&d)}) {
    agg::StatsResponseMsg m;
    ASSERT_TRUE(e->GetResponse(&m));
    ASSERT_EQ(1, m.target_type_stats_size());
    ASSERT_EQ(1, m.target_type_stats(0).target_stats_size());
    const auto &t = m.target_type_stats(0).target_stats(0);
    EXPECT_EQ("r9", t.target_id().sid());
    EXPECT_EQ(0, t.stats_size());
    ASSERT_EQ(1, t.error_code_size());
    EXPECT_EQ(-1200, t.error_code(0));
  }
}

// names of an entry ("parentType:parentId:targetType") -> its error codes.
std::map<std::string, std::vector<int>> MarksOf(const agg::StatsResponseMsg &m) {
  std::map<std::string, std::vector<int>> out;
  for (const auto &t : m.target_type_stats()) {
    // Entries without codes are left out, so comparing this map says nothing about unmarked
    // entries; their number has to be checked separately.
    if (t.error_code_size() > 0) {
      auto &codes = out[t.parent_type() + ":" + t.parent_id().sid() + ":" + t.target_type()];
      codes.assign(t.error_code().begin(), t.error_code().end());
    }
  }
  return out;
}

// A failed collection is marked on a level of the error store; the answer
// says so in that level's entry instead of reading as one that found
// nothing. Both encoders, every level, and a mark on a type that already
// has targets joins that type's entry.
TEST(Encoders, MarkedLevelsCarryTheirCodes) {
  ProtoStoreFactoryImpl p;
  DiffStoreFactoryImpl d(false);
  d.Update();
  for (IStatsStoreFactory *f : {static_cast<IStatsStoreFactory *>(&p), static_cast<IStatsStoreFactory *>(&d)}) {
    // The target is filled before the marks are set, because a store under a type already marked
    // would be refused.
    Fill(*f, "r1", {{"hits", 3}});
    auto errors = f->GetErrorStore();
    ASSERT_EQ(0, errors->AddTargetTypeError("Rule", "", "", -2000));
    ASSERT_EQ(0, errors->AddTargetTypeError("LogicalPort", "", "", -2000));
    ASSERT_EQ(0, errors->AddTargetTypeError("LogicalPort", "", "", -2100));
    ASSERT_EQ(0, errors->AddTargetTypeError("Rule", "s1", "Section", -2001));
    ASSERT_EQ(0, errors->AddParentIdError("s2", "Section", -3000));
    ASSERT_EQ(0, errors->AddParentTypeError("Zone", -4000));
  }
  // Codes are expected in ascending order, not in the order added: LogicalPort got -2000 first and
  // -2100 second. Parts a level does not have read as empty strings, so the mark on the parent
  // type Zone becomes "Zone::".
  const std::map<std::string, std::vector<int>> want = {
      {"::LogicalPort", {-2100, -2000}}, {"::Rule", {-2000}},        {"Section:s1:Rule", {-2001}},
      {"Section:s2:", {-3000}},          {"Zone::", {-4000}},
  };
  for (IStatsResponseEncoder *e :
       {static_cast<IStatsResponseEncoder *>(&p), static_cast<IStatsResponseEncoder *>(&d)}) {
    agg::StatsResponseMsg m;
    ASSERT_TRUE(e->GetResponse(&m));
    EXPECT_EQ(want, MarksOf(m));
    // One entry for each key in 'want'. A sixth would mean that r1 and the -2000 mark on Rule had
    // been put into separate entries.
    EXPECT_EQ(5, m.target_type_stats_size()) << "the marked type with targets has one entry";
    EXPECT_EQ(3, (Read(m)["r1"]["hits"])) << "its targets still count";
  }
}

// Zero and negative values pass through here, though the difference encoder holds them back. 1LL
// << 40 does not fit in 32 bits, so it shows that the value is not narrowed on the way.
TEST(ProtoEncoder, SendsValuesAsTheyAre) {
  ProtoStoreFactoryImpl p;
  Fill(p, "r1", {{"zero", 0}, {"neg", -7}, {"big", 1LL << 40}}, "Section");
  // Asking for the store is enough to create the target; nothing is ever added to it.
  ASSERT_TRUE(p.GetTargetStatsStore("empty", "Rule", "", ""));
  agg::StatsResponseMsg m;
  uint64_t before = Util::GetUtcTimeInMilliSeconds();
  ASSERT_TRUE(p.GetResponse(&m));
  auto got = Read(m);
  EXPECT_EQ((Counters{{"zero", 0}, {"neg", -7}, {"big", 1LL << 40}}), got["r1"]);
  EXPECT_TRUE(got.count("empty")) << "a target without data is still sent";
  EXPECT_GE(m.stats_collected_timestamp(), before);
  for (const auto &t : m.target_type_stats()) {
    // Looking at the first target is enough: r1 has a parent and "empty" has none, so they land in
    // different entries with one target each.
    if (t.target_stats(0).target_id().sid() == "r1") {
      EXPECT_EQ("Section", t.parent_type());
      EXPECT_EQ("p1", t.parent_id().sid());
    } else {
      EXPECT_FALSE(t.has_parent_type());
      EXPECT_FALSE(t.has_parent_id());
    }
    EXPECT_EQ("Rule", t.target_type());
  }
}

// An empty string or a null message is refused with false, and the id stays unset. Reading back
// looks at the string part only, so an id that holds just a uuid gives an empty string.
TEST(Util, StringIds) {
  agg::UuidOrStringId id;
  EXPECT_FALSE(Util::FillUuidOrStringId("", &id));
  EXPECT_FALSE(id.has_sid());
  EXPECT_FALSE(Util::FillUuidOrStringId("x", nullptr));
  EXPECT_TRUE(Util::FillUuidOrStringId("x", &id));
  EXPECT_EQ("x", Util::UuidOrStringIdToString(id));
  agg::UuidOrStringId uuidOnly;
  uuidOnly.mutable_uuid()->set_left(1);
  EXPECT_EQ("", Util::UuidOrStringIdToString(uuidOnly));
}

}  // namespace
