/*
 * Sends key requests to a key manager over TLS and hands the answers, or the failed requests, to
 * the host. A timer drives Connect, whose completions lead through OnConnect and OnHandshake to a
 * connected session; there KickSend has SendKeyRequest posted, OnWrite starts the read, and OnRead
 * handles the answer before it kicks the next send. An I/O failure goes through PostReset to
 * HandleReset, which puts the session back to connecting. Request lists move between
 * requestQueue_, retry_ and inFlight_ under sessionLock_. Start must come first; Close does not
 * report waiting requests, FailPending does.
 */
#include "qen/kmSession.h"

#include <openssl/x509.h>

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "framework/logger.h"
#include "orvChannel/asyncTcpSession.h"
#include "orvChannel/ctrlConn.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const char kAnswerTag[] = "errorCode:LCP01303";
const char kClientTag[] = "errorCode:LCP01304";
const char kCertTag[] = "errorCode:LCP01310";

LogArg Text(const std::string &text) { return LogArg::FromString(text); }

}  // namespace

// The same states, and texts, as a controller connection's.
static_assert(static_cast<int>(CONN_INIT) == ORVChannel::CtrlConn::CONN_INIT &&
                  static_cast<int>(CONN_CONNECTING) == ORVChannel::CtrlConn::CONN_CONNECTING &&
                  static_cast<int>(CONN_CONNECTED) == ORVChannel::CtrlConn::CONN_CONNECTED &&
                  static_cast<int>(CONN_END) == ORVChannel::CtrlConn::CONN_END,
              "session states");

// Passing the number straight on is right only while the assertion above holds: both enums must
// keep equal values.
const char *StateName(int state) { return ORVChannel::CtrlConn::StateName(state); }

// No timer is made here, because a timer takes a counted reference to the session, which Start may
// do only once the caller holds one. Timer delays are passed as int32_t microseconds, so idleUs
// must stay below 2^31: the default 120000000 (120 s) fits, 2200000000 would not.
KmSession::KmSession(const KmServerKey &key, const std::shared_ptr<boost::asio::ssl::context> &sslContext,
                     const std::shared_ptr<boost::asio::io_context> &io, uint32_t retryInterval, KmSessionHost *host,
                     uint32_t idleUs)
    : key_(key),
      sslContext_(sslContext),
      io_(io),
      host_(host),
      requestQueue_(kQueueLimit, false, false),
      retryInterval_(retryInterval),
      idleUs_(idleUs),
      policy_(std::chrono::seconds(retryInterval), std::chrono::seconds(kStepDeadlineSeconds)) {}

KmSession::~KmSession() {
  // A session that was started is normally closed by now, since its timers hold references until
  // Close drops them. This covers one that never was, still in CONN_INIT.
  if (state_ != CONN_END) {
    Close();
  }
  requestQueue_.Clear();
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: KmSession to server is destructed %1: ", Text(Name()));
}

void KmSession::Start() {
  connectTimer_ = std::make_shared<Timer>(*io_, &KmSession::Connect, boost::intrusive_ptr<KmSession>(this));
  stepTimer_ = std::make_shared<Timer>(*io_, &KmSession::StepOverdue, boost::intrusive_ptr<KmSession>(this));
  // Must precede the timer: Connect asserts that the state is CONN_CONNECTING. The first attempt
  // takes the same timer path as later ones, with a delay of 0.
  Transition(CONN_CONNECTING);
  connectTimer_->Start(0);
}

// Callers must check the current state first, as a transition to the same state trips the
// assertion. state_ is atomic because QueueKeys and ScheduleSend read it from other threads.
void KmSession::Transition(int next) {
  VANTIC_ASSERT(next != state_);
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: Session %1: Transition from %2 to %3", Text(Name()),
             LogArg::FromCStr(StateName(state_)), LogArg::FromCStr(StateName(next)));
  state_ = next;
}

std::string KmSession::GetLocalAddress() { return tcpSession_ ? tcpSession_->GetLocalAddress() : std::string(); }

// The previous attempt's socket goes with it, so that a failed attempt
// leaves nothing open at the key manager.
void KmSession::ReleaseTcpSession() {
  if (tcpSession_) {
    tcpSession_->Close();
    tcpSession_.reset();
  }
}

