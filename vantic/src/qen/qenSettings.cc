#include "qen/qenSettings.h"

#include <atomic>
#include <cctype>

#include <boost/property_tree/ptree.hpp>

#include "framework/logger.h"
#include "orvChannel/logArg.h"

namespace Vantic {

namespace {

// Written by start-up before the encryption module reads it.
std::atomic<uint32_t> configuredSalt{QenIPSecSettings::kDefaultGcmSalt};

}  // namespace

const char QenIPSecSettings::kGcmSaltKey[] = "config.vantic.qen.gcmSalt";

bool QenIPSecSettings::ParseGcmSalt(const std::string &text, uint32_t *salt) {
  size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (text.size() - at != 8) {
    return false;
  }
  uint32_t value = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!std::isxdigit(c)) {
      return false;
    }
    value = value << 4 | static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  *salt = value;
  return true;
}

bool QenIPSecSettings::Configure(const boost::property_tree::ptree &config) {
  uint32_t salt = kDefaultGcmSalt;
  boost::optional<std::string> text = config.get_optional<std::string>(kGcmSaltKey);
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
