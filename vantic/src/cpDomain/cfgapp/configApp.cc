#include "cpDomain/cfgapp/configApp.h"

#include <mutex>

#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

ConfigApp::ConfigApp() : StandInApp(ORVChannel::kAppTypeConfig, "Config") {}

void ConfigApp::createInstance(const boost::property_tree::ptree &) {
  static bool created = false;
  VANTIC_ASSERT(!created);
  created = true;
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ORVChannel::AppManager::GetInstance()->RegisterApp(new ConfigApp);
}

}  // namespace Vantic
