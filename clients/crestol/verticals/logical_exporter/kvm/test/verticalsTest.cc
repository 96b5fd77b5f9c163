// The L2, L3 and fabric verticals against the control-socket stand-ins at
// the real host paths (in the sandbox); counters come from a scripted map,
// so these tests decide what the bridges hold.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "exporterCommon.h"
#include "fabricVerticalImpl.h"
#include "fakeStatsStore.h"
#include "l2Exporter.h"
#include "l3Exporter.h"
#include "logCapture.h"
#include "unixctlStandIn.h"

using namespace Crestol;
using orvtest::UnixctlStandIn;
using Replies = std::vector<std::pair<std::string, std::string>>;

namespace {

const char *kAgentDir = "/var/run/dravon/orv-agent";
const char *kAgentSocket = "/var/run/dravon/orv-agent/orva-ctl";
const char *kRepliesFile = "/var/tmp/lexp-agent-replies";
const char *kRutdReplies = "/var/tmp/lexp-rutd-replies";
const char *kRutdLog = "/var/tmp/lexp-rutd-log";
const char *kRunDir = "/var/tmp/lexp-ovs";

// Keeps the order and any blank or unknown ids, so a test can compare the answers with the
// requests by position.
PullTargetList Targets(const std::vector<std::string> &ids) {
  PullTargetList out;
  for (const auto &id : ids) {
    out.push_back(std::make_shared<PullTarget>(id));
  }
  return out;
}

TargetContextList Contexts(const std::vector<std::string> &ids, const std::string &type) {
  TargetContextList out;
  for (const auto &id : ids) {
    out.push_back(std::make_shared<TargetContext>(id, type, "", ""));
  }
  return out;
}

// The counters a poll would have found, or a failed collection.
struct ScriptedCounters {
  bool real = false;  // collect from the bridges after all
  // Returned by GetStats as it stands. The scripted map is handed over even when this is false, so
  // a vertical that ignored the result would show up by its stores.
  bool ok = true;
  StatMap stats;
  // Counts scripted and real collections alike; zero proves that a callback returned before
  // collecting.
  int calls = 0;
};

// A vertical whose counter collection is scripted, with its callbacks open
// to the test.
template <typename Base>
class Scripted : public Base {
 public:
  // Keeps a reference, not a copy: a test may change the counters after building the vertical, and
  // the counters must outlive it.
  explicit Scripted(ScriptedCounters &c) : Base(kRunDir), counters_(c) {}
  using Base::UpdateOnDemandStatistics;
  using Base::UpdatePollStatistics;

 protected:
  // Replaces the collection step that the base class calls from its statistics callbacks, so the
  // code that turns counters into stores runs unchanged on scripted numbers.
  bool GetStats(StatMap &stats) override {
    counters_.calls++;
    if (counters_.real) {
      return Base::GetStats(stats);
    }
    stats = counters_.stats;
    return counters_.ok;
  }

 private:
  ScriptedCounters &counters_;
};

class TestL2 : public Scripted<L2Exporter> {
 public:
  using L2Exporter::UpdateLogicalPortStatus;
  using L2Exporter::UpdateMacTable;
  using L2Exporter::UpdateVtepTable;
  using Scripted::Scripted;
};

class TestL3 : public Scripted<L3Exporter> {
 public:
  using L3Exporter::UpdateLogicalRouterPortArpTable;
  using L3Exporter::UpdateRouteTable;
  using Scripted::Scripted;
};

class VerticalsTest : public ::testing::Test {
 protected:
  // The mkdir results are ignored because the directories may remain from an earlier test; the
  // parent has to come before the agent's directory. The request log is removed since its path is
  // fixed and old requests would be counted with new ones.
  void SetUp() override {
    orv::Logger::logLevel = orv::LVL_TRIVIA;
    mkdir("/var/run/dravon", 0755);
    mkdir(kAgentDir, 0755);
    mkdir(kRunDir, 0755);
    setenv("OVS_RUNDIR", kRunDir, 1);
    std::remove(kRutdLog);
  }
  void StartAgent(const Replies &replies) {
    UnixctlStandIn::WriteReplies(kRepliesFile, replies);
    agent_ = std::make_unique<UnixctlStandIn>(kAgentSocket, kRepliesFile);
  }
  // As for the agent, but with a request log, from which a test reads which queries were really
  // sent.
  void StartRutd(const Replies &replies) {
    UnixctlStandIn::WriteReplies(kRutdReplies, replies);
    rutd_ = std::make_unique<UnixctlStandIn>("", kRutdReplies, kRutdLog);
  }

