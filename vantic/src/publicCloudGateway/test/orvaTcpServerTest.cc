// The gateway TCP server against remote-agent stand-ins on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gwServerFixture.h"
#include "linkTestSupport.h"
#include "remoteAgentStandIn.h"

namespace Vantic {
namespace {

using gwtest::Frame;
using gwtest::ServerRun;
using linktest::LogCapture;
using orvtest::RemoteAgentStandIn;

TEST(OrvaTcpServer, CutsTheStreamIntoWholeFrames) {
  ServerRun run;
  RemoteAgentStandIn agent(run.server->Port());
  agent.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  std::string big = Frame(std::string(1019, 'x'));  // 1,025 bytes in all
  std::string two = Frame("ab") + Frame("cde");
  std::string empty = Frame("");
  agent.Raw(big);
  agent.Raw(two);
  agent.Raw(empty);
  agent.Raw(Frame(std::string(40, 'y')), 7);  // one frame over many segments
  ASSERT_TRUE(run.recorder->WaitFrames(5));
  std::vector<std::pair<uint64_t, std::string>> frames = run.recorder->Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].second, big);
  EXPECT_EQ(frames[1].second, Frame("ab"));
  EXPECT_EQ(frames[2].second, Frame("cde"));
  EXPECT_EQ(frames[3].second, empty);
  EXPECT_EQ(frames[3].second.size(), 6u);
  EXPECT_EQ(frames[4].second, Frame(std::string(40, 'y')));
  for (const auto &f : frames) {
    EXPECT_EQ(f.first, 2u);
  }
}

// Whether the channel lock was free for others while each frame was handed
// on: a 16 MiB frame is decoded and weighed there.
class LockWitness : public OrvaTcpConnectionListener {
 public:
  void OnConnectionStatus(uint64_t &, bool) override {}
  void OnData(uint64_t &, const unsigned char *, size_t length) override {
    freeAtFrame.emplace_back(length, gwtest::ChannelLockFreeElsewhere());
  }
  std::vector<std::pair<size_t, bool>> freeAtFrame;
};

TEST(OrvaTcpServer, FramesAreHandedOnWithoutTheChannelLock) {
  auto witness = std::make_shared<LockWitness>();
  ServerRun run(GwAcceptPolicy(), witness);
  RemoteAgentStandIn agent(run.server->Port());
  agent.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  agent.Raw(Frame("ab"));
  agent.Raw(Frame(std::string((16 << 20) - 6, 'x')));
  // The witness hears of each frame before the recorder does.
  ASSERT_TRUE(run.recorder->WaitFrames(2));
  std::vector<std::pair<size_t, bool>> expected = {{8, true}, {16u << 20, true}};
  EXPECT_EQ(witness->freeAtFrame, expected);
}

// Up to kKeptCapacity the buffer keeps what the largest frame needed; a
// larger one is let go once its frame has been handed on.
TEST(OrvaTcpServer, BufferGrowsByDoublingAndShrinksBackAfterALargeFrame) {
  ServerRun run;
  RemoteAgentStandIn agent(run.server->Port());
  agent.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  struct Step {
    size_t frame;
    size_t capacity;
  } steps[] = {{1024, 1024},    {1025, 2048}, {100, 2048},  {3000, 4096},
               {1 << 20, 1024}, {3000, 4096}, {4096, 4096}, {4097, 1024},
               {65536, 1024}};
  size_t n = 0;
  for (const Step &s : steps) {
    agent.Raw(Frame(std::string(s.frame - 6, 'z')));
    ASSERT_TRUE(run.recorder->WaitFrames(++n));
    EXPECT_EQ(run.recorder->Frames().back().second.size(), s.frame);
    EXPECT_EQ(run.server->ReceiveBufferOf(2), s.capacity) << s.frame;
  }
}

