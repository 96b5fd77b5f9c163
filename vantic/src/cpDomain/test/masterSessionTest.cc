// The apps of the physical master session against controller stand-ins on
// 127.0.0.2-4 (inside the sandbox): the session app's choice, time-outs,
// Open, Open ACK and MASTER_CONTROLLER; the configuration app's end mark,
// its delta queue and the first full sync; the packet-trace relay. The
// data-plane side is a recorder behind the real data-plane domain manager.
// The cases run in order on one channel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "ccp_lcp_config.pb.h"
#include "core_types.pb.h"
#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/cpDomainManager.h"
#include "cpDomain/pathwispApp/pathwispApp.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "ctrlStandin.h"
#include "dpDomain/dpAdapter.h"
#include "dpDomain/dpDomainManager.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ioWorker.h"
#include "stateCache/stateCache.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {
namespace {

using ORVChannel::ConnConfig;
using ORVChannel::ControllerKey;
using Testbed::Bytes;
using Testbed::ControllerStandin;
namespace cfg = com::dravon::orv::config;

// An upper limit and not a pause: the waiting loops return as soon as their condition holds, so a
// passing case rarely comes near 30 seconds.
const std::chrono::milliseconds kWait(30000);

// What the data-plane domain manager hands on.
class RecordingAdapter : public DPAdapter {
 public:
  bool Start(DPDomainManager *) override { return true; }
  // Counted rather than flagged, so that a case can tell a second full sync from the first.
  bool CPDomainInitFullSyncDone() override {
    ++fullSyncs;
    return true;
  }
  // Adds the properties in the message, not the calls: one message with three properties adds 3.
  void RemoteConfigPropObserverImpl(const cfg::CcpLcpOrvConfigMsg &msg) override {
    configDeltas += msg.entity_property_size();
  }
  void RemoteL2ObserverImpl(const com::dravon::orv::l2::L2UpdateMsg &) override {}
  void RemoteSessionObserverImpl(const std::list<const com::dravon::orv::lcp::CcpSessionStateMsg *> &) override {}
  // Keeps the sink id and the serialised size as text, so an empty message for sink 1 is recorded
  // as "1/0".
  void CPMsgProcessorImpl(uint32_t id, const google::protobuf::Message &msg) override {
    sunk.push_back(std::to_string(id) + "/" + std::to_string(msg.ByteSizeLong()));
  }
  int fullSyncs = 0;
  int configDeltas = 0;
  std::vector<std::string> sunk;
};

// The caller holds the channel lock for as long as it keeps the returned object. The mutex is
// recursive, so a helper that locks again, such as Master(), can be called while it is held.
std::unique_lock<std::recursive_mutex> Lock() {
  return std::unique_lock<std::recursive_mutex>(ORVChannel::IOWorker::GetMutex());
}

// Tests 'done' under the channel lock and gives the lock up before each sleep, so the channel's
// workers can bring about what is waited for. Don't call it with the lock already held: the
// recursive mutex would then stay locked through the sleeps. The condition is tested at least
// once, whatever the limit.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      auto lock = Lock();
      if (done()) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Logged lines kept in memory: the logger writes to standard output.
class Lines {
 public:
  // The first call redirects standard output, so it has to come before the output that a case
  // wants to search. The object is never deleted, which keeps the read end open until the process
  // ends.
  static Lines &Get() {
    static Lines *lines = new Lines;
    return *lines;
  }
  // The count of captured lines holding 'text' so far (reads the capture).
  size_t Count(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    Drain();
    size_t n = 0;
    // Goes on one character after each hit, so a text that occurs twice in one line counts twice.
    // An empty text matches at each position and still ends, because a search that starts past the
    // end finds nothing.
    for (size_t at = all_.find(text); at != std::string::npos; at = all_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  Lines() {
    int fds[2];
    if (pipe(fds) != 0) {
      abort();
    }
    read_ = fds[0];
    // Without this, the read in Drain would block once the pipe is empty, with mu_ held, instead
    // of ending its loop.
    fcntl(read_, F_SETFL, O_NONBLOCK);
    // Text still buffered from before the switch goes to the old standard output and not into the
    // capture.
    fflush(stdout);
    dup2(fds[1], 1);
  }
  // Called with mu_ held. It appends to all_ and the search runs over the whole of it, so a line
  // split between two reads is still found.
  void Drain() {
    char buf[65536];
    ssize_t n;
    while ((n = read(read_, buf, sizeof buf)) > 0) {
      all_.append(buf, static_cast<size_t>(n));
      // Keep the run's log visible for a failing case.
      if (write(2, buf, static_cast<size_t>(n)) < 0) {
      }
    }
  }
  std::mutex mu_;
  std::string all_;
  int read_ = -1;
};

// The count runs from the start of the capture, not from this call: for a line that an earlier
// step has already logged once, waiting for the next one needs n = 2.
bool WaitLine(const std::string &text, size_t n = 1) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (Lines::Get().Count(text) < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Bytes Frame(uint16_t type, uint16_t protocol, uint32_t sessionId, const Bytes &payload) {
  Testbed::FrameFields f;
  f.msgType = type;
  f.protocolId = protocol;
  f.sessionId = sessionId;
  f.payload = payload;
  return Testbed::BuildFrame(f);
}

// The payload is a zero byte followed by the serialised message, so a message of 5 bytes gives a
// payload of 6, and an empty message still gives one byte.
Bytes Update(uint16_t type, uint32_t sessionId, const google::protobuf::Message &msg) {
  std::string s = msg.SerializeAsString();
  Bytes payload = {0};
  payload.insert(payload.end(), s.begin(), s.end());
  return Frame(type, 7, sessionId, payload);
}

uint32_t Ipv4(const std::string &dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

cfg::CcpLcpOrvConfigMsg MasterIs(const std::string &address) {
  cfg::CcpLcpOrvConfigMsg msg;
  msg.set_type(cfg::CcpLcpOrvConfigMsg::MASTER_CONTROLLER);
  msg.mutable_master_controller()->mutable_ip()->set_ipv4(Ipv4(address));
  return msg;
}

// The cases share one channel and build on each other: the first leaves a fresh session
// connecting, the second brings it to READY, the next two use it and the last moves it away. A
// case picked out with a filter lacks the state it starts from.
class MasterSessionTest : public testing::Test {
 protected:
  // The order matters: the capture comes before logging is turned on, the workers and the state
  // cache before the apps, and the controller list before StartAllApps, so that the session app
  // has candidates when it starts.
  static void SetUpTestSuite() {
    Lines::Get();
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
    ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
    ORVChannel::IOWorker::StartAll();
    StateCache::createInstance();
    adapter_ = new RecordingAdapter;
    com::dravon::orv::ProductVersionMsg version;
    version.set_major(4);
    version.set_build_number(77);
    SessionApp::createInstance(boost::property_tree::ptree(), version);
    ConfigApp::createInstance(boost::property_tree::ptree());
    for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      ControllerStandin::Options o;
      o.address = address;
      // Silent at first: the connection is made but never becomes ready.
      standins_.push_back(new ControllerStandin(o));
    }
    // Held to the end of the set-up, so the channel's workers can't get in between registering the
    // apps, setting the list and starting.
    auto lock = Lock();
    CPDomainManager::getInstance()->Startup();
    DPDomainManager::createInstance(adapter_);
    ORVChannel::AppManager::GetInstance()->RegisterApp(new PathwispApp(boost::property_tree::ptree()));
    std::vector<ConnConfig> list;
    for (ControllerStandin *s : standins_) {
      list.push_back(ConnConfig(s->Address(), s->Port(), "", nullptr, false));
    }
    ORVChannel::Configuration::SetControllerList(list);
    ORVChannel::AppManager::GetInstance()->StartAllApps();
  }

  // The rest of the run's output, to standard error.
  static void TearDownTestSuite() { Lines::Get().Count(""); }

  static boost::intrusive_ptr<SessionApp> Session() { return SessionApp::getInstance(); }
  // Gives "" when there is no master session. The address is copied out under the lock, so it
  // stays usable if the session is dropped afterwards.
  static std::string Master() {
    auto lock = Lock();
    return Session()->GetMasterSession() ? Session()->GetMasterSession()->GetKey().address : "";
  }
  // Needs an existing master session, since the pointer is not tested here.
  static uint32_t MasterId() {
    auto lock = Lock();
    return Session()->GetMasterSession()->GetSessionId();
  }
  // Gives null for an unknown address, including the "" that Master() returns without a session.
  static ControllerStandin *StandinOf(const std::string &address) {
    for (ControllerStandin *s : standins_) {
      if (s->Address() == address) {
        return s;
      }
    }
    return nullptr;
  }
  // Copies the row out under the lock, so the caller can compare it after the lock is released.
  static RemoteSessionEntry Row() {
    auto lock = Lock();
    RemoteSessionEntry row;
    StateCache::getInstance()->GetRemoteSessionTable()->FindRemoteSession(1, 0, row);
    return row;
  }
  // Frames of 'type' and 'protocol' the stand-in got.
  static std::vector<Bytes> FramesOf(ControllerStandin *s, uint16_t type, uint16_t protocol) {
    std::vector<Bytes> out;
    for (const Testbed::Frame &f : s->Frames()) {
      if (f.MsgType() == type && f.ProtocolId() == protocol) {
        out.push_back(f.bytes);
      }
    }
    return out;
  }
  // The number n is a total over the frames received so far, not a number of new ones.
  static bool WaitFrames(ControllerStandin *s, uint16_t type, uint16_t protocol, size_t n) {
    return s->WaitFor(
        [&](const std::vector<Testbed::Frame> &frames) {
          return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const Testbed::Frame &f) {
                   return f.MsgType() == type && f.ProtocolId() == protocol;
                 })) >= n;
        },
        kWait);
  }

