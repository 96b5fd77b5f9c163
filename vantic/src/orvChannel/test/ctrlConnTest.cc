// The controller connection, the pool and the core app against controller
// stand-ins on loopback addresses of their own (inside the sandbox).
#include <gtest/gtest.h>

#include <thread>

#include "channelTestUtil.h"
#include "ctrlStandin.h"
#include "orvChannel/configuration.h"
#include "orvChannel/coreApp.h"
#include "orvChannel/ctrlConn.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/event.h"

namespace ORVChannel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Testbed::Bytes;
using Testbed::Cat;
using Testbed::ControllerStandin;
using Testbed::HelloFrame;
using Testbed::Tlv;
using Testbed::U16;
using TestUtil::Channel;
using TestUtil::Locked;
using TestUtil::Logs;

typedef std::chrono::steady_clock Clock;

CtrlConnPool &Pool() { return *CtrlConnPool::GetInstance(); }

ControllerKey Key(const std::string &address) { return ControllerKey(address, 0); }

ConnConfig Plain(const ControllerStandin &s) { return ConnConfig(s.Address(), s.Port(), "", nullptr, false); }

// Replaces the whole list, not single entries: a connection whose address is missing from the new
// list is reset even while an app uses it, as FollowsTheControllerList shows.
void SetControllers(const std::vector<ConnConfig> &list) {
  Locked([&] { Configuration::SetControllerList(list); });
}

void Register(const std::string &address, uint16_t appType) {
  Locked([&] { EXPECT_TRUE(Pool().RegisterAppConn(Key(address), AppKey(appType, 0))); });
}

// The result leaves through a captured variable because Locked takes a function without a return
// value. It is false when the pool has no connection to the address.
bool Unregister(const std::string &address, uint16_t appType) {
  bool ok = false;
  Locked([&] { ok = Pool().UnregisterAppConn(Key(address), AppKey(appType, 0)); });
  return ok;
}

bool FramesAtLeast(ControllerStandin &s, size_t n) {
  return s.WaitFor([n](const std::vector<Testbed::Frame> &f) { return f.size() >= n; }, milliseconds(30000));
}

// Writes both halves with the highest byte first: for i = 0 the shift is 56, for i = 7 it is 0, so
// 0x1234 becomes six zero bytes, then 0x12 and 0x34.
Bytes UuidBytes(uint64_t left, uint64_t right) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(left >> (56 - 8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(right >> (56 - 8 * i)));
  return out;
}

// With a HELLO in 'onAccept' the connection gets ready without further help; left empty, the case
// sends its HELLO frames itself and can look at the state before them.
ControllerStandin::Options At(const std::string &address, const Bytes &onAccept = Bytes()) {
  ControllerStandin::Options o;
  o.address = address;
  o.onAccept = onAccept;
  return o;
}

