// The management-plane client: the one object of orva that holds the
// registration with the local bus agent, and the sender through which every
// task answers.
//
// Threads: the main thread opens and, at shutdown, disconnects; the bus
// thread (LunClientThread) runs the library's event loop and every receive
// callback; the I/O service thread runs the retry timer and the posted
// acknowledgements; task threads and RPC callers send.
//
// Locks: _rwStateLock guards _state, _zubCookieId and _registrationWarnings, taken exclusively by a
// registration attempt (library call included), by DisconnectZub and by the
// close handling, and shared by SendMsg for its connection test only; no
// lock is held while the library sends, since a failed send delivers its
// close record on the sending thread. _timerLock guards _waitZubTimer and
// is taken after _rwStateLock, never before it.
#ifndef ORVA_CORE_ZUB_CLIENT_H
#define ORVA_CORE_ZUB_CLIENT_H

#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AsyncTimer.h"
#include "Thread.h"
#include "ZubMessageSender.h"
#include "lunClientMsg.h"

class LunClientThread : public Thread {
 public:
  LunClientThread() : Thread(JOINABLE, nullptr, 0) {}
  void Run() override;
};

class IOServiceThread : public Thread {
 public:
  explicit IOServiceThread(boost::asio::io_context &io) : Thread(JOINABLE, nullptr, 0), _ioService(io) {}
  void Run() override;

 private:
  boost::asio::io_context &_ioService;
};

// Which failed registrations are told at warning level: a missing bus agent
// would otherwise be told at every 5-s attempt, or not at all. The first
// failure of a run is told, then one every kEvery while the run lasts, and
// at once when the error changes; a success ends the run. It is handed the
// time and holds no clock; ZubClient keeps it under _rwStateLock.
class RegistrationWarnings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{300};

  // A registration failed with 'error' at 'now'. True when it is to be
  // told; '*untold' is then the number of failures of the run not told
  // since the last line.
  bool Failed(int error, Clock::time_point now, unsigned *untold);
  void Succeeded() { _failing = false; }

 private:
  bool _failing = false;
  int _error = 0;
  Clock::time_point _told;
  unsigned _untold = 0;
};

class ZubClient : public ZubMessageSender {
 public:
  enum State { STATE_INIT = 0, STATE_CONNECTED = 1 };

  static const uint64_t CONNECT_ZUB_INTERVAL = 5000000;
  static const uint64_t WAIT_ZUB_INTERVAL = 1000000;

  // The process-wide instance, created at load and never destroyed.
  static ZubClient *GetInstance();
  // The process-wide I/O service and its thread, created on first use and
  // never deleted.
  static boost::asio::io_context &GetGlobalIOService();
  static void StopGlobalIoThread();

  void HostConfigReply(const std::string &correlationId, const std::string &replyTo,
                       const HostConfigMsg &reply) override;
  void LogicalSwitchReply(const std::string &replyTo, const LogicalSwitchMsg &reply) override;
  void LogicalSwitchFullSyncReply(const std::string &correlationId, const std::string &replyTo,
                                  const LogicalSwitchBulkMsg &reply) override;
  void SendTransportNodeEventMsg(const std::string &replyTo, const TransportNodeEventMsg &event) override;

  // Sends one payload; true when the library accepted it.
  virtual bool SendMsg(const char *TypeId, const char *msg, int32_t len, const char *correlationId, const char *replyTo,
                       std::string *messageId);
  virtual bool Open();
  virtual void Reopen() {}
  virtual void Close() { DisconnectZub(); }
  virtual void SendHostConfigAckMsg(const std::string &replyTo, const HostConfigAckMsg &ack);

  bool SendVIFAttachmentInfo(bool attach, const std::string &opId, const std::string &vifUuid,
                             const std::string &logicalSwitchUuid, const std::string &logicalPortUuid,
                             const std::string &hostid, const std::string &jexPath, std::string &messageId);

  void DisconnectZub();
  void ConnectZubStateTrans();
  void StartWaitZubTimer(uint64_t intervalUs);
  void WaitZubTimeout();

  static void ZubClientRxCallbackWrapper(lunClientMessage *msg);
  void ZubClientRxCallback(lunClientMessage *msg);
  void ProcessReceiveMessages(const std::string &msgId, const char *TypeId, const uint8_t *msg, int32_t msgLen,
                              const std::string &correlationId, const std::string &replyTo);

  // Read-only views for diagnosis and tests.
  State GetState();
  int32_t GetCookieId();
  bool IsZubConnected() const { return _zubConnected; }

  ~ZubClient() override = default;

 private:
  ZubClient();
  void HandleClose(int32_t cookieId);
  // Serialises and sends one typed message; logs by the result.
  bool SendTyped(const char *fn, const char *typeId, const google::protobuf::Message &m,
                 const std::string &correlationId, const std::string &replyTo);

  State _state = STATE_INIT;
  boost::shared_mutex _rwStateLock;
  int32_t _zubCookieId = -1;
  std::atomic<bool> _zubConnected{false};
  LunClientThread *_lunClientThread;
  std::mutex _timerLock;
  std::unique_ptr<AsyncTimer<ZubClient>> _waitZubTimer;
  RegistrationWarnings _registrationWarnings;

  static ZubClient *_zubInstance;
  static boost::asio::io_context *_globalIOService;
  static boost::asio::executor_work_guard<boost::asio::io_context::executor_type> *_workQueue;
  static IOServiceThread *_ioThread;
};

// Logs 'size' bytes at trivia level, 16 a line.
void Log_HexDump(const char *prefix, const uint8_t *addr, int32_t size);

struct BusHeaders;
// Decodes a received header document (whose embedded length the library
// has checked against its frame) into 'headers', logging each element at
// verbose level. 0, or -1 for a malformed document.
int WalkBusHeaders(const void *amqpHeaders, BusHeaders &headers);

#endif
