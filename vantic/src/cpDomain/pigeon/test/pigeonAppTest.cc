// The publish/subscribe app on the real channel: the publisher's session
// start, the stray rule of the receive path, and controller publications
// reaching the firewall and edge-service sinks. Runs in the sandbox: the
// master sessions make the pool connect to their controller's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cpDomain/pigeon/pigeonApp.h"
#include "dfw/dfwMain.h"
#include "edge_services_lcp.pb.h"
#include "firewall_lcp.pb.h"
#include "framework/logger.h"
#include "framework/msgDispatcher.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "svc/svcMain.h"

namespace Vantic {
namespace {

using ORVChannel::ControllerKey;
using ORVChannel::CtrlSession;
using testing::HasSubstr;
using testing::Not;

typedef std::vector<uint8_t> Bytes;

// Returns what f writes to standard output. Log lines land there only while
// Logger::outputToConsole is set, which the suite's set-up does. gtest allows one stdout capture
// at a time, so f must not call Logged itself.
template <typename F>
std::string Logged(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Frames the publisher hands to its session; refuses from the given
// frame on.
struct SentFrames {
  std::vector<Bytes> frames;
  // Number of frames to accept. With 1, the first frame is stored because 0 < 1 and the next is
  // refused because 1 < 1 is false. Refused frames are not stored, so the count stays put and
  // later frames are refused too until a test changes one of the fields.
  size_t refuseFrom = SIZE_MAX;
  // The callback captures this object by pointer, so the SentFrames must outlive the calls made
  // through it. The tests declare it ahead of the publisher or app that receives the callback.
  Publisher::FrameSender Sender() {
    return [this](CtrlSession &, uint8_t *frame) {
      bool ok = frames.size() < refuseFrom;
      if (ok) {
        frames.emplace_back(frame, frame + ORVChannel::CtrlMsgGetLength(frame));
      }
      // The callback owns the frame whichever way it answers, so a refused frame is freed here
      // too. The copy above has to come first.
      ORVChannel::CtrlMsgFree(frame);
      return ok;
    };
  }
  // Parses what follows the 16 header bytes, so it suits messages that fit in one frame. The index
  // is not checked; a test has to know that frame i was sent.
  PigeonProto::PigeonMsg Msg(size_t i) const {
    PigeonProto::PigeonMsg msg;
    EXPECT_TRUE(msg.ParseFromArray(frames[i].data() + 16, static_cast<int>(frames[i].size() - 16)));
    return msg;
  }
};

// What reaches a data-plane sink.
class Sink : public MsgSink {
 public:
  // Copies the bytes, so a test can parse them after the call has returned. A message of length
  // zero is stored as an empty string and still counts, which is how an empty update is noticed.
  void Process(uint32_t, const void *data, uint32_t length) override {
    messages.emplace_back(static_cast<const char *>(data), length);
  }
  std::vector<std::string> messages;
};

// Builds a frame as the controller would send it: 16 header bytes, then the serialized message. A
// message with just an empty barrier serializes to 2 bytes and gives 18 in all. The length is cast
// to 16 bits, so header and payload together must stay below 65536.
Bytes Frame(const PigeonProto::PigeonMsg &msg, uint32_t sessionId, uint16_t protocol = 7) {
  std::string payload = msg.SerializeAsString();
  uint8_t *frame = ORVChannel::CtrlMsgAlloc(1027, protocol, static_cast<uint16_t>(16 + payload.size()));
  ORVChannel::CtrlMsgSetSessionId(frame, sessionId);
  memcpy(frame + 16, payload.data(), payload.size());
  Bytes bytes(frame, frame + 16 + payload.size());
  ORVChannel::CtrlMsgFree(frame);
  return bytes;
}

// The set-up runs once for the whole suite and the workers keep running between tests, so channel
// state such as the session id counter carries over from one test to the next.
class PigeonAppTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Logged reads standard output, and the tests look for log lines of several levels, so the
    // console output and the verbose level must be on before the first test.
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
    ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
    ORVChannel::IOWorker::StartAll();
  }
  static void TearDownTestSuite() { ORVChannel::IOWorker::StopAll(); }

