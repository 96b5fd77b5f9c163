/*
 * Carries one controller connection from its first attempt to its end. The retry timer creates a
 * session and starts a TCP connect; its completion leads to the connected state, directly or
 * through a TLS handshake, and a failure on the way arms the timer again. Once connected, one read
 * at a time feeds the receiver, which passes messages on to the apps, while the scheduler releases
 * queued messages for writing and is told when a write has ended. An error posts a work item that
 * clears what belonged to the old stream and arms the timer. Stopping is final: late callbacks
 * check the state and return.
 */
#include "orvChannel/ctrlConn.h"

#include <mutex>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/asyncTcpSession.h"
#include "orvChannel/coreApp.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/msgScheduler.h"
#include "orvChannel/workGroup.h"

namespace ORVChannel {

namespace {

const int32_t kUsPerSecond = 1000000;
// After a connected connection went down, and before the first attempt.
const uint32_t kFirstAttemptSeconds = 1;

// Recursive, so a thread that already holds the channel lock can take it again instead of blocking
// on itself.
typedef std::lock_guard<std::recursive_mutex> ChannelLock;

LogArg Text(const std::string &s) { return LogArg::FromString(s); }

}  // namespace

CtrlConn::CtrlConn(const ControllerKey &key, const ConnConfig &config,
                   const std::shared_ptr<boost::asio::ssl::context> &ssl, uint32_t retryInterval)
    : key_(key), config_(config), retryInterval_(retryInterval), ssl_(ssl) {
  boost::intrusive_ptr<App> core = AppManager::GetInstance()->FindAppExact(AppKey(kAppTypeCore, key_.instance));
  // The cast gives null both when no core app was found and when the app found is of another type;
  // BecomeConnected then skips the HELLO.
  coreApp_ = dynamic_cast<CoreApp *>(core.get());
  VANTIC_LOG(Vantic::LVL_TRIVIA, "CtrlConn construct, Obj is %1", LogArg::FromPointer(this));
}

CtrlConn::~CtrlConn() {
  VANTIC_LOG(Vantic::LVL_TRIVIA, "controller connection %1 destructed", Text(key_.ToString()));
  // Only a connection that was never started or stopped gets here with
  // buffers: a session, which would hold the connection, is gone.
  for (uint8_t *msg : inFlight_) {
    CtrlMsgFree(msg);
  }
}

const char *CtrlConn::StateName(int state) {
  switch (state) {
    case CONN_INIT:
      return "CONN_INIT";
    case CONN_CONNECTING:
      return "CONN_CONNECTING";
    case CONN_CONNECTED:
      return "CONN_CONNECTED";
    case CONN_END:
      return "CONN_END";
  }
  VANTIC_ASSERT(false);
  return "";
}

// A certificate is required only with SSL on: a server and a non-zero port are enough without it.
// SetConnConfig and ClearConnConfig use the answer to decide whether the count of users changes.
bool CtrlConn::IsConfigComplete() const {
  return !config_.server.empty() && config_.port != 0 && (!config_.sslEnabled || config_.GetCertificate() != nullptr);
}

// Moving to the state already held trips the assertion, so a caller that may come late has to test
// the state first, as Reconnect does.
void CtrlConn::SetState(State state) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(state != state_);
  VANTIC_LOG(Vantic::LVL_INFO, "Connection %1: Transition from %2 to %3", Text(key_.ToString()),
             LogArg::FromCStr(StateName(state_)), LogArg::FromCStr(StateName(state)));
  state_ = state;
}

// The pool keeps the reason by key, outside this object, so it stays readable while the connection
// retries. BecomeConnected passes an empty string, which erases it.
void CtrlConn::SetReason(const std::string &reason) { CtrlConnPool::GetInstance()->SetDisconnectReason(key_, reason); }

// Does nothing before Start and after Stop, when there is no timer. The product is a signed 32-bit
// number of microseconds, so 'seconds' must not exceed 2147.
void CtrlConn::ArmRetry(uint32_t seconds) {
  if (retryTimer_) {
    retryTimer_->Start(static_cast<int32_t>(seconds) * kUsPerSecond);
  }
}

