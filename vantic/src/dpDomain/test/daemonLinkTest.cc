// The vantic program and the orv-agent stand-in, both in the sandbox: the
// link waits for the agent, carries its frames, and the daemon ends by
// SIGTERM once the agent closes the link.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "orvAgentStandIn.h"
#include "vanticRunner.h"

namespace {

using orvtest::OrvAgentStandIn;
using Testbed::VanticRunner;
using testing::HasSubstr;

const char kMain[] = "/etc/dravon/orv/vantic.xml";
const char kLinkPath[] = "/var/run/dravon/orv-agent/orva_link";

TEST(VanticOrvAgentLink, ConnectsOnceTheAgentListensAndEndsBySigtermWhenItCloses) {
  VanticRunner::WriteFile(
      kMain, VanticRunner::MainConfig(5, "<app><name>vxlan</name><enabled>true</enabled><config></config></app>"));
  OrvAgentStandIn agent(kLinkPath, {"--no-listen"});
  VanticRunner run;
  run.Start({"-c", kMain});
  int refused = run.WaitForLog(std::string("Could not connect to AF_UNIX socket (\"") + kLinkPath + "\")");
  ASSERT_GE(refused, 0) << run.Stdout() << run.Stderr();
  EXPECT_THAT(run.Log(refused), HasSubstr("errorCode=\"LCP00116\""));
  ASSERT_GE(run.WaitForLog("Vantic daemon is looping..."), 0) << run.Stderr();

  agent.Listen();
  ASSERT_TRUE(agent.WaitConns(1, 30000));
  // A frame whose payload is an LcpDpMsg with atomic_update_end set.
  agent.Send(1, "\x08\x01");
  EXPECT_GE(run.WaitForLog("DpPacketHandler, and the dump message is: atomic_update_end: true"), 0);

  size_t from = run.LogCount();
  agent.Close();
  int status = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status << run.Stderr();
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The daemon's last records may still be on their way to the collector.
  int closed = run.WaitForLog(
      std::string("OrvaDPLink ") + kLinkPath + ": recv 0 byte header, the peer has performed an orderly shutdown", from,
      20000);
  ASSERT_GE(closed, 0);
  EXPECT_THAT(run.Log(closed), HasSubstr("errorCode=\"LCP00119\""));
  EXPECT_GT(run.WaitForLog("Connection to OrvAgent is down", from, 20000), closed);
}

}  // namespace
