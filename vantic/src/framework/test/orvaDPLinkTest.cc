#include "framework/orvaDPLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dpMsg/dpMsg.h"
#include "linkTestSupport.h"
#include "orvAgentStandIn.h"

namespace Vantic {
namespace {

using linktest::LinkProbe;
using linktest::LogCapture;
using orvtest::OrvAgentStandIn;

// The count sits in the link itself, so a link made with new is put into a LinkRef at once.
typedef boost::intrusive_ptr<OrvaDPLink> LinkRef;

// The reconnect timer ticks every 5 seconds; a loaded machine runs it late,
// so what the next tick does is waited for generously.
const std::chrono::milliseconds kTick(30000);

// Byte i is seed + 7 * i, cut to 8 bits: 'a' gives 97, 104, 111. As 7 is odd, the pattern repeats
// only after 256 bytes, so lost or shifted pieces show up in a comparison.
std::string Payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>(seed + i * 7);
  }
  return s;
}

// A whole frame as the stand-in sends it: flags 0, 'kind', the length.
std::string FrameBytes(int kind, const std::string &payload) {
  std::string f(kDpMsgHdrLen, '\0');
  // The length in the header counts the header too: 6 for an empty payload, 26 for one of 20
  // bytes.
  DpMsgHdrSet(&f[0], static_cast<uint8_t>(kind), static_cast<uint32_t>(f.size() + payload.size()));
  return f + payload;
}

// A frame as the agent's senders build it, for SendMsg.
unsigned char *NewFrame(const std::string &payload, uint8_t kind = DP_MSG_GENERAL) {
  uint8_t *frame = DpMsgNew(kind, payload.size());
  std::memcpy(frame + kDpMsgHdrLen, payload.data(), payload.size());
  return frame;
}

// SendMsg() gets the length of the whole frame, header included. The frame is neither freed nor
// touched here afterwards, whatever the call returns.
bool Send(const LinkRef &link, const std::string &payload, uint8_t kind = DP_MSG_GENERAL) {
  unsigned char *frame = NewFrame(payload, kind);
  return link->SendMsg(frame, static_cast<int>(kDpMsgHdrLen + payload.size()));
}

class OrvaDPLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = linktest::TempDir();
    path_ = dir_ + "/orva_link";
  }

  // A link on path_ with the probe's handlers and 'check'.
  LinkRef MakeLink(DataplaneLink::CheckHandler check = DataplaneLink::CheckHandler(), uid_t peerAccount = 0,
                   const std::string &path = "") {
    // An empty 'path' stands for path_, since a default argument cannot name a member.
    return LinkRef(new OrvaDPLink(path.empty() ? path_ : path, LinkProbe::MsgHandlerOf(probe_),
                                  LinkProbe::StatusHandlerOf(probe_), check, peerAccount));
  }

  // A stand-in and a link connected to it.
  LinkRef Connected(OrvAgentStandIn &agent) {
    // Waits for both ends, so on return one status, LinkUp, has been seen. This is why the tests
    // wait for two statuses to see the link go down and for three to see it back up.
    LinkRef link = MakeLink();
    EXPECT_TRUE(link->Open());
    EXPECT_TRUE(probe_->WaitStatuses(1));
    EXPECT_TRUE(agent.WaitConns(1));
    return link;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<LinkProbe> probe_ = LinkProbe::Make();
};

TEST_F(OrvaDPLinkTest, WithoutListenerOpenSucceedsAndConnectsOnceTheAgentListens) {
  // Taken before the link opens, so that lines of earlier tests cannot satisfy the wait.
  size_t mark = LogCapture::Mark();
  LinkRef link = MakeLink();
  EXPECT_TRUE(link->Open());
  EXPECT_TRUE(LogCapture::WaitLine(
      mark, {"Could not connect to AF_UNIX socket (\"" + path_ + "\")", "errorCode=\"LCP00116\"", "level=\"error\""}));
  EXPECT_TRUE(probe_->Statuses().empty());

  // From here somebody listens on the path, and the next tick of the timer can connect.
  OrvAgentStandIn agent(path_);
  ASSERT_TRUE(probe_->WaitStatuses(1, kTick));
  EXPECT_EQ(probe_->Statuses(), std::vector<DataplaneLink::LinkStatus>{DataplaneLink::LinkUp});
  EXPECT_TRUE(agent.WaitConns(1));
  EXPECT_TRUE(link->IsConnected());
}

