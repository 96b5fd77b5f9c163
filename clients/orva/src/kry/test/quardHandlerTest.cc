// The host-daemon socket server against an in-process daemon stand-in on
// the fixed socket path (inside the sandbox): immediate answers, worker
// replies, framing across writes, the payload cap and the worker limit.
// The server runs once for the whole suite, as in the agent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Logger.h"
#include "QuardHandler.h"
#include "fakeQuard.h"
#include "orvaLogLines.h"

namespace {

using krytest::FakeDaemon;
using krytest::Msg;
using orvatest::LinesWith;

// Gives the full fixed-width payload of a port request, in which only the vif differs between
// callers.
std::vector<uint8_t> Vnic(const std::string &vif) {
  VnicUpdateRequest v;
  v.vNicUUID = vif;
  v.onId = "a1921250-382c-995d-2ae4-56c5c6fbe601";
  return EncodeVnicUpdateRequest(v);
}

// The daemon and the log capture are static because one server, and one connection at a time,
// serves all the tests. Each test therefore has to leave the connection usable and no hook behind.
class QuardServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a socket whose other end has closed would otherwise end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    orv::Logger::logLevel = orv::LVL_VERBOSE;
    capture = new zubtest::LogCapture();
    // The pipe must exist before the server starts, because a byte written to it is what tells the
    // server to end.
    ASSERT_EQ(0, pipe(fdShutdown));
    // The server is the side that connects, so the listening end has to be there before Start.
    daemon = new FakeDaemon();
    QuardHandler::GetInstance()->Start();
    ASSERT_TRUE(daemon->Accept(10000));
  }
  static void TearDownTestSuite() {
    char one = 1;
    // The shutdown byte comes first, then Join, and only then the deletes, since the server may
    // use the connection and write log lines until it has ended.
    ASSERT_EQ(1, write(fdShutdown[1], &one, 1));
    QuardHandler::GetInstance()->Join();
    EXPECT_EQ(1u, LinesWith("QuardHandler ended").size());
    EXPECT_EQ(0, QuardHandler::GetInstance()->PoolSize());
    delete daemon;
    delete capture;
  }
  static FakeDaemon *daemon;
  static zubtest::LogCapture *capture;
};
FakeDaemon *QuardServer::daemon = nullptr;
zubtest::LogCapture *QuardServer::capture = nullptr;

// The version 2 in the header draws the mismatch answer. Comparing the encoded bytes shows that
// nothing but the result and the length differs from what was sent.
TEST_F(QuardServer, ImmediateAnswersEchoTheHeader) {
  OpaqueNetworkMsg sent = Msg(DETACH_PORT, 0, "op-v2", 2);
  daemon->Send(sent);
  OpaqueNetworkMsg got;
  std::string payload;
  ASSERT_TRUE(daemon->Reply(got, payload));
  EXPECT_EQ(NETWORK_OP_IPC_VERSION_MISMATCHED, got.opResult);
  EXPECT_EQ(0u, got.dataLen);
  sent.opResult = NETWORK_OP_IPC_VERSION_MISMATCHED;
  sent.dataLen = 0;
  uint8_t a[OpaqueNetworkMsg::kSize], b[OpaqueNetworkMsg::kSize];
  EncodeOpaqueNetworkMsg(sent, a);
  EncodeOpaqueNetworkMsg(got, b);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));

  // Bad magic: nothing comes back, and the next message is still read.
  OpaqueNetworkMsg bad = Msg(ATTACH_PORT, 0, "op-bad");
  bad.magic = 0x1234;
  daemon->Send(bad);
  EXPECT_TRUE(daemon->Read(1, 300).empty());
  // The first reply to arrive carries op-9, which also shows that the message with the bad magic
  // was not answered late.
  daemon->Send(Msg(MAX_OP_NUM, 0, "op-9"));
  ASSERT_TRUE(daemon->Reply(got, payload));
  EXPECT_EQ("op-9", OpIdText(got));
  EXPECT_EQ(NETWORK_OP_NOT_SUPPORTED, got.opResult);
  EXPECT_EQ(1u, LinesWith("errorCode=\"ZUB42031\"").size());
}

// A missing payload fails only for the port operation. ADD_NETWORK and operation 0 succeed without
// one.
TEST_F(QuardServer, WorkersAnswerPortAndOtherOperations) {
  struct Case {
    uint32_t op;
    bool withPayload;
    int32_t result;
    // The error text travels with its closing NUL, so the NUL is part of the expected payload.
    std::string payload;
  } cases[] = {{DETACH_PORT, false, NETWORK_OP_FAILURE, std::string("missing payload in a vif request") + '\0'},
               {ATTACH_PORT, true, NETWORK_OP_SUCCESS, ""},
               {ADD_NETWORK, false, NETWORK_OP_SUCCESS, ""},
               {0, false, NETWORK_OP_SUCCESS, ""}};
  for (const Case &c : cases) {
    std::vector<uint8_t> body = c.withPayload ? Vnic("vif-1") : std::vector<uint8_t>();
    daemon->Send(Msg(c.op, static_cast<uint32_t>(body.size()), "op-w" + std::to_string(c.op)), body);
    OpaqueNetworkMsg got;
    std::string payload;
    ASSERT_TRUE(daemon->Reply(got, payload)) << c.op;
    EXPECT_EQ(c.result, got.opResult) << c.op;
    EXPECT_EQ(c.payload, payload) << c.op;
    // The ttl comes back as sent, whatever the result.
    EXPECT_EQ(77u, got.ttl);
  }
}

