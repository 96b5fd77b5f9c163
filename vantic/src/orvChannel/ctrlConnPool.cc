/*
 * Keeps the connections to controllers in a map by key and decides how long each of them lives.
 * The first app to register for a key creates and starts the connection, later ones share it, and
 * it is stopped when its last app leaves. Calls for a single controller look the connection up
 * under the channel lock and pass the request on. A new controller list is applied to the existing
 * connections by reconfiguring, clearing or dropping them. The host's SSL context is held here for
 * new connections, and disconnect reasons are kept in a map of their own.
 */
#include "orvChannel/ctrlConnPool.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConn.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {

namespace {

// The wait after a failed attempt, handed to each new connection; the first attempt after a start
// or a lost connection comes sooner.
const uint32_t kRetryIntervalSeconds = 5;

// A function-local static is constructed at first use, so it does not depend on the order in which
// other globals are set up. It stays empty until CreateInstance fills it.
boost::intrusive_ptr<CtrlConnPool> &Instance() {
  static boost::intrusive_ptr<CtrlConnPool> instance;
  return instance;
}

LogArg Text(const std::string &s) { return LogArg::FromString(s); }

}  // namespace

CtrlConnPool::CtrlConnPool() : maxPktLen_(kCtrlMsgDefaultMaxPktLen) {}

CtrlConnPool::~CtrlConnPool() {}

// To be called once, before the first GetInstance; a second call trips the assertion.
boost::intrusive_ptr<CtrlConnPool> CtrlConnPool::CreateInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new CtrlConnPool;
  VANTIC_LOG(Vantic::LVL_INFO, "CtrlConnPool initialized!");
  return Instance();
}

boost::intrusive_ptr<CtrlConnPool> CtrlConnPool::GetInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

// Refers to the live map, so the caller must hold the channel lock for as long as it uses the
// result.
const CtrlConnPool::ConnMap &CtrlConnPool::GetConnections() const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  return conns_;
}

// The returned pointer holds a reference, so the connection outlives the caller's use of it even
// if it is dropped from the map meanwhile. The lookups by key below rely on the lock assertion
// made here.
boost::intrusive_ptr<CtrlConn> CtrlConnPool::FindConn(const ControllerKey &key) const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ConnMap::const_iterator it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second;
}

// An unknown key is ignored, as in the other setters by key; the getters answer with 0, false or
// an empty value instead.
void CtrlConnPool::AddHelloFlags(const ControllerKey &key, uint32_t bits) {
  if (boost::intrusive_ptr<CtrlConn> conn = FindConn(key)) {
    conn->AddHelloFlags(bits);
  }
}

bool CtrlConnPool::IsHelloDone(const ControllerKey &key) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  return conn && conn->IsHelloDone();
}

void CtrlConnPool::ResetConnection(const ControllerKey &key) {
  if (boost::intrusive_ptr<CtrlConn> conn = FindConn(key)) {
    conn->Reset();
  }
}

void CtrlConnPool::SetMsgFrequency(const ControllerKey &key, uint32_t rate) {
  if (boost::intrusive_ptr<CtrlConn> conn = FindConn(key)) {
    conn->SetMsgRate(rate);
  }
}

void CtrlConnPool::SetPeerMaxPktLen(const ControllerKey &key, uint16_t length) {
  if (boost::intrusive_ptr<CtrlConn> conn = FindConn(key)) {
    conn->SetPeerMaxPktLen(length);
  }
}

uint32_t CtrlConnPool::GetMsgFrequency(const ControllerKey &key) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  return conn ? conn->GetMsgRate() : 0;
}

void CtrlConnPool::SetControllerUUID(const ControllerKey &key, const Vantic::Uuid &uuid) {
  if (boost::intrusive_ptr<CtrlConn> conn = FindConn(key)) {
    conn->SetControllerUUID(uuid);
  }
}