TEST(OrvaTcpServer, AFrameThatStallsIsClosedAfterItsTimeOut) {
  GwAcceptPolicy policy;
  policy.frameTimeout = std::chrono::milliseconds(1000);
  // The idle one keeps its slot however slowly the test runs.
  policy.firstFrameTimeout = std::chrono::minutes(10);
  ServerRun run(policy);
  RemoteAgentStandIn idle(run.server->Port());
  idle.Connect();
  RemoteAgentStandIn slow(run.server->Port());
  slow.Connect();
  RemoteAgentStandIn stalled(run.server->Port());
  stalled.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  size_t mark = LogCapture::Mark();
  // 1,000 bytes announced, 10 sent, then nothing.
  stalled.Raw(std::string("\0\0\0\0\x03\xe8", 6) + std::string(10, 's'));
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_TRUE(LogCapture::WaitLine(
      mark,
      {"GW: remote agent 127.0.0.1 (connection 4) did not send its first frame in time, closed"}));
  // A frame whose pieces keep coming within the time-out is whole.
  slow.Raw(Frame(std::string(100, 'y')), 53);
  ASSERT_TRUE(run.recorder->WaitFrames(1));
  EXPECT_EQ(run.recorder->Frames()[0], std::make_pair(uint64_t{3}, Frame(std::string(100, 'y'))));
  // A connection with no frame in progress may stay quiet: the idle one
  // has been so for longer than the time-out already.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run.server->OpenConnections(), 2u);
  for (const auto &status : run.recorder->Statuses()) {
    EXPECT_TRUE(status.second || status.first == 4) << status.first;
  }
}

// Every slot a peer holds has a deadline: its first frame, and the rest of
// a frame begun, header or payload.
TEST(OrvaTcpServer, AConnectionThatStopsPartWayIsClosed) {
  GwAcceptPolicy policy;
  policy.firstFrameTimeout = std::chrono::milliseconds(800);
  policy.frameTimeout = std::chrono::milliseconds(800);
  ServerRun run(policy);
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"half a header", std::string("\0\0\0", 3)},
      {"a frame, then half a header", Frame("a") + std::string("\0\0\0", 3)},
      {"a frame, then part of one", Frame("a") + std::string("\0\0\0\0\0\x64", 6) + "abc"},
  };
  std::vector<std::unique_ptr<RemoteAgentStandIn>> agents;
  size_t mark = LogCapture::Mark();
  for (const auto &c : cases) {
    agents.push_back(std::make_unique<RemoteAgentStandIn>(run.server->Port()));
    agents.back()->Connect();
    ASSERT_TRUE(run.recorder->WaitStatuses(agents.size()));
    if (!c.bytes.empty()) {
      agents.back()->Raw(c.bytes);
    }
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(agents[i]->WaitClosed(10000));
  }
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: remote agent 127.0.0.1 (connection 2) did not send its first frame in "
                                          "time, closed (0 more closed so since the last such line)"}));
  EXPECT_EQ(run.server->OpenConnections(), 0u);
  GwAcceptPolicy defaults;
  EXPECT_EQ(defaults.firstFrameTimeout.count(), 30000);
  EXPECT_EQ(defaults.frameTimeout.count(), 30000);
  EXPECT_EQ(defaults.idleTimeout.count(), 300000);
}