void CtrlConn::Start() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (scheduler_) {
    scheduler_->Stop();
  }
  scheduler_ = new Scheduler(this);
  // The timer has to exist before ArmRetry below, which would otherwise do nothing and leave the
  // connection without a first attempt.
  retryTimer_ = std::make_shared<AsyncTimer<CtrlConn>>(IOWorker::GetIoService(), &CtrlConn::OnRetryTimer, this);
  SetState(CONN_CONNECTING);
  ArmRetry(kFirstAttemptSeconds);
}

// Has to run while session_ is still set if a write may be pending, since without a session the
// buffers are freed at once. The emptied list keeps OnWriteComplete and the destructor from
// freeing them a second time.
void CtrlConn::RetireInFlight() {
  for (uint8_t *msg : inFlight_) {
    if (session_) {
      session_->AdoptBuffer(msg);
    } else {
      CtrlMsgFree(msg);
    }
  }
  inFlight_.clear();
}

// The caller needs a reference of its own, because the timer, the scheduler and the session may
// give up theirs in here. The state changes first, so a callback waiting for the channel lock
// finds CONN_END when it gets in.
void CtrlConn::Stop() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  VANTIC_ASSERT(state_ != CONN_END);
  SetState(CONN_END);
  if (retryTimer_) {
    retryTimer_->Stop();
    retryTimer_.reset();
  }
  if (scheduler_) {
    scheduler_->Stop();
  }
  // Comes before session_.reset(): with the pointer gone the buffers would be freed here while a
  // write could still be reading them.
  RetireInFlight();
  if (session_) {
    session_->Close();
    session_.reset();
  }
  receiver_.Reset();
}

// Has an effect only in CONN_CONNECTED. A connection still trying is left to its timer, and its
// next attempt reads config_ afresh.
void CtrlConn::Reset(const std::string &reason) {
  VANTIC_LOG(Vantic::LVL_VERBOSE, "Connection Reset: %1!", Text(key_.ToString()));
  OnConnectionError(reason);
}

// Ownership of 'msg' ends here whatever the result. The fragments are buffers of their own, so the
// original is freed after splitting on success and on failure alike.
bool CtrlConn::SendMsg(uint8_t *msg) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  uint16_t maxPktLen = SendMaxPktLen();
  uint16_t length = CtrlMsgGetLength(msg);
  if (length <= maxPktLen) {
    if (scheduler_ && scheduler_->EnqueueMsg(msg)) {
      scheduler_->TrySend();
      return true;
    }
    VANTIC_LOG(Vantic::LVL_TRIVIA, "Failed to send message in connection %1", Text(key_.ToString()));
    CtrlMsgFree(msg);
    return false;
  }
  // The HELLO never lets the maximum fall below 16, which leaves at least
  // one payload byte per fragment; a smaller one refuses the message.
  CtrlMsgList fragments = CtrlMsgSplit(msg, maxPktLen);
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (!scheduler_ || !scheduler_->EnqueueMsg(fragments[i])) {
      // The refused fragment and those behind it are still owned here. With five fragments and the
      // third refused, i is 2: numbers 2, 3 and 4 are freed, while 0 and 1 stay with the
      // scheduler. The cleared list then marks the failure for the check below.
      for (size_t j = i; j < fragments.size(); ++j) {
        CtrlMsgFree(fragments[j]);
      }
      fragments.clear();
      break;
    }
    scheduler_->TrySend();
  }
  CtrlMsgFree(msg);
  if (fragments.empty()) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "Failed to send message in connection %1", Text(key_.ToString()));
    return false;
  }
  return true;
}

bool CtrlConn::WriteMsg(uint8_t *msg, uint32_t length) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Failed to send message because connection %1 is down", Text(key_.ToString()))
        .AddTag("errorCode:LCP00018");
    CtrlMsgFree(msg);
    return false;
  }
  if (!session_->Write(msg, length)) {
    VANTIC_LOG(Vantic::LVL_ERROR, "%1: Exception when issuing async write", Text(key_.ToString()))
        .AddTag("errorCode:LCP00016");
    CtrlMsgFree(msg);
    OnConnectionError();
    return false;
  }
  // Recorded only after the session accepted the write, so the failure path above can free the
  // buffer itself. OnWriteComplete needs the channel lock held here and thus finds the buffer in
  // the list.
  inFlight_.push_back(msg);
  scheduler_->SetTxOngoing(true);
  return true;
}

