// The L2 app driven directly under the channel lock: its gates on
// controller updates and notifications, joins and leaves, the master
// session's up and down, the frames it hands to the master session, the
// routing domains and the hello feature. The frames go to a recording
// sender; the sessions are real, so the test runs in the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ccp_lcp_config.pb.h"
#include "cpDomain/standInApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"
#include "l2TestText.h"
#include "stateCacheTestSupport.h"

namespace Vantic {
namespace {

namespace pb = com::dravon::orv::l2;
using l2text::Entry;
using l2text::Macs;
using l2text::Msg;
using l2text::Vn;
namespace cfg = com::dravon::orv::config;
using ORVChannel::ControllerKey;
using ORVChannel::CtrlSession;
using sctest::LogCapture;
using sctest::Parse;
using testing::ElementsAre;
using testing::HasSubstr;

// The app's own lines among those captured: the channel's threads log beside
// it (a token bucket or scheduler ending) while a case runs.
std::vector<sctest::LogLine> AppLines(LogCapture &log) {
  std::vector<sctest::LogLine> out;
  for (const sctest::LogLine &l : log.Lines()) {
    if (l.message.compare(0, 6, "L2App:") == 0) {
      out.push_back(l);
    }
  }
  return out;
}

typedef std::vector<uint8_t> Bytes;

// The frames handed to the master session; refused from 'refuseFrom' on.
struct SentFrames {
  std::vector<Bytes> frames;
  // Counts refused frames too, which lets a test prove that no further frame was tried after a
  // refusal.
  size_t attempts = 0;
  // The default accepts every frame; 0 refuses from the first one on.
  size_t refuseFrom = SIZE_MAX;
  // The returned sender holds a pointer to this object, so the object must outlive the app that
  // uses it. The sender takes ownership of the frame and frees it whether it accepts or refuses.
  L2App::FrameSender Sender() {
    return [this](CtrlSession &, uint8_t *frame) {
      // The count before the increment is compared, so refuseFrom 1 accepts the first frame and
      // refuses the second.
      bool ok = attempts++ < refuseFrom;
      // The bytes are copied because the frame is freed on the next line.
      if (ok) frames.emplace_back(frame, frame + ORVChannel::CtrlMsgGetLength(frame));
      ORVChannel::CtrlMsgFree(frame);
      return ok;
    };
  }
  // Parses one unfragmented frame, whose message starts at offset 16. A parse failure marks the
  // test as failed but does not stop it.
  pb::L2UpdateMsg Msg(size_t i) const {
    pb::L2UpdateMsg msg;
    EXPECT_TRUE(msg.ParseFromArray(frames[i].data() + 16, static_cast<int>(frames[i].size() - 16)));
    return msg;
  }
};

// Lays out a received frame by hand: the protocol at offsets 9 and 10, the total length at 11 and
// 12, type 64 at 13 and 14, a zero code byte at 15 and the body from 16. Only the low byte of the
// protocol is written, so it must stay below 256.
Bytes Frame(uint16_t protocol, const std::string &body) {
  Bytes f{1, 0xBA, 0xDB, 0xEE, 0, 0, 0, 0, 1, 0, static_cast<uint8_t>(protocol)};
  // The head is counted, so a one-byte body gives 17.
  size_t length = 16 + body.size();
  f.push_back(static_cast<uint8_t>(length >> 8));
  f.push_back(static_cast<uint8_t>(length));
  f.push_back(0x00);
  f.push_back(0x40);
  f.push_back(0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Bytes Update(const std::string &text) { return Frame(7, Msg(text).SerializeAsString()); }
// Builds the 23-byte form: error at offset 15, sub code at 17 and the VNI at 19, each high byte
// first. VNI 5000 ends the frame as 00 00 13 88.
Bytes Notification(uint16_t error, uint16_t sub, uint32_t vni) {
  Bytes f = Frame(8, std::string());
  // A notification has no code byte, so the zero at offset 15 goes and the error code starts
  // there.
  f.pop_back();
  for (uint8_t b : {error >> 8, error & 0xFF, sub >> 8, sub & 0xFF}) f.push_back(static_cast<uint8_t>(b));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(vni >> shift));
  // Frame wrote the length as 16; the real 23 fits the low byte, so offset 11 stays 0.
  f[12] = static_cast<uint8_t>(f.size());
  return f;
}

// Routing domain 0 is the null id.
Bytes Shorter(Bytes b) {
  // The length field inside the frame keeps its old value. Only the size handed to the app
  // shrinks, which is the one the notification decoder checks.
  b.pop_back();
  return b;
}

// Any other value gets 13 as its left half, so 0xA becomes left 13, right 10, as the expected
// texts spell it.
cfg::EntityPropertyMsg RoutingDomain(uint64_t right) {
  cfg::EntityPropertyMsg p;
  p.mutable_ls_routing_domain_id()->set_left(right == 0 ? 0 : 0xD);
  p.mutable_ls_routing_domain_id()->set_right(right);
  return p;
}
// The left half of the switch id is fixed, so 'ls' alone tells switches apart. A removal still
// carries the routing domain as its value.
RemoteConfigDelta SwitchDelta(uint64_t ls, uint64_t domain, bool remove = false) {
  RemoteConfigDelta d;
  d.entityType = 1;
  d.entityId.set_left(0x15);
  d.entityId.set_right(ls);
  d.operation = remove ? cfg::OrvConfigDeltaMsg::DELETE_OP : cfg::OrvConfigDeltaMsg::UPDATE_OP;
  d.propertyType = cfg::EntityPropertyMsg::LS_ROUTING_DOMAIN_ID;
  d.value = std::make_shared<cfg::EntityPropertyMsg>(RoutingDomain(domain));
  return d;
}

// Hands the local side's deltas to the app under test, as the control-plane
// domain manager does.
struct LocalForward : SCL2TableObserver {
  // Changes on the remote side are not for the app; the tests read them from the separate
  // recorder.
  void RemoteL2AtomicUpdate(const pb::L2UpdateMsg &) override {}
  void LocalL2AtomicUpdate(const pb::L2UpdateMsg &delta) override {
    // The observer stays registered for the whole suite, so a change that arrives while no test
    // owns an app is dropped here.
    if (app) app->ProcessLocalL2Update(delta);
  }
  L2App *app = nullptr;
};

// Gives each test a fresh app and the channel lock, while the workers, the state cache and the two
// observers are set up once and shared. Rows in the L2 table can therefore outlive a test, which
// is why the tests use VNIs of their own and two of them depend on their place in the order.
class L2AppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
    ORVChannel::IOWorker::StartAll();
    StateCache::createInstance();
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    // Two results rest on this limit: the cut of large updates at 4096 bytes and the 4080 that the
    // hello test expects.
    ORVChannel::CtrlConnPool::GetInstance()->SetMaxPktLen(4096);
    // Both observers are static members, so they stay alive between tests; only the app pointer
    // inside forward_ changes.
    L2()->RegisterLocalCacheObserver(&forward_);
    L2()->RegisterRemoteCacheObserver(&remote_);
  }
  // The last fixture has released the lock by now, so a worker waiting for it can go on and stop.
  static void TearDownTestSuite() { ORVChannel::IOWorker::StopAll(); }

