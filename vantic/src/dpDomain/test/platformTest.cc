// InitPlatform once per process: each case runs in a child of its own.
#include "dpDomain/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "cpDomain/cpDomainManager.h"
#include "linkTestSupport.h"
#include "orvChannel/ioWorker.h"
#include "orvAgentStandIn.h"
#include "stateCache/stateCache.h"

namespace Vantic {
namespace {

using linktest::LogCapture;
using orvtest::OrvAgentStandIn;

boost::property_tree::ptree Config(const std::string &path, const std::string &user, const std::string &isGw) {
  boost::property_tree::ptree config;
  if (!path.empty()) {
    config.put("config.vantic.orvagentLink.path", path);
  }
  if (!user.empty()) {
    config.put("config.vantic.orvagentLink.user", user);
  }
  if (!isGw.empty()) {
    config.put("config.vantic.is_gw", isGw);
  }
  // Start-up builds the state cache before the platform.
  StateCache::createInstance();
  return config;
}

// Ends the child with 0 when 'ok', else 1; the stand-in is left running, so
// that the link never goes down.
#define CHILD_RESULT(ok) _exit((ok) ? 0 : 1)

TEST(InitPlatform, WithoutAPathConnectsToTheBuiltInSocket) {
  EXPECT_EXIT(
      {
        OrvAgentStandIn *agent = new OrvAgentStandIn("/var/run/dravon/orv-agent/orva_link");
        InitPlatform(Config("", "", ""));
        CHILD_RESULT(agent->WaitConns(1));
      },
      testing::ExitedWithCode(0), "");
}

TEST(InitPlatform, AccountOfTheAgent) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the stand-in under another account";
  }
  struct Case {
    const char *user;
    bool connects;
  } cases[] = {{"nobody", true}, {"", false}, {"no-such-account", false}};
  for (const Case &c : cases) {
    std::string path = linktest::TempDir() + "/orva_link";
    EXPECT_EXIT(
        {
          OrvAgentStandIn *agent = new OrvAgentStandIn(path, {"--uid", "65534"});
          size_t mark = LogCapture::Mark();
          InitPlatform(Config(path, c.user, ""));
          if (c.connects) {
            CHILD_RESULT(agent->WaitConns(1) && LogCapture::Lines(mark, "Refused").empty());
          }
          bool refused = LogCapture::WaitLine(mark, {"Refused AF_UNIX socket peer " + path});
          bool unknown = !LogCapture::Lines(mark, "Unknown orv-agent account").empty();
          CHILD_RESULT(refused && unknown == (c.user[0] != '\0'));
        },
        testing::ExitedWithCode(0), "")
        << c.user;
  }
}

// At start-up the bus client may handle its acknowledgement under the
// channel lock while the domain managers register with the state cache,
// whose registrations assert that the lock is theirs to take: they wait
// for it instead of panicking.
TEST(InitPlatform, DomainManagersWaitForTheChannelLockHeldElsewhere) {
  EXPECT_EXIT(
      {
        OrvAgentStandIn *agent = new OrvAgentStandIn("/var/run/dravon/orv-agent/orva_link");
        boost::property_tree::ptree config = Config("", "", "");
        std::promise<void> held;
        std::thread handler([&held] {
          std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
          held.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        held.get_future().wait();
        CPDomainManager::getInstance()->Startup();
        InitPlatform(config);
        handler.join();
        CHILD_RESULT(agent->WaitConns(1));
      },
      testing::ExitedWithCode(0), "");
}

TEST(InitPlatform, GatewayModeServesRemoteAgentsFromTheAllowedAddresses) {
  EXPECT_EXIT(
      {
        OrvAgentStandIn *agent = new OrvAgentStandIn("/var/run/dravon/orv-agent/orva_link");
        size_t mark = LogCapture::Mark();
        boost::property_tree::ptree config = Config("", "", "true");
        config.add("config.vantic.gw.allowedAgents.agent", "127.0.0.1");
        config.add("config.vantic.gw.allowedAgents.agent", "bogus");
        InitPlatform(config);
        bool logged = LogCapture::WaitLine(mark, {"Vantic operates on public cloud gateway"});
        bool typo = LogCapture::WaitLine(mark, {"GW: allowedAgents entry [bogus] is not an IPv4 address"});
        bool open = LogCapture::Lines(mark, "allowedAgents is empty").empty();
        // The gateway, not the adapter, connects the host-agent link.
        CHILD_RESULT(logged && typo && open && agent->WaitConns(1));
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Vantic
