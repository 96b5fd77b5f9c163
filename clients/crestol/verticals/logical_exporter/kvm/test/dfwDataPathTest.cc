// The firewall data-path client, filter table and flow tables against the
// data-path stand-in on its fixed socket (inside the sandbox).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "dakpFilterTable.h"
#include "dakpServerStandIn.h"
#include "dakpSocket.h"
#include "dfwSystemAggregator.h"
#include "dfwTestSupport.h"
#include "le_deadline.h"
#include "ovsIpcDakp.h"
#include "unixStreamServer.h"

using Testbed::DakpServerStandIn;

namespace {

const char *kDakpSocket = "/var/run/openvswitch/dakp.sock";
const uuid kF1{{0x01234567, 0x89abcdef, 0x00112233, 0x44556677}};
const uuid kF2{{1, 2, 3, 4}};

dakpFlowRecord Flow(uint64_t id, uint8_t type, uint64_t pkts, uint64_t bytes, uint32_t rule, uint32_t start = 0) {
  dakpFlowRecord r{};
  r.id = id;
  r.recType = type;
  r.pktsA = pkts;
  r.bytesA = bytes;
  r.ruleId = rule;
  r.startTime = start;
  return r;
}

using dfwtest::Table;

class DfwDataPathTest : public dfwtest::DfwTest {
 protected:
  // Each test's stand-in is a new peer: the table starts without a socket.
  void TearDown() override { delete CDakpFilterTable::Instance(); }
};

// A data path that accepts and never answers fails the request when the
// budget of one reply is spent.
TEST_F(DfwDataPathTest, SilentDataPathFailsRequestInTime) {
  Testbed::UnixStreamServer silent(kDakpSocket, [](Testbed::UnixStreamServer &server, int fd) {
    char buf[64];
    while (server.WaitReadable(fd) && read(fd, buf, sizeof buf) > 0) {
    }
  });
  int fd = ovsIpcInit(kDakpSocket);
  ASSERT_GE(fd, 0);
  int count = -1;
  uuid *uuids = nullptr;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ovsIpcGetInterfaces(fd, &count, &uuids), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(LE_SWITCH_BUDGET_MS - 100));
  EXPECT_EQ(log.Count("socket_receive failed."), 1);
  ovsIpcFreeData(uuids);
  ovsIpcDeinit(fd);
}