  // Takes the lock first and holds it for the whole test, so the app is built and driven under it.
  L2AppTest() : lock_(ORVChannel::IOWorker::GetMutex()) {
    app_ = new L2App(boost::property_tree::ptree(), sent_.Sender());
    forward_.app = app_.get();
    // The recorder is shared by the tests, so what an earlier one left is dropped before this one
    // counts.
    remote_.remote.clear();
  }
  ~L2AppTest() override {
    // Cleared before the members are destroyed, so the static observer never points to a released
    // app.
    forward_.app = nullptr;
    for (auto &s : sessions_) s->Close();
  }

  static boost::intrusive_ptr<StateCacheL2Table> L2() { return StateCache::getInstance()->GetL2Table(); }
  static boost::intrusive_ptr<StateCacheRemoteSessionTable> Rows() {
    return StateCache::getInstance()->GetRemoteSessionTable();
  }
  // The L2 row of 'vni'; sessionState 99 when there is none.
  static RemoteSessionEntry Row(uint32_t vni) {
    RemoteSessionEntry e;
    // Set before the lookup, whose result is ignored. The tests expect 0 after a join, 2 after a
    // full sync and 1 after the master is lost, so 99 cannot be mistaken for a real state.
    e.sessionState = 99;
    Rows()->FindRemoteSession(2, vni, e);
    return e;
  }

