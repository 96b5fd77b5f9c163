// Log records of the discovery agent: sub-component "orvda", an error code
// as the tag "errorCode:CODE". The level is tested before the record is built.
#ifndef ORVDA_COMMON_DA_LOG_H
#define ORVDA_COMMON_DA_LOG_H

#include "orvLogger.h"

#define ORVDA_LOG(level, code, ...)         \
  do {                                      \
    if (orv::Logger::logLevel >= (level)) { \
      orv::Logger _orvda_rec(level);        \
      _orvda_rec.subcomp("orvda");          \
      _orvda_rec.tag(code);                 \
      _orvda_rec.put(__VA_ARGS__);          \
    }                                       \
  } while (0)

#define DA_LOG_E(code, ...) ORVDA_LOG(orv::LVL_ERROR, "errorCode:" code, __VA_ARGS__)
#define DA_LOG_W(...) ORVDA_LOG(orv::LVL_WARNING, "", __VA_ARGS__)
#define DA_LOG_I(...) ORVDA_LOG(orv::LVL_INFO, "", __VA_ARGS__)
#define DA_LOG_V(...) ORVDA_LOG(orv::LVL_VERBOSE, "", __VA_ARGS__)

#endif
