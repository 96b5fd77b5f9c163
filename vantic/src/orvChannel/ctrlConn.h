// One connection of the agent to one controller: connects over TCP, runs
// the TLS handshake when the configuration asks for it, retries on a timer,
// writes outgoing messages one at a time as its scheduler releases them,
// checks and joins incoming frames and hands each message to the app of its
// type.
#ifndef VANTIC_ORVCHANNEL_CTRLCONN_H
#define VANTIC_ORVCHANNEL_CTRLCONN_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "framework/textUtil.h"
#include "orvChannel/appKey.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/refCounter.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
namespace system {
class error_code;
}  // namespace system
}  // namespace boost

namespace ORVChannel {

class CoreApp;
template <typename T>
class AsyncTimer;
template <typename T>
class AsyncTcpSession;
template <typename Conn>
class MsgSchedulerT;

// Created, started, configured, reset and stopped by the connection pool;
// shared through intrusive pointers (the pool's, the timer's, the
// scheduler's until it stops, the session's and reconnect work items').
//
// Threads and locks: everything runs under the channel lock. The session
// callbacks, the retry timer and the reconnect work item take it
// themselves, on I/O or work-group threads; every other operation is called
// with it held (most assert that it is available). Only the users count
// and the reference count are atomic.
class CtrlConn : public RefCounter<CtrlConn> {
 public:
  enum State { CONN_INIT = 0, CONN_CONNECTING = 1, CONN_CONNECTED = 2, CONN_END = 3 };
  typedef MsgSchedulerT<CtrlConn> Scheduler;
  typedef boost::system::error_code ErrorCode;

  // Bits of the hello flags; the exchange is done when they are exactly
  // kHelloDone.
  static const uint32_t kHelloSent = 1;
  static const uint32_t kHelloReceived = 16;
  static const uint32_t kHelloDone = kHelloSent | kHelloReceived;

  // Copies key and configuration, keeps 'ssl' (possibly empty) for life.
  // 'retryInterval' is in seconds.
  CtrlConn(const ControllerKey &key, const ConnConfig &config, const std::shared_ptr<boost::asio::ssl::context> &ssl,
           uint32_t retryInterval);
  ~CtrlConn() override;
  CtrlConn(const CtrlConn &) = delete;
  CtrlConn &operator=(const CtrlConn &) = delete;

  // "CONN_INIT" ... "CONN_END"; any other value stops the process.
  static const char *StateName(int state);

  // Creates the scheduler and the retry timer; the first attempt follows
  // in 1 s.
  void Start();
  // Final: no attempt, callback or write follows.
  void Stop();
  // Drops a connected connection; it reconnects 1 s later. A non-empty
  // 'reason' goes with the error line as its "reason" parameter.
  void Reset(const std::string &reason = "");

  // Takes 'msg' over and queues it, cut into fragments when it is longer
  // than the maximum packet length. False when it was refused (and freed).
  bool SendMsg(uint8_t *msg);
  // For the scheduler: takes 'msg' over and writes it; false when it could
  // not (the message is freed).
  bool WriteMsg(uint8_t *msg, uint32_t length);

  void SetMsgRate(uint32_t rate);
  uint32_t GetMsgRate();
  Scheduler *GetScheduler() const { return scheduler_.get(); }

  const ControllerKey &GetKey() const { return key_; }
  const ConnConfig &GetConnConfig() const;
  // Replaces the configuration; a configuration that was not complete
  // counts one user more from now on. The pool resets the connection after.
  void SetConnConfig(const ConnConfig &config);
  // A complete configuration is cleared to its address (port 0, no peer
  // name, SSL off, no certificate) and its user removed. Returns the users
  // left.
  uint32_t ClearConnConfig();
  // Atomic; return the users left.
  uint32_t AddUser();
  uint32_t RemoveUser();
  // The users that are apps: all users but those the configuration holds.
  uint32_t GetAppUsers() const;

  Vantic::Uuid GetControllerUUID() const { return controllerUuid_; }
  void SetControllerUUID(const Vantic::Uuid &uuid);
  // The current session's local address, "" without a session.
  std::string GetLocalAddress();
  State GetState() const { return state_; }

