// The pool of controller connections, one process-wide instance: at most one
// connection per controller key, created when the first app registers its
// use of the controller and dropped when the last one leaves. It also holds
// what all connections share: the TLS client context, the maximum packet
// length, the keepalive interval, the session-id counter and the last
// disconnect reason of every controller.
#ifndef VANTIC_ORVCHANNEL_CTRLCONNPOOL_H
#define VANTIC_ORVCHANNEL_CTRLCONNPOOL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "framework/textUtil.h"
#include "orvChannel/appKey.h"
#include "orvChannel/refCounter.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace ORVChannel {

class ConnConfig;
class CtrlConn;

// Created once by IOWorker::StartAll, after the app manager; never replaced.
// Every field is guarded by the channel lock: callers hold it, and the
// operations that change the connections assert that it is available.
class CtrlConnPool : public RefCounter<CtrlConnPool> {
 public:
  typedef std::map<ControllerKey, boost::intrusive_ptr<CtrlConn>> ConnMap;

  // Creates the pool; a second call stops the process.
  static boost::intrusive_ptr<CtrlConnPool> CreateInstance();
  // The pool; before CreateInstance the process stops.
  static boost::intrusive_ptr<CtrlConnPool> GetInstance();

  ~CtrlConnPool() override;

  // Shared values, set by the controllers' HELLOs.
  uint16_t GetMaxPktLen() const { return maxPktLen_; }
  void SetMaxPktLen(uint16_t length) { maxPktLen_ = length; }
  uint16_t GetKeepAliveInterval() const { return keepAliveInterval_; }
  void SetKeepAliveInterval(uint16_t seconds) { keepAliveInterval_ = seconds; }
  // The id of the next controller session to come up; advances the
  // counter.
  uint32_t TakeSessionId() { return sessionId_++; }

  const ConnMap &GetConnections() const;
  // The connection of 'key', or null.
  boost::intrusive_ptr<CtrlConn> FindConn(const ControllerKey &key) const;

  // Per-key forms of the connection's operations; without a connection
  // they do nothing or return the default said.
  void AddHelloFlags(const ControllerKey &key, uint32_t bits);
  bool IsHelloDone(const ControllerKey &key) const;  // false
  void ResetConnection(const ControllerKey &key);
  void SetMsgFrequency(const ControllerKey &key, uint32_t rate);
  void SetPeerMaxPktLen(const ControllerKey &key, uint16_t length);
  uint32_t GetMsgFrequency(const ControllerKey &key) const;  // 0
  void SetControllerUUID(const ControllerKey &key, const Vantic::Uuid &uuid);
  Vantic::Uuid GetControllerUUID(const ControllerKey &key) const;  // zero
  std::string GetLocalAddress(const ControllerKey &key) const;     // ""
  // Copies the connection's configuration into '*out'; false without one.
  bool GetConnConfig(const ControllerKey &key, ConnConfig *out) const;
  // Sets '*exists' to whether 'key' has a connection and returns whether it
  // is connected.
  bool IsConnected(const ControllerKey &key, bool *exists) const;

  // An app starts using the controller: creates and starts the connection
  // for the first user, and tells a later app at once when the controller
  // is ready. Always true.
  bool RegisterAppConn(const ControllerKey &key, const AppKey &app);
  // An app stops using the controller; the connection is stopped and
  // dropped when no app uses it any more. False without a connection.
  bool UnregisterAppConn(const ControllerKey &key, const AppKey &app);

  // Takes 'msg' over and hands it to the controller's connection; false
  // (the message freed) without one or when the connection refuses it.
  bool SendMsg(const ControllerKey &key, uint8_t *msg);

  // The last reason a connection to 'key' failed; "" erases it.
  void SetDisconnectReason(const ControllerKey &key, const std::string &reason);
  std::string GetDisconnectReason(const ControllerKey &key) const;

  // Rebuilds the TLS client context from the host's PEM key and
  // certificate files and resets the TLS connections; on failure (logged
  // with LCP00112) the pool keeps no context and returns false. Called by
  // Configuration::SetHostCertFiles.
  bool SetHostCertFiles(const std::string &privateKeyFile, const std::string &certificateFile);
  // Acts on a new controller list: resets the connections of changed
  // controllers and clears those of removed ones. Called by
  // Configuration::SetControllerList.
  void UpdateControllers(const std::vector<ConnConfig> &controllers);

 private:
  CtrlConnPool();
  // Stops the connection of 'it', erases it and returns its successor.
  ConnMap::iterator Drop(ConnMap::iterator it);

  ConnMap conns_;
  uint32_t sessionId_ = 1;
  std::shared_ptr<boost::asio::ssl::context> ssl_;
  uint16_t maxPktLen_;
  uint16_t keepAliveInterval_ = 10;
  std::map<ControllerKey, std::string> reasons_;
};

}  // namespace ORVChannel

#endif
