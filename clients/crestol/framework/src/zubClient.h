// The management-plane channel of one application: registers it with the
// zub agent through liblunclient64, keeps the registration alive, hands
// payload messages to its CrestolClient on a receive thread of its own, and
// sends the client's replies.
//
// Threads: the process-wide bus event-loop thread runs the library callback,
// which only copies a record onto the channel's queue; the receive thread
// runs everything else of a request (and re-registration after a close); a
// client's dispatcher thread calls SendMsgToZubWrapper.
//
// Lock order: the class-wide map mutex, then a queue's own mutex (the
// library callback); nothing takes them the other way round. _rwStateLock
// is never held across a sleep or a bus call except the close of a
// disconnect. Terminate runs with the map mutex released, because stopping
// the event loop waits for the loop thread, which takes that mutex.
#ifndef CRESTOL_SRC_ZUB_CLIENT_H
#define CRESTOL_SRC_ZUB_CLIENT_H

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cpQueue.h"
#include "lunClientMsg.h"
#include "threads.h"

namespace Crestol {

class CrestolClient;

// Runs the bus library's listen loop on a thread of its own.
class LunClientEventLoopThread : public Thread {
 public:
  LunClientEventLoopThread() : Thread(JOINABLE, nullptr, 0) {}
  void Run() override;
  // Stops the library's loop and waits for the thread to end. Cancelling
  // a thread inside the library could leave its locks held, so the loop
  // is asked to end instead.
  int Stop() override;
};

void FreeZubMsg(lunClientMessage *msg);

template <typename T>
std::shared_ptr<T> LockWeakPtr(const std::weak_ptr<T> &wp) {
  std::shared_ptr<T> sp = wp.lock();
  if (!sp) {
    throw Exception("Unable to acquire weak pointer", 0);
  }
  return sp;
}

unsigned positiveDiff(unsigned a, unsigned b);
void Log_HexDump(const char *prefix, char *addr, int size);

class ZubClient : public ZubMessageSender, public std::enable_shared_from_this<ZubClient> {
 public:
  enum State { STATE_INIT = 0, STATE_CONNECTED = 1 };
  enum TState { INIT = 0, RDY = 1, FIN = 2 };
  // A received record with the time it arrived (MonotonicNowMs), so that a
  // request's budget counts from its arrival, not from when its turn came.
  struct RxRecord {
    std::shared_ptr<lunClientMessage> msg;
    uint64_t arrivalMs;
  };
  using MsgQueue = CPQueue<RxRecord>;

  static constexpr unsigned CONNECT_ZUB_BACKOFF_MAX_SECS = 120;
  static constexpr unsigned CONNECT_ZUB_BACKOFF_MIN_SECS = 1;
  static constexpr unsigned ZUB_CALLBACK_THREAD_START_WAIT_SECS = 10;
  static constexpr unsigned ZUB_CALLBACK_THREAD_STOP_WAIT_SECS = 30;
  static constexpr unsigned kQueueCapacity = 1024;

  // The channel of 'appName', with its receive thread running; empty when
  // the thread did not start. One channel per application.
  static std::shared_ptr<ZubClient> Init(const std::string &appName);
  static std::shared_ptr<ZubClient> GetInstance(const std::string &appName);
  static std::map<std::string, std::shared_ptr<ZubClient>> GetAppToZubClientMap();
  static void Terminate();
  // The library's receive callback (event-loop thread).
  static void ZubClientRxCallbackWrapper(lunClientMessage *msg);
  static bool IsEventLoopRunning();
  // Lets a test feed the library callback without running the loop.
  static void MarkEventLoopStartedForTest(bool started) { _lunClientEventLoopThreadStarted = started; }

  explicit ZubClient(const std::string &appName);
  bool SendMsgToZubWrapper(const std::string &message, const std::string &typeId, const std::string &correlationId,
                           const std::string &replyTo) override;
  virtual ~ZubClient();
  virtual void RegisterAggClient(std::weak_ptr<CrestolClient> client);
  // True when the bus library took the message.
  virtual bool SendMsg(const unsigned char *msg, int msgLen, const std::string &typeId, const std::string &corrId,
                       const std::string &replyTo);
  // Starts the event loop if needed and registers, retrying until the
  // library accepts the registration or a termination signal arrives
  // (false then).
  virtual bool Open();
  virtual void Close();
  // Stops the receive thread, closes this channel's library client and
  // forgets the channel; the last channel stops the event loop.
  void Cleanup();

  int GetCookieid() const { return _zubCookieId; }
  std::shared_ptr<MsgQueue> GetMsgQueue() const { return _msgFromZubQ; }
  bool IsZubConnected() const { return _zubConnected; }
  State GetState();
  const std::string &GetAppName() const { return _appName; }

  // Copies the record onto the queue (event-loop thread, map mutex held).
  void ZubClientRxCallback(lunClientMessage *msg);
  // Handles one dequeued record (receive thread).
  bool ProcessRxCallbackMsg(const std::shared_ptr<lunClientMessage> &msg, uint64_t arrivalMs);

 protected:
  bool StartRxThread();
  bool StopRxThread(unsigned seconds);
  bool WaitForStartCompletion(unsigned seconds);

 private:
  virtual bool SendToORVWrapper(lunClientMessage *msg);
  // True when registered (or already); false when a termination signal
  // ended the retries.
  bool ConnectZubStateTrans();
  void DisconnectZub();
  void HandleCloseMsg(int cookieId);
  void DequeueRxCallbackMsg();
  void SignalStartCompletion();
  void SignalRxThreadTermination();
  bool IsRxThreadStopped();
  static void GetAmqpHeaders(const lunClientMessage &msg, std::string &typeId, std::string &corrId,
                             std::string &replyTo);
  static void LogBasicMsgHeaders(const lunClientMessage &msg);

  State _state = STATE_INIT;  // guarded by _rwStateLock
  boost::shared_mutex _rwStateLock;
  std::weak_ptr<CrestolClient> _aggStub;
  std::atomic<int> _zubCookieId{-1};
  std::atomic<bool> _zubConnected{false};
  const std::string _appName;
  boost::thread _rxThread;
  boost::mutex _rxThreadMutex;
  boost::condition_variable _rxThreadStartedCV;
  boost::condition_variable _rxThreadTermCV;
  std::atomic<bool> _keepRxThreadAlive{false};
  TState _rxThreadState = INIT;  // guarded by _rxThreadMutex
  std::shared_ptr<MsgQueue> _msgFromZubQ;

  static std::map<std::string, std::shared_ptr<ZubClient>> _appToZubClientMap;
  static std::mutex _appToZubClientMapMutex;
  // Start and stop of the event loop; never taken by the loop thread.
  static std::mutex _loopMutex;
  static LunClientEventLoopThread *_lunClientEventLoopThread;  // guarded by _loopMutex
  static std::atomic<bool> _lunClientEventLoopThreadStarted;
};

}  // namespace Crestol

#endif
