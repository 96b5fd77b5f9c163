// The app registry: lookups, event delivery and hello features.
#include "orvChannel/appManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/logger.h"
#include "orvChannel/event.h"

namespace ORVChannel {
namespace {

using testing::HasSubstr;

// Records what reaches it; optional feature data.
class FakeApp : public ExtendedApp {
 public:
  // The data argument holds just the bytes that follow the feature header. Left empty, the app
  // still has a feature, made of the header alone.
  FakeApp(uint16_t type, uint32_t instance, std::string name, std::vector<uint8_t> data = {})
      : ExtendedApp(type, instance), name_(std::move(name)), data_(std::move(data)) {}

  const std::string &GetName() const override { return name_; }
  void Start() override { ++starts; }
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override { categories.push_back(event->Category); }
  void ReceiveMsg(const uint8_t *, uint32_t, const ControllerKey &) override {}
  // Copies without a bound, so the caller's buffer needs room for the whole of data_. The return
  // value is the number of bytes written, header not counted.
  uint16_t GetFeatureData(uint8_t *buf) override {
    std::copy(data_.begin(), data_.end(), buf);
    return static_cast<uint16_t>(data_.size());
  }
  // The 5 is the header seen in the expected bytes further down: two bytes of app type, two of
  // length, one of version. The L2 app with its five data bytes therefore reports 10.
  uint16_t GetFeatureLen() override { return static_cast<uint16_t>(5 + data_.size()); }
  // Keeps the first byte of the feature, which is the high byte of the app type: 0x00 for type 64,
  // 0x01 for type 256.
  void ApplyHelloFeature(const uint8_t *feature) override { applied.push_back(feature[0]); }

  int starts = 0;
  std::vector<uint32_t> categories;
  std::vector<uint8_t> applied;

 private:
  std::string name_;
  std::vector<uint8_t> data_;
};

// A plain app (no hello feature), as the core app is.
class PlainApp : public App {
 public:
  PlainApp(uint16_t type, uint32_t instance) : App(type, instance) {}
  const std::string &GetName() const override { return name_; }
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override { categories.push_back(event->Category); }
  void ReceiveMsg(const uint8_t *, uint32_t, const ControllerKey &) override {}
  std::vector<uint32_t> categories;

 private:
  std::string name_ = "Core";
};

class AppManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Logged() reads the log from standard output, so console output has to be on and the level
    // low enough for the lines the tests look for.
    Vantic::Logger::outputToConsole = true;
    Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
    mgr_ = AppManager::CreateInstance();
    core_ = new PlainApp(kAppTypeCore, 0);
    // The L2 app's real feature data: one sub-TLV of type 4, length 5, value 2.
    l2_ = new FakeApp(kAppTypeL2, 0, "L2App", {0x00, 0x04, 0x00, 0x05, 0x02});
    config_ = new FakeApp(kAppTypeConfig, 0, "Config");
    // Registered out of key order: every walk is in key order anyway.
    mgr_->RegisterApp(config_);
    mgr_->RegisterApp(l2_);
    mgr_->RegisterApp(core_);
  }
  // The level is static in the logger and outlives the fixture. Without this, a test outside the
  // fixture would inherit the verbose or trivia level set here.
  void TearDown() override { Vantic::Logger::logLevel = Vantic::LVL_INFO; }

