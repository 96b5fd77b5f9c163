// The firewall collector and vertical against the OpenFlow switch stand-in
// on the managed bridge's fixed socket (inside the sandbox): what a dump
// puts in the table, what a summation poll writes, and the failures.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "dfwStats.h"
#include "dfwSystemAggregator.h"
#include "dfwTestSupport.h"
#include "fakeStatsStore.h"
#include "le_deadline.h"
#include "ovsIpcOpenflow.h"

using Testbed::OfEntry;
using Testbed::OfReply;
using Testbed::OfSwitchStandIn;

namespace {

using namespace dfwtest;
using DfwCollectorTest = DfwTest;

const char *kBridgeSocket = "/var/run/openvswitch/orv-managed.mgmt";

uint32_t Xid(const std::vector<uint8_t> &msg) {
  return uint32_t(msg[4]) << 24 | uint32_t(msg[5]) << 16 | uint32_t(msg[6]) << 8 | msg[7];
}

// First in this program: the aggregator is still fresh.
TEST_F(DfwCollectorTest, ConfigFlowTransitions) {
  auto *agg = DFWSystemAggregator::Instance();
  EXPECT_FALSE(agg->ConfigFlow(static_cast<eDFWAggTypes>(2)));
  EXPECT_FALSE(agg->ConfigFlow(DFW_AGG_NONE));  // nothing configured yet
  EXPECT_TRUE(agg->ConfigFlow(DFW_AGG_RULE_STATS));
  EXPECT_EQ(log.Count("Initial flow config: 0x8000\n"), 1);
  EXPECT_TRUE(agg->ConfigFlow(DFW_AGG_RULE_STATS));  // already in force
  agg->updateStats(7, {1, 2, 3});
  EXPECT_TRUE(agg->ConfigFlow(DFW_AGG_NONE));
  EXPECT_EQ(log.Count("New flow config: 0x0 (old = 0x8000)\n"), 1);
  EXPECT_TRUE(Table().empty());  // a change of configuration drops the counters
  EXPECT_TRUE(agg->ConfigFlow(DFW_AGG_RULE_STATS));
}

TEST_F(DfwCollectorTest, UpdateStatsAddsAndGetStatsRecordsReadTime) {
  auto *agg = DFWSystemAggregator::Instance();
  agg->updateStats(7, {10, 100, 1});
  agg->updateStats(7, {5, 50, 0});
  agg->updateStats(0xFFFFFFFFu, {1, 1, 1});
  auto t = Table();
  EXPECT_EQ(t[7].packetCount, 15u);
  EXPECT_EQ(t[7].byteCount, 150u);
  EXPECT_EQ(t[7].sessionCount, 1u);
  EXPECT_EQ(log.Count("updateStats: [rule-4294967295], pkt=1, byte=1, ses=1"), 1);

  time_t before = agg->getLastStatsGetTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Table();  // keeps the time
  EXPECT_EQ(agg->getLastStatsGetTime(), before);
  DFWSystemAggregator::StatsMap m;
  agg->GetStats(m, false);
  EXPECT_GT(agg->getLastStatsGetTime(), before);
}

TEST_F(DfwCollectorTest, SummationPollAnswersFromCollection) {
  OfSwitchStandIn sw(kBridgeSocket);
  OfEntry fresh = Rule(1234, 10, 600);
  fresh.ctState = std::make_pair(0x01u, 0x01u);
  OfEntry noRule;
  noRule.packets = 99;
  OfReply reply;
  reply.entries = {Rule(7, 10, 1000), Rule(7, 5, 500), fresh, noRule};
  sw.SetReplies({reply});

  auto *agg = DFWSystemAggregator::Instance();
  ASSERT_TRUE(agg->CollectFlows());
  EXPECT_EQ(log.Count("Updated DFW stats table with 2 rules"), 1);
  ASSERT_TRUE(agg->CollectFlows());

  // Wire: hello, then the table-45 request, a fresh transaction id each time.
  auto got = sw.Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::vector<uint8_t>({1, 0, 0, 8, 0, 0, 0, 1}));
  ASSERT_EQ(got[1].size(), 32u);
  EXPECT_EQ(got[1][1], 16);
  EXPECT_EQ(got[1][28], 45);
  EXPECT_EQ(Xid(got[3]), Xid(got[1]) + 1);
  EXPECT_EQ(sw.Connections(), 2);  // one connection per collection