// Follows one connection from the first HELLO to its removal. The steps build on each other: the
// event counts near the end hold only because the version-2 and the repeated HELLO raised no ready
// event.
TEST(CtrlConn, HelloExchangeReadyEventsAndASharedConnection) {
  Channel &ch = Channel::Get();
  const std::string addr = "127.0.0.2";
  ControllerStandin standin(At(addr));
  Vantic::Uuid node;
  node.left = 0x0011223344556677ull;
  node.right = 0x8899AABBCCDDEEFFull;
  Locked([&] { Configuration::AddNodeUuid(node); });
  SetControllers({Plain(standin)});
  Register(addr, kAppTypeL2);

  // This host speaks first: its HELLO, without features, with the node
  // UUID.
  ASSERT_TRUE(FramesAtLeast(standin, 1));
  // Two lengths in these bytes must fit the content: 0x0024 is the whole frame, 20 bytes listed
  // here plus 16 of UUID, and 0x0014 is the UUID's TLV, its 4-byte head plus the same 16.
  const Bytes hello = Cat({Bytes{0x01, 0xBA, 0xDB, 0xEE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                 0x01, 0x00, 0x24, 0x00, 0x00, 0x80, 0x00, 0x06, 0x00, 0x14},
                           UuidBytes(node.left, node.right)});
  EXPECT_EQ(standin.Frames()[0].bytes, hello);

  // A newer controller is waited for, not answered.
  ASSERT_TRUE(standin.Send(HelloFrame(2, Bytes())));
  EXPECT_TRUE(
      Logs().WaitFor("Core: controller 127.0.0.2:0 version is above agent version, waiting for controller's "
                     "new Hello",
                     "LCP00301"));

  const Bytes ctrlUuid = UuidBytes(0x1234, 0x5678);
  // TLV type 9 is unknown to the agent. It is logged and passed over, and the frequency of 50 that
  // follows it is still applied.
  ASSERT_TRUE(standin.Send(HelloFrame(1, Cat({Tlv(6, ctrlUuid), Tlv(9, Bytes{7}), Tlv(4, U16(50))}))));
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 1));
  // Every app hears it, the version-2 HELLO made no ready event.
  ASSERT_TRUE(ch.config->WaitForEvents(addr, kCtrlConnReady, 1));
  EXPECT_EQ(ch.l2->Events(addr).size(), 1u);
  EXPECT_TRUE(Logs().WaitFor("Core: Unknown data type for hello message: 127.0.0.2:0: 9"));
  Locked([&] {
    EXPECT_TRUE(Pool().IsHelloDone(Key(addr)));
    EXPECT_EQ(Pool().GetControllerUUID(Key(addr)).left, 0x1234u);
    EXPECT_EQ(Pool().GetControllerUUID(Key(addr)).right, 0x5678u);
    EXPECT_EQ(Pool().GetMsgFrequency(Key(addr)), 50u);
  });

  ASSERT_TRUE(standin.Send(HelloFrame(1, Bytes())));
  // The log line is awaited before the events are counted, so that the repeated HELLO has been
  // handled by then.
  EXPECT_TRUE(Logs().WaitFor("Core: received duplicated hello from controller 127.0.0.2:0"));
  EXPECT_EQ(ch.l2->Events(addr).size(), 1u);

  // A second app shares the connection and alone hears that it is ready.
  Register(addr, kAppTypeConfig);
  // Two events are expected because this app already recorded the first one, sent to every app,
  // before it registered for the address. The second is the targeted one.
  ASSERT_TRUE(ch.config->WaitForEvents(addr, kCtrlConnReady, 2));
  EXPECT_TRUE(ch.config->Events(addr).back().targeted);
  EXPECT_EQ(ch.l2->Events(addr).size(), 1u);
  EXPECT_EQ(standin.AcceptTimes().size(), 1u);

  // The first release leaves the connection up, as the config app still uses it; the second takes
  // away the last user, and the pool then removes and closes it. A third finds nothing and returns
  // false.
  EXPECT_TRUE(Unregister(addr, kAppTypeL2));
  EXPECT_TRUE(Logs().WaitFor("User of connection 127.0.0.2:0"));
  EXPECT_TRUE(Unregister(addr, kAppTypeConfig));
  EXPECT_TRUE(Logs().WaitFor("No user of connection 127.0.0.2:0, removed"));
  EXPECT_TRUE(standin.WaitForClosed(1, milliseconds(30000)));
  EXPECT_FALSE(Unregister(addr, kAppTypeConfig));
  EXPECT_TRUE(Logs().WaitFor("Can not find connection to 127.0.0.2:0"));
  Locked([&] { EXPECT_FALSE(Pool().SendMsg(Key(addr), CtrlMsgAlloc(64, 7, 20))); });
}

