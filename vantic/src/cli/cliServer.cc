#include "cli/cliServer.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "framework/logger.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"

namespace Vantic {

namespace {

boost::intrusive_ptr<CliServer> &Instance() {
  static boost::intrusive_ptr<CliServer> instance;
  return instance;
}

}  // namespace

void CliServer::createInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new CliServer;
}

boost::intrusive_ptr<CliServer> CliServer::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

void CliServer::Start() {
  VANTIC_LOG(LVL_INFO, "Start running cli server");
  ORVChannel::WorkGroup::GetInstance()->Post(
      std::make_shared<ORVChannel::WorkItemImpl<CliServer>>(&CliServer::Run, this));
}

// No command to serve yet: the loop only holds its thread.
void CliServer::Run() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return false; });
}

}  // namespace Vantic