  // Takes the channel lock for the calling test, which then calls the app, the publisher and the
  // sessions directly from its own thread. The lock is held until the returned object goes out of
  // scope; the tests declare it ahead of the app, so the app's local reference is released first.
  std::unique_lock<std::recursive_mutex> Lock() {
    return std::unique_lock<std::recursive_mutex>(ORVChannel::IOWorker::GetMutex());
  }

  // A ready session of 'app' with the controller at 'address'.
  boost::intrusive_ptr<CtrlSession> Session(const boost::intrusive_ptr<PigeonApp> &app, const std::string &address) {
    boost::intrusive_ptr<CtrlSession> session(new CtrlSession(ControllerKey(address, 0), app));
    session->Open();
    // Connecting is what gives the session its id: the first test sees 1 after this call and 2
    // after calling it again. The caller closes the session when done.
    session->OnConnected();
    return session;
  }
};

// Runs first, so that the pool's session ids start at 1.
TEST_F(PigeonAppTest, FramesOutsideTheMasterSessionAreDroppedAsStray) {
  auto lock = Lock();
  SentFrames sent;
  boost::intrusive_ptr<PigeonApp> app(new PigeonApp(boost::property_tree::ptree(), sent.Sender()));
  PigeonProto::PigeonMsg barrier;
  barrier.mutable_barrier();

  // The id in the frame is 1 while the app has no master session yet, so the log shows the id 0
  // and a null connection.
  Bytes early = Frame(barrier, 1);
  std::string log = Logged([&] { app->ReceiveMsg(early.data(), early.size(), ControllerKey("127.0.0.1", 0)); });
  EXPECT_THAT(log, HasSubstr("Pigeon: Dropping stray update msg from controller because session does not "
                             "match: session set=no, session connId=null, msg connId=127.0.0.1:0, current "
                             "session id=0, msg session id=1"));

  boost::intrusive_ptr<CtrlSession> session = Session(app, "127.0.0.1");
  ASSERT_EQ(session->GetSessionId(), 1u);
  session->OnConnected();  // reconnected: a new session id
  ASSERT_EQ(session->GetSessionId(), 2u);
  // The app learns of the session only here, when its id is already 2. The early frame now comes
  // from the right connection but carries id 1, so the id alone makes it stray.
  app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionUp);
  log = Logged([&] { app->ReceiveMsg(early.data(), early.size(), session->GetKey()); });
  EXPECT_THAT(log, HasSubstr("session set=yes, session connId=127.0.0.1:0, msg connId=127.0.0.1:0, "
                             "current session id=2, msg session id=1"));

  // The opposite mismatch: the id 2 is current, but the frame arrives under another controller's
  // key. Both have to match.
  Bytes other = Frame(barrier, 2);
  log = Logged([&] { app->ReceiveMsg(other.data(), other.size(), ControllerKey("127.0.0.2", 0)); });
  EXPECT_THAT(log, HasSubstr("msg connId=127.0.0.2:0, current session id=2, msg session id=2"));

  // Key and session id are right this time and only the protocol differs, 3 instead of 7, so the
  // frame is reported as unknown and not as stray.
  Bytes query = Frame(barrier, 2, 3);
  log = Logged([&] { app->ReceiveMsg(query.data(), query.size(), session->GetKey()); });
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00006\""));
  EXPECT_THAT(log, HasSubstr("Pigeon: unknown message from controller (type 3)"));

  // A payload that does not parse is dropped; a bare header and zero byte
  // is a message without parts.
  Bytes garbage = Frame(barrier, 2);
  // The barrier takes 2 bytes, so the payload is now 3 long, as the log line says. 0xFF announces
  // a further byte of a protobuf tag that never comes, which makes the parse fail. The length is
  // taken from the size argument, 19 - 16, since the header was built for 18.
  garbage.push_back(0xFF);
  log = Logged([&] { app->ReceiveMsg(garbage.data(), garbage.size(), session->GetKey()); });
  EXPECT_THAT(log, HasSubstr("Pigeon: Failed to parse message from 127.0.0.1:0 of length 3"));
  // A message with no field set serializes to nothing. It parses without error and is turned down
  // later, for having no part to act on.
  Bytes bare = Frame(PigeonProto::PigeonMsg(), 2);
  ASSERT_EQ(bare.size(), 16u);
  log = Logged([&] { app->ReceiveMsg(bare.data(), bare.size(), session->GetKey()); });
  EXPECT_THAT(log, HasSubstr("Ignoring received invalid PigeonMsg: [PigeonMsg <no internal message is present>]"));

  // 7 is neither the up nor the down status. The session stays usable for the regular down call
  // that follows.
  log = Logged([&] { app->OnPhysicalMasterSessionStatus(session, 7); });
  EXPECT_THAT(log, HasSubstr("Pigeon: Unknown session status 7"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01203\""));
  app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionDown);
  session->Close();
}

