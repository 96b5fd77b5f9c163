// Dispatch by protobuf type name, handler registration, the manager's
// checks of its vertical list, and the status and on-demand handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "crestolTestSupport.h"

namespace {

using namespace Crestol;
using namespace crestoltest;
using zubtest::LogCapture;
namespace l2 = ::com::dravon::orv::management::crestol::l2;

const char *const kDataRequest = "com.dravon.orv.management.agg.messaging.ClientDataRequestMsg";
const char *const kOnDemand = "com.dravon.orv.management.agg.messaging.OnDemandStatsRequestMsg";
const char *const kMacTable = "com.dravon.orv.management.crestol.l2.MacTableMsg";

std::string OverwriteReq() { return "com.dravon.orv.management.agg.messaging.PullOverwriteStatsRequestMsg"; }

class L2 : public BaseL2Vertical {
 public:
  int macCalls = 0;
  // One entry per callback run, kept without a lock. Where the callback runs on the statistics
  // thread, the tests read this after the replies have arrived.
  std::vector<TargetContextList> onDemand;

 protected:
  void UpdateLogicalPortStatus(const PullTargetList &, LportStatusMsgList &) override {}
  void UpdateMacTable(const PullTargetList &targets, MacTableMsgList &out) override {
    ++macCalls;
    for (const auto &t : targets) {
      (void)t;
      out.push_back(std::make_shared<l2::MacTableMsg>());
      // A null after each real message: two targets give four entries, of which two must be
      // skipped and logged.
      out.push_back(nullptr);
    }
  }
  void UpdateVtepTable(const PullTargetList &, VtepTableMsgList &) override {}
  void UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) override {
    onDemand.push_back(targets);
    for (const auto &t : targets) {
      // One statistic per target, so a served request has a non-empty reply and can be told from a
      // refused one, which carries an error code and no statistics.
      store->GetTargetStatsStore(t->GetTargetId(), t->GetTargetType(), t->GetParentId(), t->GetParentType())
          ->AddStat("n", 1);
    }
  }
  void UpdatePollStatistics(PollStatType, spIStatsStoreFactory) override {}
};

class Client : public ::testing::Test {
 protected:
  // Register binds the vertical's callbacks to the client before set-up, so the handlers are in
  // place when a test sends its first request.
  void SetUp() override {
    l2v = std::make_shared<L2>();
    client = std::make_shared<TestClient>(l2v);
    l2v->Register(client);
    ASSERT_EQ(0, client->SetupCrestolClient());
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so clean-up must also cope with a
  // client whose set-up failed.
  void TearDown() override { client->CleanupCrestolClient(); }
  // Sends the request with fixed ids; a reply must carry the same c7 and r7 back.
  int Process(const std::string &type, const std::string &bytes) {
    return client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), MsgMetadata(type, "c7", "r7"));
  }
  std::shared_ptr<L2> l2v;
  std::shared_ptr<TestClient> client;
};

TEST_F(Client, UnknownTypeAndBadPayloadsAreRefused) {
  LogCapture log;
  // A response type has no handler on the receiving side, so the lookup by type name fails before
  // the payload matters.
  EXPECT_EQ(-1001, Process(kSummationResp, ""));
  EXPECT_EQ(1, LogCapture::Count(Tag(10006)));
  EXPECT_EQ(-1006, client->ProcessReceivedMessage(nullptr, 0, MsgMetadata(kSummationReq, "", "")));
  // Bus input is untrusted: bytes that are not the named type are an
  // error line and no reply.
  EXPECT_EQ(-1002, Process(kSummationReq, std::string("\xff\xff\xff", 3)));
  // Field 1 announces 5 bytes and a single one follows, so the parser hits the end of the input
  // inside the field.
  EXPECT_EQ(-1002, Process(kDataRequest, std::string("\x0a\x05\x52", 3)));
  // An empty summation request is refused with a different code from bytes that do not parse: its
  // sequence fields are missing.
  EXPECT_EQ(-1008, Process(kSummationReq, ""));
  // Gives a stray reply a short time to turn up before checking that none did.
  EXPECT_EQ(0u, client->zub->WaitSent(1, 200).size());
}