TEST_F(OrvaDPLinkTest, FramesFromTheAgentArriveWholeHowEverTheyAreCut) {
  OrvAgentStandIn agent(path_);
  LinkRef link = Connected(agent);

  struct Case {
    const char *what;
    int kind;
    size_t payload;
    size_t piece;
  } cases[] = {
      {"empty payload", 1, 0, 0},
      {"header in pieces of 2, body in pieces of 3", 4, 20, 2},
      {"70,000 bytes in pieces of 999", 2, 70000 - 6, 999},
      {"any kind byte", 0xEE, 5, 1},
  };
  size_t n = 0;
  for (const Case &c : cases) {
    // The seed is the number of the case, so a frame delivered twice would not pass for the next
    // one.
    std::string frame = FrameBytes(c.kind, Payload(c.payload, static_cast<char>(n)));
    agent.Raw(frame, c.piece);
    ++n;
    ASSERT_TRUE(probe_->WaitMsgs(n)) << c.what;
    // One frame must give exactly one message, however many pieces it came in. The message holds
    // the header as well, so it is compared with the whole frame.
    ASSERT_EQ(probe_->Msgs().size(), n) << c.what;
    EXPECT_EQ(probe_->Msgs().back(), frame) << c.what;
  }
  EXPECT_EQ(probe_->Msgs()[0].size(), 6u);
  EXPECT_EQ(probe_->Msgs()[2].size(), 70000u);
}

TEST_F(OrvaDPLinkTest, FramesToTheAgentCarryFlagsZeroAndTheirLength) {
  OrvAgentStandIn agent(path_);
  LinkRef link = Connected(agent);

  // 70,000 does not fit in 16 bits: a length cut to those would read 4464.
  std::vector<std::string> payloads = {"", Payload(70000 - 6, 'a'), "xyz"};
  for (const std::string &p : payloads) {
    EXPECT_TRUE(Send(link, p));
  }
  ASSERT_TRUE(agent.WaitCount(3));
  for (size_t i = 0; i < payloads.size(); ++i) {
    OrvAgentStandIn::Frame f = agent.Get(static_cast<int>(i));
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.length, 6 + payloads[i].size());
    EXPECT_EQ(f.payload, payloads[i]);
  }
  EXPECT_EQ(agent.Bad(), 0);
}

TEST_F(OrvaDPLinkTest, AgentClosingBetweenFramesTakesTheLinkDownAndTheNextTickReconnects) {
  OrvAgentStandIn agent(path_);
  LinkRef link = Connected(agent);

  size_t mark = LogCapture::Mark();
  agent.Close();
  ASSERT_TRUE(probe_->WaitStatuses(2));
  EXPECT_EQ(probe_->Statuses()[1], DataplaneLink::LinkDown);
  EXPECT_TRUE(LogCapture::WaitLine(
      mark, {"OrvaDPLink " + path_ + ": recv 0 byte header, the peer has performed an orderly shutdown",
             "errorCode=\"LCP00119\"", "level=\"error\""}));

  ASSERT_TRUE(probe_->WaitStatuses(3, kTick));
  EXPECT_EQ(probe_->Statuses()[2], DataplaneLink::LinkUp);
  EXPECT_TRUE(agent.WaitConns(2));
}

TEST_F(OrvaDPLinkTest, AgentClosingInsideAFrameDeliversNothing) {
  OrvAgentStandIn agent(path_);
  LinkRef link = Connected(agent);

  size_t mark = LogCapture::Mark();
  agent.Raw(FrameBytes(1, Payload(100, 'q')).substr(0, 40));
  agent.Close();
  ASSERT_TRUE(probe_->WaitStatuses(2));
  EXPECT_EQ(probe_->Statuses()[1], DataplaneLink::LinkDown);
  EXPECT_TRUE(LogCapture::WaitLine(
      mark,
      {"OrvaDPLink " + path_ + ": recv 0 byte body, the peer has performed an orderly shutdown", "level=\"verbose\""}));
  for (const std::string &line : LogCapture::Lines(mark, "recv 0 byte body")) {
    EXPECT_EQ(line.find("errorCode"), std::string::npos) << line;
  }
  EXPECT_TRUE(probe_->Msgs().empty());
}