TEST_F(PigeonAppTest, EveryMasterSessionStartsWithFourFrames) {
  auto lock = Lock();
  SentFrames sent;
  boost::intrusive_ptr<PigeonApp> app(new PigeonApp(boost::property_tree::ptree(), sent.Sender()));
  boost::intrusive_ptr<CtrlSession> session = Session(app, "127.0.0.1");
  // The second round repeats the start on the same session object to show that nothing is left
  // over: the down call returns the message counter to 0, so the sequence numbers run from 0 to 3
  // again.
  for (int round = 0; round < 2; ++round) {
    sent.frames.clear();
    app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionUp);
    ASSERT_EQ(sent.frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const Bytes &f = sent.frames[i];
      // Compared as raw bytes, so a change to the header layout is noticed even if the accessors
      // change along with it.
      EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{1, 0xBA, 0xDB, 0xEE, 0}));
      EXPECT_EQ(ORVChannel::CtrlMsgGetProtocolId(f.data()), 7);
      EXPECT_EQ(ORVChannel::CtrlMsgGetMsgType(f.data()), 1027);
      // Byte 15 is the last one of the header, yet it travels with the payload when a message is
      // cut, as the fragment test shows. For an uncut message it is 0.
      EXPECT_EQ(f[15], 0);
      EXPECT_EQ(sent.Msg(i).sequence_num(), i);
    }
    // The order is reset, committed items, barrier, pending items. The barrier has to stand
    // between the two updates, or the receiver would take pending items as committed.
    EXPECT_EQ(sent.Msg(0).reset().reason(), "New session is established");
    for (size_t i : {1, 3}) {
      EXPECT_EQ(sent.Msg(i).update().pub_id(), 1u);
      EXPECT_EQ(sent.Msg(i).update().receiver_module_id(), 101u);
      // Nothing was added to this publisher, so both updates are empty, but they are sent all the
      // same.
      EXPECT_EQ(sent.Msg(i).update().added_items_size() + sent.Msg(i).update().removed_items_size(), 0);
    }
    const PigeonProto::AtomicUpdateVersionMsg version = sent.Msg(2).barrier().version();
    EXPECT_EQ(version.runtime_state_version(), 12u);
    EXPECT_FALSE(version.has_desired_state_version());
    app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionDown);
    EXPECT_EQ(app->GetPublisher().MessageCounter(), 0u);
  }
  session->Close();
}

