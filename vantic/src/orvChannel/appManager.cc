#include "orvChannel/appManager.h"

#include "framework/logger.h"

namespace ORVChannel {

namespace {

boost::intrusive_ptr<AppManager> &Instance() {
  static boost::intrusive_ptr<AppManager> instance;
  return instance;
}

}  // namespace

boost::intrusive_ptr<AppManager> AppManager::CreateInstance() {
  Instance() = new AppManager;
  return Instance();
}

boost::intrusive_ptr<AppManager> AppManager::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

}  // namespace ORVChannel
