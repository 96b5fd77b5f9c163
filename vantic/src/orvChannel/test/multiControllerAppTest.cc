// A multi-controller app against controller stand-ins on 127.0.0.2,
// 127.0.0.3 and 127.0.0.4 (inside the sandbox): elements attach to the
// controller that owns their slice, the pool connects to exactly those
// controllers, and sharding messages and the periodic pass move them.
//
// The first test lets the sharding manager's own 5-second timer run the
// periodic pass; every later test stops that timer and calls the pass
// directly, and every step whose hook order is checked runs within one hold
// of the channel lock, so that no tick can come between.
#include "orvChannel/multiControllerApp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/event.h"
#include "shardingTestUtil.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using Testbed::Bytes;
using Testbed::ControllerStandin;
using testing::ElementsAre;
using TestUtil::Channel;
using TestUtil::Locked;
using TestUtil::Logs;

const char kA[] = "127.0.0.2";
const char kB[] = "127.0.0.3";
const char kC[] = "127.0.0.4";

ControllerKey Key(const std::string &address) { return ControllerKey(address, 0); }

uint32_t Raw(const boost::intrusive_ptr<ShardingElemID> &elem) {
  return static_cast<const TestUtil::GoldenElem &>(*elem).rawId;
}

// Records its element hook calls as "up 1", "down 1", "changed 1 <address>"
// and "recheck 1". The hooks run under the channel lock on the test's
// thread or on I/O threads; mu_ guards the record.
class RouterApp : public MultiControllerApp {
 public:
  RouterApp(uint16_t type, const std::string &name) : MultiControllerApp(type, 0), name_(name) {}

  const std::string &GetName() const override { return name_; }
  void ReceiveMsg(const uint8_t *, uint32_t, const ControllerKey &) override {}
  boost::intrusive_ptr<ShardingElemID> NewShardingElem(uint32_t rawId) override {
    return new TestUtil::GoldenElem(rawId);
  }
  void OnElemSessionStatus(const boost::intrusive_ptr<ShardingElemID> &elem, uint8_t status) override {
    Record((status == kSessionUp ? "up " : "down ") + std::to_string(Raw(elem)));
  }
  void OnElemControllerChanged(const boost::intrusive_ptr<ShardingElemID> &elem, const ControllerKey &key) override {
    Record("changed " + std::to_string(Raw(elem)) + " " + key.address);
  }
  void OnElemControllerRecheck(const boost::intrusive_ptr<ShardingElemID> &elem) override {
    Record("recheck " + std::to_string(Raw(elem)));
  }

  // The calls so far, which are then forgotten.
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Waits until every one of 'calls' was made.
  bool WaitForCalls(const std::vector<std::string> &calls) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, milliseconds(30000), [&] {
      for (const std::string &c : calls) {
        if (std::find(calls_.begin(), calls_.end(), c) == calls_.end()) {
          return false;
        }
      }
      return true;
    });
  }

 private:
  void Record(const std::string &call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    cv_.notify_all();
  }

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class MultiControllerAppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Channel::Get();
    std::vector<ConnConfig> list;
    for (const char *address : {kA, kB, kC}) {
      ControllerStandin::Options o;
      o.address = address;
      o.onAccept = Testbed::HelloFrame(1, Bytes());
      standins_.emplace_back(new ControllerStandin(o));
      list.emplace_back(address, standins_.back()->Port(), "", nullptr, false);
    }
    app_ = new RouterApp(kAppTypeGombb, "Router");
    Locked([&] {
      Configuration::SetControllerList(list);
      AppManager::GetInstance()->RegisterApp(app_);
    });
  }
  static void TearDownTestSuite() { standins_.clear(); }

  void SetUp() override {
    if (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) !=
        "TheChannelTimerRunsThePeriodicPass") {
      Locked([] { ShardingMgr::GetInstance()->ResetTimer(); });
    }
  }

  void TearDown() override {
    Locked([&] { app_->DeleteAllElemIDs(); });
    app_->TakeCalls();
    // No connection outlives a test.
    for (const auto &s : standins_) {
      EXPECT_TRUE(s->WaitForClosed(s->AcceptTimes().size(), milliseconds(30000)));
    }
  }

  ControllerStandin &Standin(const std::string &address) {
    return *standins_[address == kA ? 0 : address == kB ? 1 : 2];
  }
  // A fresh, empty table of 2^32 / 'length' slices. Channel lock held.
  static void NewTable(uint32_t length) {
    ShardingMgr &mgr = *ShardingMgr::GetInstance();
    ASSERT_TRUE(mgr.SetSliceLength(length == 0x80000000u ? 0x40000000u : 0x80000000u));
    ASSERT_TRUE(mgr.SetSliceLength(length));
  }
  static ShardingSegmentList Segments(std::initializer_list<ShardingSegment *> list) {
    return ShardingSegmentList(list.begin(), list.end());
  }
  // Assigns 'segments' and lets the app re-place its elements, as the
  // session app does on an assignment from 'sender'. Channel lock held.
  static void Assign(const ShardingSegmentList &segments, const std::string &sender) {
    ASSERT_TRUE(ShardingMgr::GetInstance()->UpdateSegments(segments));
    app_->UpdateSharding(segments, Key(sender), kShardingUpdateMode);
  }
  static bool HasConnection(const std::string &address) {
    bool exists = false;
    Locked([&] { CtrlConnPool::GetInstance()->IsConnected(Key(address), &exists); });
    return exists;
  }
  // The app frames (type 1025) 'address' received.
  std::vector<Bytes> AppFrames(const std::string &address) {
    return TestUtil::FramesOfType(Standin(address), kAppTypeGombb);
  }
  bool WaitForAppFrames(const std::string &address, size_t n) {
    return TestUtil::WaitForFramesOfType(Standin(address), kAppTypeGombb, n);
  }
  // Whether 'text' is logged once more than the 'before' times counted.
  static bool LoggedAgain(const std::string &text, size_t before) {
    return Logs().WaitFor(text, "", before + 1, milliseconds(30000));
  }

  static std::vector<std::unique_ptr<ControllerStandin>> standins_;
  static boost::intrusive_ptr<RouterApp> app_;
};