  // Runs 'f' and returns what the logger wrote to standard output.
  template <typename F>
  static std::string Logged(F f) {
    // Google Test allows one capture of standard output at a time, so f must not call Logged()
    // itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  boost::intrusive_ptr<AppManager> mgr_;
  // These references keep the apps alive for the whole test, which lets the tests compare and
  // store bare pointers to them.
  boost::intrusive_ptr<PlainApp> core_;
  boost::intrusive_ptr<FakeApp> l2_;
  boost::intrusive_ptr<FakeApp> config_;
};

TEST_F(AppManagerTest, FindAppIgnoresTheInstanceOnlyForCoreAndConfig) {
  boost::intrusive_ptr<FakeApp> pigeon7(new FakeApp(kAppTypePigeon, 7, "Pigeon"));
  mgr_->RegisterApp(pigeon7);
  // Config and core were registered under instance 0, yet asking for instance 7 must find them. L2
  // at instance 7 and Pigeon at instance 0 must give null, as must type 257, which nobody
  // registered.
  const struct {
    uint16_t type;
    uint32_t instance;
    App *want;
  } cases[] = {
      {256, 7, config_.get()},  {64, 7, nullptr},   {0, 7, core_.get()}, {64, 0, l2_.get()},
      {1027, 7, pigeon7.get()}, {1027, 0, nullptr}, {257, 0, nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mgr_->FindApp(c.type, c.instance).get(), c.want) << c.type << "/" << c.instance;
  }
  // The exact lookup makes no exception for the core app: 0/7 is absent although FindApp finds the
  // core app for the same pair.
  EXPECT_EQ(mgr_->FindAppExact(AppKey(0, 7)), nullptr);
  EXPECT_EQ(mgr_->FindAppExact(AppKey(0, 0)).get(), core_.get());
}

TEST_F(AppManagerTest, ASecondAppUnderATakenKeyIsIgnored) {
  boost::intrusive_ptr<FakeApp> second(new FakeApp(kAppTypeL2, 0, "L2App"));
  mgr_->RegisterApp(second);
  EXPECT_EQ(mgr_->FindApp(kAppTypeL2, 0).get(), l2_.get());
  // Starting the apps shows that the second one was not merely hidden from lookups: it is never
  // started, and the first is started once.
  mgr_->StartAllApps();
  EXPECT_EQ(l2_->starts, 1);
  EXPECT_EQ(second->starts, 0);
}

TEST_F(AppManagerTest, EventsReachAllAppsOrExactlyTheTarget) {
  boost::intrusive_ptr<FakeApp> l2other(new FakeApp(kAppTypeL2, 3, "L2App"));
  mgr_->RegisterApp(l2other);

  mgr_->PostEvent(new SupportEvent);
  // The vectors are read with no wait, so this also requires PostEvent to have delivered to each
  // app before it returns.
  for (const std::vector<uint32_t> *seen :
       {&core_->categories, &l2_->categories, &config_->categories, &l2other->categories}) {
    EXPECT_EQ(*seen, std::vector<uint32_t>{kEventSupport});
  }

  // The key 64/3 names l2other. The L2 app at 64/0 has the same type but must not see the event,
  // so its count stays at 1.
  mgr_->PostEvent(new CtrlConnEvent(ControllerKey("10.0.0.1", 0), kCtrlConnReady, AppKey(64, 3)));
  EXPECT_EQ(l2other->categories, (std::vector<uint32_t>{kEventSupport, kEventCtrlConn}));
  EXPECT_EQ(l2_->categories.size(), 1u);
  EXPECT_EQ(config_->categories.size(), 1u);
  EXPECT_EQ(core_->categories.size(), 1u);
}

TEST_F(AppManagerTest, PostEventNamesTheEventAtTriviaOnly) {
  std::string verbose = Logged([&] { mgr_->PostEvent(new SupportEvent); });
  EXPECT_THAT(verbose, testing::Not(HasSubstr("AppManager::PostEvent")));
  Vantic::Logger::logLevel = Vantic::LVL_TRIVIA;
  EXPECT_THAT(Logged([&] { mgr_->PostEvent(new SupportEvent); }),
              HasSubstr("AppManager::PostEvent(Event(Category=2, IsAllApp=true))"));
}

TEST_F(AppManagerTest, HelloFeaturesFollowTheAppTypeOrder) {
  // Another instance's apps are not part of instance 0's HELLO.
  mgr_->RegisterApp(new FakeApp(kAppTypePigeon, 1, "Pigeon"));
  // 10 bytes for L2 plus 5 for Config. The core app adds nothing, and the Pigeon app at instance 1
  // is counted in the next check.
  ASSERT_EQ(mgr_->GetHelloFeatureLen(0), 15);
  EXPECT_EQ(mgr_->GetHelloFeatureLen(1), 5);
  // One byte more than the features need: if 0xEE survives at the end, the builder did not write
  // past the reported length.
  std::vector<uint8_t> buf(15 + 1, 0xEE);
  mgr_->BuildHelloFeatures(buf.data(), 0);
  // Reads as type 0x0040 (64), length 0x000A (10), version 1 and the five L2 data bytes, then type
  // 0x0100 (256), length 5, version 1, and last the untouched guard byte.
  const std::vector<uint8_t> want = {0x00, 0x40, 0x00, 0x0A, 0x01, 0x00, 0x04, 0x00,
                                     0x05, 0x02, 0x01, 0x00, 0x00, 0x05, 0x01, 0xEE};
  EXPECT_EQ(buf, want);
}

TEST_F(AppManagerTest, ValidatingAndApplyingPeerFeatures) {
  // Type 257 is not among the fixture's apps; without this registration the first two cases would
  // fail as unknown features instead of testing the version.
  mgr_->RegisterApp(new FakeApp(kAppTypeSession, 0, "Session"));
  const struct {
    std::vector<uint8_t> feature;
    bool check;
    bool ok;
    const char *line;
  } cases[] = {
      {{0x01, 0x01, 0x00, 0x05, 0x02}, true, false, "Session: current app version is 1, not support version 2"},
      {{0x01, 0x01, 0x00, 0x05, 0x02}, false, true, "App 257:0, validate hello feature data"},
      {{0x01, 0x00, 0x00, 0x05, 0x01}, true, true, "App 256:0, validate hello feature data"},
      {{0x03, 0xE7, 0x00, 0x05, 0x01}, true, false, "Can't find hello negotiation app for featureID 999"},
      // The core app has no hello feature.
      {{0x00, 0x00, 0x00, 0x05, 0x01}, false, false, "Can't find hello negotiation app for featureID 0"},
  };
  // The first two cases carry the same bytes and differ just in the check flag, so version 2 is
  // refused with it and accepted without it. 0x03E7 is the 999 in the log text.
  for (const auto &c : cases) {
    bool ok = true;
    std::string out = Logged([&] { ok = mgr_->ValidateHelloFeature(c.feature.data(), c.check, 0); });
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_THAT(out, HasSubstr(c.line));
    if (!c.ok) {
      EXPECT_THAT(out, HasSubstr("errorCode=\"LCP00009\"")) << c.line;
    }
  }

  const uint8_t l2Feature[] = {0x00, 0x40, 0x00, 0x05, 0x01};
  const uint8_t unknown[] = {0x03, 0xE7, 0x00, 0x05, 0x01};
  EXPECT_THAT(Logged([&] { mgr_->ApplyHelloFeature(l2Feature, 9); }),
              testing::Not(HasSubstr("apply")));  // (64, 9) is not registered
  EXPECT_THAT(Logged([&] { mgr_->ApplyHelloFeature(l2Feature, 0); }), HasSubstr("App 64:0, apply hello feature data"));
  mgr_->ApplyHelloFeature(unknown, 0);
  // A single entry shows that neither the call for instance 9 nor the one for type 999 reached
  // this app.
  EXPECT_EQ(l2_->applied, std::vector<uint8_t>{0x00});
}

TEST(AppKeys, TextFormsAndOrder) {
  EXPECT_EQ(AppKey(64, 0).ToString(), "64 : 0");
  EXPECT_EQ(ControllerKey("10.0.0.1", 0, "peer").ToString(), "10.0.0.1:0");
  // Byte-wise address order, a prefix first; then the instance; the peer
  // name is no part of either.
  EXPECT_TRUE(ControllerKey("10.0.0.1", 5) < ControllerKey("10.0.0.10", 0));
  EXPECT_TRUE(ControllerKey("10.0.0.2", 0) < ControllerKey("10.0.0.2", 1));
  // Addresses compare as text, not as numbers: '9' sorts after '1', so "9" is not less than "10".
  EXPECT_FALSE(ControllerKey("9", 0) < ControllerKey("10", 0));
  EXPECT_EQ(ControllerKey("10.0.0.1", 0, "a"), ControllerKey("10.0.0.1", 0, "b"));
  // A key must not be less than itself, or ordered containers could not recognise equal keys.
  EXPECT_FALSE(AppKey(64, 1) < AppKey(64, 1));
  // The type decides before the instance: 64/9 comes ahead of 256/0.
  EXPECT_TRUE(AppKey(64, 9) < AppKey(256, 0));
}

}  // namespace
}  // namespace ORVChannel