  zubtest::LogCapture log_;
  std::unique_ptr<UnixctlStandIn> agent_;
  std::unique_ptr<UnixctlStandIn> rutd_;
  // Lives in the fixture, so it outlasts the verticals, which are locals of the test bodies and
  // refer to it.
  ScriptedCounters counters_;
};

// p1 is up in both listings, p2 has its link down, p3 spells its link state in capitals, and p4 is
// in lport/list only, with its control connection down. p5 is in neither, so tests use it as the
// unknown port.
const Replies kPortReplies = {
    {"@ lport/status", "HDR\np1 up\np2 down\np3 UP\n"},
    {"@ lport/list", "HDR\np1 a Up\np2 a Up\np3 a Up\np4 a down\n"},
};

TEST_F(VerticalsTest, PortStatusCombinesLinkAndControlStates) {
  StartAgent(kPortReplies);
  TestL2 l2(counters_);

  LportStatusMsgList out;
  // Six targets yield five entries in request order. p3 gets the same state as p2, because "UP"
  // does not match the lower-case "up". p4 and p5, which lport/status lacks, both get 2.
  l2.UpdateLogicalPortStatus(Targets({"p1", "", "p2", "p3", "p4", "p5"}), out);
  ASSERT_EQ(out.size(), 1u);
  const auto &msg = *out[0];
  ASSERT_EQ(msg.port_status_size(), 5);
  const char *ids[] = {"p1", "p2", "p3", "p4", "p5"};
  const int states[] = {0, 1, 1, 2, 2};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(msg.port_status(i).logical_port_id(), ids[i]);
    EXPECT_EQ(int(msg.port_status(i).state()), states[i]) << ids[i];
    EXPECT_EQ(msg.port_status(i).timestamp(), msg.timestamp());
  }
  EXPECT_GT(msg.timestamp(), int64_t(1000000000000));  // milliseconds

  out.clear();
  // An empty target list asks for all ports, so the ids come from the agent's listings and p5 is
  // gone. The result goes through a map because the order of the entries is not part of the check.
  l2.UpdateLogicalPortStatus(Targets({}), out);
  ASSERT_EQ(out.size(), 1u);
  std::map<std::string, int> listed;
  for (const auto &s : out[0]->port_status()) {
    listed[s.logical_port_id()] = s.state();
  }
  // p4's control connection is down while lport/status lacks it.
  EXPECT_EQ(listed, (std::map<std::string, int>{{"p1", 0}, {"p2", 1}, {"p3", 1}, {"p4", 2}}));
}

TEST_F(VerticalsTest, PortStatusWithoutTheAgentIsNotFound) {
  TestL2 l2(counters_);
  LportStatusMsgList out;
  // No agent was started, so the query fails. Each requested port is still answered, which lets
  // the receiver tell a lost agent from a lost reply.
  l2.UpdateLogicalPortStatus(Targets({"p1", "p2"}), out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]->port_status_size(), 2);
  for (const auto &s : out[0]->port_status()) {
    EXPECT_EQ(s.state(), l2pb::LogicalPortState::NOTFOUND);
  }
  EXPECT_EQ(log_.Count("[GetLogicalPortStatus] Unable to query orv-agent"), 1);
  // Only a lower bound, as the number of lines with this code is not what the test is about.
  EXPECT_GE(log_.Count("ZUB13501"), 2);
}

