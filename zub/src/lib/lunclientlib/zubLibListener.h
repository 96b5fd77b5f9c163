// The listen loop: waits with select() on every registered socket and on the
// registry's wake-up descriptor, and hands readable sockets to their clients.
// A registration, a close or a stop wakes it at once; the 5-s time-out only
// bounds a pass when nothing happens.
//
// Threads: ListenLoop runs on the loop thread (the caller of StartLoop in
// BC mode, a thread of its own otherwise) together with every receive
// callback; StartLoop, StopLoop and IsRunning may come from any thread and
// are serialised by _loopMutex (recursive). _listening is written under
// _loopMutex and read by the loop without it. _listenLoopExitedMutex guards
// _listenLoopExited.
#ifndef ZUB_LIB_ZUB_LIB_LISTENER_H
#define ZUB_LIB_ZUB_LIB_LISTENER_H

#include <sys/select.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lunClientMsg.h"

namespace OrvZub {

class ZubLibClient;
class ZubLibRegistry;

class ZubLibListener {
 public:
  // The listener shares the registry so that a loop still running after a
  // timed-out stop never reads a freed one.
  ZubLibListener(bool BCMode, std::shared_ptr<ZubLibRegistry> registry);
  virtual ~ZubLibListener();
  ZubLibListener(const ZubLibListener &) = delete;
  ZubLibListener &operator=(const ZubLibListener &) = delete;

  // select() for reading only; returns its result.
  virtual int Select(int nfds, fd_set *readSet, long seconds, long micros);

  bool IsRunning();
  // BC mode: runs the loop on this thread and returns false when it has
  // ended; 'listening', when given, runs on this thread once IsRunning is
  // true, before the loop's first pass. Own-thread mode: starts the loop
  // thread and returns whether it runs. Raises NoRegistryError or
  // ExistingSelect.
  bool StartLoop(bool (*listening)() = nullptr);
  // Ends the loop, then clears the registry; true when the loop is known to
  // have ended.
  bool StopLoop(bool sendCloseMsg);
  void ListenLoop();
  void ProcessInboundMessage(COOKIE_ID id);
  // The same for the client that was registered under 'id' when the loop
  // took its descriptor set: if the number belongs to another client by
  // now, the readiness was the old socket's or comes too early for the
  // new one, which the next pass watches.
  void ProcessInboundMessage(COOKIE_ID id, const std::shared_ptr<ZubLibClient> &watched);

 private:
  bool _BCMode;
  std::shared_ptr<ZubLibRegistry> _registry;
  const char *_prefix;
  std::atomic<bool> _listening;
  std::mutex _listenLoopExitedMutex;
  std::condition_variable _listenLoopExitedCond;
  bool _listenLoopExited;
  std::thread _listenThread;
  std::recursive_mutex _loopMutex;
};

}  // namespace OrvZub

#endif