// Leaves the state at CONN_CONNECTING, which Connect expects when the timer fires. The step timer
// is cancelled so that the failed attempt's deadline does not run on into the pause.
void KmSession::Retry() {
  stepTimer_->Cancel();
  connectTimer_->Start(static_cast<int32_t>(policy_.Ended().count()));
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: TCP connection retry: %1.", Text(Name()));
}

// One timer serves both the connect and the handshake step, so its expiry alone does not tell
// which step it was set for; StepOverdue asks the policy.
void KmSession::StartStep(KmConnectPolicy::Duration limit) { stepTimer_->Start(static_cast<int32_t>(limit.count())); }

// A key manager that takes the connect or the handshake and then says
// nothing (or one byte now and then) would hold the session, and every
// policy queued on it, for ever.
void KmSession::StepOverdue() {
  // An expiry can arrive after the attempt has moved on: connected, closed, or already in the
  // handshake with a later deadline. Failing the attempt then would tear down a healthy
  // connection.
  if (state_ != CONN_CONNECTING || !policy_.Overdue(KmConnectPolicy::Clock::now())) {
    return;
  }
  // Read before Retry, which reports the attempt as ended to the policy.
  const bool connect = policy_.Current() == KmConnectPolicy::kConnect;
  if (Paced()) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: %1 to key manager %2 did not complete within %3 s",
               LogArg::FromCStr(connect ? "TCP connect" : "TLS handshake"), Text(Name()),
               LogArg::FromUInt(kStepDeadlineSeconds))
        .AddTag(kClientTag);
  }
  host_->SetDisconnectReason(key_, connect ? "connect_timeout" : "handshake_timeout");
  ReleaseTcpSession();
  Retry();
}

// Asks the policy whether a line may be written; 'held' receives the number suppressed since the
// last one. With 3 held back, the next admitted failure first writes a line saying so. Callers
// guard only the log line with this: the recovery steps run either way.
bool KmSession::Paced() {
  uint32_t held = 0;
  if (!policy_.Admit(KmConnectPolicy::Clock::now(), &held)) {
    return false;
  }
  if (held > 0) {
    VANTIC_LOG(LVL_INFO, "[QEN]: %1 more failure lines of key manager %2 were held back in the last %3 s",
               LogArg::FromUInt(held), Text(Name()), LogArg::FromUInt(retryInterval_));
  }
  return true;
}

void KmSession::Connect() {
  // Close may have run while this call was already on its way from the timer.
  if (state_ == CONN_END) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: connection %1 is destroyed", Text(Name()));
    return;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTING);
  ReleaseTcpSession();
  // A new TCP session is made for every attempt. It holds a counted reference to this session,
  // which is why ReleaseTcpSession has to drop it for the session to be freed.
  tcpSession_ = std::make_shared<TcpSession>(*io_, boost::intrusive_ptr<KmSession>(this), &KmSession::OnConnect,
                                             &KmSession::OnHandshake, &KmSession::OnRead, &KmSession::OnWrite);
  ++connectAttempts_;
  // Armed before the connect is issued, so the deadline covers the whole step.
  StartStep(policy_.Connecting(KmConnectPolicy::Clock::now()));
  // False means the connect could not even be issued, so the next attempt is scheduled here with
  // the same timer steps as Retry.
  if (!tcpSession_->Connect(key_.host, key_.port)) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: cannot connect to the server, ip %1, port %2!", Text(key_.host),
               LogArg::FromUInt(key_.port));
    host_->SetDisconnectReason(key_, "connection_refused");
    ReleaseTcpSession();
    stepTimer_->Cancel();
    connectTimer_->Start(static_cast<int32_t>(policy_.Ended().count()));
    return;
  }
  // Logged for the first attempt of a series only; the counter goes back to 0 after a handshake or
  // before an immediate reconnect.
  if (connectAttempts_ == 1) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: TCP connection started: %1", Text(Name()));
  }
}

