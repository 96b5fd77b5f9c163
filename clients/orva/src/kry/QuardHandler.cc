/*
 * Keeps a connection to the daemon's Unix socket, reads its requests and spreads them over a pool
 * of worker threads. Run connects and calls ServeConnection, which returns true to reconnect and
 * false to shut down; accepted requests pass through AddNewRequest to a free worker or into the
 * pending queue. Workers come back through HandlerReady, HandlerDone and HandlerExited, and
 * replies leave through ReplyToQuard. The pool lock guards the worker sets, the queue and the port
 * maps, while _quardSockLock guards the descriptor and its traffic. Run takes the object's lock
 * before the socket lock, and other code must not nest them the other way round.
 */
#include "QuardHandler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Logger.h"
#include "OrvaHealthKeeper.h"
#include "ResyncThread.h"

const char *const QuardHandler::kSocketPath = "/var/run/dravon/opaquenetwork_quard_service";

namespace {

// Declares a named local that holds the lock to the end of the enclosing block, which is why many
// holds below have braces of their own. It can stand only once in a scope.
#define POOL_LOCK(obj) Synchronizer poolGuard_(obj, __FILE__, __LINE__, CurrentThreadNumber())

void TellKeeper(void (OrvaHealthKeeper::*event)()) {
  // Without an initialised keeper the event is dropped.
  if (OrvaHealthKeeper *keeper = OrvaHealthKeeper::getOrvaHealthKeeper()) {
    (keeper->*event)();
  }
}

// Only a daemon running as root may stand at the daemon's socket.
bool PeerIsRoot(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. A failed query counts as not root.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

// Writes all 'size' bytes, waiting at most kWriteWaitSec at a time for room
// and giving up as soon as shutdown is signalled: a daemon that stops
// reading must not keep the socket lock, and with it the reader and the
// shutdown, for ever. 0, or -1 with the reason in 'why'.
int WriteBounded(int fd, const void *data, size_t size, std::string &why) {
  const char *p = static_cast<const char *>(data);
  size_t total = 0;
  while (total < size) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {fdShutdown[0], POLLIN, 0}};
    // Without a shutdown descriptor only the first element is polled, and the wait ends by room,
    // error or timeout alone.
    nfds_t n = fdShutdown[0] >= 0 ? 2 : 1;
    int rc = poll(fds, n, QuardHandler::kWriteWaitSec * 1000);
    // An interrupted poll starts over with the full waiting time.
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc < 0) {
      why = strerror(errno);
      return -1;
    }
    // Looked at before the timeout and before sending, so shutdown wins even when the socket has
    // room.
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
      why = "shutting down";
      return -1;
    }
    if (rc == 0) {
      why = "no room within " + std::to_string(QuardHandler::kWriteWaitSec) + " sec, the daemon is not reading";
      return -1;
    }
    // MSG_DONTWAIT keeps the send from blocking although poll saw room, and MSG_NOSIGNAL makes a
    // closed peer an EPIPE error instead of a signal that could end the process. If 60 of 100
    // bytes are taken, the next round sends 40 from offset 60; EAGAIN and EINTR just go back to
    // poll.
    ssize_t w = send(fd, p + total, size - total, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      total += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      why = strerror(errno);
      return -1;
    }
  }
  return 0;
}

}  // namespace

QuardHandler *QuardHandler::GetInstance() {
  // Created on first use and never deleted, so a worker left running by Shutdown still has a valid
  // handler to call.
  static QuardHandler *instance = new QuardHandler();
  return instance;
}