TEST_F(VerticalsTest, MacAndVtepTablesPerSwitch) {
  StartAgent({
      {"@ lswitch/mac-table ls1",
       "HDR\nx 02:00:00:00:00:01 192.168.10.5 02:00:00:00:00:0a extra\n"
       "x 02:00:00:00:00:02 192.168.10.6\n"},
      {"! lswitch/mac-table ls2", "no such switch"},
      {"@ lswitch/vtep-table ls1",
       "HDR\nx +7 10.0.0.1 m1 s1\nx -7 10.0.0.2 m2 s2\n"
       "x 12x 10.0.0.3 m3 s3\nx 2147483648 10.0.0.4 m4 s4\n"},
  });
  TestL2 l2(counters_);

  MacTableMsgList macs;
  // Three targets yield two messages. The first ls1 row gives an entry whose tunnel endpoint
  // address is the fourth word, and the word after it is ignored. The second row stops after three
  // words, so it is logged and dropped without marking the whole table as failed.
  l2.UpdateMacTable(Targets({"ls1", "", "ls2"}), macs);
  ASSERT_EQ(macs.size(), 2u);
  EXPECT_EQ(macs[0]->lswitch_id(), "ls1");
  ASSERT_EQ(macs[0]->mac_entry_size(), 1);
  EXPECT_EQ(macs[0]->mac_entry(0).vtep_mac_addr(), "02:00:00:00:00:0a");
  EXPECT_FALSE(macs[0]->has_error());
  EXPECT_EQ(log_.Count("[PopulateMacTable] Unable to extract vtep mac address"), 1);
  EXPECT_EQ(macs[1]->lswitch_id(), "ls2");
  // A refused query is reported inside the message, which still names its switch, so one bad
  // switch does not hide the others.
  EXPECT_EQ(int(macs[1]->error().code()), 3);
  EXPECT_EQ(macs[1]->mac_entry_size(), 0);
  EXPECT_EQ(log_.Count("[PopulateMacTable] Unable to query orv-agent for ls2"), 1);

  VtepTableMsgList vteps;
  l2.UpdateVtepTable(Targets({"ls1"}), vteps);
  ASSERT_EQ(vteps.size(), 1u);
  // Four rows leave two entries: a sign is accepted, so +7 is 7, but 12x has trailing text and
  // 2147483648 is one above the largest 32-bit signed value.
  ASSERT_EQ(vteps[0]->vtep_entry_size(), 2);
  EXPECT_EQ(vteps[0]->vtep_entry(0).vtep_label(), 7);
  EXPECT_EQ(vteps[0]->vtep_entry(1).vtep_label(), -7);
  EXPECT_EQ(vteps[0]->vtep_entry(1).segment_id(), "s2");
  EXPECT_EQ(log_.Count("[PopulateVtepTable] Invalid vtep label"), 2);
}

// Each value is a pair of bytes and packets, keyed by port and counter index. Index 40 matches no
// expected statistic, and p9 has counters although lport/list does not name it.
StatMap PortCounters() {
  StatMap m;
  m["p1"][0] = {100, 2};
  m["p1"][2] = {600, 10};
  m["p1"][12] = {300, 5};
  m["p1"][13] = {180, 3};
  m["p1"][40] = {7, 7};
  m["p4"][1] = {50, 1};
  m["p9"][0] = {1, 1};
  return m;
}