std::vector<std::unique_ptr<ControllerStandin>> MultiControllerAppTest::standins_;
boost::intrusive_ptr<RouterApp> MultiControllerAppTest::app_;

uint32_t SessionIdAt5(const Bytes &frame) {
  return static_cast<uint32_t>(frame[5]) << 24 | frame[6] << 16 | frame[7] << 8 | frame[8];
}

// Defined first, so it runs while the timer is still armed.
TEST_F(MultiControllerAppTest, TheChannelTimerRunsThePeriodicPass) {
  boost::intrusive_ptr<ShardingElemID> six;
  Locked([&] {
    NewTable(ShardingMgr::kMinSliceLength);
    Assign(Segments({new ShardingSegment(kA, 0, 1024)}), kA);
    six = app_->AddElemID(6);
  });
  ASSERT_TRUE(app_->WaitForCalls({"up 6"}));
  app_->TakeCalls();
  // Detached with retry state 2, only a pass re-attaches it, and nothing
  // here calls one.
  Locked([&] {
    six->SetRetryState(2);
    app_->DetachElemID(six);
  });
  EXPECT_TRUE(app_->WaitForCalls({"changed 6 127.0.0.2"}));
  Locked([&] { EXPECT_TRUE(six->GetSession()); });
}

TEST_F(MultiControllerAppTest, ElementsAttachToTheOwnerAndThePoolConnectsOnlyThere) {
  boost::intrusive_ptr<ShardingElemID> seven, eight;
  size_t notReady = Logs().Count("Router: sharding is not ready for ID 7");
  size_t notConfigured = Logs().Count("Router: send msg failed, controller is not configured for ID 7");
  Locked([&] {
    NewTable(ShardingMgr::kMinSliceLength);
    seven = app_->AddElemID(7);
    EXPECT_FALSE(seven->GetSession());
    EXPECT_EQ(app_->FindElemID(7), seven);
    EXPECT_FALSE(app_->FindElemID(8));
    EXPECT_FALSE(app_->SendMsgByElemID(CtrlMsgAlloc(kAppTypeGombb, 7, 20), 7, true, true));
  });
  EXPECT_TRUE(LoggedAgain("Router: sharding is not ready for ID 7", notReady));
  EXPECT_TRUE(LoggedAgain("Router: send msg failed, controller is not configured for ID 7", notConfigured));
  EXPECT_TRUE(app_->TakeCalls().empty());

  size_t notReadySend = Logs().Count("Router: send msg failed, sharding elem is not ready for ID 7");
  Locked([&] {
    // The assignment attaches the waiting element at once.
    Assign(Segments({new ShardingSegment(kA, 0, 1024)}), kA);
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("changed 7 127.0.0.2"));
    eight = app_->AddElemID(8);
    EXPECT_EQ(app_->AddElemID(8), eight);
    EXPECT_EQ(seven->GetSession()->GetKey(), Key(kA));
    EXPECT_EQ(eight->GetSession(), seven->GetSession());
    EXPECT_FALSE(app_->SendMsgByElemID(CtrlMsgAlloc(kAppTypeGombb, 7, 20), 7, true, true));
  });
  EXPECT_TRUE(Logs().WaitFor("Router: ID 7's controller is changed from NULL to 127.0.0.2"));
  EXPECT_TRUE(Logs().WaitFor("Router:1025 : 0 add userID 8 to session 127.0.0.2"));
  EXPECT_TRUE(Logs().WaitFor("Router: this sharding elem exists: 8"));
  EXPECT_TRUE(LoggedAgain("Router: send msg failed, sharding elem is not ready for ID 7", notReadySend));

  // The controller that owns them is connected, and no other.
  ASSERT_TRUE(app_->WaitForCalls({"up 7", "up 8"}));
  EXPECT_THAT(app_->TakeCalls(), ElementsAre("up 7", "up 8"));
  EXPECT_TRUE(HasConnection(kA));
  EXPECT_FALSE(HasConnection(kB));
  EXPECT_FALSE(HasConnection(kC));
  EXPECT_TRUE(Standin(kB).AcceptTimes().empty());
  EXPECT_TRUE(Standin(kC).AcceptTimes().empty());

  uint32_t sessionId = 0;
  Locked([&] {
    sessionId = seven->GetSession()->GetSessionId();
    EXPECT_TRUE(app_->SendMsgByElemID(CtrlMsgAlloc(kAppTypeGombb, 7, 20), 8, true, true));
  });
  ASSERT_TRUE(WaitForAppFrames(kA, 1));
  EXPECT_EQ(SessionIdAt5(AppFrames(kA).back()), sessionId);

  size_t deleteSession = Logs().Count("Router: delete session 127.0.0.2:0");
  Locked([&] {
    app_->DeleteElemID(7);
    EXPECT_FALSE(seven->GetSession());
    EXPECT_TRUE(HasConnection(kA));
    app_->DeleteElemID(8);
    EXPECT_FALSE(eight->GetSession());
    EXPECT_FALSE(app_->FindElemID(8));
    app_->DeleteElemID(8);
  });
  EXPECT_TRUE(LoggedAgain("Router: delete session 127.0.0.2:0", deleteSession));
  EXPECT_TRUE(Logs().WaitFor("Router: can't find ID 8 for deletion"));
  EXPECT_TRUE(app_->TakeCalls().empty());
  EXPECT_FALSE(HasConnection(kA));
  EXPECT_TRUE(Standin(kA).WaitForClosed(1, milliseconds(30000)));
}