TEST_F(PigeonAppTest, PublisherItemsAndAFailedSend) {
  auto lock = Lock();
  SentFrames sent;
  // This publisher stands apart from the app, which is here only because a session needs one. The
  // test drives the session up and down calls itself.
  Publisher publisher(sent.Sender());
  boost::intrusive_ptr<PigeonApp> app(new PigeonApp);
  boost::intrusive_ptr<CtrlSession> session = Session(app, "127.0.0.1");

  // Without a session nothing is sent; the item is pending until a commit.
  PigeonProto::PigeonMsg item;
  // A PigeonMsg serves as the item because it is a protobuf message at hand. The number just gives
  // it some content to compare.
  item.set_sequence_num(77);
  publisher.AddItem(item);
  EXPECT_TRUE(sent.frames.empty());
  publisher.OnMasterSessionUp(session);
  ASSERT_EQ(sent.frames.size(), 4u);
  // The item was added but not committed, so it is missing from the update before the barrier and
  // appears in the one after it.
  EXPECT_EQ(sent.Msg(1).update().added_items_size(), 0);
  EXPECT_EQ(sent.Msg(3).update().added_items(0), item.SerializeAsString());
  // With a session up, a commit sends a barrier straight away. It is the fifth message, so its
  // sequence number is 4.
  publisher.Commit();
  EXPECT_EQ(sent.Msg(4).sequence_num(), 4u);
  EXPECT_TRUE(sent.Msg(4).has_barrier());
  publisher.OnMasterSessionDown(session);

  sent.frames.clear();
  publisher.OnMasterSessionUp(session);
  // After the commit the item has moved from the pending update, frame 3, to the committed one,
  // frame 1.
  EXPECT_EQ(sent.Msg(1).update().added_items(0), item.SerializeAsString());
  EXPECT_EQ(sent.Msg(3).update().added_items_size(), 0);
  publisher.OnMasterSessionDown(session);

  // The second frame is refused: the rest of the start is not sent and the
  // publisher waits for the next session.
  sent.frames.clear();
  // The reset gets through and the first update is refused. The publisher then lets go of the
  // session and sets its counter back to 0.
  sent.refuseFrom = 1;
  std::string log = Logged([&] { publisher.OnMasterSessionUp(session); });
  EXPECT_EQ(sent.frames.size(), 1u);
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01210\""));
  EXPECT_FALSE(publisher.HasMasterSession());
  EXPECT_EQ(publisher.MessageCounter(), 0u);
  sent.frames.clear();
  sent.refuseFrom = SIZE_MAX;
  // No down call is needed after the failed start. The next up call begins afresh with the reset
  // and sequence number 0.
  publisher.OnMasterSessionUp(session);
  ASSERT_EQ(sent.frames.size(), 4u);
  EXPECT_EQ(sent.Msg(0).sequence_num(), 0u);
  publisher.OnMasterSessionDown(session);
  session->Close();
}

TEST_F(PigeonAppTest, LongMessagesAreCutIntoFragments) {
  struct Case {
    size_t length;
    // Expected frame sizes. One zero byte goes ahead of the payload and sits in header byte 15, so
    // a frame of 4096 carries 4096 - 15 = 4081 bytes of that stream. A payload of 4080 makes 4081
    // and fits one frame; 4081 makes 4082 and leaves one byte for a second frame of 15 + 1 = 16.
    // An empty payload still needs one frame of 16, and 8162 makes 8163 = 2 * 4081 + 1, hence
    // three.
    std::vector<size_t> frames;
  } cases[] = {{4080, {4096}}, {4081, {4096, 16}}, {0, {16}}, {8162, {4096, 4096, 16}}};
  for (const Case &c : cases) {
    std::string payload(c.length, 'x');
    std::vector<uint8_t *> frames = BuildPigeonFrames(payload, 4096);
    ASSERT_EQ(frames.size(), c.frames.size()) << c.length;
    std::string joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(ORVChannel::CtrlMsgGetLength(frames[i]), c.frames[i]);
      // The flag is set on the frames before the last one and clear on the last, which tells the
      // receiver where the message ends.
      EXPECT_EQ(ORVChannel::CtrlMsgHasMoreFragments(frames[i]), i + 1 < frames.size());
      // Joining starts at byte 15 and not at 16, because in later fragments that byte holds
      // payload.
      joined.append(reinterpret_cast<char *>(frames[i]) + 15, ORVChannel::CtrlMsgGetLength(frames[i]) - 15);
      // BuildPigeonFrames hands the frames over to its caller, which has to free them.
      ORVChannel::CtrlMsgFree(frames[i]);
    }
    EXPECT_EQ(joined, std::string(1, '\0') + payload) << c.length;
  }
}

com::dravon::orv::firewall::LcpFirewallMsg Rule(uint32_t id) {
  com::dravon::orv::firewall::LcpFirewallMsg rule;
  // Touching the submessage is enough to mark it present, even though it is empty.
  rule.mutable_rule();
  // Distinct rules by an unknown field the sink passes through untouched.
  rule.GetReflection()->MutableUnknownFields(&rule)->AddVarint(100, id);
  return rule;
}

