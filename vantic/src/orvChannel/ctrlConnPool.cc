#include "orvChannel/ctrlConnPool.h"

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

boost::intrusive_ptr<CtrlConnPool> &Instance() {
  static boost::intrusive_ptr<CtrlConnPool> instance;
  return instance;
}

}  // namespace

boost::intrusive_ptr<CtrlConnPool> CtrlConnPool::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new CtrlConnPool;
  VANTIC_LOG(Vantic::LVL_INFO, "CtrlConnPool initialized!");
  return Instance();
}

boost::intrusive_ptr<CtrlConnPool> CtrlConnPool::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// Connections are not built yet: nothing to rebuild or reconnect.
bool CtrlConnPool::SetHostCertFiles(const std::string &, const std::string &) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  return true;
}

void CtrlConnPool::UpdateControllers(const std::vector<ConnConfig> &) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
}

}  // namespace ORVChannel