TEST_F(Client, SecondRegistrationIsRefused) {
  int seen = 0;
  // SetUp has already registered the vertical, which took the poll, on-demand and status slots, so
  // a second callback for each is turned down and not swapped in.
  EXPECT_EQ(-1005, client->RegisterPollStatisticsMsgHandler([&](PollStatType, spIStatsStoreFactory) { ++seen; }));
  EXPECT_EQ(-1005,
            client->RegisterOnDemandStatisticsMsgHandler([](const TargetContextList &, spIStatsStoreFactory) {}));
  EXPECT_EQ(-1005, client->RegisterStatusMsgHandler<l2::MacTableMsg>([](const PullTargetList &, MacTableMsgList &) {}));
  // Runs a real summation request: were the refused lambda bound after all, it would raise the
  // counter checked next.
  EXPECT_EQ(0, client->Summation(1, 0));
  EXPECT_EQ(0, seen) << "the first poll callback stays bound";
}

TEST_F(Client, StatusPullSendsEachMessage) {
  agg::ClientDataRequestMsg req;
  auto *dr = req.add_data_request();
  dr->set_target_type(kMacTable);
  dr->add_target_id("ls-1");
  dr->add_target_id("ls-2");
  // Placed behind the good entry, so that the failure comes when two MacTableMsg replies are
  // already queued.
  req.add_data_request()->set_target_type("com.dravon.orv.NoSuchMsg");
  LogCapture log;
  EXPECT_EQ(-1003, Process(kDataRequest, req.SerializeAsString()));
  EXPECT_EQ(2, LogCapture::Count(Tag(10033))) << "null entries skipped";
  auto sent = client->zub->WaitSent(2);
  ASSERT_EQ(2u, sent.size()) << "replies queued before the failure still go";
  EXPECT_EQ(kMacTable, sent[0].typeId);
  EXPECT_EQ("c7", sent[0].corrId);
  EXPECT_EQ("r7", sent[0].replyTo);

  // A statistics request type named as a status target reaches an
  // adapter without a status callback: no payload, no crash.
  agg::ClientDataRequestMsg odd;
  odd.add_data_request()->set_target_type(kSummationReq);
  EXPECT_EQ(-1, Process(kDataRequest, odd.SerializeAsString()));
  // An entry whose target type was never set has its own code, distinct from the -1003 of a type
  // that is set but unknown.
  agg::ClientDataRequestMsg untyped;
  untyped.add_data_request();
  EXPECT_EQ(-1004, Process(kDataRequest, untyped.SerializeAsString()));
}

TEST_F(Client, OnDemandSkipsBadTargets) {
  agg::OnDemandStatsRequestMsg req;
  // Names a parent type but no parent id. Such a target is skipped, and a request left with no
  // usable target fails as a whole.
  auto *half = req.add_target_request();
  half->set_parent_type("Section");
  half->set_target_type("Rule");
  half->mutable_target_id()->set_sid("r1");
  EXPECT_EQ(-3003, Process(kOnDemand, req.SerializeAsString())) << "the only target lacks its parent id";
  // Added to the same request, which now holds both targets: the bad one is dropped and the good
  // one still gets served.
  auto *good = req.add_target_request();
  good->set_target_type("Rule");
  good->mutable_target_id()->set_sid("r2");
  EXPECT_EQ(0, Process(kOnDemand, req.SerializeAsString()));
  // A single call in all: the first request, with nothing usable in it, did not reach the
  // vertical.
  ASSERT_EQ(1u, l2v->onDemand.size());
  ASSERT_EQ(1u, l2v->onDemand[0].size());
  EXPECT_EQ("r2", l2v->onDemand[0][0]->GetTargetId());
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("com.dravon.orv.management.agg.messaging.OnDemandStatsResponseMsg", sent[0].typeId);
  agg::OnDemandStatsResponseMsg resp;
  ASSERT_TRUE(resp.ParseFromString(sent[0].bytes));
  EXPECT_EQ(1, resp.stats().target_type_stats_size());
}