// Needs Start to have run, as that creates the scheduler.
void CtrlConn::SetMsgRate(uint32_t rate) {
  scheduler_->SetMsgRate(rate);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "Connection %1 SetMsgRate to %2", Text(key_.ToString()), LogArg::FromUInt(rate));
}

uint32_t CtrlConn::GetMsgRate() { return scheduler_->GetMsgRate(); }

// Returns a reference to the live configuration, so a caller that wants it beyond the channel lock
// has to copy it.
const ConnConfig &CtrlConn::GetConnConfig() const {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  return config_;
}

void CtrlConn::SetConnConfig(const ConnConfig &config) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // Tests the old configuration, so it must come before the copy. Both counters rise together,
  // which leaves the number of app users as it was: with one app, 2 users less 1 becomes 3 less 2.
  if (!IsConfigComplete()) {
    AddUser();
    ++configUsers_;
  }
  if (&config != &config_) {
    config_ = config;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "set controller configuration: %1", Text(config_.ToString()));
}

uint32_t CtrlConn::ClearConnConfig() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  // An incomplete configuration stays as it is and gives back no user. The test has to precede
  // config_.Reset(), which makes the configuration incomplete.
  if (!IsConfigComplete()) {
    return users_;
  }
  config_.Reset();
  if (configUsers_ > 0) {
    --configUsers_;
  }
  return RemoveUser();
}

uint32_t CtrlConn::AddUser() { return ++users_; }

// Each call must match a user counted before, because the count is unsigned and would wrap below
// 0.
uint32_t CtrlConn::RemoveUser() { return --users_; }

uint32_t CtrlConn::GetAppUsers() const {
  // The atomic is read once, so that the comparison and the subtraction see the same value. A new
  // connection has 1 user and a configuration share of 1, giving 0 apps; after one AddUser it is 2
  // less 1, giving 1.
  uint32_t users = users_;
  return users > configUsers_ ? users - configUsers_ : 0;
}

void CtrlConn::SetControllerUUID(const Vantic::Uuid &uuid) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  controllerUuid_ = uuid;
  VANTIC_LOG(Vantic::LVL_VERBOSE, "set controller %1 UUID: %2", Text(key_.ToString()),
             Text(Vantic::UuidToString(uuid)));
}

std::string CtrlConn::GetLocalAddress() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  return session_ ? session_->GetLocalAddress() : std::string();
}

void CtrlConn::OnRetryTimer() {
  ChannelLock lock(IOWorker::GetMutex());
  // Stop may have run while this callback was waiting for the channel lock.
  if (state_ == CONN_END) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "connection %1 is destroyed", Text(key_.ToString()));
    return;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTING);
  session_ = std::make_shared<Session>(IOWorker::GetIoService(), this, &CtrlConn::OnConnect, &CtrlConn::OnHandshake,
                                       &CtrlConn::OnReadComplete, &CtrlConn::OnWriteComplete);
  uint32_t port = static_cast<uint32_t>(config_.port);
  // The attempt goes to the address in the key; config_.server appears only in the log line. If
  // the connect cannot even be started, the retry is armed right here, and otherwise OnConnect or
  // OnHandshake decides what follows.
  if (!session_->Connect(key_.address, port)) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "cannot connect to the server, ip %1, port %2!", Text(config_.server),
               LogArg::FromInt(config_.port));
    SetReason("connection_refused");
    ArmRetry(retryInterval_);
    return;
  }
  VANTIC_LOG(Vantic::LVL_VERBOSE, "TCP connection started: %1:%2", Text(key_.ToString()),
             LogArg::FromInt(config_.port));
}

// The order matters: WriteMsg and StartRead refuse to work outside CONN_CONNECTED, and Reconnect
// left the queue closed, so both are changed before the HELLO is sent. Reading starts last.
void CtrlConn::BecomeConnected() {
  scheduler_->SetQueueOpen(true);
  SetState(CONN_CONNECTED);
  SetReason("");
  if (coreApp_) {
    coreApp_->SendHello(key_);
  }
  StartRead();
}