  log.Clear();
  auto store = std::make_shared<FakeStoreFactory>();
  DFWVerticalImpl vertical("DFWRuleStats");
  vertical.GetPollStatistics(Crestol::SUMMATION, store);
  ASSERT_EQ(store->stores.size(), 2u);
  FakeTargetStore *seven = store->Store("FirewallRule", "7");
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->keys, std::vector<std::string>({"packetCount", "byteCount", "sessionCount"}));
  EXPECT_EQ(seven->stats["packetCount"], 15);
  EXPECT_EQ(seven->stats["byteCount"], 1500);
  EXPECT_EQ(seven->stats["sessionCount"], 0);
  ASSERT_NE(store->Store("FirewallRule", "1234"), nullptr);
  EXPECT_EQ(store->Store("FirewallRule", "1234")->stats["sessionCount"], 10);
  EXPECT_EQ(log.Count("DFWStats: summation"), 1);
  EXPECT_EQ(log.Count("DFWStats:[ruleID-7]: pktCount=15, byteCount=1500, sesCount=0"), 1);
  EXPECT_EQ(log.Count("DFWStats: Processed 2 rules\n"), 1);

  log.Clear();
  auto untouched = std::make_shared<FakeStoreFactory>();
  vertical.GetPollStatistics(Crestol::OVERWRITE, untouched);
  EXPECT_FALSE(untouched->used);
  EXPECT_EQ(log.Count("[GetPollStatistics] Got pull request for unknown/unsupported PollStatType: 0"), 1);
  EXPECT_EQ(log.Count("ZUB11007"), 1);
}

TEST_F(DfwCollectorTest, DumpAcrossRepliesStaleAndMalformed) {
  OfSwitchStandIn sw(kBridgeSocket);
  OfReply first;
  first.entries = {Rule(1, 1, 10), Rule(2, 2, 20)};
  first.more = true;
  OfReply stale;  // an answer to an earlier request: drained, never decoded
  stale.entries = {Rule(66, 6, 6)};
  stale.xidOffset = 0xFFFFFFFFu;
  OfReply last;
  OfEntry bad = Rule(4, 4, 40);
  bad.lengthDelta = 4;
  last.entries = {Rule(1, 1, 10), Rule(3, 3, 30), bad, Rule(5, 5, 50)};
  sw.SetReplies({first, stale, last});

  auto *agg = DFWSystemAggregator::Instance();
  ASSERT_TRUE(agg->CollectFlows());
  auto t = Table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].packetCount, 2u);
  EXPECT_EQ(t[3].byteCount, 30u);
  EXPECT_EQ(t.count(66), 0u);
  EXPECT_EQ(log.Count("openflow_dump_rule_stats: Malformed stats entry.\n"), 1);
  EXPECT_EQ(log.Count("Received 2 entries from OVS stats table."), 2);

  // The next dump is the whole truth: rules missing from it are gone.
  sw.SetReplies({Entries({Rule(2, 9, 90)})});
  ASSERT_TRUE(agg->CollectFlows());
  t = Table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[2].packetCount, 9u);

  // A reply of another statistics type ends the dump with nothing.
  OfReply other;
  other.statsType = 1;
  sw.SetReplies({other});
  ASSERT_TRUE(agg->CollectFlows());
  EXPECT_EQ(log.Count("openflow_dump_rule_stats: Malformed stats response.\n"), 1);
  EXPECT_TRUE(Table().empty());
}

TEST_F(DfwCollectorTest, FailedCollectionKeepsTable) {
  auto *agg = DFWSystemAggregator::Instance();
  agg->updateStats(7, {1, 1, 1});
  {
    OfSwitchStandIn sw(kBridgeSocket);
    sw.SetHelloType(5);
    EXPECT_FALSE(agg->CollectFlows());
    EXPECT_EQ(log.Count("Controller sent wrong message type: 5\n"), 1);
  }
  {
    // The peer hangs up in the middle of the dump: a raw reply that claims
    // more bytes than it sends.
    OfSwitchStandIn sw(kBridgeSocket);
    OfReply more;
    more.entries = {Rule(8, 1, 1)};
    more.more = true;
    OfReply cut;
    cut.raw = {1, 17, 0, 64, 0, 0, 0, 0};
    sw.SetReplies({more, cut});
    sw.SetHangUpAfterReplies(true);
    EXPECT_FALSE(agg->CollectFlows());
    EXPECT_EQ(log.Count("Failed to get rule stats from fd="), 1);
  }
  log.Clear();
  EXPECT_FALSE(agg->CollectFlows());  // nobody listens; discovery finds no database
  EXPECT_EQ(log.Count("Opening socket /var/run/openvswitch/orv-managed.mgmt failed.\n"), 1);
  EXPECT_EQ(log.Count("Failed to open socket to OVS.\n"), 1);
  auto t = Table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[7].packetCount, 1u);
}