void QuardHandler::Run() {
  const char *fn = "Run";
  setLoggerContext("QuardHandlerThread");
  ORVA_INFO("[%s] QuardHandler started...\n", fn);
  std::unique_ptr<ResyncThread> resync(new ResyncThread(this));
  resync->Start();
  {
    POOL_LOCK(this);
    // Counted before the thread exists; HandlerReady takes the count back when the worker
    // registers.
    _startingHandlers++;
  }
  AddHandler();
  ORVA_VERBOSE("[%s] Waiting for quard to open opaqueswitch socket...\n", fn);
  long pauseUs = 3000000;
  while (!_terminating) {
    TellKeeper(&OrvaHealthKeeper::opaqueSocketDisconnected);
    // Held from the closing of the old descriptor to the Notify, so WaitForQuardConnection cannot
    // find -1 and then miss the wake-up for a connection made in between.
    mutex_lock();
    if (_quardSockFd != -1) {
      // Under the socket lock: a worker's reply never goes to, or shuts
      // down, a descriptor number that was closed and reused.
      Synchronizer guard(&_quardSockLock, __FILE__, __LINE__, CurrentThreadNumber());
      close(_quardSockFd);
      _quardSockFd = -1;
    }
    int fd = Util::ConnectToUnixSocket(kSocketPath, false, nullptr);
    if (fd != -1 && !PeerIsRoot(fd)) {
      ORVA_ERROR("42032", "[%s] quard socket peer is not root, connection refused\n", fn);
      close(fd);
      fd = -1;
    }
    if (fd == -1) {
      // Retries come every 0.1 s while somebody waits in WaitForQuardConnection, otherwise every 3
      // s.
      pauseUs = _notifyRequired ? 100000 : 3000000;
    } else {
      _quardSockFd = fd;
      TellKeeper(&OrvaHealthKeeper::opaqueSocketConnected);
      if (_notifyRequired) {
        Notify();
      }
    }
    mutex_unlock();
    if (fd == -1) {
      ORVA_VERBOSE("[%s] cannot connect to quard socket, retry in %ld usec...\n", fn, pauseUs);
      usleep(static_cast<useconds_t>(pauseUs));
      bool shutting = false;
      // There is no descriptor to read; the call is made only for the shutdown flag, which would
      // otherwise go unnoticed while the daemon is away.
      Util::IsReadyToBeRead(-1, &shutting);
      if (shutting) _terminating = true;
      continue;
    }
    ORVA_VERBOSE("[%s] connected to quard socket\n", fn);
    if (!ServeConnection()) {
      break;
    }
  }
  TellKeeper(&OrvaHealthKeeper::opaqueSocketDisconnected);
  resync->RequestStop();
  resync->Join();
  Shutdown();
  // Closed only after Shutdown, so workers finishing their requests can still reply. One that was
  // left running finds -1 from here on, and ReplyToQuard returns -1 to it.
  Synchronizer guard(&_quardSockLock, __FILE__, __LINE__, CurrentThreadNumber());
  if (_quardSockFd != -1) {
    if (close(_quardSockFd) != 0) {
      ORVA_ERROR("42025", "[%s] closing quard socket failed: [%s]\n", fn, strerror(errno));
    } else {
      ORVA_VERBOSE("[%s] closed quard socket\n", fn);
    }
    _quardSockFd = -1;
  }
  ORVA_INFO("[%s] QuardHandler ended\n", fn);
}

