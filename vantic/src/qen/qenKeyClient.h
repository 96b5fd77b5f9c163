// The key-manager client of network encryption: fetches keys over TLS with
// the host's certificate, from key managers that must present the
// certificate filed for them.
//
// Its key-manager sessions are not built yet: it keeps the host
// certificate files, the filed key-manager certificates and the key
// callback, and queues no request.
#ifndef VANTIC_QEN_QENKEYCLIENT_H
#define VANTIC_QEN_QENKEYCLIENT_H

#include <map>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"
#include "qen/qenKeyService.h"

typedef struct x509_st X509;

namespace Vantic {

// Created once by start-up and kept until the process ends. The key
// policer calls it with its own mutex held; 'mutex_' comes after it.
class QenKeyClient : public RefCounter<QenKeyClient>, public QenKeyService {
 public:
  // Creates the client; a second call stops the process.
  static void createInstance();
  // The client; before createInstance the process stops.
  static boost::intrusive_ptr<QenKeyClient> getInstance();

  // Rebuilds the TLS context from the two files. The result is not used.
  bool UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile);

  void SetKeyCallback(const KeyCallback &callback) override;
  // No session to queue on yet: logs and returns false.
  bool GetKeys(const KmServerKey &server, const QenKeyList &tokens) override;
  bool SetServerCertificate(const KmServerKey &server, const std::string &pem) override;

  // The certificate from PEM text, owned by the caller, or null when the
  // text holds none.
  static X509 *ParseCertificate(const std::string &pem);
  // Files 'cert' (taken over) for 'server', keeping an equal one filed
  // before.
  void SetCertificate(const KmServerKey &server, X509 *cert);
  // Whether 'server' has a certificate equal to 'cert' filed.
  bool HasCertificate(const KmServerKey &server, const X509 *cert) const;

 private:
  QenKeyClient();
  ~QenKeyClient() override;

  mutable std::mutex mutex_;  // guards everything below
  std::string privateKeyFile_;
  std::string certificateFile_;
  std::map<KmServerKey, X509 *> serverCerts_;
  KeyCallback keyCallback_;
};

}  // namespace Vantic

#endif
