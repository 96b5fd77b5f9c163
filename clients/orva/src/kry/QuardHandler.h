// The agent's side of the second platform's host-daemon socket: one object
// for the process that connects to the daemon, reads one message at a time,
// answers what it can at once and hands VIF requests to a pool of up to 30
// workers, which reply on the same socket. It also runs the periodic
// resynchronisation and tells the health keeper about the socket.
//
// Exists from program load on; AddNewRequest works on every host, the
// server thread (Start) runs only on the hypervisor.
//
// Threads: the server thread (Run); the workers (HandlerThread); the
// resynchronisation thread; any thread calling AddNewRequest.
// Locks: the pool lock (this Synchronizable) guards the two worker sets,
// the exited list, the count of workers still starting, the pending list and the three prior-attachment maps;
// _quardSockLock serialises reading one whole message and writing one
// whole reply (a reply waits a bounded time for room, so a daemon that
// stops reading never keeps the lock); the Thread mutex guards connecting and closing the socket
// and the connection wait. A worker takes its own mutex before the pool
// lock or the socket lock, never both of those together; AddNewRequest
// releases the pool lock before it takes a worker's mutex.
#ifndef ORVA_KRY_QUARD_HANDLER_H
#define ORVA_KRY_QUARD_HANDLER_H

#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "HandlerThread.h"
#include "Thread.h"
#include "Util.h"
#include "VifRequest.h"

class QuardHandler : public Synchronizable, public Thread {
 public:
  static const char *const kSocketPath;
  static const int kMaxHandlers = 30;
  static const int kIdleLimitSec = 3600;
  // How long a reply write waits for room on the socket, and how long
  // shutdown waits for each worker to end.
  static const int kWriteWaitSec = 10;
  static const int kWorkerEndWaitSec = 10;

  static QuardHandler *GetInstance();
  ~QuardHandler() override = default;

  void Run() override;
  // Queues 'request' for a worker; returns at once, from any thread.
  void AddNewRequest(const std::shared_ptr<VifRequest> &request);
  int HandleQuardMessage(const std::shared_ptr<QuardRequest> &request);
  // 0 when header and payload were written whole, -1 otherwise.
  int ReplyToQuard(const std::shared_ptr<QuardRequest> &request);

  // Called by a worker on its own thread, holding its own mutex.
  void HandlerReady(HandlerThread *handler);
  void HandlerDone(HandlerThread *handler);
  // A worker whose loop ended by an exception leaves the pool at once; the
  // server thread joins and deletes it later.
  void HandlerExited(HandlerThread *handler);

  void AssignFreeHandler(HandlerThread *handler, const std::shared_ptr<VifRequest> &request);
  int RemoveHandler(HandlerThread *handler);
  void DeleteIdlingThread();
  void WaitForQuardConnection(int timeout);
  int ReadDataObject(void *buf, size_t size);
  int WriteDataObject(const void *buf, size_t size);

  // Prior-attachment records of the repair operations; each takes the lock.
  void SetPriorAttachedPort(const std::string &key, const std::pair<std::string, std::string> &ls,
                            const std::pair<std::string, std::string> &lp);
  bool GetPriorAttachedPort(const std::string &key, std::pair<std::string, std::string> &ls,
                            std::pair<std::string, std::string> &lp);
  void DeletePriorAttachedPortFromMap(const std::string &key);
  void AddPriorPortToCache(const std::string &key, const std::pair<std::string, std::string> &value);

  // Views for diagnosis and tests.
  int RequestCount() const { return _requests; }
  int PoolSize();
  int FreeCount();
  int PendingCount();
  // Called by a worker before it answers each request; a test uses it to
  // hold workers busy.
  void SetServeHookForTest(std::function<void(const VifRequest &)> hook);
  void RunServeHook(const VifRequest &request);

 private:
  QuardHandler() : Thread(JOINABLE, nullptr, 0) {}
  void AddHandler();
  std::shared_ptr<VifRequest> TakePendingOrFree(HandlerThread *handler);
  bool ServeConnection();
  void ReapExited();
  void Shutdown();

  std::atomic<int> _quardSockFd{-1};
  Synchronizable _quardSockLock;
  bool _notifyRequired = false;
  std::map<std::string, std::pair<std::string, std::string>> _lsSwapMap;
  std::map<std::string, std::pair<std::string, std::string>> _lpVifReset;
  std::map<std::string, std::pair<std::string, std::string>> _lpLsCache;
  std::set<HandlerThread *> _handlerThreadPool;
  std::set<HandlerThread *> _freeHandlerThreads;
  std::list<HandlerThread *> _exitedHandlers;
  int _startingHandlers = 0;
  std::list<std::shared_ptr<VifRequest>> _pendingRequests;
  std::atomic<bool> _terminating{false};
  std::atomic<int> _requests{0};
  std::mutex _hookLock;
  std::function<void(const VifRequest &)> _serveHook;
};

// Whether a worker has been idle for more than the limit at 'now'.
struct IsIdlingExceedLimit {
  time_t now;
  bool operator()(HandlerThread *h) const { return now - h->GetIdlingTimeStamp() > QuardHandler::kIdleLimitSec; }
};

#endif