// Raw ids 1 and 3 lie in slice 1 of two, raw id 2 in slice 0.
TEST_F(MultiControllerAppTest, ASliceMoveFollowsTheSendersOrder) {
  Locked([&] {
    NewTable(0x80000000u);
    Assign(Segments({new ShardingSegment(kB, 0, 1), new ShardingSegment(kA, 1, 1)}), kA);
    for (uint32_t id : {1, 2, 3}) {
      app_->AddElemID(id);
    }
  });
  ASSERT_TRUE(app_->WaitForCalls({"up 1", "up 2", "up 3"}));
  app_->TakeCalls();

  // Announced by B: what is ready on A stays until the tick moves it.
  Locked([&] {
    Assign(Segments({new ShardingSegment(kB, 1, 1)}), kB);
    EXPECT_TRUE(app_->TakeCalls().empty());
    EXPECT_EQ(app_->FindElemID(1)->GetSession()->GetKey(), Key(kA));
    app_->TimerUpdateSessions();
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("recheck 1", "down 1", "up 1", "changed 1 127.0.0.3", "recheck 3",
                                               "down 3", "up 3", "changed 3 127.0.0.3"));
    EXPECT_EQ(app_->FindElemID(3)->GetSession(), app_->FindElemID(2)->GetSession());
  });
  EXPECT_FALSE(HasConnection(kA));

  // Back to A, announced by B: they leave B at once for A's new session,
  // which comes up later.
  Locked([&] {
    Assign(Segments({new ShardingSegment(kA, 1, 1)}), kB);
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("down 1", "changed 1 127.0.0.2", "down 3", "changed 3 127.0.0.2"));
  });
  ASSERT_TRUE(app_->WaitForCalls({"up 1", "up 3"}));
  EXPECT_THAT(app_->TakeCalls(), ElementsAre("up 1", "up 3"));

  // Announced by A: they move at once, from ready to ready.
  Locked([&] {
    Assign(Segments({new ShardingSegment(kB, 1, 1)}), kA);
    EXPECT_THAT(app_->TakeCalls(),
                ElementsAre("down 1", "up 1", "changed 1 127.0.0.3", "down 3", "up 3", "changed 3 127.0.0.3"));
    // Nothing left to move.
    app_->TimerUpdateSessions();
    EXPECT_TRUE(app_->TakeCalls().empty());
  });
  EXPECT_TRUE(Logs().WaitFor("Router: ID 1's controller is changed from 127.0.0.2:0 to 127.0.0.3"));
  EXPECT_TRUE(Logs().WaitFor("Router: ID 3's controller is changed from 127.0.0.3:0 to 127.0.0.2"));
  EXPECT_TRUE(
      Logs().WaitFor("Router: check ID 2654435761's controller: changed from "
                     "127.0.0.2:0 to 127.0.0.3"));
  EXPECT_TRUE(Logs().WaitFor("Router: Change sid 2654435761 to controller 127.0.0.3:0"));
  EXPECT_FALSE(HasConnection(kA));

  size_t deleteAll = Logs().Count("Router: delete all IDs from session 127.0.0.3:0");
  Locked([&] { app_->DeleteAllElemIDs(); });
  EXPECT_TRUE(LoggedAgain("Router: delete all IDs from session 127.0.0.3:0", deleteAll));
  EXPECT_TRUE(app_->TakeCalls().empty());
  EXPECT_FALSE(HasConnection(kB));
  Locked([&] { EXPECT_FALSE(app_->FindElemID(1)); });
}