// The handshake starts only when the connect succeeded, a local TLS context exists and a
// certificate is filed for the key manager. If one is missing, the attempt fails with a recorded
// reason and is retried, so a certificate filed later is picked up by a later attempt.
void KmSession::OnConnect(const ErrorCode &error) {
  if (state_ == CONN_END) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: connection disabled after socket created: %1.", Text(Name()));
    return;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTING);
  X509 *expected = host_->GetCertificate(key_);
  if (!error && sslContext_ && expected != nullptr) {
    // The handshake gets a deadline of its own: with 5 s a step, an attempt can last about 10 s in
    // all.
    StartStep(policy_.Handshaking(KmConnectPolicy::Clock::now()));
    bool started = tcpSession_->DoSSLHandShake(*sslContext_, expected);
    // The reference from GetCertificate is the caller's to free, and it ends here whether or not
    // the handshake started.
    X509_free(expected);
    if (!started) {
      ReleaseTcpSession();
      Retry();
    }
    return;
  }
  // Noted before the free, so that the choice below does not rest on a released pointer. X509_free
  // accepts null.
  const bool filed = expected != nullptr;
  X509_free(expected);
  // The order decides which reason is recorded when several apply. A connect error with no
  // certificate filed gives "incomplete_controller_cert", not "connection_refused", because the
  // missing certificate is tested first.
  if (!sslContext_) {
    if (Paced()) {
      VANTIC_LOG(LVL_ERROR,
                 "[QEN]: Host certificate does not exist, need to restart vantic to create local certificate")
          .AddTag(kCertTag);
    }
    host_->SetDisconnectReason(key_, "incomplete_host_cert");
  } else if (!filed) {
    host_->SetDisconnectReason(key_, "incomplete_controller_cert");
  } else {
    host_->SetDisconnectReason(key_, "connection_refused");
  }
  ReleaseTcpSession();
  Retry();
}

// Two kinds of failure arrive with 'ok' false: with an error set, the TLS handshake itself failed;
// without one, the handshake went through but the certificate presented is not the filed one. The
// log text and the recorded reason both follow from that.
void KmSession::OnHandshake(bool ok, const ErrorCode &error) {
  if (state_ == CONN_END) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: connection disabled after socket created: %1.", Text(Name()));
    return;
  }
  VANTIC_ASSERT(state_ == CONN_CONNECTING);
  if (!ok) {
    if (Paced()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Key manager %1 refused: %2", Text(Name()),
                 Text(error ? "the TLS handshake failed: " + error.message()
                            : std::string("its certificate is not the one filed for it")))
          .AddTag(kCertTag);
    }
    ReleaseTcpSession();
    Retry();
    host_->SetDisconnectReason(key_, error ? "controller_rejected_host_cert" : "host_rejected_controller_cert");
    return;
  }
  // The local port tells this connection from the others to the same key
  // manager.
  VANTIC_LOG(LVL_INFO, "[QEN]: TCP connection established: %1, local addr: %2.", Text(Name()),
             Text(GetLocalAddress() + (tcpSession_ ? ":" + std::to_string(tcpSession_->GetLocalPort()) : "")));
  // The step deadline has to go before the session counts as connected, and the state has to
  // change before KickSend, since ScheduleSend refuses to send in any other state.
  stepTimer_->Cancel();
  policy_.Established();
  Transition(CONN_CONNECTED);
  connectAttempts_ = 0;
  host_->SetDisconnectReason(key_, "");
  // An expiry still pending on the previous idle timer would end this
  // connection's session too early.
  if (idleTimer_) {
    idleTimer_->Stop();
  }
  // The idle timer's handler is Terminate, so from here on the session ends unless writes and
  // reads keep restarting it.
  idleTimer_ = std::make_shared<Timer>(*io_, &KmSession::Terminate, boost::intrusive_ptr<KmSession>(this));
  idleTimer_->Start(static_cast<int32_t>(idleUs_));
  // Lists queued while the session was connecting were left waiting by ScheduleSend; this sends
  // them on their way.
  KickSend();
}

// Returns false for a closed session as well as for a full queue, with the same log line. The
// caller keeps 'keys'; the queue owns a copy.
bool KmSession::QueueKeys(const QenKeyList &keys) {
  std::unique_ptr<QenKeyList> copy(new QenKeyList(keys));
  {
    // A session that ended fails what it holds once; nothing may be queued
    // after that.
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    // Push takes ownership only when it succeeds; on failure the unique_ptr still holds the copy
    // and frees it.
    if (state_ == CONN_END || !requestQueue_.Push(copy.get())) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to put keylist to queue").AddTag(kClientTag);
      return false;
    }
  }
  // The list may already have been popped, sent and freed on the I/O thread. Releasing only
  // forgets the pointer and does not touch the list.
  copy.release();
  KickSend();
  return true;
}