  // The maximum packet length this controller announced in its HELLO; 0
  // until it does (again after each reconnect). It is this connection's
  // own: what is sent to it is cut at it (at the default before it is
  // known), and its frames are taken up to it, or up to the default when
  // that is larger, so one controller's small value cannot cut off another.
  void SetPeerMaxPktLen(uint16_t length) { peerMaxPktLen_ = length; }
  uint16_t GetPeerMaxPktLen() const { return peerMaxPktLen_; }
  uint16_t SendMaxPktLen() const { return peerMaxPktLen_ != 0 ? peerMaxPktLen_ : kCtrlMsgDefaultMaxPktLen; }
  uint16_t RecvMaxPktLen() const {
    return peerMaxPktLen_ > kCtrlMsgDefaultMaxPktLen ? peerMaxPktLen_ : kCtrlMsgDefaultMaxPktLen;
  }

  // Keepalive bookkeeping of the core app.
  void AddHelloFlags(uint32_t bits) { helloFlags_ |= bits; }
  void ClearHelloFlags() { helloFlags_ = 0; }
  bool IsHelloDone() const { return helloFlags_ == kHelloDone; }
  uint32_t IncRxIdle() { return ++rxIdle_; }
  uint32_t IncTxIdle() { return ++txIdle_; }
  void ResetRxIdle() { rxIdle_ = 0; }
  void ResetTxIdle() { txIdle_ = 0; }
  uint32_t GetRxIdle() const { return rxIdle_; }
  uint32_t GetTxIdle() const { return txIdle_; }

  // Session callbacks, on I/O threads.
  void OnConnect(const ErrorCode &error);
  void OnHandshake(bool ok, const ErrorCode &error);
  void OnReadComplete(const ErrorCode &error, size_t bytes);
  void OnWriteComplete(const ErrorCode &error, size_t bytes);
  // Retry timer, on an I/O thread: one connect attempt.
  void OnRetryTimer();
  // Reconnect work item, on a work-group thread.
  void Reconnect();

 private:
  typedef AsyncTcpSession<CtrlConn> Session;

  bool IsConfigComplete() const;
  void SetState(State state);
  void SetReason(const std::string &reason);
  void ArmRetry(uint32_t seconds);
  void BecomeConnected();
  // For connect and handshake completions: false, after a line, once the
  // connection has stopped; stops the process in any state but connecting.
  bool StillConnecting();
  bool StartRead();
  // Takes the bytes of one read; false when the connection went down.
  bool ReceiveBytes(const ErrorCode &error, size_t bytes);
  void DispatchMsg(const uint8_t *msg, uint32_t length);
  void OnConnectionError(const std::string &reason = "");
  // Gives the in-flight buffers to the session, which frees them once none
  // of its writes can still read them.
  void RetireInFlight();

  const ControllerKey key_;
  ConnConfig config_;
  Vantic::Uuid controllerUuid_;
  const uint32_t retryInterval_;
  uint32_t rxIdle_ = 0;
  uint32_t txIdle_ = 0;
  std::shared_ptr<AsyncTimer<CtrlConn>> retryTimer_;
  CtrlMsgReceiver receiver_;
  boost::intrusive_ptr<Scheduler> scheduler_;
  std::deque<uint8_t *> inFlight_;
  State state_ = CONN_INIT;
  uint32_t helloFlags_ = 0;
  uint16_t peerMaxPktLen_ = 0;
  std::atomic<uint32_t> users_{1};
  uint32_t configUsers_ = 1;  // the share of users_ that stands for the configuration
  const std::shared_ptr<boost::asio::ssl::context> ssl_;
  uint16_t localPort_ = 0;
  std::shared_ptr<Session> session_;
  boost::intrusive_ptr<CoreApp> coreApp_;
  // Reads land here, in memory that lives as long as any session of this
  // connection; the receiver copies them out.
  uint8_t readBuf_[16384];
};

}  // namespace ORVChannel

#endif