TEST_F(MultiControllerAppTest, RevocationAndRetryTicks) {
  boost::intrusive_ptr<ShardingElemID> five;
  uint32_t slice = 0;
  Locked([&] {
    NewTable(ShardingMgr::kMinSliceLength);
    Assign(Segments({new ShardingSegment(kA, 0, 1024)}), kA);
    five = app_->AddElemID(5);
    slice = ShardingMgr::GetInstance()->GetSliceId(five->GetShardingId());
  });
  ASSERT_TRUE(app_->WaitForCalls({"up 5"}));
  app_->TakeCalls();

  Locked([&] {
    const ShardingSegmentList own = Segments({new ShardingSegment(kA, slice, 1)});
    // Another sender's, another controller's or another slice's revocation
    // leaves the element.
    app_->UpdateSharding(own, Key(kB), kShardingRevocationMode);
    app_->UpdateSharding(Segments({new ShardingSegment(kB, slice, 1)}), Key(kA), kShardingRevocationMode);
    app_->UpdateSharding(Segments({new ShardingSegment(kA, slice + 1, 1000)}), Key(kA), kShardingRevocationMode);
    EXPECT_TRUE(app_->TakeCalls().empty());
    // A's own revocation of a slice the table still gives to A detaches it
    // until the next tick.
    app_->UpdateSharding(own, Key(kA), kShardingRevocationMode);
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("down 5"));
    EXPECT_FALSE(five->GetSession());
    app_->TimerUpdateSessions();
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("changed 5 127.0.0.2"));
    ASSERT_TRUE(five->GetSession());

    // Reported as not existing: back on the third tick.
    five->SetRetryState(1);
    app_->DetachElemID(five);
    for (int tick = 1; tick <= 2; ++tick) {
      app_->TimerUpdateSessions();
      EXPECT_FALSE(five->GetSession()) << "tick " << tick;
    }
    app_->TimerUpdateSessions();
    EXPECT_TRUE(five->GetSession());
    EXPECT_EQ(five->GetRetryState(), 0u);
    EXPECT_EQ(five->GetRetryTicks(), 0u);
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("changed 5 127.0.0.2"));

    // Any other error: back on the next tick.
    five->SetRetryState(2);
    app_->DetachElemID(five);
    app_->TimerUpdateSessions();
    EXPECT_TRUE(five->GetSession());
    EXPECT_THAT(app_->TakeCalls(), ElementsAre("changed 5 127.0.0.2"));

    // A tick of waiting, then an assignment attaches it: the count it
    // keeps must not stop the next retry after another error.
    five->SetRetryState(1);
    app_->DetachElemID(five);
    app_->TimerUpdateSessions();
    Assign(Segments({new ShardingSegment(kA, slice, 1)}), kA);
    EXPECT_TRUE(five->GetSession());
    EXPECT_EQ(five->GetRetryTicks(), 1u);
    five->SetRetryState(2);
    app_->DetachElemID(five);
    app_->TimerUpdateSessions();
    EXPECT_TRUE(five->GetSession());

    EXPECT_THAT(app_->TakeCalls(), ElementsAre("changed 5 127.0.0.2", "changed 5 127.0.0.2"));

    // No owner any more: the tick detaches it, and the next ones retry it
    // and leave it unattached.
    NewTable(ShardingMgr::kMinSliceLength);
    app_->TimerUpdateSessions();
    EXPECT_FALSE(five->GetSession());
    app_->TimerUpdateSessions();
    EXPECT_FALSE(five->GetSession());
    EXPECT_TRUE(app_->TakeCalls().empty());
  });
  std::string sid = std::to_string(ShardingGoldenHash(5));
  EXPECT_TRUE(Logs().WaitFor("Router: timer update session for nonexist sid " + sid));
  EXPECT_TRUE(Logs().WaitFor("Router: timer update session for sid " + sid));
  EXPECT_TRUE(Logs().WaitFor("Router: check ID " + sid + "'s controller: changed from 127.0.0.2:0 to NULL"));
}

