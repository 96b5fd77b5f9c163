// The two single-vertical programs against the bus-agent stand-in (runs in
// the sandbox): registration, status and summation pulls end to end, and an
// orderly stop on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "crestol.pb.h"
#include "programSupport.h"
#include "transport_node_status.pb.h"

namespace {

using namespace crestoltest;
namespace agg = ::com::dravon::orv::management::agg::messaging;
namespace tnpb = ::com::dravon::orv::management::crestol::transport_node_status;

// Each test writes the file its program's data comes from, starts the program as a child process,
// finds its connection by application name, then pushes requests and reads the answers as frames.
// Frames count from 0 on each connection and replies are read from frame 1 on, so every answered
// request moves the expected index by one and the steps cannot be reordered freely. Summation
// requests also build on each other, since each ack refers to an earlier answer.
const char *const kSumReq = "com.dravon.orv.management.agg.messaging.PullSummationStatsRequestMsg";
const char *const kSumResp = "com.dravon.orv.management.agg.messaging.SummationStatsResponseMsg";
const char *const kDataReq = "com.dravon.orv.management.agg.messaging.ClientDataRequestMsg";
const char *const kCtrlType = "com.dravon.orv.management.crestol.transport_node_status.ControlConnStatusesMsg";
// The tool is looked for at this fixed path, so SetUp copies one there and the test deletes it to
// play a host without it.
const char *const kOrvcli = "/opt/dravon/orv-cli/bin/scripts/orvcli";

// Wall-clock time, because it is compared with a timestamp taken in another process.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string Summation(uint64_t seq, uint64_t ack) {
  agg::PullSummationStatsRequestMsg m;
  m.set_seq_num(seq);
  m.set_last_ack(ack);
  return m.SerializeAsString();
}

TEST(DfwProgram, SummationEndToEnd) {
  orvtest::ZubAgentStandIn agent;
  const std::string hits = "/run/dravon/dfw-hits";
  WriteFile(hits, "100");
  // Taken before the program starts, as the lower bound for its collection timestamp.
  uint64_t started = NowMs();
  Program dfw({CRESTOL_DFW_PROGRAM, "DfwTest", hits});
  int conn = agent.ConnOf("DfwTest", 10000);
  ASSERT_GE(conn, 0);

  // Ack 0 marks a first request, so the answer carries the whole counter, 100.
  PushRequest(agent, conn, "DfwTest", kSumReq, Summation(1, 0), "c1", "r1");
  ASSERT_TRUE(agent.WaitFrames(conn, 2));
  EXPECT_EQ("int64 11", agent.Get(conn, 1, "msg_type"));
  // The request's reply address r1 comes back as the routing key, and its correlation id c1 in the
  // headers below.
  EXPECT_EQ("utf8 r1", agent.Get(conn, 1, "amqp_routing_key"));
  EXPECT_EQ("utf8 application/protobuf", agent.Get(conn, 1, "content_type"));
  EXPECT_EQ(std::string("document { \"__TypeId__\" : \"") + kSumResp + "\", \"amqp_correlationId\" : \"c1\" }",
            agent.Get(conn, 1, "amqp_headers"));
  agg::SummationStatsResponseMsg m;
  ASSERT_TRUE(m.ParseFromString(PayloadOf(agent, conn, 1)));
  EXPECT_EQ(1u, m.seq_num());
  ASSERT_EQ(1, m.stats().target_type_stats_size());
  EXPECT_EQ(100, m.stats().target_type_stats(0).target_stats(0).stats(0).value());
  uint64_t ts = m.stats().stats_collected_timestamp();
  EXPECT_LE(ts, NowMs());
  // A timestamp in seconds would be about a thousand times smaller and fail here.
  EXPECT_GE(ts, started) << "collected by this run, in milliseconds";

  WriteFile(hits, "150");
  // Ack 1 confirms the first answer, so only the growth since then is reported: 150 - 100 = 50.
  PushRequest(agent, conn, "DfwTest", kSumReq, Summation(2, 1), "c2", "r1");
  ASSERT_TRUE(agent.WaitFrames(conn, 3));
  ASSERT_TRUE(m.ParseFromString(PayloadOf(agent, conn, 2)));
  EXPECT_EQ(2u, m.seq_num());
  EXPECT_EQ(50, m.stats().target_type_stats(0).target_stats(0).stats(0).value());

  WriteFile(hits, "900");  // a repeat must not collect again
  // The ack is still 1, so answer 2 counts as lost: the same 50 goes out again under sequence
  // number 3, and the 900 in the file must not show.
  PushRequest(agent, conn, "DfwTest", kSumReq, Summation(3, 1), "c3", "r1");
  ASSERT_TRUE(agent.WaitFrames(conn, 4));
  ASSERT_TRUE(m.ParseFromString(PayloadOf(agent, conn, 3)));
  EXPECT_EQ(3u, m.seq_num());
  EXPECT_EQ(50, m.stats().target_type_stats(0).target_stats(0).stats(0).value());

  // Bytes that are not the named type get no reply, and the program lives.
  PushRequest(agent, conn, "DfwTest", kSumReq, "\xff\xff", "c4", "r1");
  // A request body under the reply's type name; it gets no answer either, so the next request can
  // use sequence number 4 again.
  PushRequest(agent, conn, "DfwTest", kSumResp, Summation(4, 3), "c5", "r1");
  PushRequest(agent, conn, "DfwTest", kSumReq, Summation(4, 3), "c6", "r1");
  ASSERT_TRUE(agent.WaitFrames(conn, 5));
  // The next frame belongs to c6, which shows that c4 and c5 were passed over.
  EXPECT_NE(std::string::npos, agent.Get(conn, 4, "amqp_headers").find("\"c6\""));
  // Gives a late reply to either of them 300 ms to appear.
  EXPECT_FALSE(agent.WaitFrames(conn, 6, 300));

  // The agent drops the connection: the channel registers again and
  // answers on the new connection.
  agent.Drop(conn);
  int again = conn;
  // Polls for up to 300 times 100 ms, 30 seconds, until the name belongs to a new connection.
  for (int i = 0; i < 300 && again == conn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = agent.ConnOf("DfwTest");
  }
  ASSERT_NE(conn, again);
  PushRequest(agent, again, "DfwTest", kSumReq, Summation(5, 4), "c7", "r1");
  // Frame numbers start over on the new connection, while the sequence numbers go on with 5 and
  // ack 4.
  ASSERT_TRUE(agent.WaitFrames(again, 2));
  ASSERT_TRUE(m.ParseFromString(PayloadOf(agent, again, 1)));
  EXPECT_EQ(5u, m.seq_num());

  dfw.Signal(SIGTERM);
  int status = dfw.Wait(15000);
  // A Wait that ran out of time returns -1, which is not a normal exit status, so this also
  // catches a program that ignores SIGTERM.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

class TnProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, std::system("mkdir -p /opt/dravon/orv-cli/bin/scripts"));
    ASSERT_EQ(0, std::system((std::string("cp ") + CRESTOL_ORVCLI + " " + kOrvcli).c_str()));
  }

  // Requests the control connection status and parses the reply. The caller passes the index of
  // the next frame to come; with an earlier one WaitFrames would be satisfied at once and an old
  // reply returned. The checks are EXPECTs because ASSERT needs a function returning void.
  tnpb::ControlConnStatusesMsg Pull(orvtest::ZubAgentStandIn &agent, int conn, int frame) {
    agg::ClientDataRequestMsg req;
    req.add_data_request()->set_target_type(kCtrlType);
    PushRequest(agent, conn, "TransportNodeStatusVertical", kDataReq, req.SerializeAsString(),
                "t" + std::to_string(frame), "r");
    tnpb::ControlConnStatusesMsg m;
    EXPECT_TRUE(agent.WaitFrames(conn, frame + 1));
    EXPECT_NE(std::string::npos, agent.Get(conn, frame, "amqp_headers").find(kCtrlType));
    EXPECT_TRUE(m.ParseFromString(PayloadOf(agent, conn, frame)));
    return m;
  }
};

