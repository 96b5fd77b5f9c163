// The Vxlan app against one controller stand-in on 127.0.0.2 that owns
// every slice (inside the sandbox): a joined VNI opens its session there,
// the Open ACK sends the local full sync and holds the controller's
// updates, and FULLSYNC_END applies them as one full sync. The
// controller's frames are handed to ReceiveMsg as the VNI's session would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channelTestUtil.h"
#include "cpDomain/vxlan/l2App.h"
#include "cpDomain/vxlan/vxlan.h"
#include "ctrlStandin.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlSession.h"
#include "orvChannel/shardingMgr.h"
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
using ORVChannel::ControllerKey;
using ORVChannel::TestUtil::Locked;
using ORVChannel::TestUtil::Logs;
using std::chrono::milliseconds;
using Testbed::Bytes;
using testing::HasSubstr;

const char kA[] = "127.0.0.2";

class VxlanTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ORVChannel::TestUtil::Channel::Get();
    StateCache::createInstance();
    Testbed::ControllerStandin::Options o;
    o.address = kA;
    o.onAccept = Testbed::HelloFrame(1, Bytes());
    standin_.reset(new Testbed::ControllerStandin(o));
    app_ = new Vxlan();
    Locked([] {
      ORVChannel::Configuration::SetControllerList({ORVChannel::ConnConfig(kA, standin_->Port(), "", nullptr, false)});
      ORVChannel::AppManager::GetInstance()->RegisterApp(app_);
      ASSERT_TRUE(ORVChannel::TestUtil::OwnAllSlices(kA));
      StateCache::getInstance()->GetL2Table()->RegisterRemoteCacheObserver(&remote_);
    });
  }

  // Frames of type 1024 and 'protocol' (with 'code' at byte 15 unless
  // negative) among 'frames'.
  static size_t Count(const std::vector<Testbed::Frame> &frames, uint16_t protocol, int code = -1) {
    size_t n = 0;
    for (const Testbed::Frame &f : frames) {
      n +=
          f.MsgType() == 1024 && f.ProtocolId() == protocol && f.bytes.size() > 15 && (code < 0 || f.bytes[15] == code);
    }
    return n;
  }
  static bool WaitFrames(uint16_t protocol, int code, size_t n) {
    return standin_->WaitFor([&](const std::vector<Testbed::Frame> &f) { return Count(f, protocol, code) >= n; },
                             milliseconds(30000));
  }

  static Bytes Frame(uint32_t vni, uint16_t protocol, const Bytes &payload, bool ownSession = true) {
    Testbed::FrameFields f;
    f.protocolId = protocol;
    f.msgType = 1024;
    f.payload = payload;
    if (ownSession) {
      Locked([&] {
        VirtualNetwork *elem = app_->FindVni(vni);
        if (elem && elem->GetSession()) f.sessionId = elem->GetSession()->GetSessionId();
      });
    }
    return Testbed::BuildFrame(f);
  }
  static Bytes SessionCtrl(uint32_t vni, uint8_t code, bool ownSession = true) {
    pb::L2SessionParamMsg p;
    p.mutable_vn_instance()->set_vni(vni);
    std::string s = p.SerializeAsString();
    Bytes payload{code};
    payload.insert(payload.end(), s.begin(), s.end());
    return Frame(vni, 4, payload, ownSession);
  }
  static Bytes Update(uint32_t vni, const std::string &text) {
    std::string s = Msg(text).SerializeAsString();
    Bytes payload{0};
    payload.insert(payload.end(), s.begin(), s.end());
    return Frame(vni, 7, payload);
  }
  static void Receive(const Bytes &frame) {
    Locked([&] { app_->ReceiveMsg(frame.data(), static_cast<uint32_t>(frame.size()), ControllerKey(kA, 0)); });
  }
  static uint32_t State(uint32_t vni) {
    uint32_t state = 99;
    Locked([&] {
      VirtualNetwork *elem = app_->FindVni(vni);
      if (elem) state = elem->GetState();
    });
    return state;
  }
  static RemoteSessionEntry Row(uint32_t vni) {
    RemoteSessionEntry row;
    row.sessionState = 99;
    Locked([&] { StateCache::getInstance()->GetRemoteSessionTable()->FindRemoteSession(2, vni, row); });
    return row;
  }
  static std::vector<std::string> TakeRemote() {
    std::vector<std::string> out;
    Locked([&] { out.swap(remote_.remote); });
    return out;
  }

  static std::unique_ptr<Testbed::ControllerStandin> standin_;
  static boost::intrusive_ptr<Vxlan> app_;
  static sctest::L2Recorder remote_;
};

std::unique_ptr<Testbed::ControllerStandin> VxlanTest::standin_;
boost::intrusive_ptr<Vxlan> VxlanTest::app_;
sctest::L2Recorder VxlanTest::remote_;

TEST_F(VxlanTest, ShardingKeyIsTheGoldenRatioHashOfTheVni) {
  boost::intrusive_ptr<VirtualNetwork> vn(new VirtualNetwork(5000));
  EXPECT_EQ(vn->GetShardingId(), 729860360u);
  EXPECT_EQ(vn->HashId(1), 0x9E3779B1u);
  EXPECT_FALSE(vn->IsReady());
}

