// A worker of the host-daemon request pool: serves one VifRequest at a
// time and, for a request from the daemon, writes the reply on the
// daemon's socket. It also carries the operations that repair a VIF's
// earlier attachment through the helper process and the management plane.
//
// _request is written only under this thread's own mutex; the worker holds
// that mutex for its whole life except while it waits.
#ifndef ORVA_KRY_HANDLER_THREAD_H
#define ORVA_KRY_HANDLER_THREAD_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "Thread.h"
#include "VifRequest.h"

class QuardHandler;
class PortAttached;

class HandlerThread : public Thread {
 public:
  explicit HandlerThread(QuardHandler *handler) : Thread(JOINABLE, nullptr, 0), _handler(handler) {}
  ~HandlerThread() override = default;

  void Run() override;
  // Asks the worker to end once its current request is answered, and wakes
  // it; the owner then Joins. Used instead of cancellation, so that a
  // worker never unwinds from the middle of a request.
  void RequestStop();
  // The same without waking it, for a busy worker whose mutex stays held
  // until its request is done: it sees the request before it waits again.
  void MarkStop() { _stopRequested = true; }
  // Whether Run ended within 'seconds'; a worker stuck in a request is then
  // left to run rather than joined for ever.
  bool WaitForEnd(int seconds);
  void PopulateResultAndReplyToQuard(const std::shared_ptr<QuardRequest> &message, const std::string &error,
                                     const std::string &result);
  void DoVifPortOperation(const std::shared_ptr<VifRequest> &request);
  void DoMpVifAttachRpc(const std::shared_ptr<VifRequest> &request, bool setVifUuidAsResult);
  static std::string StripOpId(const std::string &opId);

  bool ClearExternalIdFromPort(const std::string &portUuid, const std::string &switchUuid, const std::string &zoneUuid,
                               std::string &error);
  void HandlePriorAttachedPort(const std::string &opId, const std::string &vifUuid, const PortAttached &result,
                               const std::string &newSwitchUuid, const std::string &jexPath, std::string &error);
  void CleanUpPriorAttachedPort(const std::string &opId, const std::string &vifUuid, const std::string &switchUuid,
                                const std::string &jexPath);

  void SetIdlingTimeStamp(time_t t) { _idlingTimeStamp = t; }
  time_t GetIdlingTimeStamp() const { return _idlingTimeStamp; }
  void SetRequest(const std::shared_ptr<VifRequest> &request) { _request = request; }

 private:
  time_t _idlingTimeStamp = 0;
  QuardHandler *_handler;
  std::shared_ptr<VifRequest> _request;
  std::atomic<bool> _stopRequested{false};
  std::mutex _endLock;
  std::condition_variable _endCond;
  bool _ended = false;  // guarded by _endLock
};

#endif
