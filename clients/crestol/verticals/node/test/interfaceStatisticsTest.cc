// Interface counters for polls and on-demand requests, and the edge
// data-path listings, driven through the file and command seams.
#include <gtest/gtest.h>

#include "logCapture.h"
#include "nodeTestSupport.h"

namespace {

using namespace nodetest;
using zubtest::LogCapture;

// In the lo row each value except the two byte counts equals its column number, so a counter taken
// from the wrong column shows at once. The other rows each bring one special case: eth0 is one
// field short, tun0 has a tab after the colon, big0 holds a value one above the signed 64-bit
// range and one that is not a number, and the last row has no name.
const char *const kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo: 100 2 3 4 5 6 7 8 200 10 11 12 13 14 15 16\n"
    "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
    "docker0: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
    "  tun0:\t1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
    "fp-eth9: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
    "big0: 9223372036854775808 x 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
    "   : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";

// Eleven of the sixteen columns are kept; 5, 7, 8, 13 and 16 are left out. The result is a list of
// pairs and not a map, so comparing with it checks the order of recording as well.
std::vector<std::pair<std::string, int64_t>> LoCounters() {
  return {{"rx_bytes", 100},  {"rx_packets", 2}, {"rx_errors", 3},   {"rx_dropped", 4},
          {"rx_frame", 6},    {"tx_bytes", 200}, {"tx_packets", 10}, {"tx_errors", 11},
          {"tx_dropped", 12}, {"tx_colls", 14},  {"tx_carrier", 15}};
}

// The factory records what a poll hands over: counters and errors for each interface, and errors
// for the whole type. It is new for each test but keeps its content between calls, so tests that
// need a second, separate result create another one.
class InterfaceStatistics : public ::testing::Test {
 protected:
  void SetUp() override { orv::Logger::logLevel = orv::LVL_VERBOSE; }
  std::shared_ptr<RecordingFactory> store = std::make_shared<RecordingFactory>();
  LogCapture log;
};

// One poll over the whole table. Damage in a row stays with that row: eth0 gets an error mark in
// place of counters, the nameless row is only logged, and big0 loses just its two bad values. None
// of this becomes an error for the type.
TEST_F(InterfaceStatistics, OverwritePollOnAHost) {
  FakeNode node;
  node.files["/proc/net/dev"] = kNetDev;
  node.GetHostNodeInterfaceStatistics(OVERWRITE, store);
  EXPECT_EQ(LoCounters(), store->Stats("lo"));
  // Fifteen fields: listed, but without counters.
  EXPECT_EQ(std::vector<int>{-5002}, store->Errors("eth0"));
  EXPECT_EQ(1, LogCapture::Count("Unable to set Interface Statistics for             interface : eth0\n"));
  EXPECT_EQ(1, LogCapture::Count(" Unexpected format following interface name in /proc/dev/net"));
  EXPECT_EQ(1, LogCapture::Count("Interface name not found as expected in /proc/net/dev"));
  // Not filtered on a host.
  EXPECT_EQ(11u, store->Stats("docker0").size());
  EXPECT_EQ(11u, store->Stats("tun0").size());
  // A data-path name gets the six port counters wherever it comes from.
  std::vector<std::pair<std::string, int64_t>> port = {{"rx_bytes", 1}, {"rx_packets", 2},  {"rx_errors", 3},
                                                       {"tx_bytes", 9}, {"tx_packets", 10}, {"tx_errors", 11}};
  EXPECT_EQ(port, store->Stats("fp-eth9"));
  // Out of range and not a number: left out, the others kept.
  auto big = store->Stats("big0");
  // Eleven counters less the two that do not convert.
  EXPECT_EQ(9u, big.size());
  EXPECT_EQ(1, LogCapture::Count("rx_bytes value not found for key"));
  EXPECT_EQ(1, LogCapture::Count("rx_packets value not found for key"));
  EXPECT_TRUE(store->typeErrors.empty());
}

// The same table as on a host, but on a manager node docker0 and tun0 are dropped before a store
// is requested, so they leave neither counters nor an error mark. The recording keys have the form
// type/id.
TEST_F(InterfaceStatistics, ManagerNodesLeaveOutContainerAndTunnelDevices) {
  FakeNode node(NODE_TYPE_MANAGER);
  node.files["/proc/net/dev"] = kNetDev;
  node.GetHostNodeInterfaceStatistics(OVERWRITE, store);
  EXPECT_EQ(LoCounters(), store->Stats("lo"));
  EXPECT_EQ(0u, store->targets.count("node_interface/docker0"));
  EXPECT_EQ(0u, store->targets.count("node_interface/tun0"));
  EXPECT_EQ(1, LogCapture::Count("Ignoring interface docker0"));
  EXPECT_EQ(1, LogCapture::Count("Ignoring interface tun0"));

  // On demand, the filter does not apply.
  auto onDemand = std::make_shared<RecordingFactory>();
  node.GetOnDemandHostNodeInterfaceStatistics({std::make_shared<TargetContext>("docker0", "node_interface", "", "")},
                                              onDemand);
  EXPECT_EQ(11u, onDemand->Stats("docker0").size());
  // The table holds other interfaces too, yet only the requested one gets a store.
  EXPECT_EQ(1u, onDemand->targets.size());
}

// A factory that has no store for some names, as a framework one may after
// an error mark: those interfaces are skipped, the others recorded.
class RefusingFactory : public RecordingFactory {
 public:
  // Null is returned before the base class is called, so the refused name leaves no entry among
  // the recorded targets, which is what the test looks for.
  spITargetStatsStore GetTargetStatsStore(const std::string &id, const std::string &type, const std::string &p,
                                          const std::string &pt) override {
    return id == "tun0" ? nullptr : RecordingFactory::GetTargetStatsStore(id, type, p, pt);
  }
};

// The node type used here does not filter tun0, as the host poll above shows, so its absence can
// only come from the null store.
TEST_F(InterfaceStatistics, AnInterfaceWithoutAStoreIsSkipped) {
  FakeNode node;
  node.files["/proc/net/dev"] = kNetDev;
  auto refusing = std::make_shared<RefusingFactory>();
  node.GetHostNodeInterfaceStatistics(OVERWRITE, refusing);
  EXPECT_EQ(0u, refusing->targets.count("node_interface/tun0"));
  EXPECT_EQ(LoCounters(), refusing->Stats("lo"));
  EXPECT_EQ(11u, refusing->Stats("docker0").size());
}

TEST_F(InterfaceStatistics, OtherPollKindsRecordNothing) {
  FakeNode node;
  node.files["/proc/net/dev"] = kNetDev;
  node.GetHostNodeInterfaceStatistics(SUMMATION, store);
  EXPECT_EQ(1, LogCapture::Count("ZUB14014"));
  node.GetHostNodeInterfaceStatistics(static_cast<PollStatType>(2), store);
  EXPECT_EQ(1, LogCapture::Count("Got Pull request for unknown PollStatType 2"));
  // Both polls used the same store, so these checks cover the two of them: an unsupported kind is
  // logged but marks no error.
  EXPECT_TRUE(store->targets.empty());
  EXPECT_TRUE(store->typeErrors.empty());
}

TEST_F(InterfaceStatistics, OnDemand) {
  FakeNode node;
  node.files["/proc/net/dev"] = kNetDev;
  auto t = [](const char *id) { return std::make_shared<TargetContext>(id, "node_interface", "", ""); };
  // The second lo finds its counters already recorded, so each of its eleven adds fails and is
  // logged. The unknown name still gets a store, to carry its error, which makes two targets in
  // all.
  node.GetOnDemandHostNodeInterfaceStatistics({t("lo"), t("nosuch"), t("lo")}, store);
  EXPECT_EQ(LoCounters(), store->Stats("lo"));  // the repeat is refused, first values stay
  EXPECT_EQ(11, LogCapture::Count("Failed to add stat "));
  EXPECT_EQ(std::vector<int>{-5002}, store->Errors("nosuch"));
  EXPECT_EQ(1, LogCapture::Count("Unable to set Interface Statistics for             interface : nosuch\n"));
  EXPECT_EQ(2u, store->targets.size());

  auto none = std::make_shared<RecordingFactory>();
  // An empty request means no interfaces; it does not fall back to the whole table.
  node.GetOnDemandHostNodeInterfaceStatistics({}, none);
  EXPECT_TRUE(none->targets.empty());
}

// An unreadable source is marked once on the type with -5001, unlike the -5002 that marks a single
// interface. On an edge node the port listing is a second source, and it is enough to avoid the
// type error.
TEST_F(InterfaceStatistics, NoSourceIsAnErrorForTheWholeType) {
  FakeNode host;
  host.GetHostNodeInterfaceStatistics(OVERWRITE, store);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"node_interface", -5001}}), store->typeErrors);
  EXPECT_EQ(1, LogCapture::Count("ZUB14011"));
  EXPECT_EQ(1, LogCapture::Count("Unable to get interface statistics\n"));

  // An edge node with the kernel table unreadable still reports its ports.
  FakeNode edge(NODE_TYPE_EDGE);
  edge.commands[CMD_GET_DPDK_INTERFACES] = {R"([{"name":"fp-eth0"}])", ""};
  // Commands are looked up by their full text, so the quotes around the port name are part of the
  // key.
  edge.commands[CMD_GET_DPDK_INTERFACES + " 'fp-eth0' stats"] = {
      R"({"rx_bytes":1,"rx_packets":2,"rx_errors":3,"tx_bytes":4,"tx_packets":5,"tx_errors":6})", ""};
  auto e = std::make_shared<RecordingFactory>();
  edge.GetHostNodeInterfaceStatistics(OVERWRITE, e);
  EXPECT_EQ(6u, e->Stats("fp-eth0").size());
  EXPECT_TRUE(e->typeErrors.empty());
}

