// The state cache object: one instance holding the tables' own instances,
// and its dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stateCache/stateCache.h"
#include "stateCacheTestSupport.h"

namespace {

using testing::ElementsAre;
using Vantic::StateCache;

TEST(StateCache, OneInstanceOverTheTablesOwnInstances) {
  StateCache::createInstance();
  // Holding this reference keeps the first object alive, so the comparison after the second
  // createInstance cannot pass merely because a new object reused its address.
  boost::intrusive_ptr<StateCache> cache = StateCache::getInstance();
  StateCache::createInstance();
  EXPECT_EQ(StateCache::getInstance(), cache);
  EXPECT_EQ(cache->GetL2Table(), Vantic::StateCacheL2Table::getInstance());
  EXPECT_EQ(cache->GetConfigTable(), Vantic::StateCacheConfigTable::getInstance());
  EXPECT_EQ(cache->GetRemoteSessionTable(), Vantic::StateCacheRemoteSessionTable::getInstance());
}

// The tables are shared instances, so the expected output holds only while nothing run earlier in
// this process has left rows in them.
TEST(StateCache, DumpOfAnEmptyCache) {
  StateCache::createInstance();
  sctest::LogCapture log;
  StateCache::getInstance()->DumpCache();
  // Lines ends the capture, so both lists below are filled from this one read.
  std::vector<sctest::LogLine> lines = log.Lines();
  std::vector<std::string> info;
  std::vector<std::string> all;
  // Despite its name, all gets only the lines that are not at info level; each list keeps the
  // order of logging.
  for (const auto &l : lines) {
    (l.level == "info" ? info : all).push_back(l.message);
  }
  EXPECT_THAT(info, ElementsAre("Vantic Dump local ConfigCacheTable.", "Vantic Dump remote ConfigCacheTable.",
                                "Vantic Dump local L2CacheTable.", "Vantic Dump remote L2CacheTable.",
                                "Vantic Dump remote session CacheTable."));
  // Each table's empty dump is its header line (the local L2 one also
  // names the empty DR VTEP).
  EXPECT_THAT(all,
              ElementsAre("Dump config local StateCache", "Dump config remote StateCache", "Dump L2 local StateCache",
                          "DR VTEP is : ", "Dump L2 remote StateCache", "Dump stateCacheRemoteSessionTable!"));
  std::list<Vantic::L2CacheEntry> rows;
  StateCache::getInstance()->GetL2Table()->GetRemoteL2Entries(rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
