// The router bridge app against one controller stand-in on 127.0.0.2 that
// owns every slice (inside the sandbox): routers joined by the data plane
// open their sessions there, and the controller's frames are handed to
// ReceiveMsg as that session's connection would. What the app addresses to
// the kernel and to the data-plane sink 2 is recorded.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <mutex>

#include "channelTestUtil.h"
#include "config_entity_properties.pb.h"
#include "cpDomain/gombb/gombb.h"
#include "ctrlStandin.h"
#include "framework/msgDispatcher.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {
namespace {

namespace l3 = com::dravon::orv::l3;
using ORVChannel::ControllerKey;
using ORVChannel::TestUtil::Locked;
using ORVChannel::TestUtil::Logs;
using std::chrono::milliseconds;
using Testbed::Bytes;

const char kA[] = "127.0.0.2";

// Records what would go to the kernel. Called under the channel lock or on
// the test's thread; mu_ guards the record.
class RecordingGombb : public Gombb {
 public:
  RecordingGombb() : Gombb(boost::property_tree::ptree()) {}
  void SendToKernel(GombbMsg msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    kernel_.push_back(std::move(msg));
  }
  std::vector<GombbMsg> TakeKernel() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<GombbMsg> out;
    out.swap(kernel_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<GombbMsg> kernel_;
};

class RecordingSink : public MsgSink {
 public:
  void Process(uint32_t, const void *data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.emplace_back(static_cast<const char *>(data), length);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(msgs_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

l3::L3UpdateMsg Membership(uint32_t gombId, l3::L3EntityUpdateMsg::Operation op) {
  l3::L3UpdateMsg u;
  l3::L3ConfigMsg *cfg = u.add_cfg_msg();
  cfg->set_router_id(gombId);
  cfg->mutable_entity_update()->set_operation(op);
  return u;
}

// A configuration update of 'gombId' with one tunable named 'name'.
l3::L3UpdateMsg Tunable(uint32_t gombId, const std::string &name) {
  l3::L3UpdateMsg u;
  l3::L3ConfigMsg *cfg = u.add_cfg_msg();
  cfg->set_router_id(gombId);
  cfg->mutable_tunable_update()->set_name(name);
  cfg->mutable_tunable_update()->set_value(1500);
  return u;
}

class GombbAppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ORVChannel::TestUtil::Channel::Get();
    StateCache::createInstance();
    Testbed::ControllerStandin::Options o;
    o.address = kA;
    o.onAccept = Testbed::HelloFrame(1, Bytes());
    standin_.reset(new Testbed::ControllerStandin(o));
    app_ = new RecordingGombb();
    ASSERT_TRUE(MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 2, &sink_));
    Locked([] {
      ORVChannel::Configuration::SetControllerList({ORVChannel::ConnConfig(kA, standin_->Port(), "", nullptr, false)});
      ORVChannel::AppManager::GetInstance()->RegisterApp(app_);
      ASSERT_TRUE(ORVChannel::TestUtil::OwnAllSlices(kA));
    });
  }

  void TearDown() override {
    app_->TakeKernel();
    sink_.Take();
  }

