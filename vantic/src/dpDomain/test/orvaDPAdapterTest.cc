#include "dpDomain/orvaDPAdapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cpDomain/cpDomainManager.h"
#include "dpDomain/dpDomainManager.h"
#include "dpMsg/dpMsg.h"
#include "orvChannel/appManager.h"
#include "edge_services_lcp.pb.h"
#include "lcp_dp.pb.h"
#include "msgPrint.h"
#include "stateCache/stateCache.h"
#include "linkTestSupport.h"
#include "orvAgentStandIn.h"
#include "publicCloudGateway/adapters/orvaGWAdapter.h"

namespace Vantic {
namespace {

using com::dravon::orv::lcp::LcpDpMsg;
using linktest::LogCapture;
using orvtest::OrvAgentStandIn;

// With 'declared' left negative the header carries the true total; any other value is written as
// it stands, so the header can contradict the bytes. For example, a 2-byte payload with 'declared'
// 100 gives an 8-byte frame whose header says 100.
std::string FrameOf(const std::string &payload, int declared = -1) {
  std::string f(kDpMsgHdrLen, '\0');
  DpMsgHdrSet(&f[0], DP_MSG_GENERAL, declared < 0 ? static_cast<uint32_t>(kDpMsgHdrLen + payload.size()) : declared);
  return f + payload;
}

// Sends the logger's lines to standard error, where a death test sees them;
// LogCapture sees none after it.
void LogToStderr() { dup2(2, 1); }

// A data-plane domain manager for 'adapter', never destroyed: the link's
// reader may call it for as long as the process runs.
DPDomainManager *ManagerOf(OrvaDPAdapter *adapter) {
  StateCache::createInstance();
  // The static initialiser runs CreateInstance on the first call only, however many tests of the
  // process come through here.
  static bool apps = (ORVChannel::AppManager::CreateInstance(), true);
  (void)apps;
  // Built directly rather than through createInstance, so each adapter gets a manager of its own
  // instead of sharing a process-wide one.
  return new DPDomainManager(adapter);
}

class OrvaDPAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = linktest::TempDir() + "/orva_link"; }

  // An adapter started on a stand-in. Both live until the program ends: the
  // link going down would end the process.
  OrvaDPAdapter *Started(OrvAgentStandIn **agent) {
    *agent = new OrvAgentStandIn(path_);
    OrvaDPAdapter *adapter = new OrvaDPAdapter(path_, false);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value. A failed start is therefore recorded and the calling test still goes
    // on.
    EXPECT_TRUE(adapter->Start(ManagerOf(adapter)));
    EXPECT_TRUE((*agent)->WaitConns(1));
    return adapter;
  }

  std::string path_;
};

TEST_F(OrvaDPAdapterTest, SendMsgFramesTheMessageWithItsKind) {
  OrvAgentStandIn *agent;
  OrvaDPAdapter *adapter = Started(&agent);

  LcpDpMsg empty;
  LcpDpMsg general;
  general.set_atomic_update_end(true);
  general.mutable_l2_update();
  LcpDpMsg firewall;
  firewall.set_atomic_update_end(true);
  firewall.mutable_dfw_update();
  // The kind is varied independently of the content: 'general' goes out under three different
  // kinds, so the header byte has to come from the argument and not from the fields set in the
  // message.
  struct Case {
    int kind;
    const LcpDpMsg *msg;
  } cases[] = {{DP_MSG_GENERAL, &empty},
               {DP_MSG_GENERAL, &general},
               {DP_MSG_FIREWALL, &firewall},
               {DP_MSG_QEN, &general},
               {DP_MSG_EDGE_SERVICES, &general}};
  size_t mark = LogCapture::Mark();
  for (const Case &c : cases) {
    EXPECT_TRUE(adapter->SendMsg(c.kind, *c.msg));
  }
  // A true result from SendMsg says only that the link took the frame, so arrival is awaited
  // before the frames are read by index. They must arrive in the order sent, since frame i is
  // compared with case i.
  ASSERT_TRUE(agent->WaitCount(5));
  for (int i = 0; i < 5; ++i) {
    OrvAgentStandIn::Frame f = agent->Get(i);
    EXPECT_EQ(f.flags, 0) << i;
    EXPECT_EQ(f.kind, cases[i].kind) << i;
    EXPECT_EQ(f.length, kDpMsgHdrLen + cases[i].msg->ByteSizeLong()) << i;
    EXPECT_EQ(f.payload, cases[i].msg->SerializeAsString()) << i;
  }
  // The empty message encodes to no bytes, which leaves the 6-byte header alone as the frame.
  EXPECT_EQ(agent->Get(0).length, 6u);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"SendMsg to OrvAgent, msg is atomic_update_end: true", "level=\"info\""}));
}

