/*
 * Takes the GCM salt from the start-up configuration into one process-wide atomic, from which
 * Configured() fills a fresh settings object on each call.
 */
#include "qen/qenSettings.h"

#include <atomic>

#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "orvChannel/logArg.h"

namespace Vantic {

namespace {

// Written by start-up before the encryption module reads it.
std::atomic<uint32_t> configuredSalt{QenIPSecSettings::kDefaultGcmSalt};

}  // namespace

const char QenIPSecSettings::kGcmSaltKey[] = "config.vantic.qen.gcmSalt";

bool QenIPSecSettings::Configure(const boost::property_tree::ptree &config) {
  uint32_t salt = kDefaultGcmSalt;
  boost::optional<std::string> text = config.get_optional<std::string>(kGcmSaltKey);
  // A missing key keeps the default, which is then stored. A malformed one returns before the
  // store, so the salt held until then stays in force.
  if (text && !ParseGcmSalt(*text, &salt)) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: %1 is not eight hexadecimal digits", ORVChannel::LogArg::FromCStr(kGcmSaltKey))
        .AddTag("errorCode:LCP01308");
    return false;
  }
  configuredSalt = salt;
  return true;
}

QenIPSecSettings QenIPSecSettings::Configured() {
  QenIPSecSettings settings;
  settings.gcmSalt = configuredSalt;
  return settings;
}

}  // namespace Vantic
