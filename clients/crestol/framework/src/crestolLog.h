// Log records of the aggregation framework: orv::Logger with the
// sub-component "crestol"; error records carry "errorCode:ZUB" and the
// five-digit number of their kind of failure. The level is tested before
// the record is built, so verbose lines cost nothing when they are off.
#ifndef CRESTOL_SRC_CRESTOL_LOG_H
#define CRESTOL_SRC_CRESTOL_LOG_H

#include "orvLogger.h"

#define CRESTOL_LOG_AT(level, tagText, ...)                                \
  do {                                                                     \
    if (orv::Logger::logLevel >= (level)) {                                \
      orv::Logger(level).subcomp("crestol").tag(tagText).put(__VA_ARGS__); \
    }                                                                      \
  } while (0)

#define CLOG_P(code, ...) CRESTOL_LOG_AT(orv::LVL_PANIC, "errorCode:ZUB" #code, __VA_ARGS__)
#define CLOG_E(code, ...) CRESTOL_LOG_AT(orv::LVL_ERROR, "errorCode:ZUB" #code, __VA_ARGS__)
// For the tags that are not a number.
#define CLOG_E_TAG(tagText, ...) CRESTOL_LOG_AT(orv::LVL_ERROR, tagText, __VA_ARGS__)
#define CLOG_W(...) CRESTOL_LOG_AT(orv::LVL_WARNING, nullptr, __VA_ARGS__)
#define CLOG_I(...) CRESTOL_LOG_AT(orv::LVL_INFO, nullptr, __VA_ARGS__)
#define CLOG_V(...) CRESTOL_LOG_AT(orv::LVL_VERBOSE, nullptr, __VA_ARGS__)
#define CLOG_T(...) CRESTOL_LOG_AT(orv::LVL_TRIVIA, nullptr, __VA_ARGS__)

#endif
