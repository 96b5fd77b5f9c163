// When the configuration manager asks the management plane for the
// controller list, with the real timers: 5 seconds after it is built, 5
// seconds after a refused request, 30 seconds after an accepted one, never
// once a list is applied, and 5 seconds after a reload that empties the
// list. The three managers run side by side, so the whole takes about 41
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

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want, const char *who) {
  ASSERT_EQ(got.size(), want.size()) << who;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 0.8) << who << " request " << i;
  }
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  const std::string list = ControllerList({{0x0A000005, 1234, 0, ""}});
  for (const boost::intrusive_ptr<ConfigManager> &m : {b, c}) {
    m->HandleControllerInfo(reinterpret_cast<const uint8_t *>(list.data()), static_cast<uint32_t>(list.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  WriteText(dirC.ControllerInfo(), "<config><connectionList/></config>");
  ASSERT_TRUE(c->ReloadControllerList(""));
  Clock::time_point reloaded = Clock::now();

  std::this_thread::sleep_for(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(41.5) - (Clock::now() - start)));
  ExpectNear(Offsets(start, busA->Times()), {5, 10, 40}, "refused, then accepted");
  ExpectNear(Offsets(start, busB->Times()), {5}, "list applied");
  double r = std::chrono::duration<double>(reloaded - start).count();
  ExpectNear(Offsets(start, busC->Times()), {5, r + 5}, "list emptied by a reload");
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