// A list belongs to the policy of its first key, and an empty list matches none. The count is of
// lists, not keys: with one for P in retry_ and P, Q, P queued, withdrawing P returns 3 and leaves
// Q. Withdrawn lists are not reported through the key callback. The request in flight stays
// because its answer still has to be matched.
size_t KmSession::Withdraw(const std::string &policyId) {
  auto ofPolicy = [&policyId](const QenKeyList &list) { return !list.empty() && list.front().policyId == policyId; };
  size_t dropped = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (retry_ && ofPolicy(*retry_)) {
      retry_.reset();
      ++dropped;
    }
    // Every push and pop of the queue runs under the session lock, so the
    // others keep their order.
    std::vector<std::unique_ptr<QenKeyList>> kept;
    // The queue is emptied completely and then refilled with the lists to keep; Pop returns null
    // once it is empty.
    while (QenKeyList *list = requestQueue_.Pop()) {
      if (ofPolicy(*list)) {
        delete list;
        ++dropped;
      } else {
        kept.emplace_back(list);
      }
    }
    for (std::unique_ptr<QenKeyList> &list : kept) {
      // This cannot run into the queue limit: no more lists go back than came out, under the same
      // lock.
      requestQueue_.Push(list.release());
    }
  }
  if (dropped > 0) {
    VANTIC_LOG(LVL_INFO, "[QEN]: Withdrew %1 waiting key requests of policy %2 from %3", LogArg::FromULong(dropped),
               Text(policyId), Text(Name()));
  }
  return dropped;
}

// Safe to call at any time: it does nothing without waiting work or while a send is under way. The
// lock is recursive, so ScheduleSend can take it again.
void KmSession::KickSend() {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  if ((retry_ || !requestQueue_.Empty()) && !sending_) {
    ScheduleSend();
  }
}

void KmSession::ScheduleSend() {
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  // sending_ stays false here, otherwise the KickSend after the next handshake would find a send
  // supposedly under way and leave the queue standing.
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: Key Request to %1 is not generated as client is not connected. State = %2",
               Text(Name()), LogArg::FromCStr(StateName(state_)));
    return;
  }
  // Set before the posted call runs, so that a second QueueKeys in between does not post another
  // send. It stays set until the answer is handled or the request fails.
  sending_ = true;
  // The captured reference keeps the session alive until the posted handler has run.
  boost::intrusive_ptr<KmSession> self(this);
  boost::asio::post(*io_, [self] { self->SendKeyRequest(); });
}

void KmSession::SendKeyRequest() {
  QenKeyList *list = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    // A request whose write failed earlier goes before the queue. inFlight_ changes only on the
    // I/O thread, so the raw pointer taken from it stays valid after the lock is released.
    inFlight_ = retry_ ? std::move(retry_) : std::unique_ptr<QenKeyList>(requestQueue_.Pop());
    list = inFlight_.get();
    // Withdraw or FailPending may have emptied the queue between the post and this call.
    if (list == nullptr) {
      sending_ = false;
    }
  }
  if (list == nullptr) {
    VANTIC_LOG(LVL_INFO, "[QEN]: No requests in message queue for %1", Text(Name()));
    return;
  }
  VANTIC_LOG(LVL_INFO, "[QEN]: Got k = %1 count = %2", LogArg::FromPointer(list), LogArg::FromULong(list->size()));
  if (EncodeKeyRequest(*list, &writeFrame_) != KmFrameStatus::kOk) {
    // Left in flight it would hold the session, and its policy, for ever.
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to serialize KeyMgrMsg").AddTag(kClientTag);
    // Moved out under the lock but failed back outside it, because the host must not be called
    // with the session lock held.
    std::unique_ptr<QenKeyList> failed;
    {
      std::lock_guard<std::recursive_mutex> lock(sessionLock_);
      failed = std::move(inFlight_);
      sending_ = false;
    }
    FailBack(*failed);
    KickSend();
    return;
  }
  const void *frame = writeFrame_.data();
  size_t length = writeFrame_.size();
  if (Write()) {
    VANTIC_LOG(LVL_INFO, "[QEN]: KeyRequest is sent asynchronously Buf = %1 len = %2", LogArg::FromPointer(frame),
               LogArg::FromULong(length));
    return;
  }
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: KeyRequest send failed to %1", Text(Name()));
  // The request goes out first once the connection is back.
  std::lock_guard<std::recursive_mutex> lock(sessionLock_);
  // retry_ is empty at this point, so nothing is overwritten: it was either moved into inFlight_
  // above or was null when the queue was popped.
  retry_ = std::move(inFlight_);
  sending_ = false;
}

