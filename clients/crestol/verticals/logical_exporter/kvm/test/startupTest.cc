// Start-up: the run directory argument and a failing collector
// initialisation, which must end the start before any registration.
#include <gtest/gtest.h>

#include <cstring>

#include "logCapture.h"
#include "logicalExporterMain.h"
#include "orv_app_ctl.h"

namespace {

// Stands in for the collector initialisation. 5 is neither 0 nor 1, so a start that returned a
// generic status would fail the tests.
int FailWith5() { return 5; }

TEST(StartupTest, CollectorInitFailureEndsStartWithItsStatus) {
  orv::Logger::logLevel = orv::LVL_TRIVIA;
  zubtest::LogCapture log;
  char prog[] = "logical-exporter";
  char dir[] = "/tmp/ovs";
  char extra[] = "extra";
  char *argv[] = {prog, dir, extra, nullptr};
  EXPECT_EQ(LogicalExporterMain(3, argv, FailWith5), 5);
  EXPECT_EQ(log.Count("[main] OVS run dir is /tmp/ovs\n"), 1);
  EXPECT_EQ(log.Count("dfwStatsInit() failed"), 1);
  EXPECT_EQ(log.Count("ZUB13508"), 1);
  EXPECT_EQ(log.Count("crestol"), int(log.Taken().size()));

  // Drops the first start's lines, whose run directory line would otherwise spoil the zero count
  // below.
  log.Clear();
  char *noArgs[] = {prog, nullptr};
  EXPECT_EQ(LogicalExporterMain(1, noArgs, FailWith5), 5);
  EXPECT_EQ(log.Count("OVS run dir"), 0);
}

TEST(FixedPathsTest, BridgeSocketReportsWhetherItFitted) {
  char buf[32];
  // The full path needs 21 + 20 + 5 = 46 characters, but the buffer holds 31 and the terminator,
  // so the text is cut and false returned.
  EXPECT_FALSE(GetOvsBridgeSocket(buf, sizeof buf, "br-twenty-characters"));
  EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
  char big[64];
  EXPECT_TRUE(GetOvsBridgeSocket(big, sizeof big, "br-int"));
  EXPECT_STREQ(big, "/var/run/openvswitch/br-int.mgmt");
  EXPECT_STREQ(GetOrvAgentSocket(), "/var/run/dravon/orv-agent/orva-ctl");
}

}  // namespace