Vantic::Uuid CtrlConnPool::GetControllerUUID(const ControllerKey &key) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  return conn ? conn->GetControllerUUID() : Vantic::Uuid();
}

std::string CtrlConnPool::GetLocalAddress(const ControllerKey &key) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  return conn ? conn->GetLocalAddress() : std::string();
}

// Hands out a copy that the caller can keep after releasing the channel lock. '*out' is left
// untouched when there is no connection.
bool CtrlConnPool::GetConnConfig(const ControllerKey &key, ConnConfig *out) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  if (!conn) {
    return false;
  }
  *out = conn->GetConnConfig();
  return true;
}

// '*exists' tells a missing connection from one that is still connecting. True means the transport
// is up, not that the HELLO exchange is done.
bool CtrlConnPool::IsConnected(const ControllerKey &key, bool *exists) const {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  *exists = static_cast<bool>(conn);
  return conn && conn->GetState() == CtrlConn::CONN_CONNECTED;
}

// A missing configuration does not stop the registration: the connection starts with the default
// one, and UpdateControllers can supply the real one later. Users are counted by registration, so
// an app that registers twice has to unregister twice.
bool CtrlConnPool::RegisterAppConn(const ControllerKey &key, const AppKey &app) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ConnConfig config;
  if (!Configuration::GetControllerConfig(key.address, &config)) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "Controller %1 configuration is not ready, use the default configuration",
               Text(key.address));
  }
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  if (!conn) {
    conn = new CtrlConn(key, config, ssl_, kRetryIntervalSeconds);
    conns_[key] = conn;
    VANTIC_LOG(Vantic::LVL_VERBOSE, "App %1 register connection to new controller %2 port %3", Text(app.ToString()),
               Text(key.address), LogArg::FromInt(config.port));
    conn->Start();
  } else {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "App %1 register connection to existing controller to %2 port %3",
               Text(app.ToString()), Text(key.address), LogArg::FromInt(config.port));
    // The exchange was finished before this app came, so the ready event is posted again, for this
    // app alone.
    if (conn->IsHelloDone()) {
      boost::intrusive_ptr<Event> ready(new CtrlConnEvent(key, kCtrlConnReady, app));
      AppManager::GetInstance()->PostEvent(ready);
    }
  }
  conn->AddUser();
  return true;
}

// The local pointer keeps the connection alive through Stop once the map's reference is gone.
// Erasing first means that a lookup no longer finds a connection that is being stopped. Returns
// the next entry, so a loop over the map can go on.
CtrlConnPool::ConnMap::iterator CtrlConnPool::Drop(ConnMap::iterator it) {
  boost::intrusive_ptr<CtrlConn> conn = it->second;
  it = conns_.erase(it);
  conn->Stop();
  return it;
}

bool CtrlConnPool::UnregisterAppConn(const ControllerKey &key, const AppKey &app) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_LOG(Vantic::LVL_INFO, "App %1 unregister connection to %2", Text(app.ToString()), Text(key.ToString()));
  ConnMap::iterator it = conns_.find(key);
  if (it == conns_.end()) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "Can not find connection to %1", Text(key.ToString()));
    return false;
  }
  // With a single app the count goes from 2 to 1, and less the configuration's share of 1 no app
  // is left, so the connection is dropped. With two apps it goes from 3 to 2, one app remains and
  // the connection stays.
  it->second->RemoveUser();
  // A connection serves its apps: the user its configuration holds does
  // not keep it once the last app has gone.
  if (it->second->GetAppUsers() == 0) {
    Drop(it);
    VANTIC_LOG(Vantic::LVL_INFO, "No user of connection %1, removed", Text(key.ToString()));
  } else {
    VANTIC_LOG(Vantic::LVL_INFO, "User of connection %1", Text(key.ToString()));
  }
  return true;
}