// Where a slow callback waits until the test opens it.
class Gate {
 public:
  // The gate stays open once opened, so callbacks that enter later pass without waiting. Two
  // different conditions share cv, hence notify_all: notify_one could wake a waiter whose
  // condition still does not hold.
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // The count of entries is never reset, so n is the total since construction. Returns false after
  // 30 seconds, which lets a test fail instead of hanging.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  // Counts the caller in, then waits for the gate when 'wait'.
  void Enter(bool wait) {
    std::unique_lock<std::mutex> lock(mu);
    // Counted before the wait, so a test can tell that the callback is inside while the gate is
    // still shut.
    ++entered;
    cv.notify_all();
    if (wait) {
      cv.wait(lock, [&] { return open; });
    }
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};

// A vertical whose statistics run on their own thread; its on-demand
// callback waits at a gate the test opens.
class SlowCounters : public L2 {
 public:
  // The choice of thread is made at construction, ahead of Register and the client's set-up.
  explicit SlowCounters(uint64_t maxWaitMs = 0) { SetStatisticsOnOwnThread(maxWaitMs); }
  void Open() { gate.Open(); }
  bool WaitEntered(int n) { return gate.WaitEntered(n); }

 protected:
  void UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) override {
    // Waits ahead of the base class, so neither the recorded targets nor the statistics exist
    // until the gate opens.
    gate.Enter(true);
    L2::UpdateOnDemandStatistics(targets, store);
  }

 private:
  Gate gate;
};

// An on-demand request for one target of type "Rule".
std::string OnDemandRule() {
  // A target with no parent at all is complete, unlike one with just half of the parent given.
  agg::OnDemandStatsRequestMsg od;
  auto *t = od.add_target_request();
  t->set_target_type("Rule");
  t->mutable_target_id()->set_sid("r1");
  return od.SerializeAsString();
}

// A set-up client of a SlowCounters vertical. The gate opens before the
// client is cleaned up, so that a failed check leaves no thread waiting.
template <typename C>
struct Gated {
  // A constructor cannot use the ASSERT macros, which return from the function they stand in. The
  // result is kept in 'ready' for the test to assert.
  explicit Gated(uint64_t maxWaitMs)
      : v(std::make_shared<SlowCounters>(maxWaitMs)), client(std::make_shared<C>(v)) {
    v->Register(client);
    ready = client->SetupCrestolClient() == 0;
  }
  ~Gated() {
    v->Open();
    client->CleanupCrestolClient();
  }
  int Process(const std::string &type, const std::string &bytes, const std::string &corr) {
    return client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), MsgMetadata(type, corr, "r"));
  }
  // Must stay declared ahead of 'client': members are initialized in declaration order and the
  // client is built from v.
  std::shared_ptr<SlowCounters> v;
  std::shared_ptr<C> client;
  bool ready = false;
};