  // A ready session with the controller at 'address', owned as the master
  // session is by the session app.
  boost::intrusive_ptr<CtrlSession> Session(const std::string &address) {
    boost::intrusive_ptr<CtrlSession> s(new CtrlSession(ControllerKey(address, 0), owner_));
    s->Open();
    // Called by hand, so the test does not wait for a network connection.
    s->OnConnected();
    // Kept so that the destructor can close the session even when a test ends early.
    sessions_.push_back(s);
    return s;
  }
  boost::intrusive_ptr<CtrlSession> MasterUp() {
    boost::intrusive_ptr<CtrlSession> s = Session("127.0.0.1");
    app_->OnPhysicalMasterSessionStatus(s, ORVChannel::kSessionUp);
    sent_.frames.clear();
    return s;
  }
  // Goes through the L2 table, which stores the change and reaches the app through forward_. Tests
  // that call ProcessLocalL2Update directly leave the table out.
  void Local(const std::string &text, bool fullSync = false) {
    L2()->AtomicUpdateLocalL2CacheByOrvL2(Msg(text), fullSync);
  }
  void Receive(const Bytes &frame, const std::string &from = "127.0.0.1") {
    app_->ReceiveMsg(frame.data(), static_cast<uint32_t>(frame.size()), ControllerKey(from, 0));
  }

  // Declared first so that it is destroyed last: the sessions, the app and the recorded frames are
  // released while the lock is still held.
  std::unique_lock<std::recursive_mutex> lock_;
  // Stands before app_ so that it outlives the app, whose sender points into it.
  SentFrames sent_;
  boost::intrusive_ptr<L2App> app_;
  // The sessions belong to an app of the session type, not to the L2 app under test.
  boost::intrusive_ptr<StandInApp> owner_ = new StandInApp(ORVChannel::kAppTypeSession, "Session");
  std::vector<boost::intrusive_ptr<CtrlSession>> sessions_;
  static LocalForward forward_;
  static sctest::L2Recorder remote_;
};

LocalForward L2AppTest::forward_;
sctest::L2Recorder L2AppTest::remote_;

// Runs first, while the local side of the L2 table is empty.
TEST_F(L2AppTest, AnEmptyLocalStateStillGoesOutAsOneFrame) {
  boost::intrusive_ptr<CtrlSession> s = Session("127.0.0.1");
  LogCapture log;
  // Called directly instead of through MasterUp, which would clear the very frame this test looks
  // for.
  app_->OnPhysicalMasterSessionStatus(s, ORVChannel::kSessionUp);
  EXPECT_THAT(log.Messages("info"), ElementsAre("L2App: received session UP from controller session(" +
                                                std::to_string(s->GetSessionId()) + " 127.0.0.1:0)"));
  ASSERT_EQ(sent_.frames.size(), 1u);
  // With nothing to report the frame is its 16-byte head alone: length 0, 16 and a zero code byte
  // at the end.
  EXPECT_EQ(sent_.frames[0], (Bytes{1, 0xBA, 0xDB, 0xEE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7, 0, 16, 0, 0x40, 0}));
  EXPECT_EQ(app_->GetMasterSession(), s);
}

TEST_F(L2AppTest, ControllerUpdatesPassOnlyFromTheMasterForJoinedVnis) {
  // Two VNIs join under switch 7 and 5003 never does, which the dropped cases below rely on.
  Local(Entry(5001, 7));
  Local(Entry(5002, 7));
  ASSERT_TRUE(app_->FindVni(5001));
  EXPECT_EQ(Row(5001).sessionState, 0u);
  {
    LogCapture log;
    // No master exists yet, so even an update for a joined VNI is refused.
    Receive(Update(Entry(5001, 99) + Macs(5001, 99, 1)));
    EXPECT_THAT(log.Messages("warning"), ElementsAre("L2App: Session mismatching for controller 127.0.0.1:0, "
                                                     "existing: null ",
                                                     "L2App: failed to validate update message"));
  }
  boost::intrusive_ptr<CtrlSession> master = MasterUp();
  {
    LogCapture log;
    // The same kind of update from an address that is not the master's is refused too.
    Receive(Update(Entry(5001, 99)), "127.0.0.9");
    EXPECT_THAT(log.Messages("warning"),
                ElementsAre("L2App: Session mismatching for controller 127.0.0.9:0, existing: session(" +
                                std::to_string(master->GetSessionId()) + " 127.0.0.1:0) ",
                            "L2App: failed to validate update message"));
  }
  // Each frame comes from the master and is still dropped as a whole. In the first case the part
  // for the joined VNI 5001 is not stored either. The body 0xff is a cut-off protobuf tag, and its
  // line gives length 1 because the 16-byte head is not counted.
  const struct {
    const char *what;
    Bytes frame;
    const char *line;
    const char *errorCode;
  } dropped[] = {
      {"joined then not joined", Update(Macs(5001, 7, 1) + Macs(5003, 7, 2)),
       "L2App: receive update after vni leave, VNI 5003 ", ""},
      {"two joined VNIs", Update(Macs(5001, 7, 1) + Macs(5002, 7, 2)),
       "L2App: Invalid update message received from 127.0.0.1:0: VNIs 5001 and 5002 in one update", "LCP00409"},
      {"VNI entry second", Update(Macs(5001, 7, 1) + Entry(5001, 7)),
       "L2App: Invalid vni entry update message received from controller", "LCP00409"},
      {"does not parse", Frame(7, "\xff"), "L2App: Invalid update message received from 127.0.0.1:0 of length 1",
       "LCP00409"},
      {"protocol 9", Frame(9, ""), "L2App: unknown message from controller (type 9)", ""},
  };
  for (const auto &c : dropped) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Receive(c.frame);
    // Looks for the line among all that were captured, because other lines may be logged beside
    // it.
    bool found = false;
    for (const sctest::LogLine &l : log.Lines()) {
      if (l.message == c.line) {
        found = true;
        EXPECT_EQ(l.errorCode, c.errorCode);
      }
    }
    EXPECT_TRUE(found);
    // Checked after each case, so a partly applied update shows up at the frame that caused it.
    EXPECT_TRUE(remote_.remote.empty());
    EXPECT_EQ(Row(5001).sessionState, 0u);
  }