// An agent quiet between frames keeps its slot (the protocol has no
// keep-alive); past the idle time it gives it up to a new connection that
// finds none free, its address's or the gateway's. The server's slot choice
// is driven with the time handed in, as the server drives it.
TEST(OrvaTcpServer, AQuietConnectionGivesUpItsSlotOnlyWhenOneIsWanted) {
  GwAcceptPolicy policy;
  policy.idleTimeout = std::chrono::milliseconds(1000);
  policy.maxPerAddress = 2;
  policy.maxConnections = 3;
  GwSlotTable table(policy);
  enum Op { kOpen, kFrame, kClose, kDecide };
  struct Step {
    Op op;
    long ms;
    uint64_t id;  // kDecide: the connection expected to go (0: none)
    const char *peer;
    GwSlotVerdict::Kind kind;
  } steps[] = {
      {kOpen, 0, 2, "127.0.0.1", GwSlotVerdict::kAccept},
      {kOpen, 0, 3, "127.0.0.1", GwSlotVerdict::kAccept},
      {kFrame, 0, 2, "", GwSlotVerdict::kAccept},
      // Within the idle time a full address refuses the newcomer.
      {kDecide, 500, 0, "127.0.0.1", GwSlotVerdict::kRefuse},
      // One that keeps sending frames is never quiet for long.
      {kFrame, 300, 3, "", GwSlotVerdict::kAccept},
      {kFrame, 600, 3, "", GwSlotVerdict::kAccept},
      {kFrame, 900, 3, "", GwSlotVerdict::kAccept},
      {kFrame, 1200, 3, "", GwSlotVerdict::kAccept},
      {kFrame, 1500, 3, "", GwSlotVerdict::kAccept},
      // While there is room, nobody's slot is wanted.
      {kDecide, 1800, 0, "127.0.0.2", GwSlotVerdict::kAccept},
      // Past it, the quiet one gives its slot to its own address's newcomer.
      {kDecide, 1800, 2, "127.0.0.1", GwSlotVerdict::kEvict},
      {kClose, 1800, 2, "", GwSlotVerdict::kAccept},
      {kOpen, 1800, 5, "127.0.0.1", GwSlotVerdict::kAccept},
      {kOpen, 1800, 6, "127.0.0.2", GwSlotVerdict::kAccept},
      {kFrame, 1900, 6, "", GwSlotVerdict::kAccept},
      {kFrame, 1900, 5, "", GwSlotVerdict::kAccept},
      // The gateway full, its address's limit not reached: an idle slot of an
      // address holding more than the newcomer's goes, not a busy one.
      {kFrame, 2800, 3, "", GwSlotVerdict::kAccept},
      {kDecide, 2800, 0, "127.0.0.2", GwSlotVerdict::kRefuse},
      {kFrame, 2950, 6, "", GwSlotVerdict::kAccept},
      {kDecide, 3100, 5, "127.0.0.2", GwSlotVerdict::kEvict},
      // A fresh address takes the quietest slot of the address holding the
      // most, idle or not.
      {kDecide, 3100, 5, "127.0.0.3", GwSlotVerdict::kEvict},
      {kFrame, 3100, 5, "", GwSlotVerdict::kAccept},
      {kDecide, 3100, 3, "127.0.0.3", GwSlotVerdict::kEvict},
  };
  GwTime start = std::chrono::steady_clock::now();
  for (const Step &s : steps) {
    GwTime now = start + std::chrono::milliseconds(s.ms);
    SCOPED_TRACE("at " + std::to_string(s.ms) + " ms, connection " + std::to_string(s.id));
    switch (s.op) {
      case kOpen:
        table.Open(s.id, boost::asio::ip::make_address(s.peer), now);
        break;
      case kFrame:
        table.FrameBegun(s.id, now);
        table.FrameDone(s.id, now);
        break;
      case kClose:
        table.Close(s.id);
        break;
      case kDecide: {
        GwNewcomer newcomer;
        newcomer.peer = boost::asio::ip::make_address(s.peer);
        GwSlotVerdict v = Decide(newcomer, table, now);
        EXPECT_EQ(v.kind, s.kind) << v.why;
        EXPECT_EQ(v.evict, s.id) << v.why;
        break;
      }
    }
  }
}

// What the slot choice decides is carried out on the sockets: a refused
// newcomer is closed and costs no other agent its slot; its own address's
// quiet slot is what it may take.
TEST(OrvaTcpServer, ANewcomerThatIsRefusedCostsNoOneASlot) {
  GwAcceptPolicy policy;
  policy.idleTimeout = std::chrono::milliseconds(0);  // every slot between frames is idle
  policy.maxPerAddress = 2;
  policy.maxConnections = 3;
  ServerRun run(policy);
  RemoteAgentStandIn other(run.server->Port(), "127.0.0.2");
  other.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  other.Raw(Frame("o"));
  ASSERT_TRUE(run.recorder->WaitFrames(1));
  RemoteAgentStandIn a(run.server->Port(), "127.0.0.1");
  RemoteAgentStandIn b(run.server->Port(), "127.0.0.1");
  a.Connect();
  b.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  // The gateway is full and 127.0.0.1 at its limit, none of its slots
  // between frames: refused, and the other address's idle agent stays.
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn refused(run.server->Port(), "127.0.0.1");
  refused.Connect();
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(
      LogCapture::WaitLine(mark, {"GW: refused remote agent 127.0.0.1: 2 connections from that address already open"}));
  EXPECT_EQ(run.server->PeerOf(2), "127.0.0.2");
  EXPECT_EQ(run.server->OpenConnections(), 3u);
  a.Raw(Frame("a"));
  ASSERT_TRUE(run.recorder->WaitFrames(2));
  RemoteAgentStandIn again(run.server->Port(), "127.0.0.1");
  again.Connect();
  EXPECT_TRUE(a.WaitClosed());
  ASSERT_TRUE(run.recorder->WaitStatuses(5));
  EXPECT_EQ(run.server->PeerOf(2), "127.0.0.2");
  EXPECT_EQ(run.server->OpenConnections(), 3u);
  for (const auto &status : run.recorder->Statuses()) {
    EXPECT_TRUE(status.second || status.first == 3) << "only 127.0.0.1's own quiet agent went: " << status.first;
  }
}

