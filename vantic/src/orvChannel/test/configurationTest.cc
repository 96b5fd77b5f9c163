// The channel configuration record and its controller entries.
#include "orvChannel/configuration.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvChannel/ctrlConnPool.h"

namespace ORVChannel {
namespace {

// Checks what the static Configuration record gives back before anything is set, after a
// controller list is stored and after node UUIDs are added, and how a ConnConfig prints, resets
// and compares. The record belongs to the whole process, so state left by one case is seen by the
// next. The defaults case therefore has to run before the UUID case of the same suite, or index 0
// would no longer read as zero.
TEST(Configuration, FreshProcessDefaults) {
  std::string key = "unchanged";
  std::string cert = "unchanged";
  EXPECT_FALSE(Configuration::GetHostCertFiles(&key, &cert));
  EXPECT_EQ(key, "unchanged");
  int32_t io = 0;
  int32_t work = 0;
  Configuration::GetWorkGroupConfig(&io, &work);
  unsigned hw = std::thread::hardware_concurrency();
  EXPECT_EQ(io, static_cast<int32_t>(hw > 0 ? hw : 1));
  EXPECT_EQ(work, 32);
  Vantic::Uuid zero = Configuration::GetNodeUuid(0);
  EXPECT_EQ(zero.left, 0u);
  EXPECT_EQ(zero.right, 0u);
}

// The controller list is handed on to the process-wide pool.
class ConfigurationTest : public testing::Test {
 protected:
  // Runs once ahead of the suite's cases, so the pool exists by the time SetControllerList is
  // called.
  static void SetUpTestSuite() { CtrlConnPool::CreateInstance(); }
};

TEST_F(ConfigurationTest, ControllerListKeysAndLookups) {
  Configuration::SetControllerList({ConnConfig("10.0.0.1", 1234, "", nullptr, false),
                                    ConnConfig("10.0.0.2", 1234, "", nullptr, true),
                                    ConnConfig("10.0.0.1", 4321, "second", nullptr, false)});
  std::vector<ControllerKey> keys;
  Configuration::GetControllerKeys(&keys);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].address, "10.0.0.1");
  EXPECT_EQ(keys[1].address, "10.0.0.2");
  for (const ControllerKey &k : keys) {
    EXPECT_EQ(k.instance, 0u);
    EXPECT_EQ(k.peerName, "");
  }

  ConnConfig got;
  // Two entries have this address; the lookup by address gives the first, with port 1234, not the
  // later one with port 4321.
  ASSERT_TRUE(Configuration::GetControllerConfig("10.0.0.1", &got));
  EXPECT_EQ(got.ToString(), "10.0.0.1:1234::ssl disabled");
  ConnConfig untouched("keep", 1, "p", nullptr, true);
  EXPECT_FALSE(Configuration::GetControllerConfig("10.0.0.9", &untouched));
  EXPECT_EQ(untouched.ToString(), "keep:1:p:ssl enabled");

  std::vector<ConnConfig> all(1, ConnConfig("already", 0, "", nullptr, false));
  Configuration::GetControllerConfigs(&all);
  // The configurations are appended: one entry was there, three are added, so index 3 is the last
  // of the list.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].ToString(), "10.0.0.1:4321:second:ssl disabled");
}

TEST(ConnConfig, TextFormResetAndEquality) {
  ConnConfig c("10.0.0.1", 1234, "", nullptr, true);
  EXPECT_EQ(c.ToString(), "10.0.0.1:1234::ssl enabled");
  ConnConfig same = c;
  EXPECT_EQ(same, c);
  same.peerName = "x";
  EXPECT_NE(same, c);
  same = c;
  same.port = 1;
  EXPECT_NE(same, c);

  c.peerName = "peer";
  c.Reset();
  // Reset keeps the address and clears port, peer name and the ssl flag.
  EXPECT_EQ(c.ToString(), "10.0.0.1:0::ssl disabled");
  EXPECT_EQ(c.GetCertificate(), nullptr);
  EXPECT_EQ(ConnConfig().ToString(), ":0::ssl disabled");
}

TEST(Configuration, NodeUuidsAreInsertedAtTheFront) {
  Vantic::Uuid a;
  a.left = 1;
  Vantic::Uuid b;
  b.right = 2;
  Configuration::AddNodeUuid(a);
  Configuration::AddNodeUuid(b);
  EXPECT_EQ(Configuration::GetNodeUuid(0).right, 2u);
  EXPECT_EQ(Configuration::GetNodeUuid(1).left, 1u);
  // An index past the two stored entries gives a zero UUID, not a failure.
  EXPECT_EQ(Configuration::GetNodeUuid(2).left, 0u);
}

}  // namespace
}  // namespace ORVChannel
