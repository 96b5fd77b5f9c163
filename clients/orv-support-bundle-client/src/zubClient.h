// The support bundle client's channel to the zub agent: registration with the
// bus library, the reconnect timer, the receive callback and sending.
//
// Threads: the receive callback runs on the bus library's listen loop
// (LunClientThread), and also on a sending thread when the library closes the
// connection inside a failed send; timer completions (WaitZubTimeout) run on
// the global I/O service thread; Open and Close on the main thread.
//
// _rwStateLock guards _state, _zubCookieId, _zubConnected and _waitZubTimer:
// exclusive for every change, shared only while SendMsg reads the cookie id.
// It is never held across a send, because a failed send delivers the close
// record, whose handling takes it exclusively, on the sending thread.
#ifndef SBUNDLE_ZUB_CLIENT_H
#define SBUNDLE_ZUB_CLIENT_H

#include <google/protobuf/message.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "asyncTimer.h"
#include "lunClientMsg.h"
#include "refCounter.h"
#include "thread.h"

namespace OrvSb {

class ZubMessageSender {};

// When a refused registration is worth a warning: the first of a run of
// refusals, then once every kEverySeconds while they go on, so that a
// missing bus agent is said plainly without a line every retry. Handed
// the steady-clock time in seconds.
class RefusalWarnings {
 public:
  static const int64_t kEverySeconds = 60;
  // A registration was refused at 'now': whether to warn.
  bool Refused(int64_t now);
  // A registration was accepted: the next refusal is the first again.
  void Accepted() { _warned = false; }

 private:
  bool _warned = false;
  int64_t _last = 0;
};

// The text of a refused registration's result.
const char *RegistrationError(int result);

class LunClientThread : public Thread {
 public:
  LunClientThread() : Thread(JOINABLE) {}
  void Run() override;
};

class ZubClient : public RefCounter<ZubClient>, public ZubMessageSender {
 public:
  enum { STATE_INIT = 0, STATE_CONNECTED = 1 };

  ZubClient();
  ~ZubClient() override;

  virtual bool SendMsg(const google::protobuf::Message &msg, const std::string &correlationId,
                       const std::string &replyTo, std::string &output);
  // Returns true once the frame is written.
  virtual bool SendMsg(const std::string &typeName, const std::string &payload, const std::string &correlationId,
                       const std::string &replyTo, std::string &output);
  virtual bool Open();
  virtual void Reopen() {}
  virtual void Close();
  virtual LUNNETCLIENT_CALLBACK_FN GetCallbackWrapper() = 0;
  virtual void ProcessReceiveMessages(const std::string &correlationId, const std::string &replyTo,
                                      const std::string &typeId, const uint8_t *payload, size_t len) = 0;

  // Handles one record of the bus library; frees its frame buffer on every
  // path.
  void ZubClientRxCallback(lunClientMessage *msg);
  void ConnectZubStateTrans();
  // Called with the exclusive lock held.
  void StartWaitZubTimer(uint64_t microseconds);
  void WaitZubTimeout();
  void DisconnectZub();

 protected:
  std::atomic<bool> _shuttingDown{true};
  LunClientThread *_lunClientThread;

 private:
  int _state = STATE_INIT;
  std::shared_mutex _rwStateLock;
  int _zubCookieId = -1;
  bool _zubConnected = false;
  std::unique_ptr<AsyncTimer<ZubClient>> _waitZubTimer;
  RefusalWarnings _refusals;  // under _rwStateLock
};

}  // namespace OrvSb

#endif
