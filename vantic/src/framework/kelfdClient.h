// The agent's application on the management-plane bus: it registers with the
// zub agent through the agent's own bus client (lunNetClient), keeps the
// registration alive, sends the configuration manager's requests as bus RPC
// requests and hands what the management plane sends to the configuration
// manager.
#ifndef VANTIC_FRAMEWORK_KELFDCLIENT_H
#define VANTIC_FRAMEWORK_KELFDCLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "framework/dataplanePehklink.h"
#include "orvChannel/msgQueue.h"

struct lunClientMessage;

namespace ORVChannel {
template <typename T>
class AsyncTimer;
}

namespace Vantic {

// One instance per name, created once and kept until the process ends. It
// shares the link interface and the reference count of the local links;
// their handlers stay empty.
//
// Threads: Open runs the first connect transition on its caller's thread;
// SendLoop and RunBusLoop each keep a work-group thread for good; the timers
// run the transition on I/O threads; OnBusMessage runs on the bus loop's
// thread with the bus client's table lock held; SendMsg on any thread.
//
// Locks, in the order they nest: stateMu_, the bus client's table lock,
// the channel lock. stateMu_ guards connectState_, the writes of cookieId_
// and generation_, and both timers; the transition registers and closes
// under it, and close handling tells the configuration manager under it.
// Received messages arrive under the table lock and go on to the
// configuration manager, which takes the channel lock; a close message
// would need stateMu_ there, so it is handed to an I/O thread first.
// correlationMu_ guards sentCorrelationIds_ and nests inside nothing.
class KelfdClient : public DataplaneLink {
 public:
  // Creates the instance for 'name'; one already there stops the process.
  static void CreateInstance(const std::string &name);
  // The instance for 'name', or null.
  static boost::intrusive_ptr<KelfdClient> GetInstance(const std::string &name);

  // Starts the send loop and the bus loop on the work group and makes the
  // first registration attempt; returns true. An instance that is not the
  // registered one of its name opens nothing. The caller must not hold the
  // channel lock.
  bool Open() override;
  // Disconnects, then stops and drops both timers.
  void Close() override;
  // Does nothing: the app reconnects through its own timers.
  void ScheduleReopen() override;
  // Offers one request frame (malloc'ed: 2 bytes of type and 2 of total
  // length, big-endian, then the message; 'length' is not used). Returns
  // true when it was queued, which passes it to the app; false, with the
  // frame freed, when the app is not registered or the queue is full.
  bool SendMsg(unsigned char *msg, int length) override;

  // The connect transition: registers, or, when a registration was sent
  // and not acknowledged, closes it and registers again.
  void ConnectKelfdStateTrans();
  // Closes a registered client.
  void Disconnect();

  // The receive callback given to the bus client.
  static void OnBusMessage(lunClientMessage *message);
  // The value of the first string element of the raw headers document
  // 'headers' whose key is 'key', or "".
  static std::string GetHeaderString(const void *headers, const std::string &key);

  // The long-lived work items: the sender of queued frames, and the bus
  // client's event loop (started once per process).
  void SendLoop();
  void RunBusLoop();

 protected:
  explicit KelfdClient(const std::string &name);

 public:
  ~KelfdClient() override;

 private:
  typedef ORVChannel::AsyncTimer<KelfdClient> Timer;

  void HandleBusMessage(lunClientMessage *message);
  // Close handling, on an I/O thread, for the connection that was
  // 'cookieId' in registration 'generation'.
  void OnClosed(int32_t cookieId, uint64_t generation);
  // With stateMu_ held.
  void TransitionLocked();
  int32_t RegisterLocked();
  void StartReconnectTimerLocked();
  void StartAckTimerLocked();
  void OnAckTimer();
  bool SentCorrelationId(const std::string &id);
  void SendFrame(const unsigned char *frame);

  uint32_t connectState_ = 0;  // 0 not registered, 1 registration sent
  const std::string name_;
  std::mutex stateMu_;
  const bool running_ = true;
  std::string clientId_;  // text form of the 16 random bytes
  std::mutex correlationMu_;
  std::vector<std::string> sentCorrelationIds_;
  std::atomic<int32_t> cookieId_{0};
  // Counts registrations, so that a close that reaches its handler after
  // the connection was replaced leaves the new one alone (descriptor
  // numbers are reused).
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> registered_{false};
  ORVChannel::MsgQueue<unsigned char *> queue_;
  std::shared_ptr<Timer> reconnectTimer_;
  std::shared_ptr<Timer> ackTimer_;
};

}  // namespace Vantic

#endif