// Serves one connection; false once shutdown was signalled.
bool QuardHandler::ServeConnection() {
  const char *fn = "Run";
  bool announce = true;
  for (;;) {
    if (_terminating) {
      return false;
    }
    // A new object for each message, because a worker may still hold the previous one.
    auto request = std::make_shared<QuardRequest>();
    if (announce) {
      ORVA_VERBOSE("[%s] reading OpaqueNetworkMsg from quard ...\n\n", fn);
    }
    bool shutting = false;
    int ready = Util::IsReadyToBeRead(_quardSockFd, &shutting);
    if (ready == -1) {
      ORVA_ERROR("42032", "[%s] waiting for socket to be ready failed\n", fn);
      // True makes Run close this descriptor and connect again; the read failures below do the
      // same.
      return true;
    }
    if (shutting) {
      _terminating = true;
      ORVA_INFO("[%s] QuardHandler going down...\n", fn);
      return false;
    }
    // The log line is repeated only after a message arrived, not after each quiet interval.
    announce = ready == 1;
    if (ready == 0) {
      // Quiet intervals serve for pool upkeep; each removes at most one idle worker.
      DeleteIdlingThread();
      continue;
    }
    {
      // The wait above runs without this lock so that workers can reply meanwhile. Head and
      // payload are then read in one hold, and Run, which closes the descriptor, is this same
      // thread.
      Synchronizer guard(&_quardSockLock, __FILE__, __LINE__, CurrentThreadNumber());
      uint8_t head[OpaqueNetworkMsg::kSize];
      if (Util::ReadData(_quardSockFd, head, sizeof head, nullptr) != 0) {
        ORVA_ERROR("42029", "[%s] reading OpaqueNetworkMsg data from quard socket failed\n", fn);
        return true;
      }
      DecodeOpaqueNetworkMsg(head, sizeof head, request->_msg);
      const OpaqueNetworkMsg &m = request->_msg;
      ORVA_VERBOSE("[%s] Received msg (opId=%s) from quard opcode [%d (%s)] payload size:[%d]\n", fn,
                   OpIdText(m).c_str(), static_cast<int>(m.opCode), Util::OpStr(static_cast<int>(m.opCode)).c_str(),
                   static_cast<int>(m.dataLen));
      if (m.dataLen != 0) {
        // The length field allows 4 GiB; nothing the daemon sends is near
        // that, so a larger one means the stream is lost.
        uint32_t max = MaxOpaqueNetworkPayload(m.opCode);
        if (m.dataLen > max) {
          ORVA_ERROR("42029", "[%s] payload size [%u] above [%u] for opcode [%u], dropping the connection\n", fn,
                     m.dataLen, max, m.opCode);
          return true;
        }
        // Sized only after the bound check, so a corrupt length cannot demand a huge allocation.
        request->_payload.resize(m.dataLen);
        if (Util::ReadData(_quardSockFd, request->_payload.data(), m.dataLen, nullptr) != 0) {
          ORVA_ERROR("42029", "[%s] reading payload data from quard socket failed\n", fn);
          return true;
        }
        ORVA_VERBOSE("[%s] Received payload: size:[%d]\n", fn, static_cast<int>(m.dataLen));
      }
    }
    // -1 comes only from a failed reply, after which the stream cannot be used further. A request
    // that was queued or ignored gives 0.
    if (HandleQuardMessage(request) == -1) {
      ORVA_ERROR("42026", "[%s] HandleQuardMessage() failed\n", fn);
      return true;
    }
  }
}

void QuardHandler::Shutdown() {
  const char *fn = "Run";
  ReapExited();
  {
    POOL_LOCK(this);
    // Requests that no worker has started are dropped without a reply, so workers still in the
    // pool do not begin them while the others are being stopped.
    _pendingRequests.clear();
  }
  for (;;) {
    HandlerThread *h = nullptr;
    bool busy = false;
    {
      POOL_LOCK(this);
      if (_handlerThreadPool.empty()) break;
      h = *_handlerThreadPool.begin();
      _handlerThreadPool.erase(h);
      // A worker missing from the free set is in the middle of a request. It gets only the stop
      // mark, while a free one also gets RequestStop below.
      busy = _freeHandlerThreads.erase(h) == 0;
      // Within this hold: a busy worker's HandlerDone, which takes the pool
      // lock, then finds it out of the pool and the stop request made.
      h->MarkStop();
    }
    int id = h->GetId();
    if (!busy) {
      h->RequestStop();
    }
    // Waits without the pool lock, which the worker needs in HandlerDone and HandlerExited before
    // it can end.
    if (!h->WaitForEnd(kWorkerEndWaitSec)) {
      // Joining a worker stuck in its request would keep the agent from
      // ending; it is left to the process's exit.
      ORVA_ERROR("42070", "[%s] HandlerThread [%X] did not end within %d sec, left running\n", fn, id,
                 kWorkerEndWaitSec);
      continue;
    }
    h->Join();
    ORVA_INFO("[%s] HandlerThread [%X] terminated\n", fn, id);
    delete h;
  }
  // Collects workers that ended by themselves while the loop was stopping others.
  ReapExited();
}

