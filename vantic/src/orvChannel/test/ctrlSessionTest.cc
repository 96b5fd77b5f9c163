// Controller sessions against a controller stand-in on 127.0.0.2 (inside
// the sandbox): opening and closing uses of the connection, up and down
// with their session ids, stamped and unstamped sends, and element users.
#include "orvChannel/ctrlSession.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"
#include "shardingTestUtil.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using Testbed::Bytes;
using Testbed::ControllerStandin;
using TestUtil::Channel;
using TestUtil::GoldenElem;
using TestUtil::Locked;

const char kAddr[] = "127.0.0.2";

// An app with one session that it marks up and down on the channel's
// events, as the apps do, and that records the statuses it is told.
class SessionApp : public App {
 public:
  SessionApp() : App(kAppTypePathwisp, 0) {}
  const std::string &GetName() const override { return name_; }
  // Passes on only events for this session's key while it still has a use, so events that arrive
  // after the last Close, or after TearDown has reset the pointer, are ignored. Every status other
  // than kCtrlConnReady counts as a disconnect.
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override {
    const CtrlConnEvent *conn = dynamic_cast<const CtrlConnEvent *>(event.get());
    if (conn && session && conn->ctrlKey == session->GetKey() && session->HasUsers()) {
      if (conn->status == kCtrlConnReady) {
        session->OnConnected();
      } else {
        session->OnDisconnected();
      }
    }
  }
  void ReceiveMsg(const uint8_t *, uint32_t, const ControllerKey &) override {}
  void OnSessionStatus(const ControllerKey &key, uint32_t status) override {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(key, session->GetKey());
    statuses_.push_back(status);
    cv_.notify_all();
  }

  std::vector<uint32_t> Statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  // Returns once at least n statuses have been recorded since the last ClearStatuses, or false
  // after 30 seconds. The predicate is checked before sleeping, so a status that came before the
  // call is not missed.
  bool WaitForStatuses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, milliseconds(30000), [&] { return statuses_.size() >= n; });
  }
  void ClearStatuses() {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.clear();
  }

  // Replaced for each test in SetUp and reset in TearDown, both inside Locked, while the app
  // itself lives for the whole suite.
  boost::intrusive_ptr<CtrlSession> session;

 private:
  const std::string name_ = "SessionApp";
  // Guards statuses_, which OnSessionStatus appends to and the test body reads and clears.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> statuses_;
};

class CtrlSessionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Channel::Get();
    ControllerStandin::Options o;
    o.address = kAddr;
    o.onAccept = Testbed::HelloFrame(1, Bytes());
    standin_ = new ControllerStandin(o);
    app_ = new SessionApp;
    Locked([] {
      Configuration::SetControllerList({ConnConfig(kAddr, standin_->Port(), "", nullptr, false)});
      AppManager::GetInstance()->RegisterApp(app_);
    });
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  // The app outlives a single test, so statuses left by the previous one are cleared before the
  // new session can report any.
  void SetUp() override {
    app_->ClearStatuses();
    Locked([&] { app_->session = new CtrlSession(ControllerKey(kAddr, 0), app_); });
  }
  void TearDown() override {
    Locked([&] {
      while (app_->session->HasUsers()) {
        app_->session->Close();
      }
      app_->session.reset();
    });
    // Every test ends with the connection gone.
    ASSERT_TRUE(standin_->WaitForClosed(standin_->AcceptTimes().size(), milliseconds(30000)));
  }

  CtrlSession &Session() { return *app_->session; }
  // Reads the pool's out parameter and drops the return value of IsConnected; the flag starts as
  // false in case the call leaves it alone.
  bool HasConnection() {
    bool exists = false;
    Locked([&] { CtrlConnPool::GetInstance()->IsConnected(ControllerKey(kAddr, 0), &exists); });
    return exists;
  }
  static ControllerStandin *standin_;
  static boost::intrusive_ptr<SessionApp> app_;
};

ControllerStandin *CtrlSessionTest::standin_ = nullptr;
boost::intrusive_ptr<SessionApp> CtrlSessionTest::app_;

