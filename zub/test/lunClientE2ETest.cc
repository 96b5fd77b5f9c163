// A program's whole life on the bus against the stand-in agent, with its log
// records arriving as RFC 5424 datagrams because "/etc/rsyslog.conf" enables
// UDP (runs in the sandbox).
#include "lunClientLib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lunClientSupport.h"
#include "orvLogger.h"
#include "syslogCollector.h"
#include "textShape.h"
#include "zubAgentStandIn.h"

namespace {

using zubtest::Received;
using zubtest::Recorder;

const char *const kIssue = "/etc/orv_issue";
const char *const kRsyslog = "/etc/rsyslog.conf";
const int kSyslogPort = 514;

// The syslog daemon's end: a record holding 'text', which must come.
std::string Find(const Testbed::SyslogCollector &syslogd, const std::string &text) {
  int at = syslogd.WaitFor(text, 0, 20000);
  return at < 0 ? "" : syslogd.Record(static_cast<size_t>(at));
}

std::string Host() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(EndToEnd, RegisterExchangeAndClose) {
  // The stand-in's child is forked before the collector's reader starts:
  // under ThreadSanitizer a thread alive across that fork cannot be
  // joined afterwards.
  orvtest::ZubAgentStandIn agent;
  Testbed::SyslogCollector syslogd(kSyslogPort);
  zubtest::EventLoopThread loop;

  // Registration returns the cookie at once; the acknowledgement follows
  // through the callback.
  COOKIE_ID c = zubtest::Register("E2EVertical");
  ASSERT_GT(c, 0);
  auto acks =
      Recorder::WaitFor(1, [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_REGISTRATION_ACK; });
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ("E2EVertical", acks[0].appType);

  int conn = agent.ConnOf("E2EVertical");
  EXPECT_EQ("utf8 1", agent.Get(conn, 0, "amqp-message-id")) << "the first id of a fresh process";
  EXPECT_EQ("int64 1", agent.Get(conn, 0, "msg_type"));

  // Send a payload, receive one.
  const uint8_t out[] = {'p', 'i', 'n', 'g'};
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_RPC_RESPONSE;
  m.cookieId = c;
  m.amqpContentType = "application/protobuf";
  m.amqpRoutingKey = "mp.reply";
  m.amqpPayload = out;
  m.amqpPayloadLen = sizeof out;
  ASSERT_EQ(0, lunClient_SendToYOM(&m));
  ASSERT_TRUE(agent.WaitFrames(conn, 2));
  EXPECT_EQ("binary 00:70696e67", agent.Get(conn, 1, "amqp_payload"));
  EXPECT_EQ("utf8 2", agent.Get(conn, 1, "amqp-message-id"));

  agent.Push(conn, "{\"msg_type\": {\"$numberLong\": \"4\"}, \"app_type\": \"E2EVertical\", \"amqp_payload\": " +
                       orvtest::ZubAgentStandIn::BinaryJson({'p', 'o', 'n', 'g'}) +
                       ", \"payload_len\": {\"$numberLong\": \"4\"}}");
  auto in = Recorder::WaitFor(1, [c](const Received &r) { return r.cookie == c && r.type == LUN_YOM_PAYLOAD; });
  ASSERT_EQ(1u, in.size());
  EXPECT_EQ(std::vector<uint8_t>({'p', 'o', 'n', 'g'}), in[0].payload);
  EXPECT_TRUE(in[0].hadBuffer);

  // The agent drops the connection: exactly one close record.
  agent.Drop(conn);
  auto isClose = [c](const Received &r) { return r.cookie == c && r.type == LUN_CLIENT_CLOSE; };
  auto closes = Recorder::WaitFor(1, isClose);
  ASSERT_EQ(1u, closes.size());
  EXPECT_FALSE(closes[0].hadBuffer);
  EXPECT_EQ("E2EVertical", closes[0].appType);
  EXPECT_EQ(1u, Recorder::WaitFor(2, isClose, 500).size());

  // The library's records went to the syslog daemon over UDP.
  const std::string tail = " " + Host() + " ORV " + std::to_string(getpid()) + " - [orv@32473 comp=\"orv-e2e\" ";
  std::string ts, rest;
  std::string record = Find(syslogd, "ZubLibClient initialized with cookie id " + std::to_string(c));
  ASSERT_TRUE(zubtest::SplitRecord(record, "<182>1 ", ts, rest)) << record;
  EXPECT_EQ(tail.substr(1) + "subcomp=\"zublib\" level=\"INFO\"] ZUBLIB:  ZubLibClient initialized with cookie id " +
                std::to_string(c) + "\n",
            rest);

  orv::Logger(orv::LVL_ERROR).subcomp("zublib").tag("errorCode:ZUB-128").put("x");
  record = Find(syslogd, "errorCode=\"ZUB-128\"] x");
  ASSERT_TRUE(zubtest::SplitRecord(record, "<179>1 ", ts, rest)) << record;
  EXPECT_EQ(tail.substr(1) + "subcomp=\"zublib\" level=\"ERROR\" errorCode=\"ZUB-128\"] x", rest);
}

}  // namespace

// True inside testbed/sandbox, whose first process runs it with "--inside":
// only there may the test write to /etc.
bool InSandbox() {
  std::ifstream in("/proc/1/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find(std::string("--inside\0", 9)) != std::string::npos;
}

// The logger reads its files when the library loads: write them, then start
// again as a new process.
int main(int argc, char **argv) {
  if (!InSandbox()) {
    std::fprintf(stderr, "%s writes /etc/orv_issue and /etc/rsyslog.conf: run it inside testbed/sandbox\n", argv[0]);
    return 2;
  }
  if (access(kRsyslog, F_OK) != 0) {
    std::ofstream(kIssue) << "# written by the test\nnode-type: orv-e2e\n";
    std::ofstream(kRsyslog) << "$UDPServerAddress 127.0.0.1\n$UDPServerRun " << kSyslogPort
                            << "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";
    execv("/proc/self/exe", argv);
    return 127;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