TEST(StatisticsThread, SlowStatisticsHoldNoStatusPull) {
  Gated<TestClient> g(0);
  ASSERT_TRUE(g.ready);
  auto &v = g.v;
  auto &client = g.client;
  const std::string od = OnDemandRule();
  agg::ClientDataRequestMsg mac;
  auto *dr = mac.add_data_request();
  dr->set_target_type(kMacTable);
  dr->add_target_id("ls-1");

  EXPECT_EQ(0, g.Process(kOnDemand, od, "od0"));
  // Makes sure od0 occupies the statistics thread before the pull is sent; otherwise the pull
  // could be answered early without proving anything.
  ASSERT_TRUE(v->WaitEntered(1));
  EXPECT_EQ(0, g.Process(kDataRequest, mac.SerializeAsString(), "mac"));
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size()) << "the status pull waited for the statistics";
  EXPECT_EQ("mac", sent[0].corrId);

  // While the collection stalls, a bounded number of requests wait; the
  // rest are refused and answered with an error at once.
  LogCapture log;
  // The running od0 counts towards the bound of 16, so 15 more fit and the next one is refused.
  for (int i = 1; i < 16; i++) {
    EXPECT_EQ(0, g.Process(kOnDemand, od, "od" + std::to_string(i)));
  }
  EXPECT_EQ(-1, g.Process(kOnDemand, od, "refused"));
  EXPECT_EQ(-1, g.Process(kOnDemand, od, "refused too"));
  EXPECT_EQ(2, LogCapture::Count("16 statistics requests waiting")) << "one line per refusal";
  // The pull's reply and the two refusals. They arrive with the gate still shut, so the refusals
  // do not queue behind the stalled collection.
  sent = client->zub->WaitSent(3);
  ASSERT_EQ(3u, sent.size()) << "a refused request was left without an answer";
  // Index 0 is still the pull's reply, so the refusals start at 1.
  for (int i : {1, 2}) {
    EXPECT_EQ(i == 1 ? "refused" : "refused too", sent[i].corrId);
    EXPECT_EQ("com.dravon.orv.management.agg.messaging.OnDemandStatsResponseMsg", sent[i].typeId);
    agg::OnDemandStatsResponseMsg resp;
    ASSERT_TRUE(resp.ParseFromString(sent[i].bytes));
    ASSERT_EQ(1, resp.stats().error_code_size());
    EXPECT_EQ(kStatsRefusedBusy, resp.stats().error_code(0));
    EXPECT_EQ(0, resp.stats().target_type_stats_size());
  }

  v->Open();
  // One pull, two refusals and the 16 accepted statistics requests: 19 replies.
  sent = client->zub->WaitSent(19);
  ASSERT_EQ(19u, sent.size());
  // The three earlier replies shift od0 to index 3 and od15 to index 18.
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ("od" + std::to_string(i), sent[i + 3].corrId) << "statistics answered in order";
  }
}

// A client whose waiting statistics requests are timed by the test.
class ClockedClient : public TestClient {
 public:
  using TestClient::TestClient;
  // Atomic because the test sets it while the client's own threads read it. Starting at 1000
  // leaves room for arrivals before "now", such as 990.
  std::atomic<uint64_t> now{1000};

 protected:
  // Replaces the real clock, so whether a request is late depends on the values a test sets and
  // not on the speed of the machine.
  uint64_t MonotonicMs() const override { return now; }
};

// A request whose turn comes after it waited its deadline is answered with
// an error and never reaches the vertical; one that came later still runs.
// Every statistics type answers in its own reply type.
TEST(StatisticsThread, LateRequestsAreRefusedInTheirTurn) {
  Gated<ClockedClient> g(100);
  ASSERT_TRUE(g.ready);
  auto &v = g.v;
  auto &client = g.client;
  const std::string od = OnDemandRule();
  agg::PullSummationStatsRequestMsg sum;
  sum.set_seq_num(1);
  sum.set_last_ack(0);

  EXPECT_EQ(0, g.Process(kOnDemand, od, "first"));
  // The first request must have had its turn while the clock still reads 1000; moving the clock
  // earlier could make it late too.
  ASSERT_TRUE(v->WaitEntered(1));
  EXPECT_EQ(0, g.Process(kOnDemand, od, "late"));
  EXPECT_EQ(0, g.Process(kSummationReq, sum.SerializeAsString(), "late summation"));
  EXPECT_EQ(0, g.Process(OverwriteReq(), "", "late overwrite"));
  client->now = 1099;
  EXPECT_EQ(0, g.Process(kOnDemand, od, "in time"));
  // Set before the gate opens, because the waiting requests are judged as their turns come. The
  // limit is inclusive: 1100 - 1000 = 100 is late, 1100 - 1099 = 1 is not. The request already in
  // its callback is not judged again.
  client->now = 1100;  // the first three waited 100 ms, the last one 1 ms
  v->Open();

  auto sent = client->zub->WaitSent(5);
  ASSERT_EQ(5u, sent.size());
  // In order of arrival: refusals for lateness are sent when the request's turn comes, so they do
  // not overtake the first reply.
  const struct {
    const char *corr;
    const char *type;
    bool refused;
  } want[] = {
      {"first", "OnDemandStatsResponseMsg", false},
      {"late", "OnDemandStatsResponseMsg", true},
      {"late summation", "SummationStatsResponseMsg", true},
      {"late overwrite", "OverwriteStatsResponseMsg", true},
      {"in time", "OnDemandStatsResponseMsg", false},
  };
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(want[i].corr);
    EXPECT_EQ(want[i].corr, sent[i].corrId);
    EXPECT_EQ(std::string("com.dravon.orv.management.agg.messaging.") + want[i].type, sent[i].typeId);
    // The three reply types carry their statistics as field 'stats'.
    agg::OnDemandStatsResponseMsg onDemand;
    agg::SummationStatsResponseMsg summation;
    agg::StatsResponseMsg stats;
    // 'S' picks out the summation reply alone. The overwrite reply is parsed through the on-demand
    // message, which works as long as both keep 'stats' under the same field number.
    if (want[i].type[0] == 'S') {
      ASSERT_TRUE(summation.ParseFromString(sent[i].bytes));
      EXPECT_FALSE(summation.has_seq_num()) << "outside the delta sequence";
      stats = summation.stats();
    } else {
      ASSERT_TRUE(onDemand.ParseFromString(sent[i].bytes));
      stats = onDemand.stats();
    }
    if (want[i].refused) {
      ASSERT_EQ(1, stats.error_code_size());
      EXPECT_EQ(kStatsRefusedLate, stats.error_code(0));
    } else {
      EXPECT_EQ(0, stats.error_code_size());
      EXPECT_EQ(1, stats.target_type_stats_size());
    }
  }
  // Just "first" and "in time" ran.
  EXPECT_EQ(2u, v->onDemand.size()) << "a late request reached the vertical";
}

