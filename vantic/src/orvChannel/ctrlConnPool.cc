#include "orvChannel/ctrlConnPool.h"

#include "framework/logger.h"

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

}  // namespace ORVChannel