  static void FromDataplane(const l3::L3UpdateMsg &u) {
    std::string bytes = u.SerializeAsString();
    app_->ProcessL3UpdateFromDispatcher(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // Session control frames of type 'type' for 'gombId' among 'frames'.
  static size_t CountSessionCtrl(const std::vector<Testbed::Frame> &frames, uint8_t type, uint32_t gombId) {
    size_t n = 0;
    for (const Testbed::Frame &frame : frames) {
      const Bytes &f = frame.bytes;
      if (frame.MsgType() != 1025 || frame.ProtocolId() != 4 || f.size() < 16 || f[15] != type) continue;
      l3::L3SessionParamMsg p;
      if (p.ParseFromArray(f.data() + 16, static_cast<int>(f.size() - 16)) &&
          p.log_router_msg().logical_router_id() == gombId) {
        ++n;
      }
    }
    return n;
  }
  static size_t SessionCtrlFrames(uint8_t type, uint32_t gombId) {
    return CountSessionCtrl(standin_->Frames(), type, gombId);
  }
  // The predicate runs under the stand-in's own lock: it reads only the
  // frames it is given.
  static bool WaitSessionCtrl(uint8_t type, uint32_t gombId, size_t n) {
    return standin_->WaitFor(
        [&](const std::vector<Testbed::Frame> &frames) { return CountSessionCtrl(frames, type, gombId) >= n; },
        milliseconds(30000));
  }

  // Joins 'gombId' and waits until its Open has reached the controller and
  // its session is ready.
  static void JoinAndOpen(uint32_t gombId) {
    size_t before = SessionCtrlFrames(SESSION_OPEN, gombId);
    Locked([&] { FromDataplane(Membership(gombId, l3::L3EntityUpdateMsg::UPDATE_OP)); });
    ASSERT_TRUE(WaitSessionCtrl(SESSION_OPEN, gombId, before + 1));
  }

  // A frame from the controller as the router's session would deliver it.
  static Bytes Frame(uint32_t gombId, uint16_t proto, const Bytes &payload, bool ownSession = true) {
    Testbed::FrameFields f;
    f.protocolId = proto;
    f.msgType = 1025;
    f.payload = payload;
    f.sessionId = 0xFFFFFFFF;
    if (ownSession) {
      Locked([&] {
        auto elem = app_->FindElemID(gombId);
        if (elem && elem->GetSession()) f.sessionId = elem->GetSession()->GetSessionId();
      });
    }
    return Testbed::BuildFrame(f);
  }
  static Bytes SessionCtrl(uint32_t gombId, uint8_t type, bool ownSession = true) {
    l3::L3SessionParamMsg p;
    p.mutable_log_router_msg()->set_logical_router_id(gombId);
    std::string s = p.SerializeAsString();
    Bytes payload{type};
    for (char c : s) payload.push_back(static_cast<uint8_t>(c));
    return Frame(gombId, 4, payload, ownSession);
  }
  static Bytes Update(uint32_t gombId, const l3::L3UpdateMsg &u, bool ownSession = true) {
    std::string s = u.SerializeAsString();
    Bytes payload{0};
    for (char c : s) payload.push_back(static_cast<uint8_t>(c));
    return Frame(gombId, 7, payload, ownSession);
  }
  static Bytes Flush(uint32_t gombId, bool ownSession = true) {
    l3::LogRouterFlushMsg flush;
    flush.set_router_id(gombId);
    flush.mutable_arp_data()->mutable_destination_ip()->set_ipv4(0x0A010203);
    std::string s = flush.SerializeAsString();
    return Frame(gombId, 9, Bytes(s.begin(), s.end()), ownSession);
  }
  static void Receive(const Bytes &frame, const std::string &from = kA) {
    Locked([&] { app_->ReceiveMsg(frame.data(), static_cast<uint32_t>(frame.size()), ControllerKey(from, 0)); });
  }

  static GombbRouterEntry Router(uint32_t gombId, bool *found = nullptr) {
    GombbRouterEntry e;
    bool ok = false;
    Locked([&] { ok = app_->GetRouter(gombId, e); });
    if (found) *found = ok;
    return e;
  }
  static RemoteSessionEntry Row(uint32_t gombId) {
    RemoteSessionEntry row;
    Locked([&] {
      EXPECT_TRUE(
          StateCache::getInstance()->GetRemoteSessionTable()->FindRemoteSession(kGombbSessionType, gombId, row));
    });
    return row;
  }

  static std::unique_ptr<Testbed::ControllerStandin> standin_;
  static boost::intrusive_ptr<RecordingGombb> app_;
  static RecordingSink sink_;
};

std::unique_ptr<Testbed::ControllerStandin> GombbAppTest::standin_;
boost::intrusive_ptr<RecordingGombb> GombbAppTest::app_;
RecordingSink GombbAppTest::sink_;

TEST_F(GombbAppTest, FullSyncHoldsTheConfigurationUntilItsEnd) {
  JoinAndOpen(5);
  EXPECT_EQ(ROUTER_JOINED, Router(5).state);
  EXPECT_EQ(kGombbRowOpening, Row(5).sessionState);

  // Before the Open ACK an update is dropped, with no line of its own: it is
  // neither queued nor passed on. (Records arrive over UDP a little late, so
  // only lines that nothing before this point writes are counted.)
  const size_t queued = Logs().CountPrefix("Gombb: queue the L3UpdateMsg");
  const size_t sent = Logs().CountPrefix("Gombb: send the L3UpdateMsg");
  Receive(Update(5, Tunable(5, "early")));
  ASSERT_TRUE(Logs().WaitFor("Gombb: receive UPDATE from controller 127.0.0.2:0"));
  EXPECT_EQ(queued, Logs().CountPrefix("Gombb: queue the L3UpdateMsg"));
  EXPECT_EQ(sent, Logs().CountPrefix("Gombb: send the L3UpdateMsg"));
  EXPECT_TRUE(sink_.Take().empty());

  Receive(SessionCtrl(5, SESSION_OPEN_ACK));
  EXPECT_EQ(ROUTER_FULLSYNC, Router(5).state);
  std::vector<GombbMsg> kernel = app_->TakeKernel();
  ASSERT_EQ(1u, kernel.size());
  EXPECT_EQ((Bytes{0, 3, 0, 17, 127, 0, 0, 2, 0, 0, 0, 0, 5}), Bytes(kernel[0].begin(), kernel[0].begin() + 13));

  Receive(Update(5, Tunable(5, "first")));
  l3::L3UpdateMsg two = Tunable(5, "second");
  *two.add_cfg_msg() = Tunable(8, "other router, same update").cfg_msg(0);
  Receive(Update(5, two));
  EXPECT_TRUE(sink_.Take().empty());

  // A FullSync End on another session is not this router's.
  Receive(SessionCtrl(5, SESSION_CTRL_FULLSYNC_END, false));
  ASSERT_TRUE(Logs().WaitForPrefix("Gombb: mismatching session for gomb 5"));
  EXPECT_EQ(ROUTER_FULLSYNC, Router(5).state);
  EXPECT_EQ(4u, Router(5).queuedConfig.size());
  EXPECT_TRUE(sink_.Take().empty());

  Receive(SessionCtrl(5, SESSION_CTRL_FULLSYNC_END));
  std::vector<std::string> out = sink_.Take();
  ASSERT_EQ(1u, out.size());
  l3::L3UpdateMsg full;
  ASSERT_TRUE(full.ParseFromString(out[0]));
  ASSERT_EQ(4, full.cfg_msg_size());
  EXPECT_EQ("router_id: 5", full.cfg_msg(0).ShortDebugString());
  EXPECT_EQ("first", full.cfg_msg(1).tunable_update().name());
  EXPECT_EQ("second", full.cfg_msg(2).tunable_update().name());
  EXPECT_EQ(8u, full.cfg_msg(3).router_id());
  GombbRouterEntry r = Router(5);
  EXPECT_EQ(ROUTER_SYNCED, r.state);
  EXPECT_TRUE(r.queuedConfig.empty());
  RemoteSessionEntry row = Row(5);
  EXPECT_EQ(kGombbRowSynced, row.sessionState);
  EXPECT_EQ(kA, row.controllerIP);

  // Once synced an update passes as received.
  Bytes later = Update(5, Tunable(5, "later"));
  Receive(later);
  out = sink_.Take();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(std::string(later.begin() + 16, later.end()), out[0]);

  Locked([] { FromDataplane(Membership(5, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

// A second Open ACK starts the full sync afresh: what the first one queued
// does not reach the data plane.
TEST_F(GombbAppTest, ANewOpenAckStartsTheQueueAfresh) {
  JoinAndOpen(9);
  Receive(SessionCtrl(9, SESSION_OPEN_ACK));
  Receive(Update(9, Tunable(9, "unfinished")));
  Receive(SessionCtrl(9, SESSION_OPEN_ACK));
  Receive(Update(9, Tunable(9, "fresh")));
  EXPECT_EQ(2u, Router(9).queuedConfig.size());
  Receive(SessionCtrl(9, SESSION_CTRL_FULLSYNC_END));
  std::vector<std::string> out = sink_.Take();
  ASSERT_EQ(1u, out.size());
  l3::L3UpdateMsg full;
  ASSERT_TRUE(full.ParseFromString(out[0]));
  ASSERT_EQ(2, full.cfg_msg_size());
  EXPECT_EQ("router_id: 9", full.cfg_msg(0).ShortDebugString());
  EXPECT_EQ("fresh", full.cfg_msg(1).tunable_update().name());
  app_->TakeKernel();
  Locked([] { FromDataplane(Membership(9, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

// A router's messages count only from its own session: another controller,
// or the right controller with another session id, is dropped with a line.
TEST_F(GombbAppTest, OnlyTheRoutersOwnSessionReachesIt) {
  JoinAndOpen(10);
  Receive(SessionCtrl(10, SESSION_OPEN_ACK));
  Receive(SessionCtrl(10, SESSION_CTRL_FULLSYNC_END));
  sink_.Take();
  app_->TakeKernel();
  const struct {
    const char *what;
    Bytes frame;
    std::string from;
  } foreign[] = {
      {"update from another controller", Update(10, Tunable(10, "foreign")), "127.0.0.9"},
      {"update on another session id", Update(10, Tunable(10, "stale"), false), kA},
      {"not-assigned notification from another controller", Frame(10, 8, {0, 1, 0, 1, 0, 0, 0, 10}), "127.0.0.9"},
      {"Open ACK from another controller", SessionCtrl(10, SESSION_OPEN_ACK), "127.0.0.9"},
      {"flush from another controller", Flush(10), "127.0.0.9"},
      {"flush on another session id", Flush(10, false), kA},
  };
  for (const auto &c : foreign) {
    SCOPED_TRACE(c.what);
    const size_t lines = Logs().CountPrefix("Gombb: mismatching session for gomb 10 ");
    Receive(c.frame, c.from);
    EXPECT_TRUE(Logs().WaitForPrefix("Gombb: mismatching session for gomb 10 ", lines + 1));
    EXPECT_TRUE(sink_.Take().empty());
    EXPECT_EQ(ROUTER_SYNCED, Router(10).state);
    Locked([] {
      auto elem = app_->FindElemID(10);
      ASSERT_TRUE(elem);
      EXPECT_TRUE(elem->GetSession());
    });
  }
  EXPECT_TRUE(app_->TakeKernel().empty());
  // The router's own session still gets through.
  Receive(Update(10, Tunable(10, "own")));
  EXPECT_EQ(1u, sink_.Take().size());
  Locked([] { FromDataplane(Membership(10, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

TEST_F(GombbAppTest, DataplaneReportsJoinAndLeave) {
  // Another router keeps the connection up: dropping a connection's last
  // user stops it at once with whatever it still had queued, so the Close
  // checked below is only bound to arrive while the connection stays.
  JoinAndOpen(60);
  JoinAndOpen(6);
  // A second join opens again.
  JoinAndOpen(6);

  l3::L3UpdateMsg none;
  Locked([&] { FromDataplane(none); });
  // No cfg_msg, and a first cfg_msg without its router, from a controller.
  Receive(Update(6, l3::L3UpdateMsg()));
  EXPECT_TRUE(Logs().WaitFor("Gombb: empty L3UpdateMsg is received"));
  l3::L3UpdateMsg noRouter;
  noRouter.add_cfg_msg()->mutable_tunable_update()->set_name("x");
  Receive(Update(6, noRouter));
  EXPECT_TRUE(Logs().WaitFor("Gombb: L3UpdateMsg with no router_id msg is received"));

  size_t closes = SessionCtrlFrames(SESSION_CLOSE, 6);
  Locked([] { FromDataplane(Membership(6, l3::L3EntityUpdateMsg::DELETE_OP)); });
  EXPECT_TRUE(WaitSessionCtrl(SESSION_CLOSE, 6, closes + 1));
  bool found = true;
  Router(6, &found);
  EXPECT_FALSE(found);
  Locked([] { EXPECT_FALSE(app_->FindElemID(6)); });
  EXPECT_EQ(kGombbRowDown, Row(6).sessionState);
  Locked([] { FromDataplane(Membership(60, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

TEST_F(GombbAppTest, NotAssignedDetachesTheRouter) {
  JoinAndOpen(7);
  Receive(SessionCtrl(7, SESSION_OPEN_ACK));
  app_->TakeKernel();

  Bytes note = {0, 1, 0, 1, 0, 0, 0, 7};  // error 1, sub-code 1, router 7
  Receive(Frame(7, 8, note));
  Locked([] {
    auto elem = app_->FindElemID(7);
    ASSERT_TRUE(elem);
    EXPECT_EQ(2u, elem->GetRetryState());
    EXPECT_FALSE(elem->GetSession());
  });
  std::vector<GombbMsg> kernel = app_->TakeKernel();
  ASSERT_EQ(1u, kernel.size());
  EXPECT_EQ((Bytes{0, 3, 0, 17, 0, 0, 0, 0, 1, 0, 0, 0, 7}), Bytes(kernel[0].begin(), kernel[0].begin() + 13));
  EXPECT_EQ(kGombbRowDown, Row(7).sessionState);
  EXPECT_EQ(ROUTER_FULLSYNC, Router(7).state) << "a session going down leaves the state";

  // Other codes are only logged; a short notification is refused.
  Receive(Frame(7, 8, {0, 2, 0, 1, 0, 0, 0, 7}));
  EXPECT_TRUE(Logs().WaitFor("Gombb: error/sub:2/1 need handler"));
  Receive(Frame(7, 8, {0, 1}));
  EXPECT_TRUE(Logs().WaitFor("Gombb: NOTIFICATION of 17 bytes is too short, dropped"));
  Receive(Frame(7, 5, {}));
  EXPECT_TRUE(Logs().WaitFor("Gombb: unknown message from controller (type 5)"));
  EXPECT_TRUE(app_->TakeKernel().empty());

  Locked([] { FromDataplane(Membership(7, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

TEST_F(GombbAppTest, FlushBecomesAKernelRequest) {
  JoinAndOpen(11);
  app_->TakeKernel();
  Receive(Flush(11));
  std::vector<GombbMsg> kernel = app_->TakeKernel();
  ASSERT_EQ(1u, kernel.size());
  ASSERT_EQ(82u, kernel[0].size());
  EXPECT_EQ((Bytes{3, 2, 1, 10}), Bytes(kernel[0].begin() + 78, kernel[0].end()));

  Receive(Frame(11, 9, {0x18}));  // cut short: nothing for the kernel
  EXPECT_TRUE(app_->TakeKernel().empty());

  // A router this host does not run, and one whose element has no session,
  // get no flush.
  Receive(Flush(12));
  EXPECT_TRUE(Logs().WaitFor("Gombb: Failed to find gombId in sharding elem ID 12"));
  Bytes note = {0, 1, 0, 1, 0, 0, 0, 11};  // not assigned: the element loses its session
  Receive(Frame(11, 8, note));
  app_->TakeKernel();
  Receive(Flush(11, false));
  EXPECT_TRUE(Logs().WaitFor("Gombb: sharding connection session for gomb 11 is not existing"));
  EXPECT_TRUE(app_->TakeKernel().empty());
  Locked([] { FromDataplane(Membership(11, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

// A kernel message of 'type' around 'body'.
Bytes KernelMsg(uint16_t type, const Bytes &body) {
  Bytes m(kGombbHdrLen + body.size(), 0);
  GombbPut16(m.data(), type);
  GombbPut16(m.data() + 2, static_cast<uint32_t>(m.size()));
  for (size_t i = 0; i < body.size(); ++i) m[kGombbHdrLen + i] = body[i];
  return m;
}

TEST_F(GombbAppTest, KernelMessagesJoinAndForward) {
  Bytes report(25, 0);
  report[1] = GOMB_ITEM_INSTANCE_REPORT;
  report[3] = 25;
  report[23] = 11;  // router 11, change 0: join
  Bytes join = KernelMsg(GOMB_MSG_UPDATE, report);
  size_t opens = SessionCtrlFrames(SESSION_OPEN, 11);
  app_->HandleKernelMsg(join.data(), static_cast<int>(join.size()));
  ASSERT_TRUE(WaitSessionCtrl(SESSION_OPEN, 11, opens + 1));
  EXPECT_EQ(1u, app_->GetRecvUpdateMsg());

  // A route update goes to the router's controller as an UPDATE frame.
  Bytes route(12, 0);
  route[1] = GOMB_ITEM_ROUTE_UPDATE;
  route[3] = 12;
  route[7] = 11;
  Bytes fwd = KernelMsg(GOMB_MSG_UPDATE, route);
  app_->HandleKernelMsg(fwd.data(), static_cast<int>(fwd.size()));
  EXPECT_TRUE(standin_->WaitFor(
      [&](const std::vector<Testbed::Frame> &frames) {
        for (const Testbed::Frame &f : frames) {
          if (f.MsgType() == 1025 && f.ProtocolId() == 7 &&
              Bytes(f.bytes.begin() + 15, f.bytes.end()) == Bytes{0, 0, 5, 0, 12, 0, 0, 0, 11, 0, 0, 0, 0})
            return true;
        }
        return false;
      },
      milliseconds(30000)));

  // Lengths that do not hold are refused before anything is read.
  Bytes bad = KernelMsg(GOMB_MSG_UPDATE, {0, 5, 0, 40, 0, 0});
  app_->HandleKernelMsg(bad.data(), static_cast<int>(bad.size()));
  EXPECT_TRUE(Logs().WaitForPrefix("Gombb: kernel message refused"));
  EXPECT_EQ(2u, app_->GetRecvUpdateMsg());

  Locked([] { FromDataplane(Membership(11, l3::L3EntityUpdateMsg::DELETE_OP)); });
}

}  // namespace
}  // namespace Vantic

namespace Vantic {
namespace {

TEST_F(GombbAppTest, SettingsAreBothRequiredOnceAnyIsGiven) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool ok;
    std::string path;
    bool hexDump;
  } cases[] = {
      {"none", {}, true, "", false},
      {"both", {{"pehklink.path", "/var/run/gombb.sock"}, {"msgHexDump", "1"}}, true, "/var/run/gombb.sock", true},
      {"false word", {{"pehklink.path", "p"}, {"msgHexDump", "false"}}, true, "p", false},
      {"path only", {{"pehklink.path", "p"}}, false, "", false},
      {"not a boolean", {{"pehklink.path", "p"}, {"msgHexDump", "yes"}}, false, "", false},
  };
  for (const Case &c : cases) {
    boost::property_tree::ptree config;
    for (const auto &kv : c.keys) config.put(kv.first, kv.second);
    if (!c.ok) {
      EXPECT_THROW(Gombb app(config), boost::property_tree::ptree_error) << c.name;
      continue;
    }
    boost::intrusive_ptr<Gombb> app(new Gombb(config));
    EXPECT_EQ(c.path, app->GetPehklinkPath()) << c.name;
    EXPECT_EQ(c.hexDump, app->GetMsgHexDump()) << c.name;
  }
}

}  // namespace
}  // namespace Vantic

namespace Vantic {
namespace {

TEST_F(GombbAppTest, ReceivedKernelMessagesAreDumpedAndDescribed) {
  boost::property_tree::ptree config;
  config.put("pehklink.path", "/tmp/unused.sock");
  config.put("msgHexDump", "true");
  boost::intrusive_ptr<Gombb> app(new Gombb(config));
  Bytes init = {0, 1, 0, 8, 0, 0, 0, 0};
  app->HandleKernelMsg(init.data(), static_cast<int>(init.size()));
  EXPECT_TRUE(Logs().WaitFor("internal gomb message(type:1) need handler"));
  EXPECT_TRUE(Logs().WaitForPrefix(": 00 01 00 08 00 00 00 00 " + std::string(24, ' ') + " ........        "));
  EXPECT_TRUE(Logs().WaitForPrefix("GOMB Message\n\tINIT: len = 8"));
  // A type above the known ones is neither handled nor described.
  Bytes odd = {0, 9, 0, 4};
  app->HandleKernelMsg(odd.data(), static_cast<int>(odd.size()));
  EXPECT_TRUE(Logs().WaitFor("Unexpected message type 9"));
}

}  // namespace
}  // namespace Vantic

namespace Vantic {
namespace {

TEST_F(GombbAppTest, KernelLinkUpSendsInit) {
  app_->HandleLinkStatus(app_->GetKernelLink(), DataplaneLink::LinkUp);
  app_->HandleLinkStatus(app_->GetKernelLink(), DataplaneLink::LinkDown);
  std::vector<GombbMsg> kernel = app_->TakeKernel();
  ASSERT_EQ(1u, kernel.size());
  EXPECT_EQ((Bytes{0, 1, 0, 8, 0, 0, 0, 0}), kernel[0]);
}

}  // namespace
}  // namespace Vantic