// With every slot held, a fresh address is served: the address holding the
// most gives up its quietest connection, although none has been idle long.
TEST(OrvaTcpServer, AFullGatewayServesAFreshAddressAtTheCostOfTheAddressHoldingTheMost) {
  GwAcceptPolicy policy;
  policy.maxConnections = 3;
  ServerRun run(policy);
  std::vector<std::unique_ptr<RemoteAgentStandIn>> holders;
  for (const char *from : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    holders.push_back(std::make_unique<RemoteAgentStandIn>(run.server->Port(), from));
    holders.back()->Connect();
    ASSERT_TRUE(run.recorder->WaitStatuses(holders.size()));
    holders.back()->Raw(Frame("h"));
    ASSERT_TRUE(run.recorder->WaitFrames(holders.size()));
  }
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn fresh(run.server->Port(), "127.0.0.3");
  fresh.Connect();
  EXPECT_TRUE(holders[0]->WaitClosed());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: remote agent 127.0.0.1 (connection 2) holding one of the 2 slots of its "
                                          "address, the most any address holds, closed to free a slot for a new "
                                          "connection"}));
  ASSERT_TRUE(run.recorder->WaitStatuses(5));
  EXPECT_EQ(run.server->PeerOf(5), "127.0.0.3");
  fresh.Raw(Frame("f"));
  ASSERT_TRUE(run.recorder->WaitFrames(4));
  // One slot each: a slot would only change hands, so the next is refused.
  RemoteAgentStandIn next(run.server->Port(), "127.0.0.4");
  next.Connect();
  EXPECT_TRUE(next.WaitClosed());
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: refused remote agent 127.0.0.4: 3 remote agents already connected"}));
  EXPECT_EQ(run.server->OpenConnections(), 3u);
}

// Silent peers that fill every slot give them back; the refusals of a
// burst make one line.
TEST(OrvaTcpServer, SlotsHeldBySilentPeersComeFree) {
  GwAcceptPolicy policy;
  policy.maxConnections = 3;
  policy.firstFrameTimeout = std::chrono::milliseconds(4000);
  ServerRun run(policy);
  std::vector<std::unique_ptr<RemoteAgentStandIn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RemoteAgentStandIn>(run.server->Port(), "127.0.0." + std::to_string(i + 1)));
    silent.back()->Connect();
  }
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  size_t mark = LogCapture::Mark();
  // Plain sockets: the burst takes far less than the second a line stands for.
  for (int i = 0; i < 6; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(run.server->Port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    pollfd p = {fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&p, 1, 3000) == 1 && recv(fd, &byte, 1, 0) <= 0) << "closed at accept";
    close(fd);
  }
  EXPECT_EQ(LogCapture::Lines(mark, "GW: refused remote agent 127.0.0.9: 3 remote agents already connected").size(), 1u);
  for (auto &agent : silent) {
    EXPECT_TRUE(agent->WaitClosed(10000));
  }
  RemoteAgentStandIn late(run.server->Port(), "127.0.0.9");
  late.Connect();
  late.Raw(Frame("x"));
  ASSERT_TRUE(run.recorder->WaitFrames(1));
  EXPECT_EQ(run.server->OpenConnections(), 1u);
}

TEST(OrvaTcpServer, NumbersConnectionsFromTwoAndNeverReusesAnId) {
  ServerRun run;
  RemoteAgentStandIn a(run.server->Port());
  RemoteAgentStandIn b(run.server->Port());
  a.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  b.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(2));
  a.Close();
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  a.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(4));
  std::vector<std::pair<uint64_t, bool>> s = run.recorder->Statuses();
  EXPECT_EQ(s[0], std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(s[1], std::make_pair(uint64_t{3}, true));
  EXPECT_EQ(s[2], std::make_pair(uint64_t{2}, false));
  EXPECT_EQ(s[3], std::make_pair(uint64_t{4}, true));
  EXPECT_EQ(run.server->OpenConnections(), 2u);
}

