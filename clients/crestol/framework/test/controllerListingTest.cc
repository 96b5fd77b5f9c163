// The controller listing reader and the control-connection answer built
// from it.
#include "controllerListing.h"

#include <gtest/gtest.h>

#include "transportNodeStatusVertical.h"

namespace {

using namespace Crestol;

const char *const kHeader = "Controller IP    Port  SSL      Status\n";

struct Case {
  const char *name;
  // Text after the header line only; the loop puts kHeader in front of it.
  std::string body;
  ControllerStatusMap want;
  // Compared as a vector, so the issues must come in the order of the lines that caused them.
  std::vector<ListingIssue> issues;
};

TEST(ControllerListing, Reads) {
  const Case cases[] = {
      {"two controllers",
       "10.1.2.3 a b connected\n10.1.2.4 a b connection_refused\n",
       {{0x0A010203u, "CONNECTED"}, {0x0A010204u, "CONNECTION_REFUSED"}},
       {}},
      {"header only", "", {}, {}},
      {"later line wins", "10.0.0.1 a b connected\n10.0.0.1 a b disconnected\n", {{0x0A000001u, "DISCONNECTED"}}, {}},
      {"rejected lines",
       "\n---------- x y z\n10.0.0.2 a b\n10.0.0.3 a b up extra\n",
       {{0x0A000003u, "UP"}},
       {ListingIssue::kNoWord, ListingIssue::kBadAddress, ListingIssue::kNoStatus}},
      {"short address forms", "10.258 a b connected\n", {{0x0A000102u, "CONNECTED"}}, {}},
      // A line longer than a read is taken as several chunks.
      {"long line",
       "10.0.0.4 a b connected " + std::string(130, 'x') + "\n",
       {{0x0A000004u, "CONNECTED"}},
       {ListingIssue::kBadAddress}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ControllerStatusMap got;
    std::vector<ListingIssue> issues;
    ParseControllerListing(kHeader + c.body, got, issues);
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(c.issues, issues);
  }
  // Text without even a header must leave the map empty; the issues are not checked for it.
  ControllerStatusMap none;
  std::vector<ListingIssue> issues;
  ParseControllerListing("", none, issues);
  EXPECT_TRUE(none.empty());
}

// The using-declarations make the two setters callable from the tests, and the empty overrides
// stand in for pulls that these tests do not exercise.
class Tn : public TransportNodeStatusVertical {
 public:
  using TransportNodeStatusVertical::SetControlConnectionsStatus;
  using TransportNodeStatusVertical::SetStatusSummaryMsg;
  void GetPnicBondsStatus(const PullTargetList &, PnicBondsMsgList &) override {}
  void GetTunnelsSummary(const PullTargetList &, TunnelsSummaryMsgList &) override {}
  void GetTunnelsStatus(const PullTargetList &, TunnelsMsgList &) override {}
};

TEST(TransportNodeStatus, SummaryRollsUp) {
  // With nothing counted the roll-up is DOWN, not UP; 1 up and 1 down give DEGRADED, as a lone
  // degraded one does.
  const struct {
    int up, down, degraded;
    tnpb::StatusSummaryMsg::RolledUpStatus want;
  } cases[] = {
      {0, 0, 0, tnpb::StatusSummaryMsg::DOWN},     {0, 0, 1, tnpb::StatusSummaryMsg::DEGRADED},
      {2, 0, 0, tnpb::StatusSummaryMsg::UP},       {0, 3, 0, tnpb::StatusSummaryMsg::DOWN},
      {1, 1, 0, tnpb::StatusSummaryMsg::DEGRADED},
  };
  for (const auto &c : cases) {
    tnpb::StatusSummaryMsg s;
    Tn::SetStatusSummaryMsg(c.up, c.down, c.degraded, &s);
    EXPECT_EQ(c.want, s.rolled_up_status());
    EXPECT_EQ(static_cast<uint32_t>(c.up), s.num_up());
    EXPECT_EQ(static_cast<uint32_t>(c.down), s.num_down());
    EXPECT_EQ(static_cast<uint32_t>(c.degraded), s.num_degraded());
  }
}

TEST(TransportNodeStatus, StatusWords) {
  Tn tn;
  ControllerStatusMap map{{1, "CONNECTED"},
                          {2, "DISCONNECTED"},
                          {3, "KEEP_ALIVE_TIMEOUT"},
                          {4, "UNKNOWN_FAILURE_STATUS"},
                          {5, "CONNECTING"}};
  auto msg = std::make_shared<tnpb::ControlConnStatusesMsg>();
  tn.SetControlConnectionsStatus(map, msg);
  // Indexed by address so that the checks do not depend on the order in the message; the pointers
  // refer into msg, which must stay unchanged while they are used.
  std::map<uint32_t, const tnpb::ControlConnStatusMsg *> by;
  for (const auto &c : msg->controllers()) {
    by[c.controller_ip().ipv4()] = &c;
  }
  ASSERT_EQ(4u, by.size()) << "an unknown word leaves the controller out";
  EXPECT_EQ(tnpb::ControlConnStatusMsg::UP, by[1]->status());
  EXPECT_FALSE(by[2]->has_failure_status());
  EXPECT_EQ(tnpb::ControlConnStatusMsg::DOWN, by[2]->status());
  EXPECT_EQ(tnpb::ControlConnStatusMsg::KEEP_ALIVE_TIMEOUT, by[3]->failure_status());
  EXPECT_TRUE(by[4]->has_failure_status());
  // CONNECTING is missing from the counts as well: 1 up and 3 down make the 4 controllers kept.
  EXPECT_EQ(1u, msg->status_summary().num_up());
  EXPECT_EQ(3u, msg->status_summary().num_down());
  EXPECT_EQ(tnpb::StatusSummaryMsg::DEGRADED, msg->status_summary().rolled_up_status());
}

}  // namespace