  static RecordingAdapter *adapter_;
  static std::vector<ControllerStandin *> standins_;
};

RecordingAdapter *MasterSessionTest::adapter_ = nullptr;
std::vector<ControllerStandin *> MasterSessionTest::standins_;

TEST_F(MasterSessionTest, EachConnectTimeoutDropsOneCandidateUntilAllAreTriedAgain) {
  std::vector<std::string> tried;
  for (int i = 0; i < 3; ++i) {
    std::string master = Master();
    ASSERT_FALSE(master.empty()) << i;
    EXPECT_EQ(std::count(tried.begin(), tried.end(), master), 0) << "a dropped candidate is not retried";
    tried.push_back(master);
    {
      auto lock = Lock();
      // The candidate in use is still in the list while it is being tried, so the sizes seen are
      // 3, 2 and 1.
      EXPECT_EQ(Session()->GetCandidates().size(), static_cast<size_t>(3 - i));
    }
    // The 15-second timer's callback, called at once.
    Session()->OnConnectTimeout();
    EXPECT_TRUE(WaitLine("Session: session connection " + master + ":0 is timeout"));
    {
      auto lock = Lock();
      EXPECT_EQ(ORVChannel::CtrlConnPool::GetInstance()->GetDisconnectReason(ControllerKey(master, 0)),
                "connection_refused");
    }
    EXPECT_EQ(Row().sessionState, 1u);
  }
  // After the third every configured controller is a candidate again.
  auto lock = Lock();
  // The third time-out removes the last candidate. The list is then filled again and a new session
  // opened within the same callback, so no further event has to be awaited here.
  EXPECT_EQ(Session()->GetCandidates().size(), 3u);
  EXPECT_TRUE(Session()->GetMasterSession());
}

TEST_F(MasterSessionTest, OpenAfterTheDataPlaneSyncThenReadyWhenTheSenderIsMaster) {
  std::string master = Master();
  ControllerStandin *c = StandinOf(master);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForAccepts(1, kWait));
  // The connection becomes ready with the controller's HELLO; the data plane
  // is not synchronised yet, so no Open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(c->Send(Testbed::HelloFrame(1, Bytes())));
  ASSERT_TRUE(WaitUntil([] { return Session()->GetMasterSession()->IsReady(); }));
  // That nothing is sent can only be checked after a delay: an Open triggered by readiness alone
  // would have time to arrive before the next line looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(FramesOf(c, 257, 4).empty());