  // A VNI entry first: the VNI's full sync, filed under the host's switch.
  Receive(Update(Entry(5001, 99) + Macs(5001, 99, 1)));
  ASSERT_EQ(remote_.remote.size(), 1u);
  // The controller named switch 99, but the host knows VNI 5001 under switch 7, so the stored
  // update has to carry 7 and no trace of 99.
  EXPECT_THAT(remote_.remote[0], HasSubstr("transport_switch_id: 7 vni: 5001"));
  EXPECT_THAT(remote_.remote[0], testing::Not(HasSubstr("99")));
  RemoteSessionEntry row = Row(5001);
  EXPECT_EQ(row.sessionState, 2u);
  EXPECT_EQ(row.controllerIP, "127.0.0.1");
  EXPECT_TRUE(app_->FindVni(5001)->IsSynced());
  // A later delta of the same VNI.
  Receive(Update(Macs(5001, 7, 2)));
  // The recorder was not cleared, so this is the full sync plus one delta.
  EXPECT_EQ(remote_.remote.size(), 2u);
}

// A full sync that the L2 table refuses stores nothing, so the VNI stays
// unsynced and its session row (what the data plane hears) stays joined.
TEST_F(L2AppTest, ARefusedFullSyncLeavesTheVniNotSynced) {
  Local(Entry(5004, 7));
  MasterUp();
  // Both bodies parse as protobuf, so it is the content of the items that gets them refused.
  const struct {
    const char *what;
    std::string items;
  } refused[] = {
      {"a DEL in the VNI's first update", "items { op: DEL vm_mac { vm_mac { mac: 3 } } }"},
      {"an item without op", "items { vm_mac { vm_mac { mac: 3 } } }"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The leading VNI entry is what makes this a full sync and not a delta.
    Receive(Update(Entry(5004, 99) + "mapping_update { type: VM_MAC " + Vn(5004, 99) + " " + c.items + " }"));
    EXPECT_THAT(log.Messages("warning"), ElementsAre("L2App: full sync of VNI 5004 refused, the VNI stays not synced"));
    EXPECT_FALSE(app_->FindVni(5004)->IsSynced());
    EXPECT_EQ(Row(5004).sessionState, 0u);
    EXPECT_TRUE(remote_.remote.empty());
  }
  // A well-formed sync of the same VNI still succeeds, so a refusal leaves nothing behind that
  // blocks a later one.
  Receive(Update(Entry(5004, 99) + Macs(5004, 99, 3)));
  EXPECT_TRUE(app_->FindVni(5004)->IsSynced());
  EXPECT_EQ(Row(5004).sessionState, 2u);
  EXPECT_EQ(remote_.remote.size(), 1u);
}

TEST_F(L2AppTest, NotificationsAreLoggedOnly) {
  MasterUp();
  const struct {
    Bytes frame;
    const char *from;
    const char *level;
    const char *line;
    const char *errorCode;
  } cases[] = {
      {Notification(1, 2, 5000), "127.0.0.1", "verbose", "L2App: notification from controller for invalid VNI 5000",
       ""},
      {Notification(1, 2, 5000), "127.0.0.9", "warning", "L2App: failed to validate notification message", ""},
      {Notification(1, 1, 5000), "127.0.0.1", "error", "L2App: error/sub 1/1 need handler", "LCP00409"},
      {Notification(3, 4, 5000), "127.0.0.1", "error", "L2App: error/sub:3/4 need handler", "LCP00409"},
      {Shorter(Notification(1, 2, 5000)), "127.0.0.1", "error",
       "L2App: Invalid notification message received from 127.0.0.1:0 of length 22", "LCP00409"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    Receive(c.frame, c.from);
    std::vector<sctest::LogLine> lines = AppLines(log);
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because a notification that decodes is first logged with its
    // codes.
    EXPECT_EQ(lines.back().level, c.level);
    EXPECT_EQ(lines.back().message, c.line);
    EXPECT_EQ(lines.back().errorCode, c.errorCode);
  }
  // No case makes the app send anything back.
  EXPECT_TRUE(sent_.frames.empty());
}

TEST_F(L2AppTest, JoinsLeavesAndTheMasterSessionGoingDown) {
  boost::intrusive_ptr<CtrlSession> master = MasterUp();
  // Two host switches join VNI 5010; a second join of one adds nothing but
  // sets the row back to 0.
  app_->ProcessLocalL2Update(Msg(Entry(5010, 7) + Entry(5010, 8)));
  Receive(Update(Entry(5010, 7) + Macs(5010, 7, 1)));
  // Makes sure the row is at 2, so that the fall to 0 after the repeated join means something.
  ASSERT_EQ(Row(5010).sessionState, 2u);
  app_->ProcessLocalL2Update(Msg(Entry(5010, 8)));
  EXPECT_EQ(Row(5010).sessionState, 0u);
  ASSERT_EQ(app_->FindVni(5010)->Instances().GetInstances().size(), 2u);
  // Every change went on to the master as it was.
  ASSERT_EQ(sent_.frames.size(), 2u);
  EXPECT_EQ(sent_.Msg(0).ShortDebugString(), Msg(Entry(5010, 7) + Entry(5010, 8)).ShortDebugString());

  // One of them leaves: the record stays, the row and the remote rows go.
  remote_.remote.clear();
  app_->ProcessLocalL2Update(Msg(Entry(5010, 8, "DEL")));
  boost::intrusive_ptr<NewVirtualNetwork> record = app_->FindVni(5010);
  ASSERT_TRUE(record);
  // Switch 8 has left and switch 7 is still joined, so the record is kept with one instance.
  EXPECT_EQ(record->Instances().GetInstances().size(), 1u);
  EXPECT_FALSE(record->IsSynced());
  EXPECT_EQ(Row(5010).sessionState, 99u);
  pb::L2UpdateMsg left;
  // Either outcome is fine: the query finds nothing, or it succeeds without any mapping.
  EXPECT_FALSE(L2()->QueryRemoteL2FullCacheByVNI(5010, left) && left.mapping_update_size() > 0);
  ASSERT_EQ(remote_.remote.size(), 1u);
  EXPECT_THAT(remote_.remote[0], HasSubstr("op: DEL"));
  // A leave of a VNI without a record changes nothing and still goes on.
  sent_.frames.clear();
  app_->ProcessLocalL2Update(Msg(Entry(5099, 7, "DEL")));
  EXPECT_EQ(sent_.frames.size(), 1u);

  // Three records; the master goes down.
  app_->ProcessLocalL2Update(Msg(Entry(5011, 7)));
  app_->ProcessLocalL2Update(Msg(Entry(5012, 7)));
  // Marked by hand, so that the loss of the master has a flag to reset on every record.
  for (auto &r : app_->GetVniRecords()) r->SetSynced(true);
  // The three are 5010, 5011 and 5012: 5010 kept its record after the partial leave, and the leave
  // of 5099 created none.
  ASSERT_EQ(app_->GetVniRecords().size(), 3u);
  app_->OnPhysicalMasterSessionStatus(master, ORVChannel::kSessionDown);
  for (uint32_t vni : {5010u, 5011u, 5012u}) {
    // This holds for 5010 too, whose row was gone after the leave: losing the master writes it
    // again with state 1.
    EXPECT_EQ(Row(vni).sessionState, 1u) << vni;
    EXPECT_FALSE(app_->FindVni(vni)->IsSynced()) << vni;
  }
  EXPECT_FALSE(app_->GetMasterSession());
  // Without a master a local change updates the records and sends nothing.
  sent_.frames.clear();
  LogCapture log;
  app_->ProcessLocalL2Update(Msg(Entry(5013, 7)));
  EXPECT_THAT(log.Messages("info"), ElementsAre("L2App: Session is not established"));
  EXPECT_TRUE(app_->FindVni(5013));
  EXPECT_EQ(Row(5013).sessionState, 0u);
  EXPECT_TRUE(sent_.frames.empty());
}

TEST_F(L2AppTest, LocalChangesAboveTheMaximumAreCutAndAFailedFragmentEndsTheRun) {
  MasterUp();
  std::string text = Entry(5020, 7);
  // 300 addresses push the message past one frame.
  for (int mac = 1; mac <= 300; ++mac) text += Macs(5020, 7, 1000000 + mac);
  pb::L2UpdateMsg big = Msg(text);
  // Guards the setup: the whole must exceed one frame of 4096 bytes and stay below twice that, so
  // a cut into two is what to expect.
  ASSERT_GT(big.ByteSizeLong() + 16, 4096u);
  ASSERT_LT(big.ByteSizeLong() + 16, 8192u);
  app_->ProcessLocalL2Update(big);
  ASSERT_EQ(sent_.frames.size(), 2u);
  EXPECT_EQ(sent_.frames[0].size(), 4096u);
  // Offset 4 holds 0x80 on the fragment that has another one after it and 0 on the last.
  EXPECT_EQ(sent_.frames[0][4], 0x80);
  EXPECT_EQ(sent_.frames[1][4], 0x00);
  // The fragments split everything from offset 15 on, so the zero code byte belongs to the stream
  // and appears once at its start, not once in each fragment.
  std::string stream(sent_.frames[0].begin() + 15, sent_.frames[0].end());
  stream.append(sent_.frames[1].begin() + 15, sent_.frames[1].end());
  EXPECT_EQ(stream, std::string(1, '\0') + big.SerializeAsString());

  // The session refuses the first fragment: the second is not sent.
  sent_.frames.clear();
  // The two frames above were counted as well, so the counter starts anew for this part.
  sent_.attempts = 0;
  sent_.refuseFrom = 0;
  LogCapture log;
  // Swaps the leading join entry for a leave and keeps the 300 addresses, so the message still
  // needs more than one frame.
  app_->ProcessLocalL2Update(Msg(Entry(5020, 7, "DEL") + text.substr(Entry(5020, 7).size())));
  // A second attempt would mean that the app went on after the refusal.
  EXPECT_EQ(sent_.attempts, 1u);
  std::vector<sctest::LogLine> lines = AppLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "L2App: failed to send fragment update to controller");
  EXPECT_EQ(lines.back().errorCode, "LCP00404");
}

TEST_F(L2AppTest, NothingIsSentWithoutAReadyMasterSession) {
  boost::intrusive_ptr<CtrlSession> s = Session("127.0.0.1");
  app_->OnPhysicalMasterSessionStatus(s, ORVChannel::kSessionUp);
  sent_.frames.clear();
  // The session drops without the app hearing of it, so the app still holds it as master. That
  // leads to the "not ready" line and not to the one for a missing session.
  s->OnDisconnected();
  LogCapture log;
  app_->ProcessLocalL2Update(Msg(Entry(5030, 7)));
  std::vector<sctest::LogLine> lines = AppLines(log);
  ASSERT_GE(lines.size(), 2u);
  // Two lines are expected in this order: the cause first, then the failed send that follows from
  // it.
  EXPECT_EQ(lines[lines.size() - 2].message, "L2App: Session is not ready");
  EXPECT_EQ(lines[lines.size() - 2].errorCode, "LCP00405");
  EXPECT_EQ(lines.back().message, "L2App: failed to send update to controller");
  EXPECT_EQ(lines.back().errorCode, "LCP00404");
  EXPECT_TRUE(sent_.frames.empty());
}

// The local DR VTEP is process-wide: this test sets it, so it runs after
// those that need it unknown.
TEST_F(L2AppTest, RoutingDomainsAnnounceTheDrVtep) {
  MasterUp();
  // No DR VTEP yet: switches attach silently.
  app_->RemoteConfigDeltaUpdate({SwitchDelta(1, 0xA), SwitchDelta(2, 0xB)});
  EXPECT_TRUE(sent_.frames.empty());
  EXPECT_FALSE(app_->GetRoutingVtepFlag());
  // Both domains are recorded although nothing was announced, so the later VTEP change can reach
  // them.
  ASSERT_EQ(app_->GetRoutingDomains().size(), 2u);

  // The first local DR VTEP change opens the first routing domain once.
  Local("routing_vtep_update { items { op: ADD vtep { vtep_ip { ipv4: 5 } } } }");
  ASSERT_EQ(sent_.frames.size(), 1u);
  const std::string r = "routing_domain_id { left: 13 right: 10 }";
  const std::string s = "routing_domain_id { left: 13 right: 11 }";
  const std::string add5 = "items { op: ADD vtep { vtep_ip { ipv4: 5 } } }";
  // Three parts in a fixed order: an ADD without a VTEP that opens domain 10, then the VTEP for
  // domain 10 and for domain 11. Domain 11 gets no opening item of its own.
  EXPECT_EQ(sent_.Msg(0).ShortDebugString(),
            Msg("routing_vtep_update { " + r + " items { op: ADD } } routing_vtep_update { " + r + " " + add5 +
                " } routing_vtep_update { " + s + " " + add5 + " }")
                .ShortDebugString());
  EXPECT_TRUE(app_->GetRoutingVtepFlag());

  // A fresh app: A to R announces R; B to R sends nothing.
  app_ = new L2App(boost::property_tree::ptree(), sent_.Sender());
  // The assignment let go of the old app, so the observer must be pointed at the new one before
  // the next local change.
  forward_.app = app_.get();
  MasterUp();
  // The L2 table still holds the VTEP from above, so this first attach is announced at once.
  app_->RemoteConfigDeltaUpdate({SwitchDelta(1, 0xA)});
  ASSERT_EQ(sent_.frames.size(), 1u);
  EXPECT_EQ(sent_.Msg(0).ShortDebugString(),
            Msg("routing_vtep_update { " + r + " items { op: ADD } } routing_vtep_update { " + r + " " + add5 + " }")
                .ShortDebugString());
  EXPECT_TRUE(app_->GetRoutingVtepFlag());
  // Switch 2 joins a domain already announced and switch 3 names the null one, so neither causes a
  // frame. Switch 3 is not recorded either, which leaves two switches in both maps.
  app_->RemoteConfigDeltaUpdate({SwitchDelta(2, 0xA), SwitchDelta(3, 0, false)});
  EXPECT_EQ(sent_.frames.size(), 1u);
  ASSERT_EQ(app_->GetRoutingDomains().size(), 1u);
  EXPECT_EQ(app_->GetRoutingDomains().begin()->second.switches.size(), 2u);
  EXPECT_EQ(app_->GetSwitchMap().size(), 2u);

  // The master's full sync of R is accepted; one of an unknown domain not.
  Receive(Update("routing_vtep_update { " + r + " items { op: ADD } } routing_vtep_update { " + r +
                 " items { op: ADD vtep { vtep_ip { ipv4: 77 } } } }"));
  std::list<L2CacheEntry> entries;
  L2()->GetRemoteL2Entries(entries);
  size_t routingRows = 0;
  // The comparison adds 1 for each row that belongs to a routing domain and 0 for the rest.
  for (const L2CacheEntry &e : entries) routingRows += e.kind == ROUTING_DOMAIN_BASED;
  EXPECT_GT(routingRows, 0u);
  {
    LogCapture log;
    // Domain 12 was never attached to a switch, so its update is dropped with a verbose line that
    // shows the id in hexadecimal, ending in 0c.
    Receive(Update("routing_vtep_update { routing_domain_id { left: 13 right: 12 } items { op: ADD } }"));
    EXPECT_THAT(log.Messages("verbose"),
                testing::Contains(HasSubstr("L2App: receive update after routing domain delete, routing domain ID is "
                                            "00000000-0000-000d-0000-00000000000c ")));
  }

  // Deleting the last switch withdraws R and removes its remote rows.
  sent_.frames.clear();
  app_->RemoteConfigDeltaUpdate({SwitchDelta(1, 0xA, true)});
  // Switch 2 still uses the domain, so removing switch 1 alone must not withdraw it.
  EXPECT_TRUE(sent_.frames.empty());
  app_->RemoteConfigDeltaUpdate({SwitchDelta(2, 0xA, true)});
  ASSERT_EQ(sent_.frames.size(), 1u);
  // The withdrawal mirrors the announcement: the DEL without a VTEP first, then the DEL of the
  // VTEP itself.
  EXPECT_EQ(sent_.Msg(0).ShortDebugString(),
            Msg("routing_vtep_update { " + r + " items { op: DEL } } routing_vtep_update { " + r +
                " items { op: DEL vtep { vtep_ip { ipv4: 5 } } } }")
                .ShortDebugString());
  EXPECT_TRUE(app_->GetRoutingDomains().empty());
  EXPECT_TRUE(app_->GetSwitchMap().empty());
  entries.clear();
  L2()->GetRemoteL2Entries(entries);
  for (const L2CacheEntry &e : entries) EXPECT_NE(e.kind, ROUTING_DOMAIN_BASED);
}

TEST_F(L2AppTest, HelloFeature) {
  // Five bytes of feature head plus the five bytes of feature data.
  ASSERT_EQ(app_->GetFeatureLen(), 10);
  uint8_t buf[10] = {};
  EXPECT_EQ(app_->BuildHelloFeature(buf), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0x00, 0x40, 0x00, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x05, 0x02}));

  // The total of 14 is consistent, but the sub-TLV's length 9 leaves only 5 value bytes after its
  // four-byte head, one short of the 6 that type 1 needs.
  const Bytes freq9{0x00, 0x40, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0x02, 0x00};
  {
    LogCapture log;
    EXPECT_FALSE(app_->ValidateFeatureData(freq9.data()));
    std::vector<sctest::LogLine> lines = AppLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "L2App: Invalid frequency control payload");
    EXPECT_EQ(lines.back().errorCode, "LCP00401");
  }
  // A bare head of 5 bytes is accepted as a feature without values.
  const Bytes empty{0x00, 0x40, 0x00, 0x05, 0x01};
  EXPECT_TRUE(app_->ValidateFeatureData(empty.data()));
  app_->ApplyHelloFeature(empty.data());
  // Starts from the defaults, because an empty feature changes none of the timers; only the packet
  // length moves, to 4096 - 16 = 4080.
  L2HelloParams expected;
  expected.maxPktLen = 4080;
  EXPECT_EQ(app_->GetHelloParams(), expected);
}

}  // namespace
}  // namespace Vantic
