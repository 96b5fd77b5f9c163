#include "orvChannel/shardingMgr.h"

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

const int32_t kPassIntervalUs = 5000000;

boost::intrusive_ptr<ShardingMgr> &Instance() {
  static boost::intrusive_ptr<ShardingMgr> instance;
  return instance;
}

}  // namespace

ShardingMgr::ShardingMgr() {}

ShardingMgr::~ShardingMgr() {}

boost::intrusive_ptr<ShardingMgr> ShardingMgr::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  boost::intrusive_ptr<ShardingMgr> mgr(new ShardingMgr);
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  mgr->timer_ = std::make_shared<AsyncTimer<ShardingMgr>>(IOWorker::GetIoService(),
                                                          &ShardingMgr::OnTimer, mgr);
  mgr->timer_->Start(kPassIntervalUs);
  Instance() = mgr;
  return mgr;
}

boost::intrusive_ptr<ShardingMgr> ShardingMgr::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void ShardingMgr::ResetTimer() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void ShardingMgr::OnTimer() {
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  AppManager::GetInstance();
  if (timer_) {
    timer_->Start(kPassIntervalUs);
  }
}

}  // namespace ORVChannel