  // The connection is already ready, so this call supplies the last condition and must itself set
  // off the Open.
  CPDomainManager::getInstance()->OnDPInitFullSyncDone();
  ASSERT_TRUE(WaitFrames(c, 257, 4, 1));
  Bytes open = FramesOf(c, 257, 4)[0];
  uint32_t id = MasterId();
  // Guards the slices below, which reach up to byte 16.
  ASSERT_GE(open.size(), 16u);
  EXPECT_EQ(Bytes(open.begin(), open.begin() + 5), (Bytes{0x01, 0xBA, 0xDB, 0xEE, 0x00}));
  // Bytes 5 to 8 hold the session id, 9 and 10 the protocol, and 11 and 12 the length of the whole
  // frame, header included, each with its high byte first.
  EXPECT_EQ(Bytes(open.begin() + 5, open.begin() + 9), Testbed::U32(id));
  EXPECT_EQ(Bytes(open.begin() + 9, open.begin() + 11), (Bytes{0x00, 0x04}));
  EXPECT_EQ(Bytes(open.begin() + 11, open.begin() + 13), Testbed::U16(static_cast<uint16_t>(open.size())));
  // The message type 257 is 0x0101, followed by the control type 1 that marks an Open.
  EXPECT_EQ(Bytes(open.begin() + 13, open.begin() + 16), (Bytes{0x01, 0x01, 0x01}));
  cfg::ConfigSessionMsg session;
  // The message starts at byte 16, right after the control type. The version must be the one given
  // to createInstance in the set-up.
  ASSERT_TRUE(session.ParseFromArray(open.data() + 16, static_cast<int>(open.size() - 16)));
  EXPECT_EQ(session.product_version().major(), 4u);
  EXPECT_EQ(session.product_version().build_number(), 77u);
  EXPECT_EQ(Session()->GetState(), OPEN);
  // The row numbers its states differently from SessionAppState: it holds 0 while the app is in
  // OPEN (1), 2 once it is READY (3), and 1 after a time-out.
  EXPECT_EQ(Row().sessionState, 0u);

