// The message scheduler of one controller connection: a FIFO of framed
// messages, a token bucket (one token a message, whatever its length) and
// the rule that only one write is in flight on the connection.
#ifndef VANTIC_ORVCHANNEL_MSGSCHEDULER_H
#define VANTIC_ORVCHANNEL_MSGSCHEDULER_H

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "framework/logger.h"
#include "orvChannel/ctrlMsg.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/msgQueue.h"
#include "orvChannel/refCounter.h"
#include "orvChannel/tokenBucket.h"

namespace ORVChannel {

class CtrlConn;

// Conn is the connection type: WriteMsg(buffer, length) -> bool takes the
// buffer over and issues one write, calling SetTxOngoing(true) when it did;
// the connection calls SetTxOngoing(false) and TrySend when that write
// completes. The controller channel uses MsgScheduler (Conn = CtrlConn).
//
// Threads: everything but the queue's own bookkeeping runs under the
// channel lock; construct with it held, so that a refill (on an I/O
// thread) finds the scheduler complete. The queue's mutex guards only the
// queue. Ownership: the connection holds the scheduler, the scheduler its
// connection and its bucket, the bucket and both timers their owners; Stop
// breaks these cycles and is final.
template <typename Conn>
class MsgSchedulerT : public RefCounter<MsgSchedulerT<Conn>> {
 public:
  typedef TokenBucketT<MsgSchedulerT> Bucket;
  static const int32_t kReportUs = 30000000;

  explicit MsgSchedulerT(const boost::intrusive_ptr<Conn> &conn)
      : queue_(MsgQueueBase::kUnbounded, false, false), conn_(conn) {
    bucket_ = new Bucket(boost::intrusive_ptr<MsgSchedulerT>(this));
    reportTimer_ = std::make_shared<AsyncTimer<MsgSchedulerT>>(IOWorker::GetIoService(), &MsgSchedulerT::OnReportTimer,
                                                               boost::intrusive_ptr<MsgSchedulerT>(this));
    reportTimer_->Start(kReportUs);
  }

  ~MsgSchedulerT() override {
    bucket_.reset();
    VANTIC_LOG(Vantic::LVL_VERBOSE, "MsgScheduler: destructor");
    reportTimer_.reset();
    conn_.reset();
  }

  // Queues a framed message; on false the caller keeps and frees it.
  bool EnqueueMsg(uint8_t *msg) {
    bool ok = queue_.Push(msg);
    if (!ok) {
      VANTIC_LOG(Vantic::LVL_VERBOSE, "Failed to queue message!");
    }
    return ok;
  }

  // Hands at most one queued message to the connection, when no write is
  // in flight and a token is there.
  void TrySend() {
    VANTIC_ASSERT(IOWorker::LockAvailable());
    if (!conn_) {
      return;
    }
    if (txOngoing_) {
      VANTIC_LOG(Vantic::LVL_TRIVIA, "MsgScheduler: Tx ongoing");
      return;
    }
    if (queue_.Empty()) {
      VANTIC_LOG(Vantic::LVL_TRIVIA, "MsgScheduler: no msg");
      return;
    }
    if (bucket_->Consume(1) == 0) {
      VANTIC_LOG(Vantic::LVL_TRIVIA, "MsgScheduler: no token");
      bucket_->WaitForTokens();
      return;
    }
    uint8_t *msg = queue_.Pop();
    VANTIC_ASSERT(msg != nullptr);
    uint16_t length = CtrlMsgGetLength(msg);
    // The connection owns the buffer from here on, written or not; the
    // token stays spent either way.
    boost::intrusive_ptr<Conn> conn = conn_;
    if (conn->WriteMsg(msg, length)) {
      ++sentCount_;
    }
  }

  // The bucket's way in once a step of tokens is due after a send found it
  // empty.
  void OnTokenRefill() {
    VANTIC_ASSERT(IOWorker::LockAvailable());
    TrySend();
  }

  void SetTxOngoing(bool ongoing) { txOngoing_ = ongoing; }
  bool IsTxOngoing() const { return txOngoing_; }

  void SetMsgRate(uint32_t rate) { bucket_->SetRate(rate); }
  uint32_t GetMsgRate() { return bucket_->GetRate(); }
  Bucket &GetBucket() { return *bucket_; }
  uint32_t GetSentCount() const { return sentCount_; }

  void SetQueueOpen(bool open) { queue_.SetOpen(open); }
  // Releases every queued message.
  void ClearQueue() { queue_.Clear(); }
  bool IsQueueEmpty() const { return queue_.Empty(); }
  bool IsQueueFull() const { return queue_.Full(); }

  // Final: cancels the report, detaches the bucket, closes the queue and
  // drops the connection. Queued messages go with the scheduler.
  void Stop() {
    VANTIC_ASSERT(IOWorker::LockAvailable());
    if (reportTimer_) {
      reportTimer_->Cancel();
      reportTimer_.reset();
    }
    bucket_->Stop();
    queue_.SetOpen(false);
    conn_.reset();
  }

 private:
  void OnReportTimer() {
    std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
    VANTIC_LOG(Vantic::LVL_TRIVIA, "MsgScheduler: current msg count (interval = %1s)  %2",
               LogArg::FromInt(kReportUs / 1000000), LogArg::FromUInt(sentCount_));
    if (reportTimer_) {
      reportTimer_->Start(kReportUs);
    }
  }

  MsgQueue<uint8_t *> queue_;
  boost::intrusive_ptr<Bucket> bucket_;
  boost::intrusive_ptr<Conn> conn_;
  std::shared_ptr<AsyncTimer<MsgSchedulerT>> reportTimer_;
  uint32_t sentCount_ = 0;
  bool txOngoing_ = false;
};

typedef MsgSchedulerT<CtrlConn> MsgScheduler;
typedef MsgScheduler::Bucket TokenBucket;

}  // namespace ORVChannel

#endif
