// The agent's client of the bus agent: registration, the receive queue and
// its processing thread, and the sending of IdaMessages.
#ifndef ORVDA_CORE_ZUB_CLIENT_H
#define ORVDA_CORE_ZUB_CLIENT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dataSender.h"
#include "lunClientMsg.h"
#include "synchronizedQueue.h"
#include "thread.h"

namespace OrvDa {

enum ZUB_CLIENT_STATE { SHUTTING_DOWN = 0, SHUTDOWN = 1, ZUB_CLIENT_RUNNING = 2 };

class LunClientThread final : public Thread {
 public:
  LunClientThread() : Thread("LunClientThread", true) {}

 protected:
  void Run() override;
};

// The "__TypeId__" text of a received header document ('size' bytes at
// 'data'), or "" when it has none or the document is malformed.
std::string FindTypeId(const uint8_t *data, size_t size);

class ZubClient {
 public:
  static bool Init();
  static std::shared_ptr<ZubClient> GetInstance() { return s_inst; }

  // Waits 'seconds' between registration attempts; false ends the attempts
  // (the process is stopping). By default a plain sleep.
  using Pause = std::function<bool(int seconds)>;
  static bool Sleep(int seconds);

  // Starts the bus library's thread and registers (ConnectToZub). Returns
  // false when 'pause' ended the attempts before a cookie id came.
  bool Connect(const Pause &pause = Sleep);
  bool ConnectToZub(const Pause &pause = Sleep);
  void ReconnectToZub();
  bool Disconnect();
  void SendMsg(const IdaMessage &msg);

  static void ZubClientCallbackWrapper(lunClientMessage *msg);
  void ZubClientCallback(lunClientMessage *msg);
  void ProcessZubMessage();
  void AddClientCloseToQueue();

 private:
  std::atomic<bool> m_isConnected{false};
  std::atomic<int> m_stateZubClient{ZUB_CLIENT_RUNNING};
  std::atomic<int> m_cookieId{-1};
  SynchronizedQueue<std::shared_ptr<lunClientMessage>> m_zubMessageQueue;
  LunClientThread m_lunClientThread;
  // Held while a registration call is in flight, so that its
  // acknowledgement is handled only once the cookie id is known.
  std::mutex m_registerMutex;
  static std::shared_ptr<ZubClient> s_inst;
};

}  // namespace OrvDa

#endif