// Sends the refused HELLOs over a single connection, which also shows that a refusal does not
// close it: the last HELLOs of the case still get through on it.
TEST(CtrlConn, HelloValuesAreCheckedBeforeAnyIsApplied) {
  Channel &ch = Channel::Get();
  const std::string addr = "127.0.0.3";
  ControllerStandin standin(At(addr));
  SetControllers({Plain(standin)});
  Register(addr, kAppTypeL2);
  ASSERT_TRUE(FramesAtLeast(standin, 1));

  struct Case {
    Bytes tlvs;
    const char *log;
    const char *code;
  };
  // Each refuses the whole HELLO: no value changes, no ready event.
  const Case refused[] = {
      {Tlv(2, Bytes{0x10}), "Core: Invalid Max Pkt Len payload from 127.0.0.3:0", "LCP00303"},
      {Tlv(3, Bytes{0x10}), "Core: Invalid KeepAlive Interval from 127.0.0.3:0", "LCP00304"},
      {Tlv(4, Bytes{}), "Core: Invalid Msg Frequency from 127.0.0.3:0", "LCP00305"},
      {Tlv(5, Bytes{0, 0, 0}), "Core: Invalid Sharding slice length payload from 127.0.0.3:0", ""},
      {Tlv(6, Bytes(15, 1)), "Core: Invalid node UUID length payload from 127.0.0.3:0", "LCP00306"},
      {Tlv(1, Tlv(999, Bytes{1})), "Core: Invalid feature param data from 127.0.0.3:0", "LCP00302"},
      // A TLV of length 0 (would walk in place) and one past the end.
      {Cat({Tlv(2, U16(8000)), Bytes{0, 9, 0, 0}}), "Core: Malformed TLV in hello message from 127.0.0.3:0",
       "LCP00302"},
      {Cat({Tlv(2, U16(8000)), Bytes{0, 9, 0, 40, 1}}), "Core: Malformed TLV in hello message from 127.0.0.3:0",
       "LCP00302"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.log);
    // The last two cases expect the same line and code, so waiting for one record would be
    // satisfied by the earlier of them. Counting first makes each wait ask for a new record.
    size_t before = Logs().Count(c.log, c.code);
    ASSERT_TRUE(standin.Send(HelloFrame(1, c.tlvs)));
    EXPECT_TRUE(Logs().WaitFor(c.log, c.code, before + 1));
  }
  Locked([&] {
    // The two malformed HELLOs carried a well-formed length of 8000 ahead of the broken TLV. Still
    // reading 4096 shows that nothing is applied until the whole HELLO has been checked.
    EXPECT_EQ(Pool().GetMaxPktLen(), 4096);
    EXPECT_FALSE(Pool().IsHelloDone(Key(addr)));
  });
  EXPECT_TRUE(ch.l2->Events(addr).empty());

  // Values no connection can work with are refused one by one, the rest of
  // the HELLO is applied.
  ASSERT_TRUE(standin.Send(HelloFrame(1, Cat({Tlv(2, U16(15)), Tlv(3, U16(0)), Tlv(4, U16(300))}))));
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 1));
  EXPECT_TRUE(Logs().WaitFor("Core: Max Pkt Len 15 of peer 127.0.0.3:0 is below 16, keeping 4096"));
  EXPECT_TRUE(Logs().WaitFor("Core: KeepAlive Interval 0 of peer 127.0.0.3:0 is outside 1..2147, keeping 10"));
  ASSERT_TRUE(standin.Send(HelloFrame(1, Tlv(3, U16(2148)))));
  EXPECT_TRUE(Logs().WaitFor("Core: KeepAlive Interval 2148 of peer 127.0.0.3:0 is outside 1..2147, keeping 10"));
  Locked([&] {
    EXPECT_EQ(Pool().GetMaxPktLen(), 4096);
    EXPECT_EQ(Pool().GetKeepAliveInterval(), 10);
    // The core app's timer still has the value that goes with the kept interval of 10, so neither
    // 0 nor 2148 reached it.
    EXPECT_EQ(CoreApp::GetInstance()->GetCheckInterval(), 2500000u);
    EXPECT_EQ(Pool().GetMsgFrequency(Key(addr)), 300u);
  });
  EXPECT_TRUE(Unregister(addr, kAppTypeL2));
}