// Failures of one port do not fail the call, which still returns 0. A port whose output is not
// JSON, or is JSON but not an object, stays listed without counters and later gets an error mark.
// A port whose command cannot run is not listed, nor is one with an empty name. The ports are
// appended after the names already in the list.
TEST_F(InterfaceStatistics, EdgePortCounters) {
  FakeNode edge(NODE_TYPE_EDGE);
  edge.commands[CMD_GET_DPDK_INTERFACES] = {
      R"([{"name":"fp-eth0"},{"name":""},{"name":"fp-bad"},{"name":"fp-gone"},{"name":"fp-arr"}])", ""};
  edge.commands[CMD_GET_DPDK_INTERFACES + " 'fp-eth0' stats"] = {
      R"({"rx_bytes":"10","rx_packets":20,"rx_errors":30,"tx_bytes":40,"tx_packets":50,"\"extra\"":1})", ""};
  edge.commands[CMD_GET_DPDK_INTERFACES + " 'fp-bad' stats"] = {"not json", ""};
  edge.commands[CMD_GET_DPDK_INTERFACES + " 'fp-arr' stats"] = {"[1,2]", ""};
  StringList list = {"lo"};
  NestedStringMap map;
  EXPECT_EQ(0, edge.AddDPDKStatisticsToMap(list, map));
  EXPECT_EQ((StringList{"lo", "fp-eth0", "fp-bad", "fp-arr"}), list);
  // The key arrives with double quotes inside it, and they are removed before it is stored.
  EXPECT_EQ("1", map["fp-eth0"]["extra"]);
  EXPECT_EQ(0u, map.count("fp-bad"));
  EXPECT_EQ(1, LogCapture::Count("Interface Name not found, not reporting this interface"));
  EXPECT_EQ(1, LogCapture::Count("Exception while parsing dpdk interface information json for interface fp-bad. "
                                 "Error ("));
  // These log counts have to be checked before the poll below, which works through the same ports
  // and would log the failures again.
  EXPECT_EQ(1, LogCapture::Count("Error executing " + CMD_GET_DPDK_INTERFACES + " 'fp-gone' stats quelctl"));

  edge.files["/proc/net/dev"] = "";
  edge.GetHostNodeInterfaceStatistics(OVERWRITE, store);
  // The three receive counters and two transmit counters. The value given as a JSON string counts
  // like a number, tx_errors is absent and logged, and the additional key is not recorded.
  EXPECT_EQ(5u, store->Stats("fp-eth0").size());
  EXPECT_EQ(1, LogCapture::Count("Statistic tx_errors not found                                      for "
                                 "interface : fp-eth0\n"));
  EXPECT_EQ(std::vector<int>{-5002}, store->Errors("fp-bad"));
}

