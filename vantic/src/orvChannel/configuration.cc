/*
 * Keeps the channel's settings in static fields and copies them out to callers. A new controller
 * list or pair of certificate paths is stored first and then passed to the connection pool, so the
 * pool works from the stored values. Configuration takes no lock itself: its operations assert
 * that the channel lock is available, and callers must arrange that. Each ConnConfig owns its
 * certificate, so copying a record or the whole list duplicates certificates and no two records
 * free the same one.
 */
#include "orvChannel/configuration.h"

#include <openssl/x509.h>

#include <thread>

#include "framework/logger.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

// hardware_concurrency() may return 0 when the count is unknown; falling back to 1 keeps the
// minimum that SetWorkGroupConfig asserts.
int32_t HardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Null stays null, so a null from X509_dup can only mean failure, which goes to ExitOnAllocFailure
// instead of passing for "no certificate".
X509 *Duplicate(X509 *certificate) {
  if (certificate == nullptr) {
    return nullptr;
  }
  X509 *copy = X509_dup(certificate);
  if (copy == nullptr) {
    Vantic::ExitOnAllocFailure();
  }
  return copy;
}

}  // namespace

ConnConfig::ConnConfig() : port(0), sslEnabled(false), certificate_(nullptr) {}

ConnConfig::ConnConfig(const std::string &serverAddr, int32_t serverPort, const std::string &peer, X509 *certificate,
                       bool ssl)
    : server(serverAddr), port(serverPort), peerName(peer), sslEnabled(ssl), certificate_(certificate) {}

ConnConfig::ConnConfig(const ConnConfig &other)
    : server(other.server),
      port(other.port),
      peerName(other.peerName),
      sslEnabled(other.sslEnabled),
      certificate_(Duplicate(other.certificate_)) {}

ConnConfig &ConnConfig::operator=(const ConnConfig &other) {
  if (this != &other) {
    server = other.server;
    port = other.port;
    peerName = other.peerName;
    sslEnabled = other.sslEnabled;
    // The duplicate is made before SetCertificate frees the old certificate.
    SetCertificate(Duplicate(other.certificate_));
  }
  return *this;
}

// X509_free accepts null, so a record without a certificate needs no check.
ConnConfig::~ConnConfig() { X509_free(certificate_); }

void ConnConfig::Reset() {
  port = 0;
  peerName.clear();
  sslEnabled = false;
  SetCertificate(nullptr);
}

void ConnConfig::SetCertificate(X509 *certificate) {
  // Setting the pointer already held must do nothing: freeing it first would leave certificate_
  // pointing at released memory.
  if (certificate != certificate_) {
    X509_free(certificate_);
    certificate_ = certificate;
  }
}

std::string ConnConfig::ToString() const {
  return server + ":" + std::to_string(port) + ":" + peerName + ":" + (sslEnabled ? "ssl enabled" : "ssl disabled");
}

bool operator==(const ConnConfig &a, const ConnConfig &b) {
  if (a.server != b.server || a.port != b.port || a.peerName != b.peerName || a.sslEnabled != b.sslEnabled) {
    return false;
  }
  X509 *ca = a.GetCertificate();
  X509 *cb = b.GetCertificate();
  // X509_cmp needs two certificates. With at least one null, the pointers are equal only when both
  // are null.
  if (ca == nullptr || cb == nullptr) {
    return ca == cb;
  }
  return X509_cmp(ca, cb) == 0;
}

int32_t Configuration::ioThreads_ = HardwareThreads();
int32_t Configuration::workThreads_ = 32;
std::vector<ConnConfig> Configuration::controllerList_;
std::string Configuration::hostPrivateKeyFile_;
std::string Configuration::hostCertificateFile_;
std::vector<Vantic::Uuid> Configuration::nodeUuids_;

void Configuration::SetWorkGroupConfig(int32_t ioThreads, int32_t workThreads) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(ioThreads >= 1 && workThreads >= 1);
  ioThreads_ = ioThreads;
  workThreads_ = workThreads;
}

void Configuration::GetWorkGroupConfig(int32_t *ioThreads, int32_t *workThreads) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  *ioThreads = ioThreads_;
  *workThreads = workThreads_;
}

void Configuration::SetControllerList(const std::vector<ConnConfig> &list) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  controllerList_ = list;
  CtrlConnPool::GetInstance()->UpdateControllers(controllerList_);
}

void Configuration::GetControllerConfigs(std::vector<ConnConfig> *out) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  out->insert(out->end(), controllerList_.begin(), controllerList_.end());
}

bool Configuration::GetControllerConfig(const std::string &address, ConnConfig *out) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  for (const ConnConfig &c : controllerList_) {
    // Only the server is compared, not the port, so of two entries with the same server the later
    // one is never found here.
    if (c.server == address) {
      *out = c;  // a no-op when 'out' is this very entry
      return true;
    }
  }
  return false;
}

void Configuration::GetControllerKeys(std::vector<ControllerKey> *out) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  for (const ConnConfig &c : controllerList_) {
    out->push_back(ControllerKey(c.server, 0));
  }
}

void Configuration::SetHostCertFiles(const std::string &privateKeyFile, const std::string &certificateFile) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(!privateKeyFile.empty() && !certificateFile.empty());
  hostPrivateKeyFile_ = privateKeyFile;
  hostCertificateFile_ = certificateFile;
  CtrlConnPool::GetInstance()->SetHostCertFiles(hostPrivateKeyFile_, hostCertificateFile_);
}

bool Configuration::GetHostCertFiles(std::string *privateKeyFile, std::string *certificateFile) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // SetHostCertFiles asserts that both paths are non-empty, so an empty one means they have not
  // been set.
  if (hostPrivateKeyFile_.empty() || hostCertificateFile_.empty()) {
    return false;
  }
  *privateKeyFile = hostPrivateKeyFile_;
  *certificateFile = hostCertificateFile_;
  return true;
}

void Configuration::AddNodeUuid(const Vantic::Uuid &uuid) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // Inserting at the front shifts the earlier entries up by one: after adding A and then B, index
  // 0 gives B and index 1 gives A.
  nodeUuids_.insert(nodeUuids_.begin(), uuid);
}

Vantic::Uuid Configuration::GetNodeUuid(uint32_t index) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // An index past the end is a normal case: BuildHelloMsg asks for its app instance's entry
  // whether or not one was added.
  return index < nodeUuids_.size() ? nodeUuids_[index] : Vantic::Uuid();
}

}  // namespace ORVChannel
