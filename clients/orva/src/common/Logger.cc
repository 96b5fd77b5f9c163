/*
 * Keeps one log context per thread and the switch that copies error lines to standard error. A
 * thread's prefix is built once, when its context is installed, and a thread that asks for its
 * prefix without having a context gets one named UNKNOWN. The logging macro calls the echo first
 * and then builds the logger record with the prefix from here.
 */
#include "Logger.h"

#include <pthread.h>

#include <atomic>
#include <boost/thread/tss.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
// Owning slot: deletes the context when its thread ends.
boost::thread_specific_ptr<LoggerContext> threadLocalObj;
std::atomic<bool> errorsToStderr{false};
}  // namespace

void SetErrorsToStderr(bool on) { errorsToStderr = on; }
bool ErrorsToStderr() { return errorsToStderr; }

void EchoErrorToStderr(const char *format, ...) {
  // The log call after this one reads its arguments again (errno too).
  int saved = errno;
  // A longer message is cut to 1023 characters plus the terminator, so the echo can be shorter
  // than the logged line.
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string line = buf;
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  std::fprintf(stderr, "orva: %s\n", line.c_str());
  errno = saved;
}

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