// A vertical whose status pulls run on their own thread; its port-status
// callback notes each request's timing and, unless the request is refused,
// waits at a gate the test opens.
class SlowPorts : public L2 {
 public:
  explicit SlowPorts(uint64_t maxWaitMs) { SetPullsOnOwnThread(maxWaitMs); }
  void Open() { gate.Open(); }
  bool WaitEntered(int n) { return gate.WaitEntered(n); }
  // Returns a copy taken under the lock, since callbacks may still be appending to the list.
  std::vector<RequestTiming> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

 protected:
  void UpdateLogicalPortStatus(const PullTargetList &, LportStatusMsgList &out) override {
    // Can be null, in which case a zero arrival is noted, so that a missing timing shows up in the
    // checks instead of crashing.
    const RequestTiming *r = CurrentRequest();
    {
      // The lock ends with this block. Held across the gate, it would block the callback of a
      // refused pull, which runs while an earlier one is still waiting, and Seen as well.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r ? *r : RequestTiming{0, false});
    }
    // A refused pull must pass straight through: the test expects its answer while the gate is
    // still shut.
    gate.Enter(r && !r->refused);
    // Sent for refused requests too, so each pull gives exactly one reply to count.
    out.push_back(std::make_shared<l2::HostLogicalPortStatusMsg>());
  }

 private:
  Gate gate;
  std::mutex mu;
  std::vector<RequestTiming> seen;  // guarded by mu
};