// A full sync is megabytes: its info record holds the start of its text
// and its size, the link the whole message.
TEST_F(OrvaDPAdapterTest, SendMsgLogsTheStartOfALargeMessage) {
  OrvAgentStandIn *agent;
  OrvaDPAdapter *adapter = Started(&agent);
  LcpDpMsg big;
  big.set_atomic_update_end(true);
  for (int i = 0; i < 20000; ++i) {
    com::dravon::orv::config::OrvConfigDeltaMsg *delta = big.add_remote_config_update();
    delta->set_entity_type(com::dravon::orv::config::LOG_SWITCH);
    delta->mutable_entity_id()->set_left(static_cast<uint64_t>(i));
  }
  size_t mark = LogCapture::Mark();
  EXPECT_TRUE(adapter->SendMsg(DP_MSG_GENERAL, big));
  ASSERT_TRUE(agent->WaitCount(1));
  EXPECT_EQ(agent->Get(0).payload, big.SerializeAsString());
  // The logged size is that of the encoded message, without the frame header.
  const std::string size = std::to_string(big.ByteSizeLong()) + " bytes encoded)";
  EXPECT_TRUE(LogCapture::WaitLine(mark, {size}));
  size_t shown = 0;
  for (const std::string &line : LogCapture::Lines(mark, "")) {
    // Counts occurrences, not lines, as one log line may hold the text of many deltas.
    for (size_t at = line.find("left: "); at != std::string::npos; at = line.find("left: ", at + 1)) ++shown;
  }
  // The lower bound shows that some of the text was logged at all; without it, a record holding
  // only the size would pass.
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 1000u) << "the text of all 20000 deltas was logged";
}

TEST_F(OrvaDPAdapterTest, FramesFromTheAgentAreParsedOrDropped) {
  OrvAgentStandIn *agent;
  Started(&agent);

  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  size_t mark = LogCapture::Mark();
  agent->Raw(FrameOf(msg.SerializeAsString()));
  EXPECT_TRUE(LogCapture::WaitLine(
      mark, {"In OrvaDPAdapter::DpPacketHandler, and the dump message is: atomic_update_end: true"}));

  // A fresh mark keeps the first frame's handler line out of the count at the end of the test.
  mark = LogCapture::Mark();
  // Each 0xff byte has the varint continuation bit set, so the payload ends inside its first field
  // tag and cannot parse. The logged 3 bytes are the payload, not the 9-byte frame.
  agent->Raw(FrameOf("\xff\xff\xff"));
  EXPECT_TRUE(LogCapture::WaitLine(
      mark, {"message of 3 bytes from orv-agent does not parse, dropped", "errorCode=\"LCP00119\""}));
  // The link stays up and the next frame is handled; the empty message is
  // the 6-byte frame.
  agent->Raw(FrameOf(""));
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"In OrvaDPAdapter::DpPacketHandler, and the dump message is: "}));
  // The one line belongs to the empty frame. It was sent after the bad one, so by the time its
  // line appears the bad frame has already been dealt with, and a handler call for that one would
  // make the count two.
  EXPECT_EQ(LogCapture::Lines(mark, "DpPacketHandler").size(), 1u);
}