bool KmSession::Write() {
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to send message because connection %1 is down", Text(Name()))
        .AddTag(kClientTag);
    writeFrame_.Clear();
    return false;
  }
  if (!tcpSession_->Write(writeFrame_.data(), static_cast<uint32_t>(writeFrame_.size()))) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: %1: Exception when issuing async write", Text(Name())).AddTag(kClientTag);
    // Posted rather than run in place, so that SendKeyRequest can first move the request to
    // retry_. Run here, HandleReset would find it still in flight and put it at the back of the
    // queue.
    PostReset();
    return false;
  }
  idleTimer_->Start(static_cast<int32_t>(idleUs_));
  return true;
}

void KmSession::OnWrite(const ErrorCode &error, size_t) {
  // The frame had to stay untouched until this completion; it is cleared in every state, before
  // any early return.
  writeFrame_.Clear();
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: Skip scheduled async write callback: connection %1 is in %2 state", Text(Name()),
               LogArg::FromCStr(StateName(state_)));
    return;
  }
  if (error) {
    if (Paced()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: %1: Async write failed: error = %2", Text(Name()), Text(error.message()))
          .AddTag(kClientTag);
    }
    Broken("other_ssl_error: " + error.message());
    return;
  }
  // An answer is read only after its request was written, so the reader starts afresh here; it
  // says where the next bytes go and how many are wanted.
  reader_.Reset();
  Read(reader_.Next(), reader_.Wanted());
}

bool KmSession::Read(uint8_t *buffer, size_t count, bool rest) {
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: Skip async read: connection %1 is in %2 state", Text(Name()),
               LogArg::FromCStr(StateName(state_)));
    return false;
  }
  if (!tcpSession_->Read(buffer, static_cast<uint32_t>(count))) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: %1: Exception when issuing async read", Text(Name())).AddTag(kClientTag);
    PostReset();
    return false;
  }
  // An answer let out a byte at a time would otherwise hold the session
  // for as long as the key manager likes.
  if (!rest) {
    idleTimer_->Start(static_cast<int32_t>(idleUs_));
  }
  return true;
}

// The reason stays recorded until the next successful handshake erases it.
void KmSession::Broken(const std::string &reason) {
  host_->SetDisconnectReason(key_, reason);
  PostReset();
}

// Returns true only with a complete frame in 'frame'. On false there is nothing left for the
// caller to do: the next read has been issued, the connection is being reset, or the session is no
// longer connected.
bool KmSession::ReceiveFrame(const ErrorCode &error, size_t bytes, KeyBytes *frame) {
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Skip receiving message: connection %1 is in %2 state", Text(Name()),
               LogArg::FromCStr(StateName(state_)))
        .AddTag(kClientTag);
    return false;
  }
  if (error) {
    if (Paced()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Async read failed on connection %1: error = %2", Text(Name()),
                 Text(error.message()))
          .AddTag(kClientTag);
    }
    Broken("other_ssl_error: " + error.message());
    return false;
  }
  if (bytes == 0) {
    if (Paced()) {
      VANTIC_LOG(LVL_ERROR, "[QEN]: Async read callback failed, connection %1 was shutdown by peer.", Text(Name()))
          .AddTag(kClientTag);
    }
    Broken("other_error: receiving message failed");
    return false;
  }
  switch (reader_.Received(bytes)) {
    case KmFrameReader::Result::kMore:
      // The answer is incomplete, so the read goes on for the rest without restarting the idle
      // timer. A further completion of OnRead brings the processing back here.
      Read(reader_.Next(), reader_.Wanted(), true);
      return false;
    case KmFrameReader::Result::kBadLength:
      // A length below the header's own cannot be a frame: the stream is
      // out of step, so the connection starts again.
      if (Paced()) {
        VANTIC_LOG(LVL_ERROR, "[QEN]: Invalid frame length received on connection %1", Text(Name())).AddTag(kClientTag);
      }
      reader_.Reset();
      Broken("other_error: invalid frame length");
      return false;
    case KmFrameReader::Result::kFrame:
      break;
  }
  *frame = reader_.Take();
  return true;
}