TEST_F(PigeonAppTest, PublicationsReachTheFirewallAndServiceSinks) {
  // The process-wide dispatcher is given plain pointers to these locals, so they must be
  // unregistered before the test returns.
  Sink fw, svc;
  // The numbers 3 and 5 belong to the data-plane sinks. They differ from the receiver module ids
  // in the publications, which are 1 for the firewall and 3 for the services.
  MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 3, &fw);
  MsgDispatcher::getInstance()->RegisterSink(MsgDispatcher::kDataPlane, 5, &svc);
  auto lock = Lock();
  SentFrames sent;
  boost::property_tree::ptree config;
  config.put("deduplicate", true);
  boost::intrusive_ptr<PigeonApp> app(new PigeonApp(config, sent.Sender()));
  EXPECT_TRUE(app->Dispatcher().Deduplicate());
  // Both modules are created before the first barrier, so that they are there to receive what it
  // commits.
  DfwMain::createInstance(app);
  SvcMain::createInstance(app);
  boost::intrusive_ptr<CtrlSession> session = Session(app, "127.0.0.1");
  app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionUp);
  uint32_t id = session->GetSessionId();
  // Sends a message under the current session id and key, so it is never stray, and returns what
  // was logged meanwhile.
  auto send = [&](const PigeonProto::PigeonMsg &msg) {
    Bytes frame = Frame(msg, id);
    return Logged([&] { app->ReceiveMsg(frame.data(), frame.size(), session->GetKey()); });
  };
  auto update = [](uint32_t module, const std::vector<std::string> &added, const std::vector<std::string> &removed) {
    PigeonProto::PigeonMsg msg;
    // The publication id follows from the module: module 1 uses 10 and module 3 uses 30. Repeated
    // updates for a module therefore change the same publication.
    msg.mutable_update()->set_pub_id(module * 10);
    msg.mutable_update()->set_receiver_module_id(module);
    for (const std::string &a : added) msg.mutable_update()->add_added_items(a);
    for (const std::string &r : removed) msg.mutable_update()->add_removed_items(r);
    return msg;
  };
  PigeonProto::PigeonMsg barrier, reset;
  barrier.mutable_barrier();
  reset.mutable_reset();

  std::string a = Rule(1).SerializeAsString(), b = Rule(2).SerializeAsString();
  send(reset);
  send(update(1, {a}, {}));
  std::string log = send(barrier);
  // A single message after update and barrier shows that the update alone did not reach the sink.
  ASSERT_EQ(fw.messages.size(), 1u);
  com::dravon::orv::firewall::LcpFirewallUpdateMsg first;
  ASSERT_TRUE(first.ParseFromString(fw.messages[0]));
  ASSERT_EQ(first.added_size(), 1);
  EXPECT_EQ(first.added(0).SerializeAsString(), a);
  EXPECT_EQ(first.deleted_size(), 0);
  EXPECT_THAT(log, HasSubstr("dfw: DfwMain successfully updated config"));
  // The service module had nothing and still hears of the barrier.
  ASSERT_EQ(svc.messages.size(), 1u);
  // An update message with nothing added or deleted serializes to zero bytes.
  EXPECT_TRUE(svc.messages[0].empty());

  // Replaces rule a by rule b. Both changes wait for the barrier and arrive in one message, so the
  // sink does not see a state with neither or both.
  send(update(1, {b}, {a}));
  send(barrier);
  ASSERT_EQ(fw.messages.size(), 2u);
  com::dravon::orv::firewall::LcpFirewallUpdateMsg second;
  ASSERT_TRUE(second.ParseFromString(fw.messages[1]));
  ASSERT_EQ(second.deleted_size(), 1);
  ASSERT_EQ(second.added_size(), 1);
  EXPECT_EQ(second.deleted(0).SerializeAsString(), a);
  EXPECT_EQ(second.added(0).SerializeAsString(), b);

  com::dravon::orv::service::LcpEdgeServicesMsg dhcp;
  dhcp.mutable_dhcp();
  send(update(3, {dhcp.SerializeAsString()}, {}));
  log = send(barrier);
  // The service sink gets one message per barrier: two empty ones from the firewall changes, then
  // the one with the item, at index 2.
  ASSERT_EQ(svc.messages.size(), 3u);
  com::dravon::orv::service::LcpEdgeServicesUpdateMsg services;
  ASSERT_TRUE(services.ParseFromString(svc.messages[2]));
  ASSERT_EQ(services.added_size(), 1);
  EXPECT_TRUE(services.added(0).has_dhcp());
  EXPECT_THAT(log, HasSubstr("SvcMain successfully updated config"));

  // Items that do not parse are left out, and the update is not reported
  // as a success.
  send(update(1, {"\xff", b + "x"}, {}));
  send(update(3, {"\xff"}, {}));
  log = send(barrier);
  com::dravon::orv::firewall::LcpFirewallUpdateMsg third;
  ASSERT_TRUE(third.ParseFromString(fw.messages.back()));
  // The barrier still produces a message for the sink, only without the items that were skipped.
  EXPECT_EQ(third.added_size(), 0);
  EXPECT_THAT(log, HasSubstr("dfw: skipping added item of 1 bytes that does not parse"));
  EXPECT_THAT(log, HasSubstr("DfwMain failed to update config"));
  EXPECT_THAT(log, Not(HasSubstr("DfwMain successfully updated config")));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP01501\""));
  com::dravon::orv::service::LcpEdgeServicesUpdateMsg fourth;
  ASSERT_TRUE(fourth.ParseFromString(svc.messages.back()));
  EXPECT_EQ(fourth.added_size(), 0);

  EXPECT_EQ(DfwMain::getInstance()->Receiver().GetReceiverModuleId(), 1u);
  EXPECT_EQ(SvcMain::getInstance()->Receiver().GetReceiverModuleId(), 3u);
  app->OnPhysicalMasterSessionStatus(session, ORVChannel::kSessionDown);
  session->Close();
  MsgDispatcher::getInstance()->UnregisterSink(MsgDispatcher::kDataPlane, 3);
  MsgDispatcher::getInstance()->UnregisterSink(MsgDispatcher::kDataPlane, 5);
}