TEST_F(VerticalsTest, PortStatisticsFromCountersAndControlState) {
  StartAgent(kPortReplies);
  counters_.stats = PortCounters();
  TestL2 l2(counters_);

  FakeStoreFactory poll;
  // The factory is a local object, so the shared pointer gets a deleter that does nothing; the
  // default one would delete stack memory. The other statistics calls do the same.
  l2.UpdatePollStatistics(PollStatType::SUMMATION, std::shared_ptr<IStatsStoreFactory>(&poll, [](void *) {}));
  // Only ports that lport/list names get stores.
  EXPECT_EQ(poll.stores.size(), 4u);
  FakeTargetStore *p1 = poll.Store("LogicalPort", "p1");
  ASSERT_NE(p1, nullptr);
  // Received drops are the sum of indexes 2 and 12: 600 + 300 = 900 bytes and 10 + 5 = 15 packets.
  // The 10 packets of index 2 are also reported under their own name. Index 13 alone gives the
  // sent drops, and index 40 adds nothing.
  EXPECT_EQ(p1->stats, (std::map<std::string, int64_t>{{"rx_bytes_total", 100},
                                                       {"rx_packets_total", 2},
                                                       {"packets_dropped_by_fennick_ipv4", 10},
                                                       {"rx_bytes_dropped", 900},
                                                       {"rx_packets_dropped", 15},
                                                       {"tx_bytes_dropped", 180},
                                                       {"tx_packets_dropped", 3}}));
  EXPECT_TRUE(p1->errors.empty());
  FakeTargetStore *p4 = poll.Store("LogicalPort", "p4");
  // A port whose control connection is down gets an error and its counters as well. Its drop total
  // is written as 0 even though no drop counter exists; at() would throw if it were missing.
  EXPECT_EQ(p4->errors, std::set<int>{-5000});
  EXPECT_EQ(p4->stats.at("tx_bytes_total"), 50);
  EXPECT_EQ(p4->stats.at("rx_bytes_dropped"), 0);
  // p2 is listed as Up but has no counters, which gives the other error code and no statistics at
  // all.
  EXPECT_EQ(poll.Store("LogicalPort", "p2")->errors, std::set<int>{-1000});
  EXPECT_TRUE(poll.Store("LogicalPort", "p2")->stats.empty());

  FakeStoreFactory overwrite;
  l2.UpdatePollStatistics(PollStatType::OVERWRITE, std::shared_ptr<IStatsStoreFactory>(&overwrite, [](void *) {}));
  // Port counters are delivered on SUMMATION only, so on OVERWRITE the factory must not even be
  // asked for a store.
  EXPECT_FALSE(overwrite.used);

  // On demand: a port absent from lport/list but with counters is down.
  FakeStoreFactory demand;
  l2.UpdateOnDemandStatistics(Contexts({"p9", "p5"}, "LogicalPort"),
                              std::shared_ptr<IStatsStoreFactory>(&demand, [](void *) {}));
  EXPECT_EQ(demand.Store("LogicalPort", "p9")->errors, std::set<int>{-5000});
  EXPECT_EQ(demand.Store("LogicalPort", "p9")->stats.at("rx_bytes_total"), 1);
  // p5 is missing from lport/list as p9 is, but it has no counters either, and the missing
  // counters decide the code.
  EXPECT_EQ(demand.Store("LogicalPort", "p5")->errors, std::set<int>{-1000});

  // A failed collection is one type-level error and no target store.
  counters_.ok = false;
  FakeStoreFactory failed;
  l2.UpdatePollStatistics(PollStatType::SUMMATION, std::shared_ptr<IStatsStoreFactory>(&failed, [](void *) {}));
  EXPECT_TRUE(failed.stores.empty());
  // The map still holds the counters of p1, p4 and p9, so the empty store list shows that the
  // failed result is checked before the map is used.
  EXPECT_EQ(failed.errors->typeErrors, std::vector<std::string>{"LogicalPort|||-2000"});
}

TEST_F(VerticalsTest, PortStatisticsFailWhenTheDatabaseIsDown) {
  // No ovsdb-server in the run directory.
  StartAgent(kPortReplies);
  // Sends GetStats to the real collection, whose failure must reach the store in the same form as
  // the scripted one.
  counters_.real = true;
  TestL2 l2(counters_);
  FakeStoreFactory poll;
  l2.UpdatePollStatistics(PollStatType::SUMMATION, std::shared_ptr<IStatsStoreFactory>(&poll, [](void *) {}));
  EXPECT_TRUE(poll.stores.empty());
  EXPECT_EQ(poll.errors->typeErrors, std::vector<std::string>{"LogicalPort|||-2000"});
  EXPECT_EQ(log_.Count("[GetStats] Unable to get stats"), 1);
}

