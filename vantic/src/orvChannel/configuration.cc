#include "orvChannel/configuration.h"

#include <thread>

#include "framework/logger.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

int32_t HardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

}  // namespace

int32_t Configuration::ioThreads_ = HardwareThreads();
int32_t Configuration::workThreads_ = 32;

void Configuration::SetWorkGroupConfig(int32_t ioThreads, int32_t workThreads) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(ioThreads >= 1 && workThreads >= 1);
  ioThreads_ = ioThreads;
  workThreads_ = workThreads;
}

void Configuration::GetWorkGroupConfig(int32_t *ioThreads, int32_t *workThreads) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  *ioThreads = ioThreads_;
  *workThreads = workThreads_;
}

}  // namespace ORVChannel
