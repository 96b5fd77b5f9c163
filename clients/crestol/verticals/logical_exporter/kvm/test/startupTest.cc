// Start-up: the run directory argument and a failing collector
// initialisation, which must end the start before any registration.
#include <gtest/gtest.h>

#include "logCapture.h"
#include "logicalExporterMain.h"

namespace {

int FailWith5() { return 5; }

TEST(StartupTest, CollectorInitFailureEndsStartWithItsStatus)
{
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

    log.Clear();
    char *noArgs[] = {prog, nullptr};
    EXPECT_EQ(LogicalExporterMain(1, noArgs, FailWith5), 5);
    EXPECT_EQ(log.Count("OVS run dir"), 0);
}

}  // namespace