TEST_F(VerticalsTest, RoutesAndArpTables) {
  StartAgent({
      {"@ gomb/route R1",
       "HDR1\nHDR2\n10.1.0.0 255.255.0.0 10.1.0.1 lrp1 connected\n"
       "10.2.0.0 255.255.255.0 10.2.0.1 lrp2 static\n"},
      {"@ lif/list", "HDR\nlrp1 x Up\nlrp2 x Down\n"},
  });
  // Of the two lrp1 rows, the "reach" one becomes an ARP entry and the "stale" one does not, hence
  // the single entry expected below.
  StartRutd({{"@ neigh/show lrp1", "HDR\n1 reach 10.1.0.5 02:00:00:00:00:05\n1 stale 10.1.0.6 m6\n"},
             {"@ neigh/show lrp2", "HDR\n1 unreachable 10.2.0.7 m7\n"}});
  TestL3 l3(counters_);

  RouteTableMsgList routes;
  l3.UpdateRouteTable(Targets({"R1;network=10.1.0.0/16", "R2"}), routes);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]->lrouter_id(), "R1");
  ASSERT_EQ(routes[0]->routes_size(), 1);
  EXPECT_EQ(routes[0]->routes(0).network(), "10.1.0.0/16");
  EXPECT_EQ(routes[0]->routes(0).next_hop(), "10.1.0.1");
  EXPECT_EQ(routes[0]->routes(0).logical_router_port_id(), "lrp1");
  EXPECT_EQ(routes[0]->routes(0).route_type(), "connected");
  // Routes are stamped in seconds, unlike the port status messages. A present-day time in
  // milliseconds has 13 digits and would break the upper bound.
  EXPECT_LT(routes[0]->timestamp(), int64_t(100000000000));  // seconds
  EXPECT_GT(routes[0]->timestamp(), int64_t(1000000000));
  EXPECT_EQ(int(routes[1]->error().code()), 3);

  ArpTableMsgList arps;
  l3.UpdateLogicalRouterPortArpTable(Targets({"lrp1", "lrp2", "lrp3"}), arps);
  ASSERT_EQ(arps.size(), 3u);
  ASSERT_EQ(arps[0]->arp_size(), 1);
  EXPECT_EQ(arps[0]->arp(0).ip(), "10.1.0.5");
  EXPECT_EQ(arps[0]->arp(0).mac_address(), "02:00:00:00:00:05");
  // A port whose control connection is down still gets its neighbours.
  EXPECT_EQ(arps[1]->arp_size(), 1);
  EXPECT_EQ(int(arps[2]->error().code()), 3);
  EXPECT_EQ(arps[2]->arp_size(), 0);
  // lrp3 is not in lif/list, so it is answered with an error without a neighbour query being sent.
  EXPECT_EQ(UnixctlStandIn::Requests(kRutdLog), (std::vector<std::string>{"neigh/show lrp1", "neigh/show lrp2"}));

  // ovs-rutd gone: its pid file is no longer held.
  rutd_.reset();
  arps.clear();
  l3.UpdateLogicalRouterPortArpTable(Targets({"lrp1"}), arps);
  // The agent still lists lrp1, so this error comes from the neighbour query alone.
  EXPECT_EQ(int(arps[0]->error().code()), 3);
  EXPECT_EQ(log_.Count("[PopulateArpMsgs] Unable to query Rutd for lrp1"), 1);
}

