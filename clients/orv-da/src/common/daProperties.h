// The agent's settings, read once at start-up from an INI file.
#ifndef ORVDA_COMMON_DA_PROPERTIES_H
#define ORVDA_COMMON_DA_PROPERTIES_H

#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>

namespace OrvDa {

class DaProperties {
 public:
  // Loads 'path'; on failure logs ZUB20008, leaves no instance and throws
  // the reader's error.
  static bool Init(const std::string &path);
  static std::shared_ptr<DaProperties> GetInstance() { return s_inst; }
  // Drops the instance; only tests that load several files use it.
  static void ResetForTest() { s_inst.reset(); }

  void LoadProperties();
  int GetAckTimeout() const;
  int GetDcCheckUpdateFrequency() const;
  // "STUB" forces the stub collector; empty otherwise.
  std::string GetDataCollectorType() const;
  std::string GetLibvirtUri() const;

  explicit DaProperties(const std::string &path) : m_propertiesFile(path) {}

 private:
  int GetBounded(const char *key, int defaultValue) const;

  std::string m_propertiesFile;
  boost::property_tree::ptree m_properties;
  static std::shared_ptr<DaProperties> s_inst;
};

}  // namespace OrvDa

#endif