TEST_F(QuardServer, PayloadInPiecesIsReadWhole) {
  std::vector<uint8_t> body = Vnic("vif-pieces");
  OpaqueNetworkMsg m = Msg(ATTACH_PORT_TO_VIF_UUID, static_cast<uint32_t>(body.size()), "op-pieces");
  uint8_t head[OpaqueNetworkMsg::kSize];
  EncodeOpaqueNetworkMsg(m, head);
  std::vector<uint8_t> all(head, head + sizeof head);
  all.insert(all.end(), body.begin(), body.end());
  // The first cut falls inside the header, in the id field, and the second inside the payload. The
  // pauses between the writes give the server time to see each piece alone, so it has to keep
  // partial data in both stages.
  size_t cut1 = 200, cut2 = 700;
  daemon->Send(all.data(), cut1);
  usleep(50000);
  daemon->Send(all.data() + cut1, cut2 - cut1);
  usleep(50000);
  daemon->Send(all.data() + cut2, all.size() - cut2);
  OpaqueNetworkMsg got;
  std::string payload;
  ASSERT_TRUE(daemon->Reply(got, payload));
  EXPECT_EQ("op-pieces", OpIdText(got));
  EXPECT_EQ(NETWORK_OP_SUCCESS, got.opResult);
  // Nothing more may come back, since bytes left over from the pieces could be taken for another
  // message.
  EXPECT_TRUE(daemon->Read(1, 300).empty());
}

TEST_F(QuardServer, ThirtyBusyWorkersQueueTheNext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because many workers raise it while the test thread reads it.
  std::atomic<int> served{0};
  QuardHandler *h = QuardHandler::GetInstance();
  // Requests of other names return at once, so only the ones made here hold a worker.
  h->SetServeHookForTest([&](const VifRequest &r) {
    if (r._opId.compare(0, 5, "busy-") != 0) return;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    // The last touch of the test's objects: the test may end right after.
    served++;
  });
  // One request more than the 30 workers allowed, so exactly one has to wait in the queue.
  for (int i = 0; i < 31; i++) {
    h->AddNewRequest(std::make_shared<VifRequest>("busy-" + std::to_string(i), "lp", "ls", "tz"));
  }
  // Workers start on their own threads, so the state is polled for up to 30 seconds instead of
  // being checked once.
  for (int i = 0; i < 3000 && !(h->PoolSize() == 30 && h->PendingCount() == 1); i++) usleep(10000);
  EXPECT_EQ(30, h->PoolSize());
  EXPECT_EQ(1, h->PendingCount());
  EXPECT_EQ(0, h->FreeCount());
  {
    // The flag is set under the lock so that a worker cannot test it, find it false and then miss
    // the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && served < 31; i++) usleep(10000);
  EXPECT_EQ(31, served.load());
  EXPECT_EQ(0, h->PendingCount());
  EXPECT_LE(h->PoolSize(), 30);
  // The hook refers to local variables of this test, so it has to be gone before they are.
  h->SetServeHookForTest(nullptr);
}

TEST_F(QuardServer, AWorkerThatDiesLeavesThePool) {
  QuardHandler *h = QuardHandler::GetInstance();
  std::atomic<int> served{0};
  h->SetServeHookForTest([&](const VifRequest &r) {
    if (r._opId == "die-1") throw std::runtime_error("worker broke");
    served++;
  });
  // Waits until every worker is idle, so that the size taken next is stable and a drop of one can
  // be put down to the request that throws.
  for (int i = 0; i < 3000 && h->FreeCount() != h->PoolSize(); i++) usleep(10000);
  int before = h->PoolSize();
  h->AddNewRequest(std::make_shared<VifRequest>("die-1", "lp", "ls", "tz"));
  ASSERT_NE("", orvatest::WaitLine("errorCode=\"ZUB42000\""));
  // The dead worker is not replaced at once. The pool stays one smaller until new requests call
  // for more workers.
  for (int i = 0; i < 3000 && h->PoolSize() != before - 1; i++) usleep(10000);
  EXPECT_EQ(before - 1, h->PoolSize());
  EXPECT_EQ(1u, LinesWith("failed in process request [die-1]: unknown exception").size());
  // The pool goes on serving, with a new worker when none is free.
  for (int i = 0; i < 40; i++) {
    h->AddNewRequest(std::make_shared<VifRequest>("after-" + std::to_string(i), "lp", "ls", "tz"));
  }
  for (int i = 0; i < 3000 && served < 40; i++) usleep(10000);
  EXPECT_EQ(40, served.load());
  EXPECT_LE(h->PoolSize(), 30);
  h->SetServeHookForTest(nullptr);
}

TEST_F(QuardServer, OversizedPayloadDropsTheConnection) {
  // One byte over the cap of 970, and only the header is sent. The announced length alone is
  // enough for the server to close the connection.
  daemon->Send(Msg(DETACH_PORT, 971, "op-big"));
  bool eof = false;
  daemon->Read(1, 30000, &eof);
  EXPECT_TRUE(eof);
  // The server connects again at once and serves the new connection.
  ASSERT_TRUE(daemon->Accept(5000));
  // The new connection starts with a fresh header, so nothing from the dropped message may carry
  // over into it.
  daemon->Send(Msg(ADD_NETWORK, 0, "op-after"));
  OpaqueNetworkMsg got;
  std::string payload;
  ASSERT_TRUE(daemon->Reply(got, payload));
  EXPECT_EQ("op-after", OpIdText(got));
}

}  // namespace