TEST_F(OrvaDPLinkTest, FramesSentWhileDownAreHeldInOrderAndTheNextSenderWaits) {
  OrvAgentStandIn agent(path_);
  LinkRef link = Connected(agent);
  // Comes before Close(), or a tick could reconnect the link and drain the frames while the loop
  // below still fills it up.
  agent.Unlisten();
  agent.Close();
  ASSERT_TRUE(probe_->WaitStatuses(2));

  // 1024 frames are taken while the link is down, and each call returns without anything being
  // sent.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(Send(link, "frame " + std::to_string(i)));
  }
  // Runs on a thread of its own because the call blocks until a held frame has gone out. The
  // timeout below is the proof that it does.
  std::future<bool> last = std::async(std::launch::async, [&] { return Send(link, "frame 1024"); });
  EXPECT_EQ(last.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the 1025th frame was taken while 1024 were held";

  agent.Listen();
  // The wait must cover a tick of 5 seconds before the frames can flow.
  ASSERT_TRUE(agent.WaitCount(1025, 20000));
  EXPECT_TRUE(last.get());
  for (int i = 0; i < 1025; ++i) {
    OrvAgentStandIn::Frame f = agent.Get(i);
    // Connections count from 1, so all the held frames went out on the second.
    EXPECT_EQ(f.conn, 2);
    ASSERT_EQ(f.payload, "frame " + std::to_string(i));
  }
}

// 5 is one less than the header alone and kDpMsgMaxLen + 1 one more than the upper bound; 0 and
// 0xFFFFFFFF are the ends of the range.
TEST_F(OrvaDPLinkTest, FrameLengthOutsideTheBoundsClosesTheLinkBeforeAllocating) {
  struct Case {
    uint32_t length;
  } cases[] = {{0}, {5}, {kDpMsgMaxLen + 1}, {0xFFFFFFFFu}};
  for (const Case &c : cases) {
    // Each case has a path and a probe of its own, so its statuses count from 1 again.
    std::string path = dir_ + "/bad" + std::to_string(c.length);
    OrvAgentStandIn agent(path);
    std::shared_ptr<LinkProbe> probe = LinkProbe::Make();
    LinkRef link(new OrvaDPLink(path, LinkProbe::MsgHandlerOf(probe), LinkProbe::StatusHandlerOf(probe),
                                DataplaneLink::CheckHandler()));
    link->Open();
    ASSERT_TRUE(probe->WaitStatuses(1)) << c.length;

    size_t mark = LogCapture::Mark();
    std::string header(kDpMsgHdrLen, '\0');
    DpMsgHdrSet(&header[0], 1, c.length);
    agent.Raw(header + "body");
    ASSERT_TRUE(probe->WaitStatuses(2)) << c.length;
    EXPECT_EQ(probe->Statuses()[1], DataplaneLink::LinkDown) << c.length;
    EXPECT_TRUE(LogCapture::WaitLine(
        mark, {"OrvaDPLink " + path + ": invalid frame length " + std::to_string(c.length), "errorCode=\"LCP00119\""}))
        << c.length;
    EXPECT_TRUE(agent.WaitClosed()) << c.length;
    EXPECT_TRUE(probe->Msgs().empty()) << c.length;
  }
}