// The session id lies at offsets 5 to 8, behind the version byte, three marker bytes and the flags
// byte, so the frame must hold at least 9 bytes.
Bytes SessionIdBytes(const Bytes &frame) { return Bytes(frame.begin() + 5, frame.begin() + 9); }

TEST_F(CtrlSessionTest, UpDownUpTakesNewIdsAndStampsTheLatest) {
  Locked([&] {
    Session().Open();
    EXPECT_FALSE(Session().IsReady());
    // Opened, not ready: the buffer is freed (the leak checker sees it)
    // and nothing is sent.
    EXPECT_FALSE(Session().SendMsg(CtrlMsgAlloc(kAppTypePathwisp, 7, 20), true));
  });
  ASSERT_TRUE(app_->WaitForStatuses(1));
  uint32_t n = 0;
  Locked([&] {
    EXPECT_TRUE(Session().IsReady());
    n = Session().GetSessionId();
    EXPECT_NE(n, 0u);
    Session().OnDisconnected();
    EXPECT_FALSE(Session().IsReady());
    EXPECT_FALSE(Session().SendMsg(CtrlMsgAlloc(kAppTypePathwisp, 7, 20), true));
    Session().OnConnected();
    // Each time the session comes up it takes the next id: if the first was 1, this one is 2.
    EXPECT_EQ(Session().GetSessionId(), n + 1);
  });
  EXPECT_EQ(app_->Statuses(), (std::vector<uint32_t>{kSessionUp, kSessionDown, kSessionUp}));

  Locked([&] {
    // The second argument chooses stamping: true writes the current session id into the header,
    // false leaves the value CtrlMsgAlloc put there.
    EXPECT_TRUE(Session().SendMsg(CtrlMsgAlloc(kAppTypePathwisp, 7, 20), true));
    EXPECT_TRUE(Session().SendMsg(CtrlMsgAlloc(kAppTypePathwisp, 7, 20), false));
  });
  ASSERT_TRUE(TestUtil::WaitForFramesOfType(*standin_, kAppTypePathwisp, 2));
  // Indexes 0 and 1 hold only because the refused sends above put no frame of this type on the
  // wire; the two that remain arrive in send order.
  std::vector<Bytes> frames = TestUtil::FramesOfType(*standin_, kAppTypePathwisp);
  // The id goes out with the high byte first, so an id of 2 reads 0, 0, 0, 2.
  const Bytes stamped = {static_cast<uint8_t>((n + 1) >> 24), static_cast<uint8_t>((n + 1) >> 16),
                         static_cast<uint8_t>((n + 1) >> 8), static_cast<uint8_t>(n + 1)};
  EXPECT_EQ(SessionIdBytes(frames[0]), stamped);
  EXPECT_EQ(SessionIdBytes(frames[1]), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

  // The last close clears ready and tells the app nothing.
  Locked([&] { Session().Close(); });
  Locked([&] {
    EXPECT_FALSE(Session().IsReady());
    EXPECT_FALSE(Session().HasUsers());
    EXPECT_FALSE(Session().SendMsg(CtrlMsgAlloc(kAppTypePathwisp, 7, 20), true));
  });
  // Still up, down, up: a fourth entry would mean that Close had reported a down status.
  EXPECT_EQ(app_->Statuses().size(), 3u);
}

// Uses are counted: two opens share one connection, the first close leaves the session ready, and
// the second takes the connection out of the pool.
TEST_F(CtrlSessionTest, TheLastCloseUnregisters) {
  Locked([&] {
    Session().Open();
    Session().Open();
  });
  ASSERT_TRUE(app_->WaitForStatuses(1));
  Locked([&] { Session().Close(); });
  EXPECT_TRUE(HasConnection());
  Locked([&] {
    EXPECT_TRUE(Session().IsReady());
    EXPECT_TRUE(Session().HasUsers());
    Session().Close();
  });
  EXPECT_FALSE(HasConnection());
}

TEST_F(CtrlSessionTest, ElementUsersOpenAndCloseOnceEach) {
  std::vector<boost::intrusive_ptr<ShardingElemID>> elems = {new GoldenElem(1), new GoldenElem(2), new GoldenElem(3)};
  boost::intrusive_ptr<CtrlSession> other;
  Locked([&] {
    other = new CtrlSession(ControllerKey("127.0.0.9", 0), app_);
    for (const auto &e : elems) {
      // Attaching an element counts as one open and also sets the element's link back to the
      // session.
      Session().AddUser(e);
      EXPECT_EQ(e->GetSession(), app_->session);
    }
  });
  ASSERT_TRUE(app_->WaitForStatuses(1));
  Locked([&] {
    EXPECT_TRUE(elems[0]->IsReady());
    EXPECT_TRUE(elems[0]->OnController(kAddr));
    EXPECT_FALSE(elems[0]->OnController(""));
    // kAddr is a prefix of this address, so a match on the leading characters alone would wrongly
    // pass.
    EXPECT_FALSE(elems[0]->OnController("127.0.0.20"));
    EXPECT_EQ(Session().GetUsers(), CtrlSession::UserList(elems.begin(), elems.end()));

    // The slice table's segments match the element's session by address.
    ShardingMgr mgr;
    // Slices of 2^31 ids leave a 32-bit id only slice 0 or 1. The segment checks below depend on
    // this element falling in slice 1.
    ASSERT_TRUE(mgr.SetSliceLength(0x80000000u));
    uint32_t slice = mgr.GetSliceId(elems[0]->GetShardingId());
    EXPECT_EQ(slice, 1u);
    // A segment gives an address, a first slice and a count. The first one here covers slices 0
    // and 1 but at another address, so the search must go on to the second.
    EXPECT_TRUE(mgr.InSegments({new ShardingSegment("127.0.0.9", 0, 2), new ShardingSegment(kAddr, 1, 1)}, *elems[0]));
    // Right address, but the segment covers slice 0 only; the next check has the right slice at
    // the wrong address.
    EXPECT_FALSE(mgr.InSegments({new ShardingSegment(kAddr, 0, 1)}, *elems[0]));
    EXPECT_FALSE(mgr.InSegments({new ShardingSegment("127.0.0.9", 1, 1)}, *elems[0]));

    // One removal is one close; the others keep the connection.
    Session().RemoveUser(elems[1]);
    EXPECT_FALSE(elems[1]->GetSession());
    EXPECT_EQ(Session().GetUsers(), (CtrlSession::UserList{elems[0], elems[2]}));
    EXPECT_TRUE(Session().IsReady());
  });
  EXPECT_TRUE(HasConnection());
  Locked([&] {
    // Adding to another session moves the element's link there.
    other->AddUser(elems[2]);
    EXPECT_EQ(elems[2]->GetSession(), other);
    other->RemoveAllUsers();
    EXPECT_FALSE(other->HasUsers());
    Session().RemoveAllUsers();
    EXPECT_TRUE(Session().GetUsers().empty());
    EXPECT_FALSE(Session().HasUsers());
    EXPECT_FALSE(Session().IsReady());
    for (const auto &e : elems) {
      EXPECT_FALSE(e->GetSession());
    }
  });
  EXPECT_FALSE(HasConnection());
}

// Removals in any order leave the others in attach order.
TEST_F(CtrlSessionTest, UsersLeaveInAnyOrder) {
  // Indexes into elems: from the front, from the back, and mixed. The last removes a middle
  // element (2), then the head (0), then the tail (3), then the one remaining (1).
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
  for (const std::vector<int> &order : orders) {
    std::vector<boost::intrusive_ptr<ShardingElemID>> elems;
    for (uint32_t id = 1; id <= order.size(); ++id) {
      elems.push_back(new GoldenElem(id));
    }
    Locked([&] {
      for (const auto &e : elems) {
        Session().AddUser(e);
      }
      // A plain list put through the same removals serves as the expected attach order after each
      // step.
      std::list<boost::intrusive_ptr<ShardingElemID>> left(elems.begin(), elems.end());
      for (int i : order) {
        Session().RemoveUser(elems[i]);
        left.remove(elems[i]);
        EXPECT_EQ(Session().GetUsers(), left) << "removed " << i;
        EXPECT_FALSE(elems[i]->GetSession());
      }
      // The next order starts on the same session, so it must be empty again here.
      EXPECT_FALSE(Session().HasUsers());
    });
  }
}

}  // namespace
}  // namespace ORVChannel
