/*
 * Checks how MsgDispatcher hands a message to the sink registered under a domain and an id. The
 * fixture puts one RecordingSink per domain under id 2 before each test and takes both out
 * afterwards. Dispatched bytes end up as copies in a sink, where the test reads them back, and the
 * dispatcher's log lines are caught from standard output. The dispatcher outlives the tests, so a
 * sink that a test body registers must be unregistered there before it goes out of scope.
 */
#include "framework/msgDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/logger.h"

namespace Vantic {
namespace {

// Keeps a copy of every message it is handed.
class RecordingSink : public MsgSink {
 public:
  // The length decides how much is copied, so zero bytes in a message are kept. The lock is needed
  // because two sender threads share each sink in the concurrent test.
  void Process(uint32_t id, const void *data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    got_.emplace_back(id, std::string(static_cast<const char *>(data), length));
  }
  // Returns a copy made under the lock, so the caller can look through it while messages still
  // arrive.
  std::vector<std::pair<uint32_t, std::string>> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::string>> got_;
};

typedef std::vector<std::pair<uint32_t, std::string>> Got;

// The dispatcher is one per process: every test registers the two domains'
// sinks afresh and removes them again.
class MsgDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logged() reads standard output, so without the console copy it would find no lines.
    Logger::outputToConsole = true;
    ASSERT_TRUE(d_->RegisterSink(MsgDispatcher::kControlPlane, 2, &cp_));
    ASSERT_TRUE(d_->RegisterSink(MsgDispatcher::kDataPlane, 2, &dp_));
  }
  void TearDown() override {
    d_->UnregisterSink(MsgDispatcher::kControlPlane, 2);
    d_->UnregisterSink(MsgDispatcher::kDataPlane, 2);
  }

  // Results of the call under test come back through what 'f' captures by reference. gtest allows
  // one capture of standard output at a time, so 'f' must not start another.
  static std::string Logged(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  MsgDispatcher *d_ = MsgDispatcher::getInstance();
  RecordingSink cp_;
  RecordingSink dp_;
};

TEST_F(MsgDispatcherTest, SecondSinkForAnIdIsRefusedAndTheFirstKeepsIt) {
  RecordingSink second;
  // Starts as the opposite of the expected result, so the check fails if the lambda never sets it.
  bool ok = true;
  std::string log = Logged([&] { ok = d_->RegisterSink(MsgDispatcher::kDataPlane, 2, &second); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("sink already exists: 2"), std::string::npos) << log;
  EXPECT_NE(log.find("level=\"warning\""), std::string::npos) << log;

  d_->DispatchMsg(MsgDispatcher::kDataPlane, 2, "l3", 2);
  EXPECT_EQ(dp_.Got(), (Got{{2, "l3"}}));
  EXPECT_TRUE(second.Got().empty());
}

TEST_F(MsgDispatcherTest, DomainSelectsTheTable) {
  // 1 is the control plane; 0 and any other value the data plane.
  struct Case {
    int32_t domain;
    RecordingSink *expected;
  } cases[] = {{1, &cp_}, {0, &dp_}, {7, &dp_}, {-1, &dp_}};
  for (const Case &c : cases) {
    std::string body = "to domain " + std::to_string(c.domain);
    d_->DispatchMsg(c.domain, 2, body.data(), static_cast<uint32_t>(body.size()));
    // Checked right after the call: the sink has to have run by the time DispatchMsg() returns.
    ASSERT_FALSE(c.expected->Got().empty()) << c.domain;
    EXPECT_EQ(c.expected->Got().back(), std::make_pair(2u, body)) << c.domain;
  }
  // Domain 1 gave the one message here; 0, 7 and -1 gave the three in the other sink. A message
  // that went to both tables would raise one of the counts.
  EXPECT_EQ(cp_.Got().size(), 1u);
  EXPECT_EQ(dp_.Got().size(), 3u);
}

TEST_F(MsgDispatcherTest, RegisterLogsAndUnregisterRemoves) {
  RecordingSink sink;
  bool ok = false;
  std::string log = Logged([&] { ok = d_->RegisterSink(7, 5, &sink); });
  EXPECT_TRUE(ok);
  EXPECT_NE(log.find("register sink 5"), std::string::npos) << log;
  EXPECT_NE(log.find("level=\"info\""), std::string::npos) << log;

  // Domain 7 is the data-plane table, so 0 finds the same entry.
  d_->DispatchMsg(0, 5, "x", 1);
  EXPECT_EQ(sink.Got(), (Got{{5, "x"}}));
  EXPECT_TRUE(d_->UnregisterSink(0, 5));
  d_->DispatchMsg(7, 5, "y", 1);
  // The second message was sent through 7 after the entry had been removed through 0, so the count
  // stays at 1.
  EXPECT_EQ(sink.Got().size(), 1u);
}

// The log line for a failed removal shows the domain as it was passed, 7, not the table it
// selects.
TEST_F(MsgDispatcherTest, RefusalsAndSilentDrops) {
  bool ok = true;
  std::string log = Logged([&] { ok = d_->UnregisterSink(7, 9); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("sink NOT exists: 7 9"), std::string::npos) << log;

  log = Logged([&] { ok = d_->RegisterSink(MsgDispatcher::kDataPlane, 3, nullptr); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("In RegisterSink, sink is NULL"), std::string::npos) << log;
  // The refused null sink left no entry: 3 can still be registered.
  RecordingSink three;
  EXPECT_TRUE(d_->RegisterSink(MsgDispatcher::kDataPlane, 3, &three));
  EXPECT_TRUE(d_->UnregisterSink(MsgDispatcher::kDataPlane, 3));

  // No sink under 4: nothing is called and nothing is logged.
  log = Logged([&] {
    d_->DispatchMsg(MsgDispatcher::kDataPlane, 4, "z", 1);
    d_->DispatchMsg(MsgDispatcher::kControlPlane, 4, "z", 1);
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(cp_.Got().empty());
  EXPECT_TRUE(dp_.Got().empty());
}

// Threads 0 and 2 send to the control plane, 1 and 3 to the data plane, so each sink gets 4 / 2 *
// 500 = 1000 messages. Id 8 has no sink, which mixes the dropping path in with the delivering one.
TEST_F(MsgDispatcherTest, ConcurrentSendersEachReachTheirSink) {
  const int kThreads = 4;
  const int kEach = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      int32_t domain = t % 2 == 0 ? MsgDispatcher::kControlPlane : MsgDispatcher::kDataPlane;
      for (int i = 0; i < kEach; ++i) {
        d_->DispatchMsg(domain, 2, "m", 1);
        d_->DispatchMsg(domain, 8, "m", 1);  // no sink
      }
    });
  }
  for (std::thread &s : senders) {
    s.join();
  }
  EXPECT_EQ(cp_.Got().size(), static_cast<size_t>(kThreads / 2 * kEach));
  EXPECT_EQ(dp_.Got().size(), static_cast<size_t>(kThreads / 2 * kEach));
}

}  // namespace
}  // namespace Vantic