bool CtrlConn::StillConnecting() {
  if (state_ == CONN_END) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "connection disabled after socket created: %1.", Text(key_.ToString()));
    return false;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTING);
  return true;
}

// With SSL on, a successful connect only starts the handshake: the state stays CONN_CONNECTING
// until OnHandshake. A handshake that cannot be started is handled like a failed connect, with a
// retry.
void CtrlConn::OnConnect(const ErrorCode &error) {
  ChannelLock lock(IOWorker::GetMutex());
  if (!StillConnecting()) {
    return;
  }
  if (!error) {
    bool started = true;
    if (config_.sslEnabled) {
      started = ssl_ && session_->DoSSLHandShake(*ssl_, config_.GetCertificate());
    }
    if (started) {
      // A write cut off by the last reconnect may have left this mark set, as neither Reconnect
      // nor a write completion arriving outside CONN_CONNECTED clears it. It has to be gone before
      // the HELLO is sent.
      scheduler_->SetTxOngoing(false);
      localPort_ = session_->GetLocalPort();
      if (!config_.sslEnabled) {
        BecomeConnected();
      }
      VANTIC_LOG(Vantic::LVL_INFO, "TCP connection established: %1, local addr: %2:%3", Text(key_.ToString()),
                 Text(GetLocalAddress()), LogArg::FromUInt(localPort_));
      return;
    }
  }
  // With SSL on, missing certificates take precedence over the connect error: a refused connect
  // without a host context is reported as "incomplete_host_cert". If the handshake fails to start
  // although both certificates are there, the previous reason stays.
  if (!config_.sslEnabled) {
    if (error) {
      SetReason("connection_refused");
    }
  } else if (!ssl_) {
    VANTIC_LOG(Vantic::LVL_ERROR,
               "Host certificate does not exist, need to restart vantic to create local "
               "certificate")
        .AddTag("errorCode:LCP00023");
    SetReason("incomplete_host_cert");
  } else if (config_.GetCertificate() == nullptr) {
    SetReason("incomplete_controller_cert");
  } else if (error) {
    SetReason("connection_refused");
  }
  ArmRetry(retryInterval_);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "TCP connection retry: %1.", Text(key_.ToString()));
}

void CtrlConn::OnHandshake(bool ok, const ErrorCode &error) {
  ChannelLock lock(IOWorker::GetMutex());
  if (!StillConnecting()) {
    return;
  }
  if (ok) {
    BecomeConnected();
    return;
  }
  ArmRetry(retryInterval_);
  VANTIC_LOG(Vantic::LVL_VERBOSE, "TCP connection retry: %1.", Text(key_.ToString()));
  // An error code means that the handshake itself broke off; a failure without one means that this
  // side turned down the controller's certificate.
  SetReason(error ? "controller_rejected_host_cert" : "host_rejected_controller_cert");
}

// Called on becoming connected and after the bytes of the previous read have been used up, so two
// reads of a session never share readBuf_ at the same time.
bool CtrlConn::StartRead() {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "Skip async read: connection %1 is in %2 state", Text(key_.ToString()),
               LogArg::FromCStr(StateName(state_)));
    return false;
  }
  if (!session_->Read(readBuf_, sizeof readBuf_)) {
    VANTIC_LOG(Vantic::LVL_ERROR, "%1: Exception when issuing async read", Text(key_.ToString()))
        .AddTag("errorCode:LCP00016");
    OnConnectionError();
    return false;
  }
  return true;
}

void CtrlConn::OnReadComplete(const ErrorCode &error, size_t bytes) {
  ChannelLock lock(IOWorker::GetMutex());
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "Skip scheduled async read callback: connection %1 is in %2 state",
               Text(key_.ToString()), LogArg::FromCStr(StateName(state_)));
    return;
  }
  if (ReceiveBytes(error, bytes)) {
    StartRead();
  }
}

