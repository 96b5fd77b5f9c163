#include "orvChannel/ioWorker.h"

#include <vector>

#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/coreApp.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/shardingMgr.h"
#include "orvChannel/workGroup.h"

namespace ORVChannel {

namespace {

// Built by static initialisation, so the work group exists before main.
std::shared_ptr<WorkGroup> workGroup = WorkGroup::GetInstance();
std::vector<boost::intrusive_ptr<IOWorker>> ioWorkers;

}  // namespace

IOWorker::IOWorker() : work_(boost::asio::make_work_guard(GetIoService())) {}

boost::asio::io_context &IOWorker::GetIoService() {
  // Never destroyed: I/O threads may still run it while the process ends.
  static boost::asio::io_context *io = new boost::asio::io_context;
  return *io;
}

std::recursive_mutex &IOWorker::GetMutex() {
  static std::recursive_mutex *mu = new std::recursive_mutex;
  return *mu;
}

bool IOWorker::LockAvailable() {
  std::recursive_mutex &mu = GetMutex();
  if (!mu.try_lock()) {
    return false;
  }
  mu.unlock();
  return true;
}

void IOWorker::RunIoService() {
  // StopAll may have released the guard before this item got a thread (a
  // start-up that fails right after StartAll): there is nothing to run.
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    if (!work_.owns_work()) {
      return;
    }
  }
  // An error from the service is raised as boost::system::system_error and,
  // escaping the work item, ends the process.
  GetIoService().run();
}

void IOWorker::StartAll() {
  int32_t ioThreads = 0;
  int32_t workThreads = 0;
  Configuration::GetWorkGroupConfig(&ioThreads, &workThreads);
  workGroup->Start(static_cast<uint32_t>(workThreads));
  for (int32_t i = 0; i < ioThreads; ++i) {
    boost::intrusive_ptr<IOWorker> worker(new IOWorker);
    workGroup->Post(std::make_shared<WorkItemImpl<IOWorker>>(&IOWorker::RunIoService, worker));
    ioWorkers.push_back(worker);
  }
  AppManager::CreateInstance();
  CtrlConnPool::CreateInstance();
  ShardingMgr::CreateInstance();
  CoreApp::CreateInstance();
}

void IOWorker::StopAll() {
  ShardingMgr::GetInstance()->ResetTimer();
  // Each running worker item holds its own reference, so dropping the list
  // alone would keep the guards, and the join below would never return.
  for (boost::intrusive_ptr<IOWorker> &worker : ioWorkers) {
    std::lock_guard<std::mutex> lock(worker->workMutex_);
    worker->work_.reset();
  }
  ioWorkers.clear();
  // Pending timers (keepalives, reconnects) keep the service busy even
  // without the guards; stop it first so the I/O items return and the join
  // below ends.
  GetIoService().stop();
  workGroup->Stop();
}

}  // namespace ORVChannel