// A way to end a ready connection together with the traces it must leave: the log line and the
// disconnect reason that the recorder app notes with the down event.
struct Misbehaviour {
  const char *address;
  Bytes bad;        // sent once the controller is ready; empty: close instead
  std::string log;  // the error line, LCP00016
  const char *reason;
};

// Builds a 25-byte frame, 15 of header and 10 of payload, with one fault. 0xEE is the right third
// marker byte, so 0xEF breaks the marker (186:219:239 in the log); 'length' goes into the header
// only when 'overrideLength' is set, and then disagrees with the real size.
Bytes Broken(uint8_t marker2, bool overrideLength, uint16_t length) {
  Testbed::FrameFields f;
  f.msgType = 64;
  f.protocolId = 7;
  f.payload = Bytes(10, 0);
  f.marker[2] = marker2;
  f.overrideLength = overrideLength;
  f.length = length;
  return Testbed::BuildFrame(f);
}

// Three frames of nothing but the 15-byte header, the first two flagged 0x80 for more fragments to
// come. The flag makes the difference: a header-only frame without it does no harm to the
// connection in the fragments case below.
Bytes EmptyFragments() {
  Testbed::FrameFields f;
  f.msgType = 64;
  f.flags = 0x80;
  Bytes first = Testbed::BuildFrame(f);
  f.flags = 0;
  return Cat({first, first, Testbed::BuildFrame(f)});
}

TEST(CtrlConn, MisbehavingControllerIsDroppedAndReconnected) {
  Channel &ch = Channel::Get();
  const Misbehaviour cases[] = {
      {"127.0.0.4", Broken(0xEF, false, 0), "Received bad message on 127.0.0.4:0: wrong marker 186:219:239",
       "other_error: received wrong marker"},
      {"127.0.0.5", Broken(0xEE, true, 4097), "Received bad message on 127.0.0.5:0: wrong message length 4097",
       "other_error: received wrong message length"},
      {"127.0.0.6", Broken(0xEE, true, 14), "Received bad message on 127.0.0.6:0: wrong message length 14",
       "other_error: received wrong message length"},
      {"127.0.0.7", EmptyFragments(), "Received bad message on 127.0.0.7:0: wrong message length 15",
       "other_error: received wrong message length"},
      {"127.0.0.8", Bytes(), "Async read callback failed, connection 127.0.0.8:0 was shutdown by peer.",
       "other_error: receiving message failed"},
  };
  // All controllers at once, each on its own address.
  std::vector<std::unique_ptr<ControllerStandin>> standins;
  std::vector<ConnConfig> list;
  for (const Misbehaviour &c : cases) {
    standins.emplace_back(new ControllerStandin(At(c.address, HelloFrame(1, Bytes()))));
    list.push_back(Plain(*standins.back()));
  }
  SetControllers(list);
  for (const Misbehaviour &c : cases) {
    Register(c.address, kAppTypeL2);
  }
  std::vector<Clock::time_point> sent;
  for (size_t i = 0; i < standins.size(); ++i) {
    ASSERT_TRUE(ch.l2->WaitForEvents(cases[i].address, kCtrlConnReady, 1)) << cases[i].address;
    // Taken before the misbehaviour, so the time measured to the second accept covers the whole
    // retry wait and can only come out longer than it.
    sent.push_back(Clock::now());
    if (cases[i].bad.empty()) {
      // The controller ends its side with bytes of the agent's on the way
      // to it: the agent sees the end of the stream, never a reset.
      Locked([&] { EXPECT_TRUE(Pool().SendMsg(Key(cases[i].address), CtrlMsgAlloc(64, 7, 4000))); });
      standins[i]->CloseConnection();
    } else {
      ASSERT_TRUE(standins[i]->Send(cases[i].bad));
    }
  }
  for (size_t i = 0; i < standins.size(); ++i) {
    const Misbehaviour &c = cases[i];
    SCOPED_TRACE(c.address);
    EXPECT_TRUE(Logs().WaitFor(c.log, "LCP00016"));
    ASSERT_TRUE(ch.l2->WaitForEvents(c.address, kCtrlConnDown, 1));
    // Index 0 is the ready event and index 1 the down event. The reason is read from the event,
    // not the pool, because it was noted on arrival and the reconnect may have moved on since.
    EXPECT_EQ(ch.l2->Events(c.address)[1].reason, c.reason);
    // A new connection after the one-second retry wait, ready again.
    ASSERT_TRUE(standins[i]->WaitForAccepts(2, milliseconds(30000)));
    Clock::duration after = standins[i]->AcceptTimes()[1] - sent[i];
    // The retry wait is one second; 900 ms leaves room for timers and clock readings that are
    // slightly early.
    EXPECT_GE(after, milliseconds(900));
    EXPECT_TRUE(ch.l2->WaitForEvents(c.address, kCtrlConnReady, 2));
  }
  for (const Misbehaviour &c : cases) {
    EXPECT_TRUE(Unregister(c.address, kAppTypeL2));
  }
}