int QuardHandler::HandleQuardMessage(const std::shared_ptr<QuardRequest> &request) {
  const char *fn = "HandleQuardMessage";
  OpaqueNetworkMsg &m = request->_msg;
  ORVA_VERBOSE("[%s] HandleQuardMessage(opId=%s)\n", fn, OpIdText(m).c_str());
  if (m.magic != OpaqueNetworkMsg::kMagic) {
    ORVA_ERROR("42031", "[%s] received message with invalid magic [%x], ignore the message\n", fn, m.magic);
    // No reply is sent, yet 0 keeps the connection open.
    return 0;
  }
  if (m.version != OpaqueNetworkMsg::kVersion) {
    ORVA_ERROR("42030", "[%s] received message has version mismatch: %u\n", fn, m.version);
    // The request itself becomes the reply: the head goes back with the result set, and a length
    // of 0 keeps the received payload from being echoed.
    m.opResult = NETWORK_OP_IPC_VERSION_MISMATCHED;
    m.dataLen = 0;
    return ReplyToQuard(request);
  }
  // Relies on the supported codes ending at this value; a code added above it would be answered as
  // not supported.
  if (m.opCode <= ATTACH_PORT_TO_VIF_UUID) {
    AddNewRequest(std::make_shared<VifRequest>(request));
    return 0;
  }
  ORVA_ERROR("42028", "[%s] invalid opCode: [%d]\n", fn, static_cast<int>(m.opCode));
  m.opResult = NETWORK_OP_NOT_SUPPORTED;
  m.dataLen = 0;
  return ReplyToQuard(request);
}

int QuardHandler::ReplyToQuard(const std::shared_ptr<QuardRequest> &request) {
  const char *fn = "ReplyToQuard";
  ORVA_VERBOSE("[%s] sending reply to quard....\n", fn);
  // One hold covers head and payload: replies of two workers cannot mix in the stream, and Run
  // cannot close the descriptor between the two writes.
  Synchronizer guard(&_quardSockLock, __FILE__, __LINE__, CurrentThreadNumber());
  const OpaqueNetworkMsg &m = request->_msg;
  uint8_t head[OpaqueNetworkMsg::kSize];
  EncodeOpaqueNetworkMsg(m, head);
  int fd = _quardSockFd;
  if (fd == -1) {
    return -1;
  }
  std::string why;
  bool sent = WriteBounded(fd, head, sizeof head, why) == 0;
  if (sent) {
    ORVA_VERBOSE("[%s] sent reply=[%s]\n", fn, Util::OpResultStr(m.opResult).c_str());
  }
  if (sent && m.dataLen != 0) {
    // WriteBounded would read past the end of a shorter buffer. The head is already out by then,
    // so this counts as a broken reply and ends the connection.
    if (request->_payload.size() < m.dataLen) {
      why = "payload shorter than its length";
      sent = false;
    } else {
      sent = WriteBounded(fd, request->_payload.data(), m.dataLen, why) == 0;
    }
  }
  if (!sent) {
    ORVA_ERROR("42069", "[%s] writing reply (opId=%s) to quard socket failed: [%s]\n", fn, OpIdText(m).c_str(),
               why.c_str());
    // Part of a reply may be out: the stream cannot be resumed, so the
    // reader drops the connection at its next read.
    shutdown(fd, SHUT_RDWR);
    return -1;
  }
  if (m.dataLen != 0) {
    // The payload need not end in a zero byte; strnlen stops at the first one or at dataLen.
    std::string text(reinterpret_cast<const char *>(request->_payload.data()),
                     strnlen(reinterpret_cast<const char *>(request->_payload.data()), m.dataLen));
    ORVA_VERBOSE("[%s] sent result = [%s]\n", fn, text.c_str());
  }
  return 0;
}