void KmSession::OnRead(const ErrorCode &error, size_t bytes) {
  // One abandoned frame is let go per completion, oldest first.
  if (state_ != CONN_CONNECTED && !abandoned_.empty()) {
    // The completion of a read a reset or a close abandoned.
    abandoned_.pop_front();
  }
  if (state_ != CONN_CONNECTED) {
    VANTIC_LOG(LVL_VERBOSE, "[QEN]: Skip scheduled async read callback: connection %1 is in %2 state", Text(Name()),
               LogArg::FromCStr(StateName(state_)));
    return;
  }
  KeyBytes frame;
  if (!ReceiveFrame(error, bytes, &frame)) {
    return;
  }
  // Any complete frame counts as an answer for the reconnect policy, even one that HandleResponse
  // then refuses.
  policy_.Answered();
  HandleResponse(frame);
  frame.Clear();
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    // Only now, because HandleResponse reads the request from inFlight_ to check the answer
    // against it.
    inFlight_.reset();
    sending_ = false;
  }
  KickSend();
}

void KmSession::HandleResponse(const KeyBytes &frame) {
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: Handling response from KM. Response Length = %1", LogArg::FromULong(frame.size()));
  // Worked on as a copy, so that the host can be called without the lock. With nothing in flight
  // the copy stays empty and FailBack does nothing with it.
  QenKeyList request;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (inFlight_) {
      request = *inFlight_;
    }
  }
  const uint32_t version = request.empty() ? 0 : request.front().version;
  QenKeyList keys;
  switch (DecodeKeyAnswer(frame.data(), frame.size(), version, &keys)) {
    case KmFrameStatus::kOk:
      break;
    case KmFrameStatus::kNoResponse:
      VANTIC_LOG(LVL_ERROR, "[QEN]: KeyMgr %1 didn't send response %2", Text(Name())).AddTag(kAnswerTag);
      // Failed back, or its policy would wait for keys that never come.
      FailBack(request);
      return;
    default:
      VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to parse the response from Key Manager %1", Text(Name())).AddTag(kAnswerTag);
      FailBack(request);
      return;
  }
  // This loop only logs; a key with a failure status is not taken out of the answer here.
  for (const QenKey &key : keys) {
    if (key.status == 0) {
      VANTIC_LOG(LVL_VERBOSE, "[QEN]: PutKeys:key.result success  key length = %1 key = %2",
                 LogArg::FromInt(key.keyLen()), Text(QenKeyIdText(key.keyId)));
    } else {
      VANTIC_LOG(LVL_VERBOSE, "[QEN]: PutKeys:key.result failure");
    }
  }
  // The session knows what it asked for: an answer that is not one for it
  // fails the request it came for.
  if (const char *mismatch = AnswerMismatch(keys, request)) {
    VANTIC_LOG(LVL_ERROR, "[QEN]: Key answer from %1 for policy %2 refused: %3", Text(Name()),
               Text(request.empty() ? std::string() : request.front().policyId), LogArg::FromCStr(mismatch))
        .AddTag(kAnswerTag);
    // Keys of a refused answer must not reach the host; it gets the request's own keys, marked
    // failed, instead.
    keys.clear();
    FailBack(request);
    return;
  }
  host_->InvokeKeyCallback(keys);
}

// Changes 'list' in place and clears its key data before the callback sees it. Must be called
// without the session lock. An empty list causes no callback.
void KmSession::FailBack(QenKeyList &list) {
  if (list.empty()) {
    return;
  }
  for (QenKey &key : list) {
    key.status = -1;
    key.keyData.Clear();
  }
  host_->InvokeKeyCallback(list);
}

void KmSession::ResetConnection() {
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: Connection Reset: %1!", Text(Name()));
  if (state_ == CONN_CONNECTED) {
    // Set before the post, so that HandleReset sees it. It is not set for an unconnected session,
    // where it could excuse a later, real failure from its pause.
    resetRequested_ = true;
    PostReset();
  }
}

void KmSession::PostReset() {
  boost::intrusive_ptr<KmSession> self(this);
  boost::asio::post(*io_, [self] { self->HandleReset(); });
}

