/*
 * Keeps the agent's INI file as a property tree in one process-wide instance and answers typed
 * queries from it. Init has to succeed first, since until then GetInstance returns null.
 */
#include "daProperties.h"

#include <boost/property_tree/ini_parser.hpp>
#include <cstdlib>

#include "daConstants.h"
#include "daLog.h"

namespace OrvDa {

std::shared_ptr<DaProperties> DaProperties::s_inst;

bool DaProperties::Init(const std::string &path) {
  // A second Init ends the process instead of replacing settings already in use.
  if (s_inst) {
    std::abort();
  }
  s_inst = std::make_shared<DaProperties>(path);
  try {
    s_inst->LoadProperties();
  } catch (...) {
    DA_LOG_E("ZUB20008", "Error occurred while loading properties file %s", path.c_str());
    s_inst.reset();
    throw;
  }
  return true;
}

void DaProperties::LoadProperties() { boost::property_tree::ini_parser::read_ini(m_propertiesFile, m_properties); }

int DaProperties::GetBounded(const char *key, int defaultValue) const {
  // Empty when the key is missing and also when its text is no integer, such as "abc".
  boost::optional<int> value = m_properties.get_optional<int>(key);
  if (!value) {
    DA_LOG_E("ZUB20009", "Error occurred while loading property %s, setting it to default value %d", key, defaultValue);
    return defaultValue;
  }
  // Both ends are accepted. A number out of range becomes 600 whatever the key's default: an
  // update frequency of 4000 yields 600, a missing one 10.
  return *value >= 0 && *value <= 3600 ? *value : 600;
}

int DaProperties::GetAckTimeout() const { return GetBounded(PROP_MPCOMM_ACK_TIMEOUT, 600); }

int DaProperties::GetDcCheckUpdateFrequency() const { return GetBounded(PROP_DC_CHCK_UPDATE_FREQ, 10); }

std::string DaProperties::GetDataCollectorType() const { return m_properties.get<std::string>(PROP_DC_TYPE, ""); }

std::string DaProperties::GetLibvirtUri() const {
  return m_properties.get<std::string>(PROP_DC_LIBVIRT_URI, DEFAULT_LIBVIRT_URI);
}

}  // namespace OrvDa
