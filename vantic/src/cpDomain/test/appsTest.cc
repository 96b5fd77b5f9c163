// The apps that start-up builds, registered with the real channel: their
// keys and hello features, and the session app's one master session. Runs in the sandbox: the sessions make the pool
// connect to the configured addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core_types.pb.h"
#include "cpDomain/cfgapp/configApp.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "cpDomain/standInApp.h"
#include "cpDomain/vxlan/l2App.h"
#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConn.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"
#include "stateCache/stateCache.h"

namespace Vantic {
namespace {

using ORVChannel::AppManager;
using ORVChannel::ConnConfig;
using ORVChannel::ControllerKey;
using testing::HasSubstr;

// Records the connection events that reach every app.
class Recorder : public StandInApp {
 public:
  Recorder() : StandInApp(2000, "Recorder") {}
  void HandleEvent(const boost::intrusive_ptr<ORVChannel::Event> &event) override {
    if (event->Category == ORVChannel::kEventCtrlConn) {
      const auto &conn = static_cast<const ORVChannel::CtrlConnEvent &>(*event);
      downs.push_back(conn.ctrlKey.ToString() + "/" + std::to_string(conn.status));
    }
  }
  std::vector<std::string> downs;
};

template <typename F>
std::string Logged(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

class AppsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
    ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
    ORVChannel::IOWorker::StartAll();
    StateCache::createInstance();
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    AppManager::GetInstance()->RegisterApp(new L2App(boost::property_tree::ptree()));
    ConfigApp::createInstance(boost::property_tree::ptree());
  }
  static void TearDownTestSuite() { ORVChannel::IOWorker::StopAll(); }

  std::unique_lock<std::recursive_mutex> Lock() {
    return std::unique_lock<std::recursive_mutex>(ORVChannel::IOWorker::GetMutex());
  }
};

// Runs first: the session app is not registered yet.
TEST_F(AppsTest, KeysAndHelloFeaturesOfTheStartUpApps) {
  auto lock = Lock();
  boost::intrusive_ptr<AppManager> apps = AppManager::GetInstance();
  ASSERT_TRUE(apps->FindApp(256, 7));
  EXPECT_EQ(apps->FindApp(256, 7)->GetName(), "Config");
  EXPECT_FALSE(apps->FindApp(64, 7));
  ASSERT_TRUE(apps->FindApp(0, 7));
  EXPECT_EQ(apps->FindApp(0, 7)->GetName(), "Core");
  EXPECT_FALSE(apps->FindAppExact(ORVChannel::AppKey(0, 7)));

  // The core app has no hello feature; the L2 app's (type 64) comes before
  // the configuration app's (type 256).
  ASSERT_EQ(apps->GetHelloFeatureLen(0), 15);
  std::vector<uint8_t> buf(15);
  std::string log = Logged([&] { apps->BuildHelloFeatures(buf.data(), 0); });
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x05, 0x02, 0x01, 0x00, 0x00,
                                       0x05, 0x01}));
  EXPECT_THAT(log, HasSubstr("L2App: build hello parameter and enable proactive mode"));
}