TEST_F(PigeonAppTest, DeduplicateSettingAndConnectionEvents) {
  struct Case {
    const char *value;  // null: the key is absent
    // Expected setting. Only a value that reads as true turns it on; an absent key and the
    // unreadable "maybe" both give false.
    bool deduplicate;
  } cases[] = {{nullptr, false}, {"true", true}, {"false", false}, {"maybe", false}};
  for (const Case &c : cases) {
    boost::property_tree::ptree config;
    if (c.value) config.put("deduplicate", c.value);
    // The conditional keeps a null pointer out of the stream, which may not be given one.
    EXPECT_EQ(PigeonApp(config).Dispatcher().Deduplicate(), c.deduplicate) << (c.value ? c.value : "absent");
  }
  EXPECT_FALSE(PigeonApp().Dispatcher().Deduplicate());

  auto lock = Lock();
  boost::intrusive_ptr<PigeonApp> app(new PigeonApp);
  EXPECT_EQ(app->GetName(), "Pigeon");
  EXPECT_EQ(app->GetFeatureVersion(), 1);
  ControllerKey key("127.0.0.3", 0);
  std::string log = Logged([&] {
    app->HandleEvent(new ORVChannel::CtrlConnEvent(key, ORVChannel::kCtrlConnReady));
    app->HandleEvent(new ORVChannel::CtrlConnEvent(key, ORVChannel::kCtrlConnDown));
  });
  EXPECT_THAT(log, HasSubstr("Pigeon: received conn up for 127.0.0.3:0. Expecting session up soon"));
  EXPECT_THAT(log, HasSubstr("Pigeon: received conn down for 127.0.0.3:0. Expecting session down soon"));
  // Connection events leave the master session alone.
  EXPECT_EQ(app->Dispatcher().GetCurrentPublisherId().left, 0u);
}

TEST(DfwLogTest, OverlongTextsBecomeTheBadLengthLine) {
  // This test has no fixture, so it turns on the console output itself for Logged to see anything.
  Logger::outputToConsole = true;
  // 1024 characters are one too many: the line names the length and the unexpanded format instead
  // of the text. 1023, tried next, is the longest text that passes unchanged.
  std::string log = Logged([] { DfwLog(LVL_ERROR, "%s", std::string(1024, 'x').c_str()); });
  EXPECT_THAT(log, HasSubstr("dfw: bad length (1024) of log message, format is %s"));
  log = Logged([] { DfwLog(LVL_ERROR, "%s", std::string(1023, 'y').c_str()); });
  EXPECT_THAT(log, HasSubstr(std::string(1023, 'y')));
}

}  // namespace
}  // namespace Vantic