TEST(CtrlConn, FragmentsBothWaysAndMessagesOfOtherTypes) {
  Channel &ch = Channel::Get();
  const std::string addr = "127.0.0.9";
  ControllerStandin standin(At(addr, HelloFrame(1, Bytes())));
  SetControllers({Plain(standin)});
  Register(addr, kAppTypeL2);
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 1));

  // In: three fragments reach the app once, joined; a type nobody has is
  // dropped; a version-2 frame is taken.
  Testbed::FrameFields big;
  big.msgType = 64;
  big.protocolId = 7;
  big.sessionId = 9;
  // The pattern repeats after 256 bytes, which does not divide the 4081 payload bytes of a full
  // fragment, so swapped or repeated fragments would show in the comparison. The 9000 bytes make
  // 4081 + 4081 + 838.
  for (int i = 0; i < 9000; ++i) big.payload.push_back(static_cast<uint8_t>(i * 13));
  Bytes stream;
  for (const Bytes &f : Testbed::Fragments(big, 4096)) stream.insert(stream.end(), f.begin(), f.end());
  Testbed::FrameFields other;
  other.msgType = 999;
  Testbed::FrameFields v2;
  v2.version = 2;
  v2.msgType = 64;
  v2.payload = Bytes{1, 2, 3};
  // Everything goes out as one stream, so the receiver has to find the frame borders itself. The
  // version-2 frame comes last: once it has arrived, the type 999 frame before it has been dealt
  // with, and exactly two messages means it was dropped.
  stream = Cat({stream, Testbed::BuildFrame(other), Testbed::BuildFrame(v2)});
  ASSERT_TRUE(standin.Send(stream));
  ASSERT_TRUE(ch.l2->WaitForMessages(addr, 2));
  std::vector<TestUtil::RecorderApp::Message> got = ch.l2->Messages(addr);
  ASSERT_EQ(got.size(), 2u);
  Bytes whole = Testbed::BuildFrame(big);
  ASSERT_EQ(got[0].bytes.size(), whole.size());
  EXPECT_EQ(Bytes(got[0].bytes.begin() + 15, got[0].bytes.end()), big.payload);
  EXPECT_EQ(CtrlMsgGetSessionId(got[0].bytes.data()), 9u);
  // Byte 4 holds the flags; the joined message must no longer say that more fragments follow.
  EXPECT_EQ(got[0].bytes[4], 0);
  EXPECT_EQ(got[1].bytes, Testbed::BuildFrame(v2));

  // Out: a 10,000-byte message leaves in three fragments.
  size_t before = standin.Frames().size();
  uint8_t *msg = CtrlMsgAlloc(64, 7, 10000);
  for (int i = 15; i < 10000; ++i) msg[i] = static_cast<uint8_t>(i);
  // Copied before the message is handed to the pool, as 'msg' is not touched after SendMsg.
  Bytes sentPayload(msg + 15, msg + 10000);
  Locked([&] { EXPECT_TRUE(Pool().SendMsg(Key(addr), msg)); });
  ASSERT_TRUE(FramesAtLeast(standin, before + 3));
  std::vector<Testbed::Frame> frames = standin.Frames();
  std::vector<uint16_t> sizes;
  Bytes joined;
  for (size_t i = before; i < before + 3; ++i) {
    sizes.push_back(frames[i].Length());
    EXPECT_EQ(frames[i].Flags(), i + 1 < before + 3 ? 0x80 : 0x00);
    EXPECT_EQ(frames[i].MsgType(), 64);
    EXPECT_EQ(frames[i].ProtocolId(), 7);
    joined.insert(joined.end(), frames[i].bytes.begin() + 15, frames[i].bytes.end());
  }
  // The 10,000 bytes include the header, leaving 9985 of payload: 4081 + 4081 + 1823. Each
  // fragment gets its own 15-byte header, so the last is 1838 long.
  EXPECT_EQ(sizes, (std::vector<uint16_t>{4096, 4096, 1838}));
  EXPECT_EQ(joined, sentPayload);

  // Down: the queue is closed until the connection is back.
  standin.CloseConnection();
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnDown, 1));
  Locked([&] {
    // One message that would need splitting and one that would not; both are refused while the
    // connection is down.
    EXPECT_FALSE(Pool().SendMsg(Key(addr), CtrlMsgAlloc(64, 7, 10000)));
    EXPECT_FALSE(Pool().SendMsg(Key(addr), CtrlMsgAlloc(64, 7, 100)));
  });
  EXPECT_TRUE(Unregister(addr, kAppTypeL2));
}

