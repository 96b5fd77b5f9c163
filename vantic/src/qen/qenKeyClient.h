// The key-manager client of network encryption: fetches keys over TLS with
// the host's certificate.
//
// Its key-manager sessions are not built yet; it exists once and takes the
// host certificate files.
#ifndef VANTIC_QEN_QENKEYCLIENT_H
#define VANTIC_QEN_QENKEYCLIENT_H

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"

namespace Vantic {

// Created once by start-up and kept until the process ends. Called with the
// channel lock held or available.
class QenKeyClient : public RefCounter<QenKeyClient> {
 public:
  // Creates the client; a second call stops the process.
  static void createInstance();
  // The client; before createInstance the process stops.
  static boost::intrusive_ptr<QenKeyClient> getInstance();

  // Rebuilds the TLS context from the two files. The result is not used.
  bool UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile);

 private:
  QenKeyClient();

  std::string privateKeyFile_;
  std::string certificateFile_;
};

}  // namespace Vantic

#endif