// The gateway writes whole frames: its accepted sockets send each at once,
// without waiting for the peer's acknowledgement of the one before.
TEST(OrvaTcpServer, AcceptedSocketsSetNoDelay) {
  ServerRun run;
  RemoteAgentStandIn agent(run.server->Port());
  agent.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  int fd = run.server->NativeHandleOf(2);
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  socklen_t size = sizeof(noDelay);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

TEST(OrvaTcpServer, SendsQueuedFramesWholeAndInOrder) {
  ServerRun run;
  RemoteAgentStandIn agent(run.server->Port());
  agent.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  std::string first = Frame(std::string(200000, 'a'));
  std::string second = Frame("b");
  run.server->Send(2, reinterpret_cast<const unsigned char *>(first.data()), first.size());
  run.server->Send(2, reinterpret_cast<const unsigned char *>(second.data()), second.size());
  run.server->Send(9, reinterpret_cast<const unsigned char *>(second.data()), second.size());  // not connected
  ASSERT_TRUE(agent.WaitCount(2));
  EXPECT_EQ(agent.Get(0).length, first.size());
  EXPECT_EQ(agent.Get(1).payload, "b");
}

// What waits for a peer that does not read is bounded in bytes over all
// its address's connections, and in time; the peer is closed with a line
// and a reading peer on the same gateway still gets every frame.
TEST(OrvaTcpServer, WhatWaitsForAPeerThatDoesNotReadIsBounded) {
  struct Case {
    const char *name;
    size_t maxQueuedBytes;
    std::chrono::milliseconds writeTimeout;
    size_t frameBytes;
    int frames;
    const char *line;
  } cases[] = {
      // 32 MiB offered against 1 MiB: more than the socket buffers hold.
      {"bytes", 1u << 20, std::chrono::milliseconds(600000), 256u << 10, 128,
       "bytes waiting to be written over its connections, past 1048576, closed"},
      // One frame larger than the socket buffers, never read whole.
      {"time", 32u << 20, std::chrono::milliseconds(2000), 15u << 20, 1,
       "did not read a message of 15728640 bytes within 2000 ms, closed"},
  };
  for (const Case &c : cases) {
    GwAcceptPolicy policy;
    policy.maxQueuedBytes = c.maxQueuedBytes;
    policy.writeTimeout = c.writeTimeout;
    ServerRun run(policy);
    RemoteAgentStandIn deaf(run.server->Port());
    deaf.Connect();
    ASSERT_TRUE(run.recorder->WaitStatuses(1)) << c.name;
    // A second connection from the same address shares the bound.
    RemoteAgentStandIn deafToo(run.server->Port());
    deafToo.Connect();
    RemoteAgentStandIn reader(run.server->Port(), "127.0.0.2");
    reader.Connect();
    ASSERT_TRUE(run.recorder->WaitStatuses(3)) << c.name;
    deaf.Ok("stop-reading");
    deafToo.Ok("stop-reading");
    size_t mark = LogCapture::Mark();
    std::string frame = Frame(std::string(c.frameBytes - 6, 'q'));
    for (int i = 0; i < c.frames; ++i) {
      run.server->Send(2 + static_cast<uint64_t>(i % 2), reinterpret_cast<const unsigned char *>(frame.data()),
                       frame.size());
    }
    // The reader's frame is small: what it shows is that the deaf peers do
    // not hold it up, not how fast a loaded host takes 15 MiB in 2 s.
    std::string small = Frame(std::string((64u << 10) - 6, 'r'));
    run.server->Send(4, reinterpret_cast<const unsigned char *>(small.data()), small.size());
    EXPECT_TRUE(LogCapture::WaitLine(mark, {c.line})) << c.name;
    ASSERT_TRUE(run.recorder->WaitStatuses(4)) << c.name;
    EXPECT_EQ(run.recorder->Statuses()[3].second, false) << c.name;
    EXPECT_LE(run.server->QueuedFor(boost::asio::ip::make_address("127.0.0.1")), c.maxQueuedBytes) << c.name;
    ASSERT_TRUE(reader.WaitCount(1)) << c.name;
    EXPECT_EQ(reader.Get(0).length, small.size()) << c.name;
  }
}

TEST(OrvaTcpServer, RefusesFrameLengthsOutsideTheBounds) {
  struct Case {
    const char *name;
    std::string header;
  } cases[] = {
      {"below the header", std::string("\0\0\0\0\0\5", 6)},
      {"above 16 MiB", std::string("\0\0\x01\0\0\x01", 6)},
      {"4 GiB", std::string("\0\0\xff\xff\xff\xff", 6)},
  };
  for (const Case &c : cases) {
    ServerRun run;
    RemoteAgentStandIn agent(run.server->Port());
    agent.Connect();
    ASSERT_TRUE(run.recorder->WaitStatuses(1)) << c.name;
    size_t mark = LogCapture::Mark();
    agent.Raw(c.header);
    EXPECT_TRUE(agent.WaitClosed()) << c.name;
    EXPECT_TRUE(run.recorder->WaitStatuses(2)) << c.name;
    EXPECT_TRUE(run.recorder->Frames().empty()) << c.name;
    EXPECT_EQ(
        LogCapture::Lines(mark, "from remote agent 127.0.0.1 (connection 2) is outside 6..16777216, closed").size(), 1u)
        << c.name;
  }
}

TEST(OrvaTcpServer, AllowListClosesOtherAddressesBeforeAnyByte) {
  GwAcceptPolicy policy = MakeGwAcceptPolicy({"127.0.0.1"});
  ServerRun run(policy);
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn stranger(run.server->Port(), "127.0.0.3");
  stranger.Connect();
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_EQ(stranger.Received(), 0u);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: refused remote agent 127.0.0.3: not in allowedAgents"}));
  RemoteAgentStandIn friendOne(run.server->Port(), "127.0.0.1");
  friendOne.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  // The refused one used up id 2 but was never reported.
  EXPECT_EQ(run.recorder->Statuses()[0], std::make_pair(uint64_t{3}, true));
}

TEST(OrvaTcpServer, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  GwAcceptPolicy policy;
  policy.maxConnections = 1;
  ServerRun run(policy);
  RemoteAgentStandIn first(run.server->Port());
  first.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(1));
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn second(run.server->Port());
  second.Connect();
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(second.Received(), 0u);
  EXPECT_TRUE(LogCapture::WaitLine(mark, {"GW: refused remote agent 127.0.0.1: 1 remote agents already connected"}));
  EXPECT_EQ(MakeGwAcceptPolicy({}).maxConnections, 1024u);
}