void QuardHandler::AddNewRequest(const std::shared_ptr<VifRequest> &request) {
  const char *fn = "AddNewRequest";
  _requests++;
  HandlerThread *free = nullptr;
  bool grow = false;
  {
    POOL_LOCK(this);
    // The worker leaves the free set in the same hold that finds it, so no second request can be
    // given to it.
    if (!_freeHandlerThreads.empty()) {
      free = *_freeHandlerThreads.begin();
      _freeHandlerThreads.erase(_freeHandlerThreads.begin());
    } else {
      _pendingRequests.push_back(request);
      // Workers started but not yet registered count too, so that a burst
      // never starts more than the limit.
      grow = static_cast<int>(_handlerThreadPool.size()) + _startingHandlers < kMaxHandlers;
      // Raised in the hold that made the test. With a limit of 4, 3 registered workers and 1
      // starting, the sum is not below 4 and the request just waits in the queue.
      if (grow) _startingHandlers++;
    }
  }
  if (free) {
    AssignFreeHandler(free, request);
    return;
  }
  ORVA_VERBOSE("[%s] request [%s] queued\n", fn, request->_opId.c_str());
  if (grow) {
    AddHandler();
  }
}

void QuardHandler::AddHandler() {
  HandlerThread *h = new HandlerThread(this);
  // Registration happens on the worker's own thread (HandlerReady); until
  // then it is counted neither as registered nor as free.
  h->Start();
}

void QuardHandler::AssignFreeHandler(HandlerThread *handler, const std::shared_ptr<VifRequest> &request) {
  // Request and notification are one step under the worker's own lock, so a worker that checks and
  // waits under it cannot miss the wake-up.
  handler->mutex_lock();
  handler->SetRequest(request);
  handler->Notify();
  handler->mutex_unlock();
  ORVA_VERBOSE("[%s] assign HandlerThread [%X] to [%s]\n", "AssignFreeHandler", handler->GetId(),
               request->_opId.c_str());
}

// The pool lock is held: taking a pending request and joining the free set
// happen in one hold, so no request stays pending while a worker is free.
std::shared_ptr<VifRequest> QuardHandler::TakePendingOrFree(HandlerThread *handler) {
  // Restarts the idle time that DeleteIdlingThread compares with its limit.
  handler->SetIdlingTimeStamp(time(nullptr));
  // One already taken out of the pool is stopping: it takes nothing more
  // and never becomes free again.
  if (!_handlerThreadPool.count(handler)) {
    return nullptr;
  }
  if (_pendingRequests.empty()) {
    _freeHandlerThreads.insert(handler);
    return nullptr;
  }
  // Oldest first: AddNewRequest appends at the back.
  std::shared_ptr<VifRequest> picked = _pendingRequests.front();
  _pendingRequests.pop_front();
  handler->SetRequest(picked);
  return picked;
}

void QuardHandler::HandlerReady(HandlerThread *handler) {
  const char *fn = "HandlerReady";
  const int self = CurrentThreadNumber();
  std::shared_ptr<VifRequest> picked;
  {
    POOL_LOCK(this);
    // Must come before TakePendingOrFree, which gives nothing to a worker that is not in the pool.
    _handlerThreadPool.insert(handler);
    // Changed in the same hold as the insertion, so the sum tested in AddNewRequest neither misses
    // this worker nor counts it twice.
    if (_startingHandlers > 0) _startingHandlers--;
    ORVA_VERBOSE("[%s] HandlerThread [%X] is added to overall pool (size:%d)\n", fn, self,
                 static_cast<int>(_handlerThreadPool.size()));
    picked = TakePendingOrFree(handler);
  }
  if (picked) {
    ORVA_VERBOSE("[%s] HandlerThread [%X] picked up request [%s] upon startup\n", fn, self, picked->_opId.c_str());
  }
}

