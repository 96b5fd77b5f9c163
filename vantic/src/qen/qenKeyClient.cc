/*
 * Keeps one session per key manager server and routes key requests and withdrawals to it.
 * createInstance must run before getInstance; the constructor starts a thread that runs the
 * io_context given to each session. GetKeys finds or starts a session and queues tokens on it,
 * while InvokeKeyCallback hands keys to the registered callback. One non-recursive mutex guards
 * the state shared by these methods.
 */
#include "qen/qenKeyClient.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ioWorker.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const char kClientTag[] = "errorCode:LCP01304";
const char kCertTag[] = "errorCode:LCP01310";

boost::intrusive_ptr<QenKeyClient> &Instance() {
  static boost::intrusive_ptr<QenKeyClient> instance;
  return instance;
}

}  // namespace

// The caller (createInstance) holds the channel lock, which the host
// certificate files need.
QenKeyClient::QenKeyClient() : ioService_(std::make_shared<boost::asio::io_context>()) {
  std::string privateKeyFile;
  std::string certificateFile;
  // With no host certificate files, or unreadable ones, sslContext_ stays null and the thread
  // still starts; UpdateSslContext can set a context later.
  if (ORVChannel::Configuration::GetHostCertFiles(&privateKeyFile, &certificateFile)) {
    std::lock_guard<std::mutex> lock(mutex_);
    CreateSslContext(privateKeyFile, certificateFile);
  }
  // Without this guard run() would return as soon as it found no work, and the thread would end
  // before the first session existed.
  work_.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
      boost::asio::make_work_guard(*ioService_)));
  std::shared_ptr<boost::asio::io_context> io = ioService_;
  thread_ = std::thread([io] { io->run(); });
}

QenKeyClient::~QenKeyClient() {
  std::map<KmServerKey, boost::intrusive_ptr<KmSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
    keyCallback_ = nullptr;
  }
  for (auto &entry : sessions) {
    // The handler holds its own reference, so the session outlives the clearing of the local map
    // until Close has run on the I/O thread.
    boost::intrusive_ptr<KmSession> session = entry.second;
    boost::asio::post(*ioService_, [session] { session->Close(); });
  }
  sessions.clear();
  // Dropping the guard lets run() return once the posted closes and other outstanding work are
  // done; joining first would wait forever.
  work_.reset();
  if (thread_.joinable()) {
    thread_.join();
  }
  for (auto &entry : serverCerts_) {
    X509_free(entry.second);
  }
}

void QenKeyClient::createInstance() {
  // The TLS library cleans up at exit in the reverse order of its start:
  // started first, it goes after the client's thread, which still uses it.
  OPENSSL_init_ssl(0, nullptr);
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

// Both callers hold mutex_, which guards sslContext_. The new context is stored only when both
// files have loaded; a failure leaves sslContext_ null, even if an earlier context was there.
bool QenKeyClient::CreateSslContext(const std::string &privateKeyFile, const std::string &certificateFile) {
  const char *step = "use_certificate_chain_file";
  try {
    // Any version from TLS 1.2 up; the key manager's identity is its
    // pinned certificate, compared after the handshake, so nothing is
    // trusted and no verification mode is set.
    std::shared_ptr<boost::asio::ssl::context> context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->use_certificate_chain_file(certificateFile);
    step = "use_private_key_file";
    context->use_private_key_file(privateKeyFile, boost::asio::ssl::context::pem);
    sslContext_ = context;
  } catch (const boost::system::system_error &e) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Create SSL context from file failed: %1",
               LogArg::FromString(std::string(step) + ": " + e.code().message()))
        .AddTag(kClientTag);
    sslContext_.reset();
    return false;
  }
  return true;
}

