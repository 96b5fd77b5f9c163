#include "Logger.h"

#include <pthread.h>

#include <boost/thread/tss.hpp>
#include <cstdint>

namespace {
// Owning slot: deletes the context when its thread ends.
boost::thread_specific_ptr<LoggerContext> threadLocalObj;
}  // namespace

int CurrentThreadNumber() { return static_cast<int>(static_cast<uint32_t>(pthread_self())); }

LoggerContext::LoggerContext(int threadId, const std::string &contextId)
    : _thread_id(threadId),
      _contextId(contextId),
      _loggerPrifix("ORVA[" + contextId + ":" + std::to_string(threadId) + "]") {}

void setLoggerContext(const std::string &name) { threadLocalObj.reset(new LoggerContext(CurrentThreadNumber(), name)); }

std::string getThreadLoggerPrifix() {
  if (!threadLocalObj.get()) {
    setLoggerContext("UNKNOWN");
  }
  return threadLocalObj->getLoggerPrifix();
}
