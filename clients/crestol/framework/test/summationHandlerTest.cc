// The summation pull from request to sent reply, through the client's real
// dispatcher thread, with a channel that records instead of sending.
#include <gtest/gtest.h>

#include "crestolTestSupport.h"

namespace {

using namespace Crestol;
using namespace crestoltest;
using zubtest::LogCapture;

class Summation : public ::testing::Test {
 protected:
  void SetUp() override {
    dfw = std::make_shared<CounterDfw>("DfwUnit");
    client = std::make_shared<TestClient>(dfw);
    dfw->Register(client);
    ASSERT_EQ(0, client->SetupCrestolClient());
  }
  void TearDown() override { client->CleanupCrestolClient(); }

  // Answers (seq, ack) with the counter at 'value'; returns the handler's
  // result and, when a reply went out, the reply.
  int Ask(uint64_t seq, uint64_t ack, int64_t value, agg::SummationStatsResponseMsg *reply = nullptr) {
    dfw->counters[0].second = value;
    size_t before = client->zub->WaitSent(0).size();
    int rc = client->Summation(seq, ack);
    auto sent = client->zub->WaitSent(before + 1, rc < 0 ? 300 : 30000);
    if (reply) {
      reply->Clear();
      if (sent.size() > before) {
        EXPECT_TRUE(reply->ParseFromString(sent.back().bytes));
        EXPECT_EQ(kSummationResp, sent.back().typeId);
      }
    }
    lastSentCount = sent.size() - before;
    return rc;
  }

  std::shared_ptr<CounterDfw> dfw;
  std::shared_ptr<TestClient> client;
  size_t lastSentCount = 0;
};

TEST_F(Summation, BadNumbersAreRefusedWithoutReply) {
  for (auto r : std::vector<std::pair<uint64_t, uint64_t>>{{5, 5}, {0, 0}}) {
    EXPECT_EQ(-1, Ask(r.first, r.second, 1));
    EXPECT_EQ(0u, lastSentCount);
  }
  EXPECT_EQ(0, dfw->calls);
}

TEST_F(Summation, FullSetThenDeltaThenRepeat) {
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(1, 0, 100, &m));
  EXPECT_EQ(1u, m.seq_num());
  EXPECT_EQ(100, FirstCounter(m));
  ASSERT_EQ(0, Ask(2, 1, 150, &m));
  EXPECT_EQ(2u, m.seq_num());
  EXPECT_EQ(50, FirstCounter(m));
  int calls = dfw->calls;
  ASSERT_EQ(0, Ask(3, 1, 999, &m));
  EXPECT_EQ(3u, m.seq_num()) << "a repeat carries the new sequence number";
  EXPECT_EQ(50, FirstCounter(m));
  EXPECT_EQ(calls, dfw->calls) << "a repeat does not collect again";
  ASSERT_EQ(0, Ask(4, 3, 170, &m));
  EXPECT_EQ(20, FirstCounter(m));
}

TEST_F(Summation, SecondFreshStartRepeatsTheFullSet) {
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(1, 0, 100, &m));
  ASSERT_EQ(0, Ask(2, 0, 130, &m));
  EXPECT_EQ(2u, m.seq_num());
  EXPECT_EQ(100, FirstCounter(m));
  EXPECT_EQ(1, dfw->calls);
}

// An answer that could not be queued must not count as sent: the next
// request acknowledging the last delivered answer gets a delta over what
// was really delivered, not a repeat of an older answer.
TEST_F(Summation, FailedAnswerIsNotRecorded) {
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(1, 0, 100, &m));
  ASSERT_EQ(0, Ask(2, 1, 150, &m));
  client->failQueueing = 1;
  EXPECT_LT(Ask(3, 2, 170), 0);
  EXPECT_EQ(2u, client->GetDeltaWorker().GetLastSent());
  ASSERT_EQ(0, Ask(4, 2, 200, &m));
  EXPECT_EQ(4u, m.seq_num());
  EXPECT_EQ(50, FirstCounter(m)) << "200 less the 150 last delivered";
}

TEST_F(Summation, FailedFirstAnswerLeavesNothingToRepeat) {
  client->failQueueing = 1;
  EXPECT_LT(Ask(1, 0, 100), 0);
  EXPECT_FALSE(client->HasCachedSummation());
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(2, 0, 120, &m));
  EXPECT_EQ(120, FirstCounter(m));
}

// After a clean-up and a new set-up the cached answer may be a delta; a
// fresh start must then collect a new full set instead of repeating it.
TEST_F(Summation, FreshStartAfterNewSetupCollectsAgain) {
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(1, 0, 100, &m));
  ASSERT_EQ(0, Ask(2, 1, 150, &m));
  ASSERT_EQ(50, FirstCounter(m));
  client->CleanupCrestolClient();
  ASSERT_EQ(0, client->SetupCrestolClient());
  ASSERT_EQ(0, Ask(3, 0, 160, &m));
  EXPECT_EQ(160, FirstCounter(m));
}

// Clean-up drops the cache, so a repeat asked for right after a new set-up
// has nothing to repeat: it is logged and left unanswered.
TEST_F(Summation, RepeatWithNothingCachedSendsNothing) {
  agg::SummationStatsResponseMsg m;
  ASSERT_EQ(0, Ask(1, 0, 100, &m));
  ASSERT_EQ(0, Ask(2, 1, 150, &m));
  client->CleanupCrestolClient();
  ASSERT_EQ(0, client->SetupCrestolClient());
  LogCapture log;
  EXPECT_EQ(-1, Ask(3, 1, 160));
  EXPECT_EQ(0u, lastSentCount);
  EXPECT_EQ(1, LogCapture::Count(Tag(10022)));
  ASSERT_EQ(0, Ask(4, 0, 170, &m)) << "a fresh start still works";
  EXPECT_EQ(170, FirstCounter(m));
}

}  // namespace