TEST_F(MultiControllerAppTest, BroadcastStampsEachSessionsIdAndEventsMarkSessions) {
  boost::intrusive_ptr<RouterApp> idle(new RouterApp(kAppTypePigeon, "Idle"));
  Locked([&] {
    // No session: nothing to send, and the message is freed.
    EXPECT_TRUE(idle->BroadcastMsg(CtrlMsgAlloc(kAppTypePigeon, 7, 20)));
    NewTable(0x80000000u);
    Assign(Segments({new ShardingSegment(kB, 0, 1), new ShardingSegment(kA, 1, 1)}), kA);
    app_->AddElemID(1);
    app_->AddElemID(2);
  });
  ASSERT_TRUE(app_->WaitForCalls({"up 1", "up 2"}));
  app_->TakeCalls();

  uint32_t idA = 0, idB = 0;
  size_t framesA = AppFrames(kA).size(), framesB = AppFrames(kB).size();
  Locked([&] {
    idA = app_->FindElemID(1)->GetSession()->GetSessionId();
    idB = app_->FindElemID(2)->GetSession()->GetSessionId();
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(app_->BroadcastMsg(CtrlMsgAlloc(kAppTypeGombb, 7, 40)));
  });
  ASSERT_TRUE(WaitForAppFrames(kA, framesA + 1));
  ASSERT_TRUE(WaitForAppFrames(kB, framesB + 1));
  EXPECT_EQ(SessionIdAt5(AppFrames(kA).back()), idA);
  EXPECT_EQ(SessionIdAt5(AppFrames(kB).back()), idB);
  EXPECT_EQ(AppFrames(kA).back().size(), 40u);

  size_t unknown = Logs().Count("Router: controller session 127.0.0.4:0 is not found when receiving CtrlConnEvent");
  Locked([&] { app_->HandleEvent(new CtrlConnEvent(Key(kC), kCtrlConnReady)); });
  EXPECT_TRUE(LoggedAgain("Router: controller session 127.0.0.4:0 is not found when receiving CtrlConnEvent", unknown));

  // A's connection drops: its element goes down; a broadcast now fails on
  // A and still reaches B.
  size_t readyA = Logs().Count("Router: connection ready 127.0.0.2:0");
  Standin(kA).CloseConnection();
  ASSERT_TRUE(app_->WaitForCalls({"down 1"}));
  EXPECT_THAT(app_->TakeCalls(), ElementsAre("down 1"));
  EXPECT_TRUE(Logs().WaitFor("Router: ctrl connection 127.0.0.2:0 down"));
  Locked([&] {
    EXPECT_FALSE(app_->FindElemID(1)->IsReady());
    EXPECT_FALSE(app_->BroadcastMsg(CtrlMsgAlloc(kAppTypeGombb, 7, 20)));
  });
  ASSERT_TRUE(WaitForAppFrames(kB, framesB + 2));
  // It comes back by itself.
  ASSERT_TRUE(app_->WaitForCalls({"up 1"}));
  EXPECT_TRUE(LoggedAgain("Router: connection ready 127.0.0.2:0", readyA));
}

}  // namespace
}  // namespace ORVChannel
