// Dispatch by protobuf type name, handler registration, the manager's
// checks of its vertical list, and the status and on-demand handlers.
#include <gtest/gtest.h>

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
  std::vector<TargetContextList> onDemand;

 protected:
  void UpdateLogicalPortStatus(const PullTargetList &, LportStatusMsgList &) override {}
  void UpdateMacTable(const PullTargetList &targets, MacTableMsgList &out) override {
    ++macCalls;
    for (const auto &t : targets) {
      (void)t;
      out.push_back(std::make_shared<l2::MacTableMsg>());
      out.push_back(nullptr);
    }
  }
  void UpdateVtepTable(const PullTargetList &, VtepTableMsgList &) override {}
  void UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) override {
    onDemand.push_back(targets);
    for (const auto &t : targets) {
      store->GetTargetStatsStore(t->GetTargetId(), t->GetTargetType(), t->GetParentId(), t->GetParentType())
          ->AddStat("n", 1);
    }
  }
  void UpdatePollStatistics(PollStatType, spIStatsStoreFactory) override {}
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    l2v = std::make_shared<L2>();
    client = std::make_shared<TestClient>(l2v);
    l2v->Register(client);
    ASSERT_EQ(0, client->SetupCrestolClient());
  }
  void TearDown() override { client->CleanupCrestolClient(); }
  int Process(const std::string &type, const std::string &bytes) {
    return client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), MsgMetadata(type, "c7", "r7"));
  }
  std::shared_ptr<L2> l2v;
  std::shared_ptr<TestClient> client;
};

TEST_F(Client, UnknownTypeAndBadPayloadsAreRefused) {
  LogCapture log;
  EXPECT_EQ(-1001, Process(kSummationResp, ""));
  EXPECT_EQ(1, LogCapture::Count(Tag(10006)));
  EXPECT_EQ(-1006, client->ProcessReceivedMessage(nullptr, 0, MsgMetadata(kSummationReq, "", "")));
  // Bus input is untrusted: bytes that are not the named type are an
  // error line and no reply.
  EXPECT_EQ(-1002, Process(kSummationReq, std::string("\xff\xff\xff", 3)));
  EXPECT_EQ(-1002, Process(kDataRequest, std::string("\x0a\x05\x52", 3)));
  EXPECT_EQ(-1008, Process(kSummationReq, ""));
  EXPECT_EQ(0u, client->zub->WaitSent(1, 200).size());
}

TEST_F(Client, SecondRegistrationIsRefused) {
  int seen = 0;
  EXPECT_EQ(-1005, client->RegisterPollStatisticsMsgHandler([&](PollStatType, spIStatsStoreFactory) { ++seen; }));
  EXPECT_EQ(-1005,
            client->RegisterOnDemandStatisticsMsgHandler([](const TargetContextList &, spIStatsStoreFactory) {}));
  EXPECT_EQ(-1005, client->RegisterStatusMsgHandler<l2::MacTableMsg>([](const PullTargetList &, MacTableMsgList &) {}));
  EXPECT_EQ(0, client->Summation(1, 0));
  EXPECT_EQ(0, seen) << "the first poll callback stays bound";
}

TEST_F(Client, StatusPullSendsEachMessage) {
  agg::ClientDataRequestMsg req;
  auto *dr = req.add_data_request();
  dr->set_target_type(kMacTable);
  dr->add_target_id("ls-1");
  dr->add_target_id("ls-2");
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
  agg::ClientDataRequestMsg untyped;
  untyped.add_data_request();
  EXPECT_EQ(-1004, Process(kDataRequest, untyped.SerializeAsString()));
}

TEST_F(Client, OnDemandSkipsBadTargets) {
  agg::OnDemandStatsRequestMsg req;
  auto *half = req.add_target_request();
  half->set_parent_type("Section");
  half->set_target_type("Rule");
  half->mutable_target_id()->set_sid("r1");
  EXPECT_EQ(-3003, Process(kOnDemand, req.SerializeAsString())) << "the only target lacks its parent id";
  auto *good = req.add_target_request();
  good->set_target_type("Rule");
  good->mutable_target_id()->set_sid("r2");
  EXPECT_EQ(0, Process(kOnDemand, req.SerializeAsString()));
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

// A vertical whose statistics run on their own thread; its on-demand
// callback waits at a gate the test opens.
class SlowCounters : public L2 {
 public:
  SlowCounters() { SetStatisticsOnOwnThread(); }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }

 protected:
  void UpdateOnDemandStatistics(const TargetContextList &targets, spIStatsStoreFactory store) override {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    lock.unlock();
    L2::UpdateOnDemandStatistics(targets, store);
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
};

TEST(StatisticsThread, SlowStatisticsHoldNoStatusPull) {
  auto v = std::make_shared<SlowCounters>();
  auto client = std::make_shared<TestClient>(v);
  v->Register(client);
  struct OpenAtEnd {
    SlowCounters *v;
    ~OpenAtEnd() { v->Open(); }  // a failed check must not leave the thread waiting
  } openAtEnd{v.get()};
  ASSERT_EQ(0, client->SetupCrestolClient());
  auto process = [&](const std::string &type, const std::string &bytes, const std::string &corr) {
    return client->ProcessReceivedMessage(bytes.data(), static_cast<int>(bytes.size()), MsgMetadata(type, corr, "r"));
  };
  agg::OnDemandStatsRequestMsg od;
  auto *t = od.add_target_request();
  t->set_target_type("Rule");
  t->mutable_target_id()->set_sid("r1");
  agg::ClientDataRequestMsg mac;
  auto *dr = mac.add_data_request();
  dr->set_target_type(kMacTable);
  dr->add_target_id("ls-1");

  EXPECT_EQ(0, process(kOnDemand, od.SerializeAsString(), "od0"));
  ASSERT_TRUE(v->WaitEntered(1));
  EXPECT_EQ(0, process(kDataRequest, mac.SerializeAsString(), "mac"));
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size()) << "the status pull waited for the statistics";
  EXPECT_EQ("mac", sent[0].corrId);

  // While the collection stalls, a bounded number of requests wait; the
  // rest are refused at once.
  LogCapture log;
  for (int i = 1; i < 16; i++) {
    EXPECT_EQ(0, process(kOnDemand, od.SerializeAsString(), "od" + std::to_string(i)));
  }
  EXPECT_EQ(-1, process(kOnDemand, od.SerializeAsString(), "refused"));
  EXPECT_EQ(1, LogCapture::Count("16 statistics requests waiting"));

  v->Open();
  sent = client->zub->WaitSent(17);
  ASSERT_EQ(17u, sent.size());
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ("od" + std::to_string(i), sent[i + 1].corrId) << "statistics answered in order";
  }
  client->CleanupCrestolClient();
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
    LogCapture::Clear();
    try {
      CrestolMgr mgr(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const VerticalInitException &e) {
      EXPECT_STREQ(c.what, e.what());
    }
    EXPECT_EQ(1, LogCapture::Count(Tag(c.tag)));
  }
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
  static const char none = 0;  // the request has no fields: zero bytes
  EXPECT_EQ(0, client->ProcessReceivedMessage(&none, 0, MsgMetadata(OverwriteReq(), "c1", "r1")));
  auto sent = client->zub->WaitSent(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("com.dravon.orv.management.agg.messaging.OverwriteStatsResponseMsg", sent[0].typeId);
}

}  // namespace