// A hung switch (silent, answering only the hello, or dripping its reply a
// byte every 2 s) fails the collection once the budget of one read is
// spent, instead of holding the poll thread for ever.
TEST_F(DfwCollectorTest, HungSwitchFailsCollectionInTime) {
  auto *agg = DFWSystemAggregator::Instance();
  agg->updateStats(7, {1, 1, 1});
  const struct {
    Testbed::OfMode mode;
    const char *record;
  } cases[] = {
      {Testbed::OfMode::kSilent, "openflow_receive failed.\n"},
      {Testbed::OfMode::kHelloOnly, "Failed to get rule stats from fd="},
      {Testbed::OfMode::kDrip, "Failed to get rule stats from fd="},
  };
  for (const auto &c : cases) {
    log.Clear();
    OfSwitchStandIn sw(kBridgeSocket);
    sw.SetReplies({Entries({Rule(8, 1, 1)})});
    sw.SetMode(c.mode, 2000);
    auto started = std::chrono::steady_clock::now();
    auto collected = std::async(std::launch::async, [agg] { return agg->CollectFlows(); });
    if (collected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the collection is still held by the switch";
      std::_Exit(1);  // the held thread cannot be joined
    }
    EXPECT_FALSE(collected.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(LE_SWITCH_BUDGET_MS - 100));
    EXPECT_EQ(log.Count(c.record), 1) << int(c.mode);
    EXPECT_TRUE(sw.WaitConnectionsEnded(1, 30000));
  }
  auto t = Table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[7].packetCount, 1u);
}

TEST_F(DfwCollectorTest, RuleIdRefreshWithoutFiltersRemovesNothing) {
  auto *agg = DFWSystemAggregator::Instance();
  agg->updateStats(7, {1, 1, 1});
  EXPECT_TRUE(agg->UpdateRuleIds());
  EXPECT_EQ(Table().size(), 1u);
  EXPECT_EQ(log.Count("Removed"), 0);
}

TEST_F(DfwCollectorTest, EmptyTablePollWritesNothing) {
  auto store = std::make_shared<FakeStoreFactory>();
  DFWVerticalImpl("DFWRuleStats").GetPollStatistics(Crestol::SUMMATION, store);
  EXPECT_TRUE(store->stores.empty());
  EXPECT_EQ(log.Count("DFWStats"), 1);
}

// The threads of this process, by their ids.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
        ids.insert(e->d_name);
      }
    }
    closedir(d);
  }
  return ids;
}

// The poll thread runs the first collection at once, starts once, and has
// ended when the stop returns; a start after the stop runs it anew.
TEST_F(DfwCollectorTest, StartRunsFirstCollectionAndStopJoins) {
  OfSwitchStandIn sw(kBridgeSocket);
  sw.SetReplies({Entries({Rule(42, 4, 400)})});
  std::set<std::string> before = Threads();
  EXPECT_EQ(dfwStatsInit(), 0);
  ASSERT_EQ(dfwStatsStart(false), 0);
  EXPECT_EQ(log.Count("Launching polling thread completed.\n"), 1);
  for (int i = 0; i < 1500 && Table().count(42) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Table()[42].byteCount, 400u);
  EXPECT_EQ(dfwStatsStart(false), -1);
  EXPECT_EQ(log.Count("start failed - already started.\n"), 1);
  EXPECT_EQ(log.Count("Launching polling thread completed.\n"), 1);
  EXPECT_EQ(Threads().size(), before.size() + 1);
  EXPECT_EQ(dfwStatsStop(), 0);
  EXPECT_EQ(Threads(), before);  // joined, not left sleeping

  sw.SetReplies({Entries({Rule(43, 1, 100)})});
  ASSERT_EQ(dfwStatsStart(false), 0);
  for (int i = 0; i < 1500 && Table().count(43) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Table()[43].byteCount, 100u);
  EXPECT_EQ(dfwStatsStop(), 0);
  EXPECT_EQ(Threads(), before);
  EXPECT_EQ(dfwStatsDeinit(), 0);
}

}  // namespace