  // Session control from the right address but an old session id is
  // dropped.
  ASSERT_TRUE(c->Send(Frame(257, 4, id + 100, {2})));
  EXPECT_TRUE(WaitLine("Session Control message is not from the curent session"));
  EXPECT_EQ(Session()->GetState(), OPEN);

  ASSERT_TRUE(c->Send(Frame(257, 4, id, {2})));
  ASSERT_TRUE(WaitUntil([] { return Session()->GetState() == OPEN_ACK; }));
  const std::string up = "Get physical master session status change to up";
  // The sender names itself, so the session stays where it is and becomes READY instead of moving.
  ASSERT_TRUE(c->Send(Update(257, id, MasterIs(master))));
  ASSERT_TRUE(WaitUntil([] { return Session()->GetState() == READY; }));
  EXPECT_TRUE(WaitLine(up));
  RemoteSessionEntry row = Row();
  EXPECT_EQ(row.sessionState, 2u);
  EXPECT_EQ(row.controllerIP, master);

  // The configuration app heard of it: no VIFs, then the 16-byte end mark.
  ASSERT_TRUE(WaitFrames(c, 256, 4, 1));
  Bytes end = FramesOf(c, 256, 4)[0];
  ASSERT_EQ(end.size(), 16u);
  // Type 256 is 0x0100, and the control type 4 is the end mark.
  EXPECT_EQ(Bytes(end.begin() + 13, end.end()), (Bytes{0x01, 0x00, 0x04}));
  EXPECT_TRUE(FramesOf(c, 256, 7).empty());
  EXPECT_GE(Lines::Get().Count("Config: no VIFs connected"), 1u);

  // The same naming again changes nothing.
  ASSERT_TRUE(c->Send(Update(257, id, MasterIs(master))));
  // The first naming logged this line as well, so the second one shows that the repeat has been
  // handled. Only then does an unchanged count of 'up' prove anything.
  EXPECT_TRUE(WaitLine("Session: master controller " + master + " is not changed", 2));
  EXPECT_EQ(Lines::Get().Count(up), 1u);
  EXPECT_EQ(Session()->GetState(), READY);
}