void QuardHandler::HandlerDone(HandlerThread *handler) {
  const char *fn = "HandlerDone";
  const int self = CurrentThreadNumber();
  std::shared_ptr<VifRequest> picked;
  int freeSize = 0;
  {
    POOL_LOCK(this);
    picked = TakePendingOrFree(handler);
    // Copied inside the hold because the log line below is written without the lock.
    freeSize = static_cast<int>(_freeHandlerThreads.size());
  }
  if (picked) {
    ORVA_VERBOSE("[%s] HandlerThread [%X] picked up request [%s]\n", fn, self, picked->_opId.c_str());
  } else {
    ORVA_VERBOSE("[%s] handler [%X] back in the free pool (size:%d)\n", fn, self, freeSize);
  }
}

void QuardHandler::HandlerExited(HandlerThread *handler) {
  POOL_LOCK(this);
  // One its owner already took out is joined and deleted by that owner.
  if (_handlerThreadPool.erase(handler) == 0) {
    return;
  }
  _freeHandlerThreads.erase(handler);
  // Only listed here; ReapExited joins and deletes it later.
  _exitedHandlers.push_back(handler);
}

void QuardHandler::ReapExited() {
  std::list<HandlerThread *> exited;
  {
    POOL_LOCK(this);
    // Takes the whole list in one short hold. The joins then run without the pool lock, and
    // workers added meanwhile wait for the next call.
    exited.swap(_exitedHandlers);
  }
  for (HandlerThread *h : exited) {
    h->Join();
    delete h;
  }
}

int QuardHandler::RemoveHandler(HandlerThread *handler) {
  const char *fn = "RemoveHandler";
  int size = 0;
  {
    POOL_LOCK(this);
    // Erasing from the pool decides who joins and deletes: it succeeds once per worker, so two
    // callers cannot both delete it.
    if (_handlerThreadPool.erase(handler) == 0) {
      ORVA_ERROR("42027", "[%s] HandlerThread not found\n", fn);
      return -1;
    }
    _freeHandlerThreads.erase(handler);
    size = static_cast<int>(_handlerThreadPool.size());
  }
  // Read now because the worker is deleted before the last use of the pool data is forgotten; the
  // log line needs it after the thread has ended.
  int id = handler->GetId();
  handler->RequestStop();
  handler->Join();
  ORVA_VERBOSE("[%s] HandlerThread [%X] is terminated and removed: pool size:%d\n", fn, id, size);
  delete handler;
  return 0;
}

void QuardHandler::DeleteIdlingThread() {
  const char *fn = "DeleteIdlingThread";
  ReapExited();
  HandlerThread *idle = nullptr;
  int size = 0;
  {
    POOL_LOCK(this);
    // One worker always survives this upkeep: with 2 registered and both idle too long, the first
    // call removes one and the next finds a size of 1 and stops.
    if (_handlerThreadPool.size() > 1) {
      auto it =
          std::find_if(_freeHandlerThreads.begin(), _freeHandlerThreads.end(), IsIdlingExceedLimit{time(nullptr)});
      if (it != _freeHandlerThreads.end()) {
        idle = *it;
        // Out of both sets before the lock is released, so AddNewRequest cannot choose a worker
        // that is about to be stopped.
        _freeHandlerThreads.erase(it);
        _handlerThreadPool.erase(idle);
        size = static_cast<int>(_handlerThreadPool.size());
      }
    }
  }
  if (!idle) {
    return;
  }
  int id = idle->GetId();
  ORVA_VERBOSE("[%s] HandlerThread [%d] idle over limit: to be removed\n", fn, id);
  idle->RequestStop();
  idle->Join();
  ORVA_VERBOSE("[%s] HandlerThread [%X] is terminated and removed: pool size:%d\n", fn, id, size);
  delete idle;
}