TEST_F(DfwDataPathTest, ClientRepliesAndChecks) {
  DakpServerStandIn server(kDakpSocket);
  int fd = ovsIpcInit(kDakpSocket);
  ASSERT_GE(fd, 0);
  int count = -1;
  uuid *uuids = nullptr;

  // An empty filter list is a failure, not an empty list.
  EXPECT_EQ(ovsIpcGetInterfaces(fd, &count, &uuids), -1);
  ovsIpcFreeData(uuids);
  server.SetFilters({kF1, kF2});
  ASSERT_EQ(ovsIpcGetInterfaces(fd, &count, &uuids), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(uuidToString(&uuids[0]), "01234567-89ab-cdef-0011-223344556677");
  ovsIpcFreeData(uuids);

  uint8_t *records = nullptr;
  ASSERT_EQ(ovsIpcGetFlows(fd, &kF1, &count, &records), 0);  // the UUID alone
  EXPECT_EQ(count, 0);
  ovsIpcFreeData(records);
  server.SetFlows(kF1, {Flow(1, 1, 10, 100, 7), Flow(2, 1, 1, 1, 8)});
  ASSERT_EQ(ovsIpcGetFlows(fd, &kF1, &count, &records), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(dakp_decode_flow_record(records + 16 + 222).ruleId, 8u);
  ovsIpcFreeData(records);

  struct Case {
    const char *name;
    std::function<void()> knob;
    const char *record;
  };
  std::vector<uint8_t> short16(16 + 221);
  memcpy(short16.data(), kF1.parts, 16);
  std::vector<Case> cases = {
      {"16 + 221 bytes", [&] { server.SetRawPayload(short16); }, nullptr},
      {"wrong leading UUID", [&] { server.SetLeadingUuid(kF2); }, "Mismatching UUID on reply.\n"},
      {"status 2", [&] { server.SetStatus(2); }, "VNIC UUID not found."},
      {"status 1", [&] { server.SetStatus(1); }, "INVALID REQUEST."},
      {"status 9", [&] { server.SetStatus(9); }, "Invalid status on reply."},
      {"other command", [&] { server.SetCommandOffset(1); }, "Invalid command on reply."},
  };
  for (const auto &c : cases) {
    log.Clear();
    c.knob();
    records = nullptr;
    EXPECT_EQ(ovsIpcGetFlows(fd, &kF1, &count, &records), -1) << c.name;
    ovsIpcFreeData(records);
    if (c.record) {
      EXPECT_EQ(log.Count(c.record), 1) << c.name;
    }
    server.SetRawPayload(std::nullopt);
    server.SetLeadingUuid(std::nullopt);
    server.SetStatus(0);
    server.SetCommandOffset(0);
    // As the access object does after a failure: a fresh connection.
    ovsIpcDeinit(fd);
    fd = ovsIpcInit(kDakpSocket);
    ASSERT_EQ(ovsIpcGetFlows(fd, &kF1, &count, &records), 0) << c.name;
    ovsIpcFreeData(records);
  }

  // A payload of 5 bytes is read as 8: the next reply is still in step.
  server.SetRawPayload(std::vector<uint8_t>{1, 2, 3, 4, 5});
  EXPECT_EQ(ovsIpcGetInterfaces(fd, &count, &uuids), 0);
  EXPECT_EQ(count, 0);
  ovsIpcFreeData(uuids);
  server.SetRawPayload(std::nullopt);
  ASSERT_EQ(ovsIpcGetInterfaces(fd, &count, &uuids), 0);
  EXPECT_EQ(count, 2);
  ovsIpcFreeData(uuids);
  ovsIpcDeinit(fd);

  EXPECT_EQ(make_unix_client_socket(SOCK_STREAM, ("/var/run/openvswitch/" + std::string(100, 'x')).c_str()),
            -ENAMETOOLONG);
}

TEST_F(DfwDataPathTest, FiltersFollowTheDataPath) {
  DakpServerStandIn server(kDakpSocket);
  CDakpFilterTable *table = CDakpFilterTable::Instance();
  server.SetFilters({kF1, kF1, kF2});
  ASSERT_EQ(table->UpdateFilters(), 0u);
  EXPECT_EQ(table->FilterCount(), 2u);  // a UUID reported twice is one filter
  EXPECT_EQ(log.Count("Added new filter 01234567-89ab-cdef-0011-223344556677, rc=1"), 1);

  server.SetFilters({});  // a failed request keeps every filter
  EXPECT_EQ(table->UpdateFilters(), 19u);
  EXPECT_EQ(table->FilterCount(), 2u);
  EXPECT_EQ(log.Count("Failed to get interface list: rc = 19\n"), 1);

  server.SetFilters({kF2});
  ASSERT_EQ(table->UpdateFilters(), 0u);
  EXPECT_EQ(table->FilterCount(), 1u);
  EXPECT_EQ(log.Count("Cleaned up 1 staled filters.\n"), 1);
  EXPECT_EQ(table->UpdateRuleIds(), 0u);  // the KVM data path has no rule-id request
}

TEST_F(DfwDataPathTest, FlowDeltasResetsAndEnds) {
  DakpServerStandIn server(kDakpSocket);
  CDakpFilterTable *table = CDakpFilterTable::Instance();
  server.SetFilters({kF1});
  ASSERT_EQ(table->UpdateFilters(), 0u);
  ASSERT_EQ(table->ClearStats(), 0u);
  uint32_t later = uint32_t(time(nullptr)) + 3600;

  struct Round {
    std::vector<dakpFlowRecord> flows;
    std::map<uint32_t, std::array<uint64_t, 3>> want;  // packets, bytes, sessions after the round
  };
  dakpFlowRecord whole = Flow(2, 3, 2, 20, 8);
  whole.pktsB = 3;
  whole.bytesB = 30;
  std::vector<Round> rounds = {
      // First collection: a type-1 flow is a baseline only; types 3 to 7 count whole.
      {{Flow(1, 1, 10, 100, 7), whole}, {{7, {0, 0, 0}}, {8, {5, 50, 5}}}},
      // Growth only; a new flow started after the last read is a session.
      {{Flow(1, 1, 15, 150, 7), Flow(3, 1, 4, 40, 9, later), Flow(4, 1, 1, 10, 9, 0)},
       {{7, {5, 50, 0}}, {8, {5, 50, 5}}, {9, {5, 50, 1}}}},
      // A counter below the last is a reset: it counts as it stands, and
      // type 2 ends the flow.
      {{Flow(1, 2, 4, 40, 7)}, {{7, {9, 90, 0}}, {8, {5, 50, 5}}, {9, {5, 50, 1}}}},
      // The ended flow's id is new again.
      {{Flow(1, 1, 1, 10, 7, 0)}, {{7, {10, 100, 0}}, {8, {5, 50, 5}}, {9, {5, 50, 1}}}},
  };
  for (size_t i = 0; i < rounds.size(); i++) {
    server.SetFlows(kF1, rounds[i].flows);
    ASSERT_EQ(table->CollectFlows(), 0u) << i;
    auto t = Table();
    for (const auto &w : rounds[i].want) {
      EXPECT_EQ(t[w.first].packetCount, w.second[0]) << "round " << i << " rule " << w.first;
      EXPECT_EQ(t[w.first].byteCount, w.second[1]) << "round " << i << " rule " << w.first;
      EXPECT_EQ(t[w.first].sessionCount, w.second[2]) << "round " << i << " rule " << w.first;
    }
  }
}

TEST_F(DfwDataPathTest, PeerCloseReopensOnNextRequest) {
  CDakpFilterTable *table = CDakpFilterTable::Instance();
  DakpServerStandIn server(kDakpSocket);
  server.SetFilters({kF1});
  server.SetCloseAfter(1);
  EXPECT_EQ(table->UpdateFilters(), 0u);
  EXPECT_EQ(table->UpdateFilters(), 19u);  // the peer has gone
  EXPECT_EQ(table->UpdateFilters(), 0u);   // a fresh connection
  EXPECT_EQ(table->FilterCount(), 1u);
}

}  // namespace