// A large message from the agent: its verbose record holds the start of
// the masked text and the message's size, never a secret.
TEST_F(OrvaDPAdapterTest, ReceivedMessagesAreLoggedCutAndMasked) {
  OrvAgentStandIn *agent;
  Started(&agent);
  LcpDpMsg big;
  big.set_atomic_update_end(true);
  for (int i = 0; i < 2000; ++i) {
    com::dravon::orv::service::LogicalMdProxyServerMsg *proxy =
        big.mutable_service_update()->add_added()->mutable_md_proxy()->mutable_mdproxy_server();
    proxy->set_server_url("http://md.example");
    proxy->set_secret("md-s3cr3t");
    proxy->set_redirect_port(static_cast<uint32_t>(i));
  }
  // Guards the test's own premise: the masked text must be far above the log limit, or the cut
  // would not be exercised.
  ASSERT_GT(MaskedDebugString(big).size(), 20 * kLogTextLimit);
  size_t mark = LogCapture::Mark();
  agent->Raw(FrameOf(big.SerializeAsString()));
  const std::string size = "... (" + std::to_string(big.ByteSizeLong()) + " bytes encoded)";
  ASSERT_TRUE(LogCapture::WaitLine(mark, {size}));
  EXPECT_EQ(LogCapture::Lines(mark, "In OrvaDPAdapter::DpPacketHandler, and the dump message is: ").size(), 1u);
  size_t shown = 0;
  // Proves that a secret field was inside the logged part. Otherwise the absence of the secret's
  // value could be due to the cut alone.
  bool masked = false;
  for (const std::string &line : LogCapture::Lines(mark, "")) {
    EXPECT_EQ(line.find("md-s3cr3t"), std::string::npos) << line;
    masked = masked || line.find(std::string("secret: ") + kMaskedValue) != std::string::npos;
    shown += line.find("redirect_port: ") != std::string::npos;
  }
  EXPECT_TRUE(masked);
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 200u) << "the text of all 2000 servers was logged";
}

TEST_F(OrvaDPAdapterTest, OnReceiveTrustsNoLengthBeyondWhatItIsGiven) {
  // Never started, so it has no link and no manager; each frame below has to be turned away before
  // it reaches the packet handler.
  OrvaDPAdapter adapter(path_, false);
  std::string frame = FrameOf("\x08\x01", 100);
  // Whole and parsable, but its header says less than was delivered, or
  // less than a header: a cut message would be taken as the full sync.
  std::string shortTotal = FrameOf("\x08\x01\x08\x01", 8);
  // An 8-byte frame declaring a total of 3: taking the 6-byte header off that total would give a
  // payload length of -3.
  std::string tinyTotal = FrameOf("\x08\x01", 3);
  struct Case {
    const char *what;
    const unsigned char *data;
    // The length passed to OnReceive, which may be smaller than the buffer behind 'data': the
    // 3-byte case points at an 8-byte frame.
    int length;
    const char *logged;  // null: nothing at all
  } cases[] = {
      {"null", nullptr, 10, nullptr},
      {"empty", reinterpret_cast<const unsigned char *>(frame.data()), 0, nullptr},
      {"shorter than a header", reinterpret_cast<const unsigned char *>(frame.data()), 3,
       "frame of 3 bytes from orv-agent is not whole, dropped"},
      {"header claims more", reinterpret_cast<const unsigned char *>(frame.data()), 8,
       "frame of 8 bytes from orv-agent is not whole, dropped"},
      {"header claims less", reinterpret_cast<const unsigned char *>(shortTotal.data()), 10,
       "frame of 10 bytes from orv-agent is not whole, dropped"},
      {"header claims less than a header", reinterpret_cast<const unsigned char *>(tinyTotal.data()), 8,
       "frame of 8 bytes from orv-agent is not whole, dropped"},
  };
  for (const Case &c : cases) {
    size_t mark = LogCapture::Mark();
    adapter.OnReceive(c.data, c.length);
    EXPECT_TRUE(LogCapture::Lines(mark, "DpPacketHandler").empty()) << c.what;
    if (c.logged == nullptr) {
      EXPECT_TRUE(LogCapture::Lines(mark, "orv-agent").empty()) << c.what;
    } else {
      EXPECT_EQ(LogCapture::Lines(mark, c.logged).size(), 1u) << c.what;
    }
  }
}

