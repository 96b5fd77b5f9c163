// The channel's receive path without the bus: records handed to the
// library callback reach the client in order through the bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "crestolTestSupport.h"

namespace {

using namespace Crestol;
using crestoltest::Tag;
using zubtest::LogCapture;

// Records the order of the requests it is given; the first one blocks
// until released.
class SlowClient : public CrestolClient {
 public:
  using CrestolClient::CrestolClient;
  int ProcessReceivedMessage(const char *msg, int len, const MsgMetadata &) override {
    std::unique_lock<std::mutex> lock(mu);
    order.push_back(std::string(msg, static_cast<size_t>(len)));
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool entered = false;
  bool released = false;
};

// A payload record as the library hands it over: the callee owns the
// frame buffer that the other fields point into.
void Deliver(const std::string &app, const std::string &payload) {
  size_t n = app.size() + 1 + payload.size();
  auto *buf = static_cast<uint8_t *>(std::malloc(n));
  std::memcpy(buf, app.c_str(), app.size() + 1);
  std::memcpy(buf + app.size() + 1, payload.data(), payload.size());
  lunClientMessage m;
  std::memset(&m, 0, sizeof m);
  m.messageType = LUN_CLIENT_PAYLOAD;
  m.appType = reinterpret_cast<const char *>(buf);
  m.amqpPayload = buf + app.size() + 1;
  m.amqpPayloadLen = static_cast<int64_t>(payload.size());
  m.msgBuffer = buf;
  ZubClient::ZubClientRxCallbackWrapper(&m);
}

TEST(ChannelQueue, DropsThe1025thWhileBusyAndKeepsOrder) {
  const std::string app = "QueueApp";
  auto client = std::make_shared<SlowClient>(std::make_shared<crestoltest::CounterDfw>(app));
  auto zub = ZubClient::Init(app);
  ASSERT_TRUE(zub);
  zub->RegisterAggClient(client);
  // Records are dropped while no event loop runs; pretend it does.
  struct LoopFlag {
    LoopFlag() { ZubClient::MarkEventLoopStartedForTest(true); }
    ~LoopFlag() { ZubClient::MarkEventLoopStartedForTest(false); }
  } flag;

  Deliver(app, "busy");
  {
    std::unique_lock<std::mutex> lock(client->mu);
    ASSERT_TRUE(client->cv.wait_for(lock, std::chrono::seconds(30), [&] { return client->entered; }));
  }
  LogCapture log;
  for (int i = 0; i < 1025; ++i) {
    Deliver(app, std::to_string(i));
  }
  EXPECT_EQ(1, LogCapture::Count(Tag(10058)));
  EXPECT_EQ(1024u, zub->GetMsgQueue()->GetSize());
  Deliver("NoSuchApp", "x");
  EXPECT_EQ(1, LogCapture::Count(Tag(10056)));
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->released = true;
    client->cv.notify_all();
  }
  for (int i = 0; i < 3000 && zub->GetMsgQueue()->GetSize() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zub->Cleanup();
  ASSERT_EQ(1025u, client->order.size());
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(std::to_string(i), client->order[static_cast<size_t>(i) + 1]);
  }
}

TEST(ChannelQueue, RecordsAfterTheLoopStoppedAreDropped) {
  LogCapture log;
  Deliver("AnyApp", "x");
  EXPECT_EQ(1, LogCapture::Count(Tag(10057)));
}

TEST(Channel, NeverRegisteredSendsNothing) {
  LogCapture log;
  ZubClient z("Lonely");
  EXPECT_FALSE(z.SendMsgToZubWrapper("x", "T", "c", "r"));
  EXPECT_EQ(1, LogCapture::Count(Tag(10066)));
}

TEST(Channel, HelperFunctions) {
  EXPECT_EQ(3u, positiveDiff(5, 2));
  EXPECT_EQ(0u, positiveDiff(2, 5));
  std::weak_ptr<int> gone;
  EXPECT_THROW(LockWeakPtr(gone), Exception);
}

}  // namespace