TEST(OrvaTcpServer, ConnectionsFromOneAddressAreLimited) {
  GwAcceptPolicy policy;
  policy.maxPerAddress = 2;
  ServerRun run(policy);
  RemoteAgentStandIn a(run.server->Port(), "127.0.0.1");
  RemoteAgentStandIn b(run.server->Port(), "127.0.0.1");
  a.Connect();
  b.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(2));
  size_t mark = LogCapture::Mark();
  RemoteAgentStandIn third(run.server->Port(), "127.0.0.1");
  third.Connect();
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(third.Received(), 0u);
  EXPECT_TRUE(
      LogCapture::WaitLine(mark, {"GW: refused remote agent 127.0.0.1: 2 connections from that address already open"}));
  RemoteAgentStandIn other(run.server->Port(), "127.0.0.2");
  other.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(3));
  // A slot that closes is free again.
  a.Close();
  ASSERT_TRUE(run.recorder->WaitStatuses(4));
  RemoteAgentStandIn again(run.server->Port(), "127.0.0.1");
  again.Connect();
  ASSERT_TRUE(run.recorder->WaitStatuses(5));
  EXPECT_EQ(run.server->OpenConnections(), 3u);
  EXPECT_EQ(MakeGwAcceptPolicy({}).maxPerAddress, 32u);
}

TEST(OrvaTcpServer, AcceptPolicyFromTheSetting) {
  size_t mark = LogCapture::Mark();
  GwAcceptPolicy open = MakeGwAcceptPolicy({});
  EXPECT_FALSE(open.restricted);
  EXPECT_EQ(LogCapture::Lines(mark, "GW: allowedAgents is empty, accepting remote agents from any address").size(), 1u);
  mark = LogCapture::Mark();
  GwAcceptPolicy typo = MakeGwAcceptPolicy({"10.0.0.300"});
  EXPECT_TRUE(typo.restricted) << "a list of typing errors must not admit everyone";
  EXPECT_TRUE(typo.allowed.empty());
  EXPECT_EQ(LogCapture::Lines(mark, "[10.0.0.300] is not an IPv4 address").size(), 1u);
}

TEST(OrvaTcpServer, AcceptRetryDelayBacksOffAfterRepeatedFailures) {
  struct Case {
    unsigned failures;
    long ms;
  } cases[] = {{0, 0}, {1, 0}, {2, 10}, {3, 20}, {5, 80}, {8, 640}, {9, 1000}, {40, 1000}};
  for (const Case &c : cases) {
    EXPECT_EQ(AcceptRetryDelay(c.failures).count(), c.ms) << c.failures;
  }
}

}  // namespace
}  // namespace Vantic