// A controller's maximum packet length is its connection's own: one that
// announces 16 gets 16-byte frames, and another controller's frames are still
// taken up to the default.
TEST(CtrlConn, OneControllersMaxPktLenLeavesTheOthersAlone) {
  Channel &ch = Channel::Get();
  const std::string small = "127.0.0.11";
  const std::string other = "127.0.0.12";
  ControllerStandin a(At(small, HelloFrame(1, Tlv(2, U16(16)))));
  ControllerStandin b(At(other, HelloFrame(1, Bytes())));
  SetControllers({Plain(a), Plain(b)});
  Register(small, kAppTypeL2);
  // The small controller must be ready before the other one connects. Its limit of 16 is then
  // already in force, and would hit the second connection if the value were shared.
  ASSERT_TRUE(ch.l2->WaitForEvents(small, kCtrlConnReady, 1));
  Register(other, kAppTypeL2);
  ASSERT_TRUE(ch.l2->WaitForEvents(other, kCtrlConnReady, 1));

  // The other controller sends a 1015-byte frame and stays ready.
  Testbed::FrameFields big;
  big.msgType = 64;
  big.protocolId = 7;
  big.payload = Bytes(1000, 0x5A);
  ASSERT_TRUE(b.Send(Testbed::BuildFrame(big)));
  ASSERT_TRUE(ch.l2->WaitForMessages(other, 1));
  EXPECT_EQ(ch.l2->Messages(other)[0].bytes, Testbed::BuildFrame(big));
  // A drop could come shortly after the message was delivered, so the count is taken only after a
  // pause.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ch.l2->Events(other).size(), 1u) << "the other controller's connection went down";

  // What is sent is cut at each controller's own value.
  size_t beforeA = a.Frames().size();
  size_t beforeB = b.Frames().size();
  Locked([&] {
    // 18 bytes are 3 of payload after the header. A limit of 16 leaves room for one payload byte
    // per frame, hence three frames of 16; the other controller gets a single frame of 18.
    EXPECT_TRUE(Pool().SendMsg(Key(small), CtrlMsgAlloc(64, 7, 15 + 3)));
    EXPECT_TRUE(Pool().SendMsg(Key(other), CtrlMsgAlloc(64, 7, 15 + 3)));
  });
  ASSERT_TRUE(FramesAtLeast(a, beforeA + 3));
  ASSERT_TRUE(FramesAtLeast(b, beforeB + 1));
  for (size_t i = beforeA; i < beforeA + 3; ++i) {
    EXPECT_EQ(a.Frames()[i].Length(), 16u);
  }
  EXPECT_EQ(b.Frames()[beforeB].Length(), 18u);
  EXPECT_TRUE(Unregister(small, kAppTypeL2));
  EXPECT_TRUE(Unregister(other, kAppTypeL2));
  SetControllers({});
}

