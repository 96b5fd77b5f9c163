// Log records of the bus library: orv::Logger with the sub-component
// "zublib"; error records carry "errorCode:ZUB-" and the given number. The
// level is tested before the record is built.
#ifndef ZUB_UTIL_ZUB_LOG_H
#define ZUB_UTIL_ZUB_LOG_H

#include "orvLogger.h"

#define ZUBLOG_AT(level, tagText, ...)                                    \
  do {                                                                    \
    if (orv::Logger::logLevel >= (level)) {                               \
      orv::Logger(level).subcomp("zublib").tag(tagText).put(__VA_ARGS__); \
    }                                                                     \
  } while (0)

#define ZUBLOG_E(code, ...) ZUBLOG_AT(orv::LVL_ERROR, "errorCode:ZUB-" #code, __VA_ARGS__)
#define ZUBLOG_W(...) ZUBLOG_AT(orv::LVL_WARNING, nullptr, __VA_ARGS__)
#define ZUBLOG_I(...) ZUBLOG_AT(orv::LVL_INFO, nullptr, __VA_ARGS__)
#define ZUBLOG_V(...) ZUBLOG_AT(orv::LVL_VERBOSE, nullptr, __VA_ARGS__)

// A fault that ordinary input cannot produce: logged with its place, then the
// process ends.
#define ZUB_INTERNAL_FAULT(text) OrvZub::InternalFault(text, __FILE__, __LINE__)

namespace OrvZub {
[[noreturn]] void InternalFault(const char *text, const char *file, int line);
}

#endif