TEST_F(VerticalsTest, RouterPortStatisticsOnOverwriteOnly) {
  StartAgent({{"@ lif/list", "HDR\nlrp1 x Up\nlrp2 x Down\nlrp3 x Up\n"}});
  counters_.stats["lrp1"][0] = {100, 2};
  counters_.stats["lrp1"][14] = {10, 1};
  counters_.stats["lrp1"][16] = {20, 2};
  counters_.stats["lrp1"][15] = {30, 3};
  counters_.stats["lrp1"][17] = {40, 4};
  counters_.stats["lrp1"][12] = {50, 5};
  counters_.stats["lrp2"][1] = {9, 1};
  TestL3 l3(counters_);

  FakeStoreFactory summation;
  l3.UpdatePollStatistics(PollStatType::SUMMATION, std::shared_ptr<IStatsStoreFactory>(&summation, [](void *) {}));
  EXPECT_FALSE(summation.used);
  // The poll type is tested before the collection, so the unwanted type costs no work on the
  // bridges.
  EXPECT_EQ(counters_.calls, 0);

  FakeStoreFactory poll;
  l3.UpdatePollStatistics(PollStatType::OVERWRITE, std::shared_ptr<IStatsStoreFactory>(&poll, [](void *) {}));
  // Router ports use other drop indexes than switch ports: 14 and 16 give 1 + 2 = 3 received
  // packets, 15 and 17 give 3 + 4 = 7 sent ones. Index 12 does not count here, and dropped bytes
  // are not reported.
  EXPECT_EQ(
      poll.Store("LogicalRouterPort", "lrp1")->stats,
      (std::map<std::string, int64_t>{
          {"rx_bytes_total", 100}, {"rx_packets_total", 2}, {"rx_packets_dropped", 3}, {"tx_packets_dropped", 7}}));
  // The codes follow the port rules: Down with counters gives -5000 and keeps the numbers, Up
  // without counters gives -1000.
  EXPECT_EQ(poll.Store("LogicalRouterPort", "lrp2")->errors, std::set<int>{-5000});
  EXPECT_EQ(poll.Store("LogicalRouterPort", "lrp2")->stats.at("tx_bytes_total"), 9);
  EXPECT_EQ(poll.Store("LogicalRouterPort", "lrp3")->errors, std::set<int>{-1000});

  counters_.ok = false;
  FakeStoreFactory failed;
  l3.UpdateOnDemandStatistics(Contexts({"lrp1"}, "LogicalRouterPort"),
                              std::shared_ptr<IStatsStoreFactory>(&failed, [](void *) {}));
  EXPECT_TRUE(failed.stores.empty());
  // An on-demand request fails as a poll does, with one error for the type and none for the target
  // asked for.
  EXPECT_EQ(failed.errors->typeErrors, std::vector<std::string>{"LogicalRouterPort|||-2000"});
}

TEST_F(VerticalsTest, SocketPathsTooLongForAUnixAddressAreRefused) {
  // The stand-in listens at a 107-character path, the longest that fits;
  // a path that only begins with it must not reach it by being cut.
  const std::string dir = "/var/tmp/lexp-long";
  mkdir(dir.c_str(), 0755);
  // The directory has 18 characters, so 107 - 18 - 1 = 88 letters fill the path. Linux keeps a
  // Unix socket path in 108 bytes, which leaves one for the terminator.
  const std::string fits = dir + "/" + std::string(107 - dir.size() - 1, 's');
  UnixctlStandIn::WriteReplies(kRepliesFile, {{"@ lport/list", "HDR\n"}, {"@ lport/status", ""}});
  UnixctlStandIn standin(fits, kRepliesFile);
  const char *args[] = {"lport/list"};
  // The old text shows that success replaces the result and, further down, that a refusal leaves
  // it alone.
  std::string result = "old";
  EXPECT_TRUE(QueryControlSocket(fits.c_str(), args, 1, result));
  EXPECT_EQ(result, "HDR\n");
  // An empty result is a result.
  const char *status[] = {"lport/status"};
  EXPECT_TRUE(QueryControlSocket(fits.c_str(), status, 1, result));
  EXPECT_EQ(result, "");
  result = "old";
  EXPECT_FALSE(QueryControlSocket((fits + "xyz").c_str(), args, 1, result));
  EXPECT_EQ(result, "old");
}

TEST_F(VerticalsTest, FabricStatusFromTheFile) {
  const std::string file = "/var/tmp/lexp-software-status";
  FabricVerticalImpl fabric("FabricStats", file);
  struct Case {
    std::string bytes;
    bool present;
    uint32_t value;
  } cases[] = {
      {std::string("\x00\x01\x00\x00", 4), true, 256},
      {"3\n", true, 2611},
      {"", true, 1},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    // Clears the file of the previous case, without which the absent case would still find one.
    std::remove(file.c_str());
    if (c.present) {
      // The stream is a temporary, closed at the end of this statement, so the bytes are in the
      // file before the vertical reads it.
      std::ofstream(file, std::ios::binary) << c.bytes;
    }
    SoftwareStatusPropertiesMsgList out;
    fabric.GetSoftwareStatus(Targets({"a", "b", "c"}), out);
    // The status belongs to the host, so three targets share one message, and without a file there
    // is none.
    ASSERT_EQ(out.size(), c.present ? 1u : 0u);
    if (c.present) {
      EXPECT_EQ(out[0]->host_software_status(), c.value);
    }
  }
}

}  // namespace