TEST(CtrlConnPool, FollowsTheControllerList) {
  Channel &ch = Channel::Get();
  const std::string addr = "127.0.0.10";
  ControllerStandin first(At(addr, HelloFrame(1, Bytes())));
  ControllerStandin moved(At(addr, HelloFrame(1, Bytes())));
  SetControllers({Plain(first)});
  Register(addr, kAppTypeL2);
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 1));

  // Same address, another port: the connection is reset onto it.
  const std::string updated = "controller configuration is updated, need to reset controller 127.0.0.10";
  SetControllers({Plain(moved)});
  EXPECT_TRUE(Logs().WaitFor(updated));
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnDown, 1));
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnReady, 2));
  EXPECT_EQ(moved.AcceptTimes().size(), 1u);
  // The same list again changes nothing.
  SetControllers({Plain(moved)});
  EXPECT_EQ(Logs().Count(updated), 1u);

  // Gone from the list while the app still uses it: reset, and retrying
  // with port 0 until the app lets go.
  SetControllers({});
  EXPECT_TRUE(Logs().WaitFor("need to disconnect controller 127.0.0.10, it is not in the new controller list"));
  ASSERT_TRUE(ch.l2->WaitForEvents(addr, kCtrlConnDown, 2));
  bool refused = false;
  // No event announces a new disconnect reason, so it is polled for up to 30 s (300 times 100 ms).
  // The lock is taken anew for each look, leaving the I/O threads free to retry in between.
  for (int i = 0; i < 300 && !refused; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    Locked([&] { refused = Pool().GetDisconnectReason(Key(addr)) == "connection_refused"; });
  }
  EXPECT_TRUE(refused);
  Locked([&] {
    // IsConnected answers two questions: the result says whether the connection is up, 'exists'
    // whether the pool holds one at all. It starts with the opposite of the expected value, here
    // and after the removal, so an unset output would be noticed.
    bool exists = false;
    EXPECT_FALSE(Pool().IsConnected(Key(addr), &exists));
    EXPECT_TRUE(exists);
    ConnConfig cleared;
    ASSERT_TRUE(Pool().GetConnConfig(Key(addr), &cleared));
    EXPECT_EQ(cleared.ToString(), "127.0.0.10:0::ssl disabled");
    // A reset while connecting changes nothing.
    Pool().ResetConnection(Key(addr));
    EXPECT_FALSE(Pool().IsConnected(Key(addr), &exists));
  });
  EXPECT_TRUE(Logs().WaitFor("Connection Reset: 127.0.0.10:0!"));
  EXPECT_TRUE(Unregister(addr, kAppTypeL2));
  EXPECT_TRUE(Logs().WaitFor("No user of connection 127.0.0.10:0, removed"));
  Locked([&] {
    bool exists = true;
    EXPECT_FALSE(Pool().IsConnected(Key(addr), &exists));
    EXPECT_FALSE(exists);
    // Setting a reason for a connection that is gone is harmless, and reading it gives an empty
    // string.
    Pool().SetDisconnectReason(Key(addr), "");
    EXPECT_EQ(Pool().GetDisconnectReason(Key(addr)), "");
  });
}

}  // namespace
}  // namespace ORVChannel