// Text that is not JSON gives -1, while an empty array is a valid listing without ports. An
// element that is not an object ends the reading with -1, but ports before it stay: fp-a is
// listed, fp-b is not. The outer value may also be an object, whose member values are then read
// like array elements.
TEST_F(InterfaceStatistics, EdgeListingFailures) {
  const struct {
    const char *listing;
    int result;
    StringList listed;
    const char *log;
  } cases[] = {
      {"", -1, {}, "Exception while parsing interface information json. Error ("},
      {"[]", 0, {}, nullptr},
      {R"([{"name":"fp-a"},"bare",{"name":"fp-b"}])",
       -1,
       {"fp-a"},
       "Exception while parsing dpdk interface information json .Error ("},
      {R"({"x":{"name":"fp-a"}})", 0, {"fp-a"}, nullptr},
  };
  for (const auto &c : cases) {
    LogCapture::Clear();
    FakeNode edge(NODE_TYPE_EDGE);
    edge.commands[CMD_GET_DPDK_INTERFACES] = {c.listing, ""};
    // An empty object is valid statistics output, so fp-a stays listed although it has no
    // counters.
    edge.commands[CMD_GET_DPDK_INTERFACES + " 'fp-a' stats"] = {"{}", ""};
    StringList list;
    NestedStringMap map;
    EXPECT_EQ(c.result, edge.AddDPDKStatisticsToMap(list, map)) << c.listing;
    EXPECT_EQ(c.listed, list) << c.listing;
    if (c.log) {
      EXPECT_EQ(1, LogCapture::Count(c.log)) << c.listing;
    }
  }

  FakeNode noTool(NODE_TYPE_EDGE);
  StringList list;
  NestedStringMap map;
  EXPECT_EQ(-1, noTool.AddDPDKStatisticsToMap(list, map));
  EXPECT_EQ(1u, noTool.ran.size());  // no statistics command after a failed listing
  EXPECT_EQ(1, LogCapture::Count("Unable to execute quelctl command on Edge"));
}