void KmSession::HandleReset() {
  // Taken and cleared even if the reset turns out to be unnecessary, so that it cannot carry over
  // to a later one. Of two resets posted for the same connection, the second finds the state
  // already changed and returns.
  const bool requested = resetRequested_.exchange(false);
  if (state_ != CONN_CONNECTED) {
    return;
  }
  Transition(CONN_CONNECTING);
  writeFrame_.Clear();
  AbandonRead();
  ReleaseTcpSession();
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (inFlight_) {
      // The unanswered request goes to the back of the queue, unlike one whose write failed, which
      // waits in retry_ and goes first. The unique_ptr lets go only after Push has accepted the
      // list.
      if (requestQueue_.Push(inFlight_.get())) {
        inFlight_.release();
      } else {
        VANTIC_LOG(LVL_ERROR, "[QEN]: Failed to put keylist back to queue").AddTag(kAnswerTag);
        inFlight_.reset();
      }
    }
    // Without this the KickSend after the next handshake would send nothing.
    sending_ = false;
  }
  // A connection that ended before it carried an answer was a failed
  // attempt: reconnecting at once would let a key manager that breaks
  // every connection keep the session in a loop.
  const KmConnectPolicy::Duration pause = policy_.Ended();
  // A reset the client asked for reconnects at once whatever the policy's pause; otherwise a pause
  // of 0 is needed for that.
  if (requested || pause.count() == 0) {
    connectAttempts_ = 0;
    connectTimer_->Start(0);
    return;
  }
  connectTimer_->Start(static_cast<int32_t>(pause.count()));
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: TCP connection retry: %1.", Text(Name()));
}

void KmSession::Terminate() {
  VANTIC_LOG(LVL_VERBOSE, "[QEN]: Terminating the session: connection %1 is in %2 state", Text(Name()),
             LogArg::FromCStr(StateName(state_)));
  // Runs before the removal, so that the waiting policies hear of the failure while the session
  // still exists.
  FailPending();
  boost::intrusive_ptr<KmSession> self(this);
  // Posted because this runs inside the idle timer's own callback, while removal leads to Close,
  // which stops and drops that timer.
  boost::asio::post(*io_, [self] { self->host_->RemoveSession(self->key_, self.get()); });
}

// Whatever was asked and not answered comes back failed, the request on
// the wire too: none of their policies waits for ever.
void KmSession::FailPending() {
  // Gathered under the lock and failed after it is released. The order is the request on the wire,
  // then the one to be retried, then the queue.
  std::vector<std::unique_ptr<QenKeyList>> lists;
  {
    std::lock_guard<std::recursive_mutex> lock(sessionLock_);
    if (inFlight_) {
      lists.push_back(std::move(inFlight_));
    }
    if (retry_) {
      lists.push_back(std::move(retry_));
    }
    while (QenKeyList *list = requestQueue_.Pop()) {
      lists.emplace_back(list);
    }
    sending_ = false;
  }
  for (std::unique_ptr<QenKeyList> &list : lists) {
    FailBack(*list);
  }
}

void KmSession::Close() {
  // Makes a second call harmless, including the destructor's after an explicit Close.
  if (state_ == CONN_END) {
    return;
  }
  // Comes first, so that completions already on their way see CONN_END and return early.
  Transition(CONN_END);
  // Timers and the TCP session hold counted references to the session:
  // dropping them here is what lets it go.
  if (connectTimer_) {
    connectTimer_->Stop();
    connectTimer_.reset();
  }
  if (idleTimer_) {
    idleTimer_->Stop();
    idleTimer_.reset();
  }
  if (stepTimer_) {
    stepTimer_->Stop();
    stepTimer_.reset();
  }
  ReleaseTcpSession();
  writeFrame_.Clear();
  AbandonRead();
}

void KmSession::AbandonRead() {
  // At most a few can be pending: the oldest have had their completions.
  const size_t kMostAbandoned = 4;
  // Taking the frame leaves the reader without it. After five resets with no read completion
  // between them, the four newest frames remain.
  KeyBytes frame = reader_.Take();
  if (frame.size() != 0) {
    abandoned_.push_back(std::move(frame));
  }
  while (abandoned_.size() > kMostAbandoned) {
    abandoned_.pop_front();
  }
}

}  // namespace Vantic