void QuardHandler::WaitForQuardConnection(int timeout) {
  const char *fn = "WaitForQuardConnection";
  mutex_lock();
  if (_quardSockFd == -1) {
    ORVA_VERBOSE("[%s] Waiting for quard to open opaqueswitch socket for [%d] sec \n", fn, timeout);
    // While set, it shortens the retry pause in Run and makes Run notify on connecting.
    _notifyRequired = true;
    // May end by timeout without a connection, and nothing is returned: the caller cannot tell the
    // two outcomes apart from this call.
    Wait(timeout);
    _notifyRequired = false;
    ORVA_VERBOSE("[%s] after wait _quardSockFd = %d\n", fn, static_cast<int>(_quardSockFd));
  } else {
    ORVA_VERBOSE("[%s] connected open opaqueswitch socket _quardSockFd = %d\n", fn, static_cast<int>(_quardSockFd));
  }
  mutex_unlock();
}

int QuardHandler::ReadDataObject(void *buf, size_t size) { return Util::ReadData(_quardSockFd, buf, size, nullptr); }

int QuardHandler::WriteDataObject(const void *buf, size_t size) {
  std::string why;
  // The reason text is dropped; the caller gets only 0 or -1.
  return WriteBounded(_quardSockFd, buf, size, why);
}

void QuardHandler::SetPriorAttachedPort(const std::string &key, const std::pair<std::string, std::string> &ls,
                                        const std::pair<std::string, std::string> &lp) {
  POOL_LOCK(this);
  // Both maps are written in one hold and erased in one hold, so a key is in both or in neither.
  // GetPriorAttachedPort relies on this by testing only the first.
  _lsSwapMap[key] = ls;
  _lpVifReset[key] = lp;
}

bool QuardHandler::GetPriorAttachedPort(const std::string &key, std::pair<std::string, std::string> &ls,
                                        std::pair<std::string, std::string> &lp) {
  POOL_LOCK(this);
  auto it = _lsSwapMap.find(key);
  // On a miss both output pairs keep the caller's values.
  if (it == _lsSwapMap.end()) {
    return false;
  }
  ls = it->second;
  lp = _lpVifReset[key];
  return true;
}

void QuardHandler::DeletePriorAttachedPortFromMap(const std::string &key) {
  POOL_LOCK(this);
  // Erasing an absent key does nothing, so repeated calls are harmless.
  _lsSwapMap.erase(key);
  _lpVifReset.erase(key);
}

void QuardHandler::AddPriorPortToCache(const std::string &key, const std::pair<std::string, std::string> &value) {
  POOL_LOCK(this);
  _lpLsCache[key] = value;
}

int QuardHandler::PoolSize() {
  POOL_LOCK(this);
  // A snapshot: the number may have changed as soon as the lock is released, which holds for the
  // two counts below as well.
  return static_cast<int>(_handlerThreadPool.size());
}

int QuardHandler::FreeCount() {
  POOL_LOCK(this);
  return static_cast<int>(_freeHandlerThreads.size());
}

int QuardHandler::PendingCount() {
  POOL_LOCK(this);
  return static_cast<int>(_pendingRequests.size());
}

void QuardHandler::SetServeHookForTest(std::function<void(const VifRequest &)> hook) {
  std::lock_guard<std::mutex> lock(_hookLock);
  _serveHook = std::move(hook);
}

void QuardHandler::RunServeHook(const VifRequest &request) {
  std::function<void(const VifRequest &)> hook;
  {
    std::lock_guard<std::mutex> lock(_hookLock);
    // Copied so that the hook runs without _hookLock: one that blocks does not hold up other
    // workers, and it may itself set a new hook.
    hook = _serveHook;
  }
  if (hook) {
    hook(request);
  }
}