bool CtrlConnPool::SendMsg(const ControllerKey &key, uint8_t *msg) {
  boost::intrusive_ptr<CtrlConn> conn = FindConn(key);
  if (!conn) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "SendMsg failed: can not find connection: %1", Text(key.ToString()));
    // The message is taken over even without a connection, so the caller must not touch it after a
    // false result.
    CtrlMsgFree(msg);
    return false;
  }
  return conn->SendMsg(msg);
}

// An empty reason erases the entry. Dropping a connection does not, so its last reason can still
// be read by key afterwards.
void CtrlConnPool::SetDisconnectReason(const ControllerKey &key, const std::string &reason) {
  if (reason.empty()) {
    reasons_.erase(key);
  } else {
    reasons_[key] = reason;
  }
}

std::string CtrlConnPool::GetDisconnectReason(const ControllerKey &key) const {
  std::map<ControllerKey, std::string>::const_iterator it = reasons_.find(key);
  return it == reasons_.end() ? std::string() : it->second;
}

bool CtrlConnPool::SetHostCertFiles(const std::string &privateKeyFile, const std::string &certificateFile) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_LOG(Vantic::LVL_VERBOSE, "YOM configured privateKeyFile %1, certificate %2", Text(privateKeyFile),
             Text(certificateFile));
  std::shared_ptr<boost::asio::ssl::context> ssl;
  try {
    // Any version this OpenSSL speaks from TLS 1.2 up; the controller's
    // identity is its pinned certificate, compared after the handshake, so
    // no authority is trusted and no verification mode is set.
    ssl = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ssl->native_handle(), TLS1_2_VERSION);
    ssl->use_certificate_chain_file(certificateFile);
    // Loaded after the certificate, so that OpenSSL checks the key against it; a key that does not
    // match ends in the handler below.
    ssl->use_private_key_file(privateKeyFile, boost::asio::ssl::context::pem);
  } catch (const boost::system::system_error &e) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Create SSL context from file failed: %1", LogArg::FromCStr(e.what()))
        .AddTag("errorCode:LCP00112");
    // A failure also discards the earlier context, so an SSL connection created after this reports
    // an incomplete host certificate until a later call succeeds.
    ssl_.reset();
    return false;
  }
  ssl_ = ssl;
  for (ConnMap::value_type &entry : conns_) {
    if (entry.second->GetConnConfig().sslEnabled) {
      entry.second->Reset();
    }
  }
  return true;
}

// Matches by address alone, so connections of several instances to one controller get the same
// configuration, and the first of duplicate list entries wins. A listed controller without a
// connection is passed over, since connections are created by registration.
void CtrlConnPool::UpdateControllers(const std::vector<ConnConfig> &controllers) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  ConnMap::iterator it = conns_.begin();
  while (it != conns_.end()) {
    // A copy, because Drop erases the entry with its key while the log line after it still needs
    // the address.
    const std::string address = it->first.address;
    const ConnConfig *found = nullptr;
    for (const ConnConfig &c : controllers) {
      if (c.server == address) {
        found = &c;
        break;
      }
    }
    CtrlConn &conn = *it->second;
    if (found) {
      // An unchanged configuration leaves the connection up. A changed one is stored before the
      // reset, so that the next attempt already uses it.
      if (!(*found == conn.GetConnConfig())) {
        VANTIC_LOG(Vantic::LVL_INFO, "controller configuration is updated, need to reset controller %1", Text(address));
        conn.SetConnConfig(*found);
        conn.Reset();
      }
      ++it;
      continue;
    }
    VANTIC_LOG(Vantic::LVL_INFO, "need to disconnect controller %1, it is not in the new controller list",
               Text(address));
    conn.ClearConnConfig();
    // With one app and a complete configuration, 2 users less a share of 1 have just become 1 less
    // 0. The app still counts, so the connection stays in the map and is merely reset.
    if (conn.GetAppUsers() > 0) {
      conn.Reset();
      ++it;
    } else {
      it = Drop(it);
      VANTIC_LOG(Vantic::LVL_INFO, "No user of connection %1, removed", Text(address));
    }
  }
}

}  // namespace ORVChannel