TEST_F(OrvaDPAdapterTest, LinkDownEndsTheProcessBySigterm) {
  // The child would end this way only on a missing signal: after 30 seconds it exits with 0, which
  // fails the KilledBySignal check instead of hanging the run.
  EXPECT_EXIT(
      {
        LogToStderr();
        OrvAgentStandIn agent(path_);
        OrvaDPAdapter adapter(path_, false);
        adapter.Start(ManagerOf(&adapter));
        agent.WaitConns(1);
        agent.Close();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "orvaDPAdapter.cc: Connection to OrvAgent is down");
}

TEST_F(OrvaDPAdapterTest, ConnectionCheck) {
  OrvaDPAdapter adapter(path_, false);
  size_t mark = LogCapture::Mark();
  // A negative socket stands for no connection: the result is false and a line is logged, but the
  // process carries on.
  EXPECT_FALSE(adapter.CheckConnection(-1));
  EXPECT_EQ(LogCapture::Lines(mark, "Connection to orva is not setup").size(), 1u);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(adapter.CheckConnection(fds[0]));  // nothing waiting
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // Asked twice with the same byte waiting: a check that consumed input would take bytes out of
  // the frame stream that the link's reader depends on.
  EXPECT_TRUE(adapter.CheckConnection(fds[0]));  // data waiting, not taken
  EXPECT_TRUE(adapter.CheckConnection(fds[0]));

  EXPECT_EXIT(
      {
        LogToStderr();
        char byte;
        if (read(fds[0], &byte, 1) != 1) {
          _exit(1);
        }
        close(fds[1]);
        adapter.CheckConnection(fds[0]);
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "errorCode=\"LCP00119\".*Connection to orva detected down");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(OrvaDPAdapterTest, StatusFromAnotherLinkIsAProgrammingError) {
  OrvAgentStandIn *agent;
  OrvaDPAdapter *adapter = Started(&agent);
  // Never opened and without callbacks; it serves only as a link pointer that differs from the
  // adapter's own.
  boost::intrusive_ptr<OrvaDPLink> other(new OrvaDPLink(path_, nullptr, nullptr, nullptr));
  EXPECT_DEATH(adapter->OnLinkStatus(other.get(), DataplaneLink::LinkUp), "ASSERT .*orvaDPAdapter.cc");
  EXPECT_DEATH(adapter->OnLinkStatus(other.get(), DataplaneLink::LinkDown), "ASSERT");
}

TEST_F(OrvaDPAdapterTest, PathsAndGatewayMode) {
  EXPECT_EQ(OrvaDPAdapter("", false).Path(), "/var/run/dravon/orv-agent/orva_link");

  // The path is 120 characters long, while a Linux Unix-socket address holds 108 bytes including
  // the terminating null, hence the 107 characters in the log line.
  std::string longPath = "/" + std::string(119, 'p');
  // Marked before construction, because the constructor itself logs the truncation; this adapter
  // is not started.
  size_t mark = LogCapture::Mark();
  OrvaDPAdapter longOne(longPath, false);
  EXPECT_EQ(longOne.Path(), longPath) << "the link is handed the whole path, which it refuses";
  EXPECT_EQ(
      LogCapture::Lines(mark, "Orv-Agent socket path too long, truncated to [" + longPath.substr(0, 107) + "]").size(),
      1u);
}

TEST_F(OrvaDPAdapterTest, GatewayModeHandsTheLinkToTheGateway) {
  // Lives until the program ends, as the daemon's adapter does.
  OrvAgentStandIn *agent = new OrvAgentStandIn(path_);
  size_t mark = LogCapture::Mark();
  // Port 0 lets the system pick a free TCP port, so the test cannot collide with one in use;
  // Port() must then report the port really bound.
  OrvaDPAdapter *gateway = new OrvaDPAdapter(path_, true, 0, {}, 0);
  EXPECT_TRUE(gateway->Start(ManagerOf(gateway)));
  EXPECT_EQ(LogCapture::Lines(mark, "Vantic operates on public cloud gateway").size(), 1u);
  EXPECT_EQ(LogCapture::Lines(mark, "GW: allowedAgents is empty, accepting remote agents from any address").size(), 1u);
  // Fatal, since the next line dereferences the pointer.
  ASSERT_TRUE(gateway->Gateway());
  EXPECT_NE(gateway->Gateway()->Port(), 0);
  EXPECT_TRUE(agent->WaitConns(1)) << "the gateway owns the host-agent link";
  LcpDpMsg msg;
  msg.set_atomic_update_end(true);
  EXPECT_TRUE(gateway->SendMsg(DP_MSG_GENERAL, msg)) << "handed to the gateway";
  // The first frame from any connection reaches the packet handler as the
  // end of the data plane's initial synchronisation.
  agent->Send(DP_MSG_GENERAL, "");
  // The frame sent was empty, yet the handler shows atomic_update_end set: the gateway passes on a
  // message of its own making rather than the agent's.
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"DpPacketHandler, and the dump message is: atomic_update_end: true"}));
}

}  // namespace
}  // namespace Vantic