// Ports come first and tunnel endpoints after them, each group sorted by name and not in listing
// order: fp-b, fp-a, fp-c becomes fp-a, fp-b, fp-c. Ports are identified by their name member,
// endpoints by label. A missing or bad member affects only its own field, and the entry is still
// reported.
TEST_F(InterfaceStatistics, EdgeStatusEntries) {
  FakeNode edge(NODE_TYPE_EDGE);
  // The kernel table is readable but empty, so the six entries can only come from the two edge
  // listings.
  edge.files["/proc/net/dev"] = "";
  edge.commands[CMD_GET_DPDK_INTERFACES] = {
      R"([{"name":"fp-b","mtu":1500,"link":"up","mac":"00:11:22:33:44:55"},
            {"name":"fp-a","link":"UP","mac":"aa"},{"name":"fp-c","mtu":"x","link":"down"}])",
      ""};
  edge.commands[CMD_GET_VTEP_INTERFACES] = {
      R"([{"label":"vtep1","ip":"10.1.2.3"},{"label":"vtep0","ip":"bogus"},{"label":"vtep2"}])", ""};
  HostNodeStatusPropertiesMsgList out;
  edge.GetHostNodeStatus({}, out);
  ASSERT_EQ(1u, out.size());
  const auto &m = *out[0];
  ASSERT_EQ(6, m.interface_status_size());
  const char *order[] = {"fp-a", "fp-b", "fp-c", "vtep0", "vtep1", "vtep2"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(order[i], m.interface_status(i).interface_id());
    EXPECT_EQ(1, m.interface_status(i).interface_alias_size());
    EXPECT_FALSE(m.interface_status(i).has_admin_status());
  }
  const auto &a = m.interface_status(0), &b = m.interface_status(1), &c = m.interface_status(2);
  EXPECT_FALSE(a.has_mtu());
  EXPECT_EQ(1, LogCapture::Count("Exception map::at while getting MTU for interface fp-a"));
  // The comparison is case-sensitive: "UP" is not "up" and therefore counts as down.
  EXPECT_EQ(nodepb::NodeInterfacePropertiesMsg::DOWN, a.link_status());
  EXPECT_EQ(1500u, b.mtu());
  EXPECT_EQ(nodepb::NodeInterfacePropertiesMsg::UP, b.link_status());
  EXPECT_EQ("00:11:22:33:44:55", b.interface_alias(0).mac_address());
  EXPECT_EQ(0u, c.mtu());  // set to what the failed conversion gives
  EXPECT_EQ(1, LogCapture::Count("Unable to get MTU for interface fp-c"));
  EXPECT_FALSE(c.interface_alias(0).has_mac_address());
  EXPECT_FALSE(m.interface_status(3).interface_alias(0).has_ip_address());
  EXPECT_EQ(167838211u, m.interface_status(4).interface_alias(0).ip_address().ipv4());
  EXPECT_FALSE(m.interface_status(5).interface_alias(0).has_ip_address());
  // One for the malformed address of vtep0 and one for vtep2, which has no address.
  EXPECT_EQ(2, LogCapture::Count("while setting IP address for interface vtep"));

  // The port listing fails: no edge entries and no endpoint query.
  FakeNode broken(NODE_TYPE_EDGE);
  broken.commands[CMD_GET_DPDK_INTERFACES] = {"oops", ""};
  // The list is reused, so it must be emptied for the first element to be the new node's message.
  out.clear();
  broken.GetHostNodeStatus({}, out);
  EXPECT_EQ(0, out[0]->interface_status_size());
  for (const std::string &r : broken.ran) {
    EXPECT_EQ(std::string::npos, r.find("vtep/show"));
  }
  EXPECT_EQ(1, LogCapture::Count("Failed to parse dpdk interface information json. Error ("));
}

}  // namespace