TEST_F(VxlanTest, OpenAckSendsTheLocalStateAndFullSyncEndAppliesWhatWasHeld) {
  // The host's own rows of VNI 5000 on switch 7.
  Locked([] {
    StateCache::getInstance()->GetL2Table()->AtomicUpdateLocalL2CacheByOrvL2(Msg(Entry(5000, 7) + Macs(5000, 7, 1)),
                                                                             false);
    app_->ProcessLocalL2Update(Msg(Entry(5000, 7)));
  });
  ASSERT_TRUE(WaitFrames(4, kVniOpen, 1));
  EXPECT_EQ(State(5000), VNI_SESSION_OPENING);
  EXPECT_EQ(Row(5000).sessionState, 0u);

  // Before the Open ACK a local change waits for the session.
  Locked([] { app_->ProcessLocalL2Update(Msg(Macs(5000, 7, 2))); });
  ASSERT_TRUE(Logs().WaitFor("Vxlan: session is not ready for VNI 5000, pending session connected"));
  // An ACK on another session id is not this VNI's.
  Receive(SessionCtrl(5000, kVniOpenAck, false));
  ASSERT_TRUE(Logs().WaitForPrefix("Vxlan: SessionID mismatching for VNI 5000 ID 4294967295 controller 127.0.0.2:0"));
  EXPECT_EQ(State(5000), VNI_SESSION_OPENING);
  // FULLSYNC_END before the ACK is dropped.
  Receive(SessionCtrl(5000, kVniFullSyncEnd));
  ASSERT_TRUE(Logs().WaitFor("Vxlan: Drop FULLSYNC_END message in not READY state for VNI 5000"));
  EXPECT_EQ(State(5000), VNI_SESSION_OPENING);

  Receive(SessionCtrl(5000, kVniOpenAck));
  EXPECT_EQ(State(5000), VNI_SESSION_READY);
  ASSERT_TRUE(WaitFrames(7, 0, 1));
  std::vector<Testbed::Frame> frames = standin_->Frames();
  pb::L2UpdateMsg local;
  for (const Testbed::Frame &f : frames) {
    if (f.MsgType() == 1024 && f.ProtocolId() == 7) {
      ASSERT_TRUE(local.ParseFromArray(f.bytes.data() + 16, static_cast<int>(f.bytes.size() - 16)));
    }
  }
  EXPECT_EQ(local.ShortDebugString(), Msg(Entry(5000, 7) + Macs(5000, 7, 1)).ShortDebugString());

  // The controller's full sync is held until its end.
  Receive(Update(5000, Macs(5000, 99, 5)));
  Receive(Update(5000, Macs(5000, 99, 6)));
  EXPECT_TRUE(TakeRemote().empty());
  Receive(SessionCtrl(5000, kVniFullSyncEnd));
  EXPECT_EQ(State(5000), VNI_SESSION_SYNCED);
  std::vector<std::string> remote = TakeRemote();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_THAT(remote[0], HasSubstr("vm_mac { mac: 5 }"));
  EXPECT_THAT(remote[0], HasSubstr("vm_mac { mac: 6 }"));
  EXPECT_THAT(remote[0], testing::Not(HasSubstr("transport_switch_id: 99")));
  RemoteSessionEntry row = Row(5000);
  EXPECT_EQ(row.sessionState, 2u);
  EXPECT_EQ(row.controllerIP, kA);

  // Synced: updates apply one by one, local changes go out.
  Receive(Update(5000, Macs(5000, 99, 7)));
  EXPECT_EQ(TakeRemote().size(), 1u);
  size_t before = Count(standin_->Frames(), 7);
  Locked([] { app_->ProcessLocalL2Update(Msg(Macs(5000, 7, 3))); });
  EXPECT_TRUE(WaitFrames(7, 0, before + 1));

  // The last leave closes the session and forgets the VNI. (The close is
  // handed to the session; the pool then ends the connection with its last
  // user, which may drop the write, so the frame itself is not awaited.)
  Locked([] { app_->ProcessLocalL2Update(Msg(Entry(5000, 7, "DEL"))); });
  EXPECT_TRUE(
      Logs().WaitFor("Vxlan: send session control(3) message to the controller: VNI 5000 controller "
                     "127.0.0.2:0"));
  EXPECT_EQ(State(5000), 99u);
  EXPECT_EQ(Row(5000).sessionState, 99u);
}

TEST_F(VxlanTest, FramesForUnknownVnisAndBadFramesAreDropped) {
  TakeRemote();
  Receive(Update(6000, Macs(6000, 7, 1)));
  EXPECT_TRUE(Logs().WaitFor("Vxlan: Session for VNI 6000 not found"));
  EXPECT_TRUE(Logs().WaitFor("Vxlan: failed to validate update message"));
  Bytes bare = Frame(6000, 4, Bytes());
  Receive(bare);
  EXPECT_TRUE(Logs().WaitFor("Vxlan: Invalid Session Control message received from 127.0.0.2:0", "LCP00406"));
  Receive(Frame(6000, 9, Bytes()));
  EXPECT_TRUE(Logs().WaitFor("Vxlan: unknown message from controller (type 9)", "LCP00409"));
  Receive(Frame(6000, 8, Bytes{0, 1, 0, 2}));
  EXPECT_TRUE(Logs().WaitFor("Vxlan: Invalid notification message received from 127.0.0.2:0 of length 19", "LCP00409"));
  EXPECT_TRUE(TakeRemote().empty());
}

}  // namespace
}  // namespace Vantic
