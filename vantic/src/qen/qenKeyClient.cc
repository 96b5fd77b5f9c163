#include "qen/qenKeyClient.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

boost::intrusive_ptr<QenKeyClient> &Instance() {
  static boost::intrusive_ptr<QenKeyClient> instance;
  return instance;
}

}  // namespace

QenKeyClient::QenKeyClient() { ORVChannel::Configuration::GetHostCertFiles(&privateKeyFile_, &certificateFile_); }

QenKeyClient::~QenKeyClient() {
  for (auto &entry : serverCerts_) {
    X509_free(entry.second);
  }
}

void QenKeyClient::createInstance() {
  // The host certificate files belong to the I/O threads, which are
  // already running here.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  VANTIC_ASSERT(!Instance());
  Instance() = new QenKeyClient;
  VANTIC_LOG(LVL_INFO, "[QEN]: QenKeyClient initialized!");
}

boost::intrusive_ptr<QenKeyClient> QenKeyClient::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// No key-manager session to reset yet.
bool QenKeyClient::UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile) {
  VANTIC_LOG(LVL_VERBOSE, "YOM configured privateKeyFile %1, certificate %2", LogArg::FromString(privateKeyFile),
             LogArg::FromString(certificateFile));
  std::lock_guard<std::mutex> lock(mutex_);
  privateKeyFile_ = privateKeyFile;
  certificateFile_ = certificateFile;
  return true;
}

void QenKeyClient::SetKeyCallback(const KeyCallback &callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyCallback_ = callback;
}

bool QenKeyClient::GetKeys(const KmServerKey &server, const QenKeyList &tokens) {
  VANTIC_LOG(LVL_ERROR, "[QEN]: No key-manager session for %1, request of %2 keys not queued",
             LogArg::FromString(server.ToString()), LogArg::FromULong(tokens.size()))
      .AddTag("errorCode:LCP01304");
  return false;
}

X509 *QenKeyClient::ParseCertificate(const std::string &pem) {
  if (pem.empty() || pem.size() > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return nullptr;
  }
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

void QenKeyClient::SetCertificate(const KmServerKey &server, X509 *cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  X509 *&filed = serverCerts_[server];
  if (filed != nullptr && X509_cmp(filed, cert) == 0) {
    X509_free(cert);
    return;
  }
  X509_free(filed);
  filed = cert;
}

bool QenKeyClient::HasCertificate(const KmServerKey &server, const X509 *cert) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = serverCerts_.find(server);
  return it != serverCerts_.end() && it->second != nullptr && X509_cmp(it->second, cert) == 0;
}

bool QenKeyClient::SetServerCertificate(const KmServerKey &server, const std::string &pem) {
  X509 *cert = ParseCertificate(pem);
  if (cert == nullptr) {
    return false;
  }
  SetCertificate(server, cert);
  return true;
}

}  // namespace Vantic