TEST_F(MasterSessionTest, ControllerDeltasWaitForTheFullSyncEnd) {
  std::string master = Master();
  ControllerStandin *c = StandinOf(master);
  uint32_t id = MasterId();
  cfg::CcpLcpOrvConfigMsg update;
  update.set_type(cfg::CcpLcpOrvConfigMsg::ENTITY_PROPERTY);
  cfg::OrvConfigDeltaMsg *d = update.add_entity_property();
  d->set_operation(cfg::OrvConfigDeltaMsg::UPDATE_OP);
  d->mutable_entity_id()->set_left(7);
  d->mutable_entity_id()->set_right(0);
  d->set_entity_type(cfg::LOG_SWITCH);
  ASSERT_TRUE(c->Send(Update(256, id, update)));
  // Once this line is logged the update has reached the app, so an empty table below means that it
  // was queued and not that it is still on its way.
  ASSERT_TRUE(WaitLine("Config: receive protobuf update from controller " + master));
  // Takes no lock itself, so call it with the channel lock held.
  auto remoteRows = [] {
    std::list<ConfigCacheEntry> rows;
    StateCache::getInstance()->GetConfigTable()->GetAllRemoteEntries(rows);
    return rows.size();
  };
  {
    auto lock = Lock();
    EXPECT_EQ(remoteRows(), 0u) << "queued until the end mark";
  }
  // The same control type 4 that the app sends as its own end mark, here from the controller's
  // side.
  ASSERT_TRUE(c->Send(Frame(256, 4, id, {4})));
  ASSERT_TRUE(WaitUntil([] { return ConfigApp::getInstance()->Synchronised(); }));
  {
    auto lock = Lock();
    EXPECT_EQ(remoteRows(), 1u);
    EXPECT_EQ(adapter_->fullSyncs, 1);
  }
  // A later end mark on the same session ends no full sync: it neither
  // starts the data plane's full sync again nor removes what was applied,
  // here or at the data plane.
  const int deltas = adapter_->configDeltas;
  ASSERT_TRUE(c->Send(Frame(256, 4, id, {4})));
  EXPECT_TRUE(WaitLine("Config: Recvd Session FullSync End message from", 2));
  // Waiting for this line makes sure the second mark has been dealt with before the counts are
  // compared.
  EXPECT_TRUE(
      WaitLine("Config: Session FullSync End message from " + master + ":0 ends no full sync in progress, ignored"));
  auto lock = Lock();
  EXPECT_EQ(adapter_->fullSyncs, 1);
  EXPECT_EQ(remoteRows(), 1u);
  EXPECT_EQ(adapter_->configDeltas, deltas);
}

TEST_F(MasterSessionTest, TraceRequestsAndResultsTravelOnTheMasterSession) {
  ControllerStandin *c = StandinOf(Master());
  uint32_t id = MasterId();
  // A 16-byte request: an empty payload for the data-plane sink 1; one on
  // another session id is refused.
  ASSERT_TRUE(c->Send(Frame(1026, 7, id + 1, {0})));
  ASSERT_TRUE(c->Send(Frame(1026, 7, id, {0})));
  ASSERT_TRUE(WaitUntil([] { return !adapter_->sunk.empty(); }));
  EXPECT_EQ(Lines::Get().Count("Pathwisp: trace request from controller"), 1u);
  {
    auto lock = Lock();
    EXPECT_EQ(adapter_->sunk, (std::vector<std::string>{"1/0"}));
  }
  std::string result(100, 'r');
  CPDomainManager::getInstance()->Process(1, result.data(), 100);
  ASSERT_TRUE(WaitFrames(c, 1026, 7, 1));
  Bytes out = FramesOf(c, 1026, 7)[0];
  // 15 bytes of header, the zero byte and the 100 bytes of the result make 116.
  ASSERT_EQ(out.size(), 116u);
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), Testbed::U32(id));
  EXPECT_EQ(std::string(out.begin() + 16, out.end()), result);
}

TEST_F(MasterSessionTest, NamingAnotherControllerMovesTheSession) {
  std::string master = Master();
  ControllerStandin *c = StandinOf(master);
  std::string other = master == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
  ASSERT_TRUE(c->Send(Update(257, MasterId(), MasterIs(other))));
  EXPECT_TRUE(WaitLine("Session: Changing master controller from " + master + " to " + other));
  EXPECT_TRUE(WaitLine("Get physical master session status change to down"));
  EXPECT_TRUE(WaitUntil([&] { return Session()->GetState() == INIT; }));
  EXPECT_EQ(Master(), other);
  EXPECT_TRUE(StandinOf(other)->WaitForAccepts(1, kWait));
  // The synchronised state belongs to the session that went down: the new controller has to send
  // an end mark of its own.
  EXPECT_FALSE(ConfigApp::getInstance()->Synchronised());
  Session()->Stop();
}

}  // namespace
}  // namespace Vantic