// While one pull waits for its peer, a bounded number wait behind it; the
// rest are answered at once by their callback with the request refused. A
// pull whose turn comes past its wait runs refused too, and every callback
// sees when its request arrived.
TEST(PullThread, BoundedAndTimedFromArrival) {
  auto v = std::make_shared<SlowPorts>(100);
  auto client = std::make_shared<ClockedClient>(v);
  v->Register(client);
  ASSERT_EQ(0, client->SetupCrestolClient());
  struct Cleanup {
    SlowPorts &v;
    ClockedClient &c;
    // A failed ASSERT returns from the test at once, so clean-up sits in a destructor. The gate
    // opens first, or the clean-up could wait for a callback that never ends.
    ~Cleanup() {
      v.Open();
      c.CleanupCrestolClient();
    }
  } cleanup{*v, *client};
  agg::ClientDataRequestMsg req;
  req.add_data_request()->set_target_type("com.dravon.orv.management.crestol.l2.HostLogicalPortStatusMsg");
  const std::string bytes = req.SerializeAsString();
  // Unlike the statistics tests, this passes an arrival time, from which the wait is measured
  // instead of from the moment of queueing.
  auto pull = [&](const std::string &corr, uint64_t arrivalMs) {
    return client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()),
                                          MsgMetadata(kDataRequest, corr, "r", arrivalMs));
  };

  EXPECT_EQ(0, pull("p0", 0));  // arrival unknown: taken as now, 1000
  ASSERT_TRUE(v->WaitEntered(1));
  // p0 is running and counts towards the 16, so p1 to p15 fill the bound.
  for (int i = 1; i < 16; i++) {
    EXPECT_EQ(0, pull("p" + std::to_string(i), 990));
  }
  LogCapture log;
  // Returns 0, where a refused statistics request returns -1: here the vertical's callback runs
  // and builds the answer itself.
  EXPECT_EQ(0, pull("refused", 995));
  EXPECT_EQ(1, LogCapture::Count("16 pulls waiting"));
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size()) << "a pull past the bound waited";
  EXPECT_EQ("refused", sent[0].corrId);

  // 1090 - 990 = 100 reaches the limit. p0 is already in its callback and keeps its unrefused
  // timing.
  client->now = 1090;  // p1 to p15 waited 100 ms from their arrival
  v->Open();
  sent = client->zub->WaitSent(17);
  ASSERT_EQ(17u, sent.size());
  // The refused pull was answered first, at index 0, so p0 is at index 1.
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ("p" + std::to_string(i), sent[i + 1].corrId) << "pulls answered in order";
  }
  // Timings are noted on entry, ahead of the gate, so p0 comes first here although the refused
  // pull was answered before it.
  auto seen = v->Seen();
  ASSERT_EQ(17u, seen.size());
  EXPECT_EQ(1000u, seen[0].arrivalMs);
  EXPECT_FALSE(seen[0].refused);
  EXPECT_EQ(995u, seen[1].arrivalMs);
  EXPECT_TRUE(seen[1].refused) << "past the bound";
  for (size_t i = 2; i < seen.size(); i++) {
    EXPECT_EQ(990u, seen[i].arrivalMs);
    EXPECT_TRUE(seen[i].refused) << "its turn came past its wait";
  }
}

TEST(RequestWaitPolicy, Verdicts) {
  const RequestWaitPolicy bounded{16, 5000};
  // A maximum wait of 0 means no deadline; the bound on the number waiting still holds.
  const RequestWaitPolicy unbounded{16, 0};
  // 15 waiting is the last count that lets one more in. The row with 17 requires the policy to
  // refuse above the bound too, not just at it.
  const struct {
    const RequestWaitPolicy &policy;
    int waiting;
    RequestWaitVerdict arrival;
  } arrivals[] = {
      {bounded, 0, RequestWaitVerdict::kQueue},
      {bounded, 15, RequestWaitVerdict::kQueue},
      {bounded, 16, RequestWaitVerdict::kRefuseBusy},
      {bounded, 17, RequestWaitVerdict::kRefuseBusy},
      {unbounded, 16, RequestWaitVerdict::kRefuseBusy},
  };
  for (const auto &c : arrivals) {
    EXPECT_EQ(c.arrival, c.policy.OnArrival(c.waiting)) << c.waiting;
  }
  // A wait of 4999 still runs and one of 5000 is late. With now at 999 and queued at 1000, a plain
  // unsigned subtraction would wrap to a huge wait and refuse the request, so that case must be
  // handled apart.
  const struct {
    const RequestWaitPolicy &policy;
    uint64_t queued, now;
    RequestWaitVerdict turn;
  } turns[] = {
      {bounded, 1000, 1000, RequestWaitVerdict::kRun},
      {bounded, 1000, 5999, RequestWaitVerdict::kRun},
      {bounded, 1000, 6000, RequestWaitVerdict::kRefuseLate},
      {bounded, 1000, 999, RequestWaitVerdict::kRun},  // a clock read before the queueing one
      {bounded, 0, UINT64_MAX, RequestWaitVerdict::kRefuseLate},
      {unbounded, 0, UINT64_MAX, RequestWaitVerdict::kRun},
  };
  for (const auto &c : turns) {
    EXPECT_EQ(c.turn, c.policy.OnTurn(c.queued, c.now)) << c.queued << " " << c.now;
  }
}