bool CtrlConn::ReceiveBytes(const ErrorCode &error, size_t bytes) {
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Skip receiving message: connection %1 is in %2 state", Text(key_.ToString()),
               LogArg::FromCStr(StateName(state_)))
        .AddTag("errorCode:LCP00018");
    return false;
  }
  if (error) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Async read failed on connection %1: error = %2", Text(key_.ToString()),
               Text(error.message()))
        .AddTag("errorCode:LCP00016");
    // The reason is stored before the reconnect is posted and remains until the next successful
    // connect erases it.
    SetReason("other_ssl_error: " + error.message());
    OnConnectionError();
    return false;
  }
  if (bytes == 0) {
    VANTIC_LOG(Vantic::LVL_ERROR, "Async read callback failed, connection %1 was shutdown by peer.",
               Text(key_.ToString()))
        .AddTag("errorCode:LCP00016");
    SetReason("other_error: receiving message failed");
    OnConnectionError();
    return false;
  }
  const uint8_t *data = readBuf_;
  size_t left = bytes;
  // Messages usually lie in place in readBuf_, which no read overwrites
  // before this call has ended.
  CtrlMsgReceiver::Result result =
      receiver_.ConsumeEach(&data, &left, RecvMaxPktLen(), [this](const uint8_t *msg, uint32_t length) {
        // Incoming messages of whatever type count as a sign of life, and the counter is back at 0
        // before the app sees the message.
        rxIdle_ = 0;
        DispatchMsg(msg, length);
        // The app may have reset or stopped the connection: the bytes
        // left belong to a stream that is over.
        return state_ == CONN_CONNECTED;
      });
  switch (result) {
    case CtrlMsgReceiver::NEED_MORE:
      return true;
    // The callback ended the loop because the state had left CONN_CONNECTED, so there is no error
    // to raise and no further read to start.
    case CtrlMsgReceiver::MESSAGE:
      return false;
    // This case and those below end in OnConnectionError: after a framing error the start of the
    // next message is unknown, so the stream is given up rather than skipped forward.
    case CtrlMsgReceiver::BAD_LENGTH:
      VANTIC_LOG(Vantic::LVL_ERROR, "Received bad message on %1: wrong message length %2", Text(key_.ToString()),
                 LogArg::FromUInt(receiver_.BadLength()))
          .AddTag("errorCode:LCP00016");
      SetReason("other_error: received wrong message length");
      break;
    case CtrlMsgReceiver::BAD_MARKER: {
      const uint8_t *h = receiver_.Header();
      VANTIC_LOG(Vantic::LVL_ERROR, "Received bad message on %1: wrong marker %2:%3:%4", Text(key_.ToString()),
                 LogArg::FromUInt(h[1]), LogArg::FromUInt(h[2]), LogArg::FromUInt(h[3]))
          .AddTag("errorCode:LCP00016");
      SetReason("other_error: received wrong marker");
      break;
    }
    case CtrlMsgReceiver::TOO_LARGE:
      VANTIC_LOG(Vantic::LVL_ERROR, "Received bad message on %1: fragments exceed %2 messages or %3 bytes",
                 Text(key_.ToString()), LogArg::FromUInt(CtrlMsgReceiver::kMaxFragments),
                 LogArg::FromUInt(CtrlMsgReceiver::kMaxMergedLen))
          .AddTag("errorCode:LCP00016");
      SetReason("other_error: received wrong message length");
      break;
    case CtrlMsgReceiver::EMPTY_MERGE:
      VANTIC_LOG(Vantic::LVL_ERROR, "Received bad message on %1: wrong message length %2", Text(key_.ToString()),
                 LogArg::FromUInt(kCtrlMsgHdrLen))
          .AddTag("errorCode:LCP00016");
      SetReason("other_error: received wrong message length");
      break;
  }
  OnConnectionError();
  return false;
}

// The message type picks the app within this connection's instance; without such an app the
// message is dropped. 'msg' may point into readBuf_, so an app has to copy what it wants to keep
// after the call.
void CtrlConn::DispatchMsg(const uint8_t *msg, uint32_t length) {
  uint16_t type = CtrlMsgGetMsgType(msg);
  VANTIC_LOG(Vantic::LVL_TRIVIA, "get a message from controller type %1 len %2 protocolID %3 from source port %4",
             LogArg::FromUInt(type), LogArg::FromUInt(length), LogArg::FromUInt(CtrlMsgGetProtocolId(msg)),
             LogArg::FromUInt(localPort_));
  boost::intrusive_ptr<App> app = AppManager::GetInstance()->FindApp(type, key_.instance);
  if (app) {
    app->ReceiveMsg(msg, length, key_);
  }
}