TEST_F(OrvaDPLinkTest, AFrameCutOffByAReconnectNeverReachesTheNewConnection) {
  // The agent stops reading, so the writer is stuck inside a large frame;
  // the check then fails, and the same tick reconnects. What the writer had
  // left of that frame must not go out on the new connection, whatever
  // descriptor number it got.
  OrvAgentStandIn agent(path_);
  // The check handler holds its own reference to the flag, so the flag lives as long as the
  // handler may be called.
  std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(true);
  LinkRef link = MakeLink([healthy](int) { return healthy->load(); });
  link->Open();
  ASSERT_TRUE(probe_->WaitStatuses(1));
  ASSERT_TRUE(agent.WaitConns(1));

  agent.Hold();
  size_t mark = LogCapture::Mark();
  // 4 MiB is far more than a socket buffer usually holds, so with nobody reading the write cannot
  // finish.
  ASSERT_TRUE(Send(link, Payload(4 * 1024 * 1024, 'L')));
  ASSERT_TRUE(LogCapture::WaitLine(mark, {"OrvaDPLink: get a message from controller"}));
  // The log line shows that the writer has taken the frame; the pause lets it fill the buffer and
  // get stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  *healthy = false;
  ASSERT_TRUE(probe_->WaitStatuses(2, kTick));
  *healthy = true;
  ASSERT_TRUE(probe_->WaitStatuses(3, kTick));
  EXPECT_EQ(probe_->Statuses(), (std::vector<DataplaneLink::LinkStatus>{DataplaneLink::LinkUp, DataplaneLink::LinkDown,
                                                                        DataplaneLink::LinkUp}));
  ASSERT_TRUE(agent.WaitConns(2));

  ASSERT_TRUE(Send(link, "after the reconnect"));
  ASSERT_TRUE(agent.WaitCount(1));
  OrvAgentStandIn::Frame f = agent.Get(0);
  EXPECT_EQ(f.conn, 2);
  EXPECT_EQ(f.payload, "after the reconnect");
  // The large frame never counts as received, and leftovers of it on the new connection would have
  // been read as a header and spoiled the frame behind them.
  EXPECT_EQ(agent.Count(), 1);
  EXPECT_EQ(agent.Bad(), 0);
}

TEST_F(OrvaDPLinkTest, PeerMustBeRootOrTheConfiguredAccount) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the stand-in under another account";
  }
  const uid_t kNobody = 65534;
  OrvAgentStandIn agent(path_, {"--uid", std::to_string(kNobody)});

  size_t mark = LogCapture::Mark();
  // MakeLink() passes account 0 by default, so root is the one peer this link accepts.
  LinkRef rootOnly = MakeLink();
  rootOnly->Open();
  EXPECT_TRUE(
      LogCapture::WaitLine(mark, {"Refused AF_UNIX socket peer " + path_ + ": uid 65534", "errorCode=\"LCP00116\""}));
  EXPECT_FALSE(rootOnly->IsConnected());
  EXPECT_TRUE(probe_->Statuses().empty());

  // The refused link is still open on the same path; with a probe of its own the second link's
  // statuses cannot mix with the first one's.
  std::shared_ptr<LinkProbe> allowedProbe = LinkProbe::Make();
  LinkRef allowed(new OrvaDPLink(path_, LinkProbe::MsgHandlerOf(allowedProbe), LinkProbe::StatusHandlerOf(allowedProbe),
                                 DataplaneLink::CheckHandler(), kNobody));
  allowed->Open();
  ASSERT_TRUE(allowedProbe->WaitStatuses(1));
  EXPECT_EQ(allowedProbe->Statuses()[0], DataplaneLink::LinkUp);
  EXPECT_TRUE(Send(allowed, "hello"));
  ASSERT_TRUE(agent.WaitCount(1));
  EXPECT_EQ(agent.Get(0).payload, "hello");
}

TEST_F(OrvaDPLinkTest, PathTooLongForASocketAddressIsNotCut) {
  // An agent listens on the first 107 characters of the configured path; a
  // link that cut the path would reach it.
  std::string dir = dir_ + "/" + std::string(60, 'd');
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string longPath = dir + "/" + std::string(120, 's');
  std::string cut = longPath.substr(0, 107);
  OrvAgentStandIn agent(cut);

  size_t mark = LogCapture::Mark();
  LinkRef link = MakeLink(DataplaneLink::CheckHandler(), 0, longPath);
  EXPECT_TRUE(link->Open());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"Could not connect to AF_UNIX socket (\"" + longPath + "\")",
                                          "longer than 107 characters", "errorCode=\"LCP00116\""}));
  EXPECT_FALSE(agent.WaitConns(1, 500));
  EXPECT_TRUE(probe_->Statuses().empty());
}

}  // namespace
}  // namespace Vantic