TEST_F(TnProgram, ControlConnectionsFromTheHostTool) {
  orvtest::ZubAgentStandIn agent;
  const std::string listing = "/run/dravon/listing", calls = "/run/dravon/orvcli-calls";
  WriteFile(listing, "10.1.2.3 a b connected\n10.1.2.4 a b connection_refused\n");
  // The variables are set in the child only, so the test's own environment stays as it was.
  Program tn({CRESTOL_TN_PROGRAM}, {"ORVCLI_LISTING=" + listing, "ORVCLI_CALLS=" + calls});
  int conn = agent.ConnOf("TransportNodeStatusVertical", 10000);
  ASSERT_GE(conn, 0);

  tnpb::ControlConnStatusesMsg m = Pull(agent, conn, 1);
  ASSERT_EQ(2, m.controllers_size());
  // The controllers may come in either order, so each is recognised by its address.
  for (const auto &c : m.controllers()) {
    if (c.controller_ip().ipv4() == 0x0A010203u) {
      EXPECT_EQ(tnpb::ControlConnStatusMsg::UP, c.status());
      EXPECT_FALSE(c.has_failure_status());
    } else {
      EXPECT_EQ(0x0A010204u, c.controller_ip().ipv4());
      EXPECT_EQ(tnpb::ControlConnStatusMsg::DOWN, c.status());
      EXPECT_EQ(tnpb::ControlConnStatusMsg::CONNECTION_REFUSED, c.failure_status());
    }
  }
  EXPECT_EQ(tnpb::StatusSummaryMsg::DEGRADED, m.status_summary().rolled_up_status());
  EXPECT_EQ(1u, m.status_summary().num_up());
  EXPECT_EQ(1u, m.status_summary().num_down());
  EXPECT_EQ(0u, m.status_summary().num_degraded());

  // The tool was run with exactly the fixed arguments, without a shell.
  std::ifstream in(calls);
  std::string n, a, b;
  // The record holds the argument count and then one argument per line; "get controllers" on a
  // single line shows it was passed as one argument.
  std::getline(in, n);
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ("2", n);
  EXPECT_EQ("--cmd", a);
  EXPECT_EQ("get controllers", b);

  // An empty listing still gets an answer: no controllers, all counts 0 and a roll-up of DOWN.
  WriteFile(listing, "");
  m = Pull(agent, conn, 2);
  EXPECT_EQ(0, m.controllers_size());
  EXPECT_EQ(tnpb::StatusSummaryMsg::DOWN, m.status_summary().rolled_up_status());
  EXPECT_EQ(0u, m.status_summary().num_up());
  EXPECT_EQ(0u, m.status_summary().num_down());
  EXPECT_EQ(0u, m.status_summary().num_degraded());

  // With the tool gone the pull must still be answered, with the same empty DOWN message, and the
  // program must live on to stop normally.
  std::remove(kOrvcli);
  m = Pull(agent, conn, 3);
  EXPECT_EQ(0, m.controllers_size());
  EXPECT_EQ(tnpb::StatusSummaryMsg::DOWN, m.status_summary().rolled_up_status());

  tn.Signal(SIGTERM);
  int status = tn.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