bool QenKeyClient::UpdateSslContext(const std::string &privateKeyFile, const std::string &certificateFile) {
  VANTIC_LOG(LVL_VERBOSE, "YOM configured privateKeyFile %1, certificate %2", LogArg::FromString(privateKeyFile),
             LogArg::FromString(certificateFile));
  std::vector<boost::intrusive_ptr<KmSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!CreateSslContext(privateKeyFile, certificateFile)) {
      return false;
    }
    // The sessions are copied out so that ResetConnection runs without mutex_, and the references
    // keep them alive if RemoveSession drops one meanwhile.
    for (auto &entry : sessions_) {
      sessions.push_back(entry.second);
    }
  }
  for (boost::intrusive_ptr<KmSession> &session : sessions) {
    session->ResetConnection();
  }
  return true;
}

void QenKeyClient::SetKeyCallback(const KeyCallback &callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyCallback_ = callback;
}

void QenKeyClient::InvokeKeyCallback(QenKeyList &keys) {
  KeyCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calling a copy, without mutex_, lets the callback use GetKeys or SetKeyCallback without
    // deadlock. A callback just replaced can therefore still run after SetKeyCallback returns.
    callback = keyCallback_;
  }
  if (!callback) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Callback is empty").AddTag(kClientTag);
    return;
  }
  callback(keys);
}

boost::intrusive_ptr<KmSession> QenKeyClient::GetOrCreateSession(const KmServerKey &server) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new server gets a null entry here, filled below under the same lock, so two threads asking
  // at once share one session. Start must not call back into a method that takes mutex_.
  boost::intrusive_ptr<KmSession> &session = sessions_[server];
  if (!session) {
    session = new KmSession(server, sslContext_, ioService_, kRetryInterval, this);
    session->Start();
  }
  return session;
}

bool QenKeyClient::GetKeys(const KmServerKey &server, const QenKeyList &tokens) {
  return GetOrCreateSession(server)->QueueKeys(tokens);
}

void QenKeyClient::WithdrawKeys(const KmServerKey &server, const std::string &policyId) {
  boost::intrusive_ptr<KmSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(server);
    // Unlike GetKeys, this starts no session: without one, nothing is queued to withdraw.
    if (it == sessions_.end()) {
      return;
    }
    session = it->second;
  }
  session->Withdraw(policyId);
}

void QenKeyClient::RemoveSession(const KmServerKey &server, KmSession *session) {
  // Erasing may drop the map's reference; this one keeps the session alive through Close and
  // FailPending.
  boost::intrusive_ptr<KmSession> ended(session);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(server);
    // The pointer check protects a successor: if session A has already left the map and GetKeys
    // has filed B for the same server, a second call for A leaves B in place.
    if (it != sessions_.end() && it->second.get() == session) {
      sessions_.erase(it);
    }
  }
  ended->Close();
  // Requests queued after the idle end, before the session left the map.
  ended->FailPending();
}

std::string QenKeyClient::GetDisconnectReason(const KmServerKey &server) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = disconnectReasons_.find(server);
  return it == disconnectReasons_.end() ? std::string() : it->second;
}

void QenKeyClient::SetDisconnectReason(const KmServerKey &server, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reason.empty()) {
    disconnectReasons_.erase(server);
  } else {
    disconnectReasons_[server] = reason;
  }
}

// False with '*exists' true means a session in another state; '*exists' false means there is none,
// and the lookup creates none.
bool QenKeyClient::IsConnected(const KmServerKey &server, bool *exists) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(server);
  *exists = it != sessions_.end();
  return *exists && it->second->GetState() == CONN_CONNECTED;
}

X509 *QenKeyClient::ParseCertificate(const std::string &pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request for strlen, so
  // larger text is refused.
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

// Takes over the caller's reference in either case: an equal certificate is freed and the filed
// one kept, a different one replaces it. X509_free ignores the null of a first filing.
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

// A reference of the caller's own: SetCertificate may replace the filed
// one while the session still uses it.
X509 *QenKeyClient::GetCertificate(const KmServerKey &server) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = serverCerts_.find(server);
  if (it == serverCerts_.end() || it->second == nullptr) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Certtificate doesn't exist for %1", LogArg::FromString(server.ToString()))
        .AddTag(kCertTag);
    return nullptr;
  }
  // Raised under the lock, before SetCertificate can free the filed certificate; the caller owes
  // an X509_free.
  X509_up_ref(it->second);
  return it->second;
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