// The buffers are freed first, whatever the error or the state. After Stop or Reconnect the list
// has been emptied by RetireInFlight, and the session owns them instead.
void CtrlConn::OnWriteComplete(const ErrorCode &error, size_t) {
  ChannelLock lock(IOWorker::GetMutex());
  while (!inFlight_.empty()) {
    uint8_t *msg = inFlight_.front();
    inFlight_.pop_front();
    if (!error) {
      VANTIC_LOG(Vantic::LVL_TRIVIA, "Send a message (type %1 len %2) to controller %3:%4, from source port %5",
                 LogArg::FromUInt(CtrlMsgGetProtocolId(msg)), LogArg::FromUInt(CtrlMsgGetLength(msg)),
                 Text(key_.ToString()), LogArg::FromInt(config_.port), LogArg::FromUInt(localPort_));
    }
    CtrlMsgFree(msg);
  }
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(Vantic::LVL_VERBOSE, "Skip scheduled async write callback: connection %1 is in %2 state",
               Text(key_.ToString()), LogArg::FromCStr(StateName(state_)));
    return;
  }
  // Has to precede TrySend, since the scheduler would otherwise still count the finished write as
  // under way.
  scheduler_->SetTxOngoing(false);
  if (!error) {
    txIdle_ = 0;
    scheduler_->TrySend();
    return;
  }
  VANTIC_LOG(Vantic::LVL_ERROR, "%1: Async write failed: error = %2", Text(key_.ToString()), Text(error.message()))
      .AddTag("errorCode:LCP00016");
  SetReason("other_ssl_error: " + error.message());
  OnConnectionError();
}

// The teardown is posted, not run here, because callers may be inside the receive loop or a send
// by the scheduler, whose receiver and queue Reconnect clears. Until the work item runs the state
// remains CONN_CONNECTED, so several errors can each post one; an item that finds CONN_CONNECTING
// returns.
void CtrlConn::OnConnectionError(const std::string &reason) {
  VANTIC_ASSERT(IOWorker::LockAvailable());
  if (state_ != CONN_CONNECTED) {
    return;
  }
  // The reason is otherwise only on a verbose line, which the default level
  // leaves out.
  VANTIC_LOG(Vantic::LVL_ERROR, "Connection error with controller %1 on source port %2, triggering reconnect",
             Text(key_.ToString()), LogArg::FromUInt(localPort_))
      .AddTag("errorCode:LCP00016")
      .AddTag(reason.empty() ? "" : "reason:" + reason);
  WorkGroup::GetInstance()->Post(std::make_shared<WorkItemImpl<CtrlConn>>(&CtrlConn::Reconnect, this));
}

void CtrlConn::Reconnect() {
  ChannelLock lock(IOWorker::GetMutex());
  if (state_ == CONN_INIT || state_ == CONN_CONNECTING || state_ == CONN_END) {
    return;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTED);
  SetState(CONN_CONNECTING);
  // The HELLO exchange and the announced packet length belong to the old stream. Until the
  // controller announces a length again, messages are cut at the default.
  ClearHelloFlags();
  peerMaxPktLen_ = 0;
  rxIdle_ = 0;
  txIdle_ = 0;
  // Closed before it is cleared, and opened again only by BecomeConnected, so no message meant for
  // the old stream goes out ahead of the new HELLO. The receiver likewise forgets a half-received
  // message, which the new stream would not continue.
  scheduler_->SetQueueOpen(false);
  scheduler_->ClearQueue();
  receiver_.Reset();
  boost::intrusive_ptr<Event> down(new CtrlConnEvent(key_, kCtrlConnDown));
  AppManager::GetInstance()->PostEvent(down);
  RetireInFlight();
  if (session_) {
    session_->Close();
  }
  // The first attempt comes after 1 s and later ones retryInterval_ seconds after each failure.
  // The closed session stays in session_ until that attempt replaces it.
  ArmRetry(kFirstAttemptSeconds);
}

}  // namespace ORVChannel
