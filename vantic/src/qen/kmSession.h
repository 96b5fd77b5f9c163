// One TLS connection from the agent to one key manager: connects, accepts
// the key manager only when it presents exactly the certificate filed for
// its address, and carries one key request at a time as a key-manager
// frame, reading its answer before the next request goes out. Failed
// connects are retried every 'retryInterval' seconds; an I/O failure on an
// established connection that carried an answer reconnects at once, one
// that did not counts as a failed attempt; the TCP connect and the TLS
// handshake each end within a deadline or the attempt fails; the session
// ends itself when nothing was read or written for the idle interval
// (120 s).
#ifndef VANTIC_QEN_KMSESSION_H
#define VANTIC_QEN_KMSESSION_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "orvChannel/msgQueue.h"
#include "orvChannel/refCounter.h"
#include "qen/kmConnectPolicy.h"
#include "qen/kmFrame.h"
#include "qen/qenKey.h"
#include "qen/qenKeyService.h"

typedef struct x509_st X509;

namespace boost {
namespace asio {
namespace ssl {
class context;
}
}  // namespace asio
}  // namespace boost

namespace ORVChannel {
template <typename T>
class AsyncTcpSession;
template <typename T>
class AsyncTimer;
}  // namespace ORVChannel

namespace Vantic {

class KmSession;

// What a session needs of the client that made it. Called on the client's
// thread, with no session lock held.
class KmSessionHost {
 public:
  // The certificate filed for 'key' as a reference of the caller's own
  // (X509_free it), or null after an error line.
  virtual X509 *GetCertificate(const KmServerKey &key) = 0;
  // Records 'reason' for 'key'; an empty text erases the record.
  virtual void SetDisconnectReason(const KmServerKey &key, const std::string &reason) = 0;
  // Hands the keys of one answer (or of one failed request) on.
  virtual void InvokeKeyCallback(QenKeyList &keys) = 0;
  // 'session' ended itself: the host forgets it (only it, not a later
  // session of the same address) and closes it.
  virtual void RemoveSession(const KmServerKey &key, KmSession *session) = 0;

 protected:
  ~KmSessionHost() = default;
};

enum KmSessionState {
  CONN_INIT = 0,
  CONN_CONNECTING = 1,
  CONN_CONNECTED = 2,
  CONN_END = 3,
};

// The state's log text; any other value stops the process.
const char *StateName(int state);

// Held through counted references: the client's map, its timers and its
// TCP session each hold one, until Close drops the timers and the TCP
// session. QueueKeys, KickSend, ScheduleSend and ResetConnection run on
// any thread; everything else on the thread of 'io'.
//
// Locks: 'sessionLock_' guards 'inFlight_', 'retry_' and 'sending_' and the
// decision to send; the queue's own lock is taken inside it, never first.
// The host is never called with either held.
class KmSession : public RefCounter<KmSession> {
 public:
  static const uint32_t kQueueLimit = 1024;
  static const uint32_t kIdleUs = 120000000;
  static const uint32_t kStepDeadlineSeconds = 5;

  KmSession(const KmServerKey &key, const std::shared_ptr<boost::asio::ssl::context> &sslContext,
            const std::shared_ptr<boost::asio::io_context> &io, uint32_t retryInterval, KmSessionHost *host,
            uint32_t idleUs = kIdleUs);
  ~KmSession() override;
  KmSession(const KmSession &) = delete;
  KmSession &operator=(const KmSession &) = delete;

  // Schedules the first connect attempt; called once, by the one who holds
  // the first counted reference.
  void Start();
  // Queues a copy of 'keys'; false, after "[QEN]: Failed to put keylist to
  // queue", when the queue already holds kQueueLimit lists.
  bool QueueKeys(const QenKeyList &keys);
  // Drops the waiting requests of policy 'policyId'; the one on the wire
  // stays. Returns how many went.
  size_t Withdraw(const std::string &policyId);
  // Reconnects a connected session (after the client's TLS context
  // changed); otherwise only logs.
  void ResetConnection();
  // Ends the session for good: timers stopped, connection closed, both
  // dropped. On the thread of 'io' (or when nothing else holds it).
  void Close();
  // Hands every request not answered yet (on the wire, or queued) back to
  // the host with status -1 on every key. On the thread of 'io', with no
  // lock of the host held.
  void FailPending();

  int GetState() const { return state_; }
  const KmServerKey &GetKey() const { return key_; }
  std::string GetLocalAddress();

 private:
  typedef ORVChannel::AsyncTcpSession<KmSession> TcpSession;
  typedef ORVChannel::AsyncTimer<KmSession> Timer;
  typedef boost::system::error_code ErrorCode;
  struct ListRelease {
    void operator()(QenKeyList *list) const { delete list; }
  };

  void Transition(int next);
  void Connect();
  void OnConnect(const ErrorCode &error);
  void OnHandshake(bool ok, const ErrorCode &error);
  void OnWrite(const ErrorCode &error, size_t bytes);
  void OnRead(const ErrorCode &error, size_t bytes);
  void Terminate();
  // The attempt failed: the next one after the policy's pause.
  void Retry();
  // The step deadline's expiry: an attempt still in that step fails.
  void StepOverdue();
  void StartStep(KmConnectPolicy::Duration limit);
  // Whether a failure line may be written now (one per retry interval);
  // first says how many were held back.
  bool Paced();
  void PostReset();
  void HandleReset();
  // Drops the frame being read; a read still pending into it keeps it
  // alive (abandoned_) until its completion. The I/O thread.
  void AbandonRead();
  void KickSend();
  void ScheduleSend();
  void SendKeyRequest();
  bool Write();
  // 'rest': the read goes on with an answer already begun, whose idle
  // deadline, counted from its first read, stays.
  bool Read(uint8_t *buffer, size_t count, bool rest = false);
  bool ReceiveFrame(const ErrorCode &error, size_t bytes, KeyBytes *frame);
  void HandleResponse(const KeyBytes &frame);
  // Hands 'list' back to the host with status -1 on every key.
  void FailBack(QenKeyList &list);
  // A failed I/O on the connection: the reason recorded, then a reset.
  void Broken(const std::string &reason);
  void ReleaseTcpSession();
  std::string Name() const { return key_.ToString(); }

  const KmServerKey key_;
  std::atomic<int> state_{CONN_INIT};
  const std::shared_ptr<boost::asio::ssl::context> sslContext_;
  const std::shared_ptr<boost::asio::io_context> io_;
  KmSessionHost *const host_;
  ORVChannel::MsgQueue<QenKeyList *, ListRelease> requestQueue_;
  std::recursive_mutex sessionLock_;
  std::unique_ptr<QenKeyList> inFlight_;  // written, answer not yet handled
  std::unique_ptr<QenKeyList> retry_;     // goes out before the queue
  bool sending_ = false;
  uint32_t connectAttempts_ = 0;
  const uint32_t retryInterval_;
  const uint32_t idleUs_;
  std::shared_ptr<Timer> connectTimer_;
  std::shared_ptr<Timer> idleTimer_;
  std::shared_ptr<Timer> stepTimer_;
  KmConnectPolicy policy_;  // the I/O thread's only
  // The next reset is the client's own (a new TLS context), no failure.
  std::atomic<bool> resetRequested_{false};
  KeyBytes writeFrame_;  // until its write completes
  KmFrameReader reader_;
  // The frames a reset or a close left while a read into them was still
  // pending: the read's completion may still copy into them, so each is
  // freed (cleansed) only once a read completion has come after it.
  std::deque<KeyBytes> abandoned_;
  std::shared_ptr<TcpSession> tcpSession_;
};

}  // namespace Vantic

#endif
