// The per-thread log context of orva and the one way every line of orva is
// logged: one record of the shared logger whose sub-component is the calling
// thread's prefix ORVA[<context>:<thread number>].
#ifndef ORVA_COMMON_LOGGER_H
#define ORVA_COMMON_LOGGER_H

#include <string>

#include "orvLogger.h"

class LoggerContext {
 public:
  LoggerContext(int threadId, const std::string &contextId);
  const std::string &getLoggerPrifix() const { return _loggerPrifix; }
  int getThreadId() const { return _thread_id; }
  const std::string &getContextId() const { return _contextId; }

 private:
  int _thread_id;
  std::string _contextId;
  std::string _loggerPrifix;
};

// Installs a new context for the calling thread; its previous one is deleted.
void setLoggerContext(const std::string &name);
// The calling thread's prefix; a thread without a context gets "UNKNOWN".
std::string getThreadLoggerPrifix();
// The low 32 bits of the calling thread's POSIX id, as orva numbers threads.
int CurrentThreadNumber();

// While set (start-up), error lines go to standard error as well, so that
// an agent that cannot start says why where its caller looks.
void SetErrorsToStderr(bool on);
bool ErrorsToStderr();
void EchoErrorToStderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A line is built only when the process level admits it. 'code' is the five
// digits of the error tag, or nullptr for untagged lines.
#define ORVA_LOG(lvl, code, ...)                                                                        \
  do {                                                                                                  \
    if ((lvl) == orv::LVL_ERROR && ErrorsToStderr()) {                                                  \
      EchoErrorToStderr(__VA_ARGS__);                                                                   \
    }                                                                                                   \
    if (orv::Logger::logLevel >= (lvl)) {                                                               \
      const char *orvaCode_ = (code);                                                                   \
      std::string orvaTag_ = orvaCode_ ? std::string("errorCode:ZUB") + orvaCode_ : "";                 \
      orv::Logger(lvl).subcomp(getThreadLoggerPrifix().c_str()).tag(orvaTag_.c_str()).put(__VA_ARGS__); \
    }                                                                                                   \
  } while (0)

#define ORVA_ERROR(code, ...) ORVA_LOG(orv::LVL_ERROR, code, __VA_ARGS__)
#define ORVA_WARN(...) ORVA_LOG(orv::LVL_WARNING, nullptr, __VA_ARGS__)
#define ORVA_INFO(...) ORVA_LOG(orv::LVL_INFO, nullptr, __VA_ARGS__)
#define ORVA_VERBOSE(...) ORVA_LOG(orv::LVL_VERBOSE, nullptr, __VA_ARGS__)
#define ORVA_TRIVIA(...) ORVA_LOG(orv::LVL_TRIVIA, nullptr, __VA_ARGS__)

#endif