TEST(CrestolMgr, RefusesBadVerticalLists) {
  LogCapture log;
  const struct {
    VerticalList list;
    const char *what;
    int tag;
  } cases[] = {
      {{}, "Empty vertical list", 10045},
      {{nullptr}, "Vertical object or vertical name is empty", 10046},
      {{std::make_shared<CounterDfw>("")}, "Vertical object or vertical name is empty", 10046},
      {{std::make_shared<CounterDfw>("A"), std::make_shared<CounterDfw>("A")},
       "Duplicate entries in vertical list",
       10047},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the lines of the previous case, so the count below belongs to this list alone.
    LogCapture::Clear();
    try {
      CrestolMgr mgr(c.list);
      // Reached when the constructor did not throw; without it, an accepted bad list would pass
      // the message check unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const VerticalInitException &e) {
      EXPECT_STREQ(c.what, e.what());
    }
    EXPECT_EQ(1, LogCapture::Count(Tag(c.tag)));
  }
  // Given in reverse order, so that finding "A" first shows the map's ordering and not the order
  // of the list.
  CrestolMgr mgr({std::make_shared<CounterDfw>("B"), std::make_shared<CounterDfw>("A")});
  ASSERT_EQ(2u, mgr.GetAggClientMap().size());
  EXPECT_EQ("A", mgr.GetAggClientMap().begin()->first) << "clients kept in name order";
}

TEST(Registration, LogicalBaseBindsStatusTypesFirst) {
  auto v = std::make_shared<L2>();
  auto c = std::make_shared<TestClient>(v);
  LogCapture log;
  v->Register(c);
  auto lines = LogCapture::Taken();
  // Three status types, then on-demand, summation and overwrite, one line for each. Asserted, not
  // expected, because the checks below index up to 5.
  ASSERT_EQ(6u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].second.find("registered status handler"));
  EXPECT_NE(std::string::npos, lines[2].second.find("registered status handler"));
  EXPECT_NE(std::string::npos, lines[3].second.find("registered on-demand stats handler"));
  EXPECT_NE(std::string::npos, lines[4].second.find("registered summation stats handler"));
  EXPECT_NE(std::string::npos, lines[5].second.find("registered overwrite stats handler"));
}

}  // namespace

namespace {

// A client whose channel cannot be made.
class NoChannelClient : public CrestolClient {
 public:
  using CrestolClient::CreateAndEnqueueZubMessageTask;
  using CrestolClient::CrestolClient;
  using CrestolClient::StopZubDispatcherThread;

 protected:
  // An empty pointer is what ZubClient::Init gives when its receive thread does not start, so
  // set-up takes the same failure path without any bus.
  std::shared_ptr<ZubClient> ZubClientInitWrapper() override { return nullptr; }
};

TEST(ClientLifecycle, FailedSetupEndsStart) {
  auto c = std::make_shared<NoChannelClient>(std::make_shared<CounterDfw>("NoChan"));
  LogCapture log;
  EXPECT_EQ(-1, c->Start());
  EXPECT_EQ(1, LogCapture::Count(Tag(10008)));
  EXPECT_EQ(1, LogCapture::Count(Tag(10004)));
  // Without a dispatcher a reply is dropped, and stopping twice only warns.
  EXPECT_EQ(-1007, c->CreateAndEnqueueZubMessageTask("x", MsgMetadata("T", "c", "r")));
  EXPECT_EQ(1, LogCapture::Count(Tag(10020)));
  c->StopZubDispatcherThread();
  EXPECT_EQ(1, LogCapture::Count("ZubDispatcherThread already deleted"));
}

TEST_F(Client, OverwritePullOfZeroBytesIsAnswered) {
  // The address matters although the length is 0: a null pointer is refused with -1006, while a
  // valid one with zero bytes goes on to the parser.
  static const char none = 0;  // the request has no fields: zero bytes
  EXPECT_EQ(0, client->ProcessReceivedMessage(&none, 0, MsgMetadata(OverwriteReq(), "c1", "r1")));
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("com.dravon.orv.management.agg.messaging.OverwriteStatsResponseMsg", sent[0].typeId);
}

}  // namespace
