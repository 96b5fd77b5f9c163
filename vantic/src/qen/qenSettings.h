// The settings of the IPsec agent that the main configuration file may
// change: the GCM salt. Start-up reads them once (Configure), before the
// encryption module is built; the module takes what was read.
#ifndef VANTIC_QEN_QENSETTINGS_H
#define VANTIC_QEN_QENSETTINGS_H

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vantic {

struct QenIPSecSettings {
  // Where the salt is set: eight hexadecimal digits, with or without "0x".
  static const char kGcmSaltKey[];  // "config.vantic.qen.gcmSalt"
  // The salt of a host whose configuration sets none; hosts that keep it
  // still match each other. A deployment sets its own.
  static constexpr uint32_t kDefaultGcmSalt = 0x7a5c13e9;

  // The 4-byte salt behind the 16 AES key bytes of every GCM SA;
  // big-endian on the wire.
  uint32_t gcmSalt = kDefaultGcmSalt;

  // Reads the settings of the main configuration file 'config' as the
  // process's. False, logged without the value (it is key material), when
  // one is present but invalid: start-up cannot go on then.
  static bool Configure(const boost::property_tree::ptree &config);
  // The process's settings: those Configure read, else the defaults.
  static QenIPSecSettings Configured();
  // '*salt' from 'text', eight hexadecimal digits with or without a "0x"
  // or "0X" in front; false, '*salt' unchanged, for anything else.
  static bool ParseGcmSalt(const std::string &text, uint32_t *salt);
};

}  // namespace Vantic

#endif