TEST_F(AppsTest, TheSessionAppKeepsOneMasterSession) {
  SessionApp::createInstance(boost::property_tree::ptree(), com::dravon::orv::ProductVersionMsg());
  boost::intrusive_ptr<Recorder> recorder(new Recorder);
  auto lock = Lock();
  boost::intrusive_ptr<AppManager> apps = AppManager::GetInstance();
  apps->RegisterApp(recorder);
  boost::intrusive_ptr<SessionApp> session = SessionApp::getInstance();
  EXPECT_EQ(apps->FindApp(257, 0).get(), session.get());

  // Its hello feature is the bare head, of version 1.
  const uint8_t v2[] = {0x01, 0x01, 0x00, 0x05, 0x02};
  bool ok = true;
  std::string log = Logged([&] { ok = apps->ValidateHelloFeature(v2, true, 0); });
  EXPECT_FALSE(ok);
  EXPECT_THAT(log, HasSubstr("Session: current app version is 1, not support version 2"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00009\""));

  boost::intrusive_ptr<ORVChannel::CtrlConnPool> pool = ORVChannel::CtrlConnPool::GetInstance();
  auto apply = [&](const std::vector<ConnConfig> &list) {
    return Logged([&] {
      ORVChannel::Configuration::SetControllerList(list);
      session->UpdateControllerList(list);
    });
  };
  // Two controllers: one of them is chosen and only it is connected.
  log = apply({ConnConfig("10.0.0.1", 1, "", nullptr, false), ConnConfig("10.0.0.2", 2, "", nullptr, false)});
  EXPECT_THAT(log, HasSubstr("Session: Receive new controller cfg list (#num 2)"));
  ASSERT_TRUE(session->GetMasterSession());
  std::string chosen = session->GetMasterSession()->GetKey().address;
  std::string other = chosen == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1";
  EXPECT_THAT(log, HasSubstr("Session: Select a session connection " + chosen + ":0"));
  EXPECT_TRUE(pool->FindConn(ControllerKey(chosen, 0)));
  EXPECT_FALSE(pool->FindConn(ControllerKey(other, 0)));
  EXPECT_TRUE(recorder->downs.empty());

  // A list that keeps the chosen controller as it is leaves the session.
  std::vector<ConnConfig> same = {ConnConfig(chosen, chosen == "10.0.0.1" ? 1 : 2, "", nullptr, false)};
  log = apply(same);
  EXPECT_THAT(log, HasSubstr("Session: Controller " + chosen + ":0 is not changed"));
  EXPECT_TRUE(recorder->downs.empty());

  // The chosen controller moves to another port: it is announced down to
  // every app, and the session app lets its session go.
  log = apply({ConnConfig(chosen, 9, "", nullptr, false)});
  EXPECT_THAT(log, HasSubstr("Session: Controller " + chosen + ":0 is changed or removed"));
  EXPECT_EQ(recorder->downs, (std::vector<std::string>{chosen + ":0/1"}));
  EXPECT_FALSE(session->GetMasterSession());
  EXPECT_EQ(session->GetState(), INIT);
  session->Stop();
}

// The support dump (SIGUSR1) reaches every app; the session app's part of
// it is the slice table. Runs after the test above, which created the
// session app.
TEST_F(AppsTest, TheSupportDumpShowsTheSliceTable) {
  auto lock = Lock();
  boost::intrusive_ptr<ORVChannel::ShardingMgr> sharding = ORVChannel::ShardingMgr::GetInstance();
  ASSERT_TRUE(sharding->SetSliceLength(0x80000000u));
  ASSERT_TRUE(sharding->UpdateSegments({new ORVChannel::ShardingSegment("10.0.0.9", 0, 1)}));
  Logger::logLevel = LVL_TRIVIA;
  std::string log = Logged([&] { AppManager::GetInstance()->PostEvent(new ORVChannel::SupportEvent); });
  Logger::logLevel = LVL_VERBOSE;
  EXPECT_THAT(log, HasSubstr("slice 0(sid 0-2147483647), controller 10.0.0.9 "));
  EXPECT_THAT(log, HasSubstr("slice 1(sid 2147483648-4294967295), controller  "));
}

TEST(SessionAppNames, SessionStateNames) {
  EXPECT_EQ(SessionApp::CPSessionStateName(0), "INIT");
  EXPECT_EQ(SessionApp::CPSessionStateName(1), "OPEN");
  EXPECT_EQ(SessionApp::CPSessionStateName(2), "OPEN_ACK");
  EXPECT_EQ(SessionApp::CPSessionStateName(3), "READY");
  EXPECT_EQ(SessionApp::CPSessionStateName(4), "");
}

}  // namespace
}  // namespace Vantic
