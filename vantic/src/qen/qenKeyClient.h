// The key-manager client of network encryption: fetches keys over TLS with
// the host's certificate, from key managers that must present the
// certificate filed for them. One session per key-manager address, all
// on the client's own thread and I/O service.
#ifndef VANTIC_QEN_QENKEYCLIENT_H
#define VANTIC_QEN_QENKEYCLIENT_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>

#include "orvChannel/refCounter.h"
#include "qen/kmSession.h"
#include "qen/qenKeyService.h"

typedef struct x509_st X509;

namespace Vantic {

// Created once by start-up and kept until the process ends.
//
// Threads: start-up (creation, UpdateSslContext with the channel lock
// held), the policer's update path (GetKeys, SetServerCertificate, with
// the policer's mutex held) and the client's own thread (every session
// callback and timer, and so every key callback).
// Lock order: the channel lock, the policer's mutex, 'mutex_', then a
// session's lock and its queue's. 'mutex_' is never held while the key
// callback runs or while a session is called.
class QenKeyClient : public RefCounter<QenKeyClient>, public QenKeyService, public KmSessionHost {
 public:
  static const uint32_t kRetryInterval = 5;

  // Creates the client; a second call stops the process.
  static void createInstance();
  // The client; before createInstance the process stops.
  static boost::intrusive_ptr<QenKeyClient> getInstance();

  // Rebuilds the TLS context from the two files and reconnects the
  // connected sessions (which keep the context they were made with). False,
  // leaving the client without a context, when a file cannot be loaded.
  bool UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile);

  void SetKeyCallback(const KeyCallback &callback) override;
  // Queues 'tokens' at the session of 'server', made when there is none.
  bool GetKeys(const KmServerKey &server, const QenKeyList &tokens) override;
  // Makes no session: one that is not there holds nothing to withdraw.
  void WithdrawKeys(const KmServerKey &server, const std::string &policyId) override;
  bool SetServerCertificate(const KmServerKey &server, const std::string &pem) override;

  // The certificate from PEM text, owned by the caller, or null when the
  // text holds none.
  static X509 *ParseCertificate(const std::string &pem);
  // Files 'cert' (taken over) for 'server', keeping an equal one filed
  // before.
  void SetCertificate(const KmServerKey &server, X509 *cert);
  // Whether 'server' has a certificate equal to 'cert' filed.
  bool HasCertificate(const KmServerKey &server, const X509 *cert) const;

  // The last reason the connection to 'server' failed, or "".
  std::string GetDisconnectReason(const KmServerKey &server) const;
  // Whether 'server' has a session now ('*exists') and it is connected.
  bool IsConnected(const KmServerKey &server, bool *exists) const;

  X509 *GetCertificate(const KmServerKey &server) override;
  void SetDisconnectReason(const KmServerKey &server, const std::string &reason) override;
  void InvokeKeyCallback(QenKeyList &keys) override;
  void RemoveSession(const KmServerKey &server, KmSession *session) override;

 private:
  QenKeyClient();
  ~QenKeyClient() override;

  boost::intrusive_ptr<KmSession> GetOrCreateSession(const KmServerKey &server);
  // With 'mutex_' held.
  bool CreateSslContext(const std::string &privateKeyFile, const std::string &certificateFile);

  std::shared_ptr<boost::asio::io_context> ioService_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<boost::asio::ssl::context> sslContext_;
  std::map<KmServerKey, boost::intrusive_ptr<KmSession>> sessions_;
  std::map<KmServerKey, X509 *> serverCerts_;
  std::map<KmServerKey, std::string> disconnectReasons_;
  KeyCallback keyCallback_;
};

}  // namespace Vantic

#endif
