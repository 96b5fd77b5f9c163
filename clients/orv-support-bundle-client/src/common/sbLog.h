// Log calls of the support bundle client: every record carries the
// sub-component "sbundle", and the level is tested before a record is built
// because the shared logger itself never filters.
#ifndef SBUNDLE_COMMON_SB_LOG_H
#define SBUNDLE_COMMON_SB_LOG_H

#include "orvLogger.h"

#define SB_LOG(level, code, ...)                                        \
  do {                                                                  \
    if (orv::Logger::logLevel >= (level)) {                             \
      orv::Logger(level).subcomp("sbundle").tag(code).put(__VA_ARGS__); \
    }                                                                   \
  } while (0)

#define SB_ERROR(num, ...) SB_LOG(orv::LVL_ERROR, "errorCode:ZUB" #num, __VA_ARGS__)
#define SB_WARN(...) SB_LOG(orv::LVL_WARNING, nullptr, __VA_ARGS__)
#define SB_INFO(...) SB_LOG(orv::LVL_INFO, nullptr, __VA_ARGS__)
#define SB_VERBOSE(...) SB_LOG(orv::LVL_VERBOSE, nullptr, __VA_ARGS__)

#endif
