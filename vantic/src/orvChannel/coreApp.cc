#include "orvChannel/coreApp.h"

#include "framework/logger.h"

namespace ORVChannel {

namespace {

boost::intrusive_ptr<CoreApp> &Instance() {
  static boost::intrusive_ptr<CoreApp> instance;
  return instance;
}

}  // namespace

boost::intrusive_ptr<CoreApp> CoreApp::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new CoreApp;
  return Instance();
}

boost::intrusive_ptr<CoreApp> CoreApp::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

}  // namespace ORVChannel
