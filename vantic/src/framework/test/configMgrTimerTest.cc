// When the configuration manager asks the management plane for the
// controller list, with the real timers: 5 seconds after it is built, 5
// seconds after a refused request, 30 seconds after an accepted one, never
// once a list is applied, and 5 seconds after a reload that empties the
// list. The three managers run side by side, so the whole takes about 40
// seconds.
#include "framework/configMgr.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "configMgrTestSupport.h"
#include "core_types.pb.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {
namespace test {
namespace {

// Seconds from 'start' to each request.
std::vector<double> Offsets(Clock::time_point start, const std::vector<Clock::time_point> &times) {
  std::vector<double> out;
  for (Clock::time_point t : times) {
    out.push_back(std::chrono::duration<double>(t - start).count());
  }
  return out;
}

// Waits for what must happen: the bus has seen 'n' requests.
bool WaitRequests(FakeBus &bus, size_t n) {
  Clock::time_point end = Clock::now() + std::chrono::seconds(120);
  while (bus.Times().size() < n) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(ConfigManagerTimer, RequestsFollowTheirAnswers) {
  Logger::logLevel = LVL_WARNING;
  ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
  ORVChannel::IOWorker::StartAll();
  SessionApp::createInstance(boost::property_tree::ptree(), com::dravon::orv::ProductVersionMsg());

  ManagerDir dirA;
  ManagerDir dirB;
  ManagerDir dirC;
  for (const ManagerDir *d : {&dirA, &dirB, &dirC}) {
    WriteText(d->ControllerInfo(), "<config/>");
  }
  boost::intrusive_ptr<FakeBus> busA(new FakeBus({false, true}));
  boost::intrusive_ptr<FakeBus> busB(new FakeBus({true}));
  boost::intrusive_ptr<FakeBus> busC(new FakeBus({true}));
  Clock::time_point start = Clock::now();
  boost::intrusive_ptr<ConfigManager> a = ConfigManager::Create(dirA.MainConfig(), busA);
  boost::intrusive_ptr<ConfigManager> b = ConfigManager::Create(dirB.MainConfig(), busB);
  boost::intrusive_ptr<ConfigManager> c = ConfigManager::Create(dirC.MainConfig(), busC);
  ASSERT_TRUE(a && b && c);
  b->ConfigLoad();
  c->ConfigLoad();

  // After their first requests, B and C get a list; C's file then loses
  // its list and C reloads it.
  ASSERT_TRUE(WaitRequests(*busB, 1));
  ASSERT_TRUE(WaitRequests(*busC, 1));
  const std::string list = ControllerList({{0x0A000005, 1234, 0, ""}});
  for (const boost::intrusive_ptr<ConfigManager> &m : {b, c}) {
    m->HandleControllerInfo(reinterpret_cast<const uint8_t *>(list.data()), static_cast<uint32_t>(list.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  WriteText(dirC.ControllerInfo(), "<config><connectionList/></config>");
  // Taken before the reload starts its timer.
  Clock::time_point reloaded = Clock::now();
  ASSERT_TRUE(c->ReloadControllerList(""));

  // Timers never fire early; a loaded machine only makes them late. So each
  // request is checked against the earliest it may come, and the short
  // retry against the long one.
  ASSERT_TRUE(WaitRequests(*busA, 3));
  ASSERT_TRUE(WaitRequests(*busC, 2));
  std::vector<double> reqA = Offsets(start, busA->Times());
  ASSERT_EQ(3u, reqA.size()) << "refused, then accepted";
  EXPECT_GE(reqA[0], 5.0);
  EXPECT_GE(reqA[1] - reqA[0], 4.9) << "refused: again after 5 s";
  EXPECT_GE(reqA[2] - reqA[1], 29.9) << "accepted: again after 30 s";
  EXPECT_LT(reqA[1] - reqA[0], reqA[2] - reqA[1]) << "the retry after a refusal is the short one";

  std::vector<double> reqB = Offsets(start, busB->Times());
  ASSERT_EQ(1u, reqB.size()) << "list applied: no more requests";
  EXPECT_GE(reqB[0], 5.0);

  std::vector<double> reqC = Offsets(start, busC->Times());
  double r = Seconds(reloaded - start);
  ASSERT_GE(reqC.size(), 2u) << "list emptied by a reload";
  EXPECT_GE(reqC[0], 5.0);
  EXPECT_GE(reqC[1] - r, 4.9);
  EXPECT_LT(reqC[1] - r, reqA[2] - reqA[1]) << "a reload asks again after the short wait";
  ASSERT_LE(reqC.size(), 3u);
  if (reqC.size() == 3) {
    EXPECT_GE(reqC[2] - reqC[1], 29.9) << "accepted: again after 30 s";
  }
  for (const std::string &frame : busA->Frames()) {
    EXPECT_EQ(frame, std::string("\x00\x03\x00\x06\x0a\x00", 6));
  }
  ORVChannel::IOWorker::StopAll();
  // The managers live on, as the daemon's does; their timers hold them.
  static boost::intrusive_ptr<ConfigManager> kept[] = {a, b, c};
  (void)kept;
}

}  // namespace
}  // namespace test
}  // namespace Vantic
