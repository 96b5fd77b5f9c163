/*
 * Waits in select() on the registered clients' descriptors and a wake-up descriptor, and lets each
 * readable client read and deliver its messages. StartLoop runs the loop on a new thread, or in BC
 * mode on the caller's own. Each pass expires stalled frames, takes a copy of the registry's
 * clients and dispatches through ProcessInboundMessage, which removes a client whose read fails.
 * StopLoop clears the shared running flag, wakes the loop, waits for its exit signal and then
 * empties the registry.
 */
#include "zubLibListener.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "busFrame.h"
#include "zubException.h"
#include "zubLibClient.h"
#include "zubLibRegistry.h"
#include "zubLog.h"

namespace OrvZub {

namespace {
const auto kStopWait = std::chrono::seconds(10);
}

ZubLibListener::ZubLibListener(bool BCMode, std::shared_ptr<ZubLibRegistry> registry)
    : _BCMode(BCMode),
      _registry(std::move(registry)),
      _prefix("LISTENER: "),
      _listening(false),
      _listenLoopExited(false) {}

// A thread can still be joinable here when the stop timed out or the loop had already ended on an
// exception. Destroying a joinable std::thread terminates the process, hence the detach.
ZubLibListener::~ZubLibListener() {
  ZUBLOG_V("%sDestroying listener", _prefix);
  StopLoop(true);
  if (_listenThread.joinable()) {
    _listenThread.detach();
  }
}

int ZubLibListener::Select(int nfds, fd_set *readSet, long seconds, long micros) {
  timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = micros;
  return select(nfds, readSet, nullptr, nullptr, &tv);
}

bool ZubLibListener::IsRunning() {
  std::lock_guard<std::recursive_mutex> lock(_loopMutex);
  return _listening;
}

// Returns true once a loop thread is running. In BC mode it returns false, and only after the loop
// has ended; 'listening' is called just before the loop is entered.
bool ZubLibListener::StartLoop(bool (*listening)()) {
  std::unique_lock<std::recursive_mutex> lock(_loopMutex);
  if (!_registry) {
    ZUBLOG_E(136, "%sNo registry detected; unable to start loop", _prefix);
    throw NoRegistryError();
  }
  if (_listening) {
    ZUBLOG_E(138, "%sAttempted to start a loop thread when one already exists\n", _prefix);
    throw ExistingSelect();
  }
  ZUBLOG_I("%sStarting listener loop", _prefix);
  _listening = true;
  if (_BCMode) {
    // The loop occupies this thread until it ends, and StopLoop on another thread needs _loopMutex
    // to end it.
    lock.unlock();
    if (listening) {
      listening();
    }
    ListenLoop();
    return false;
  }
  _listenThread = std::thread(&ZubLibListener::ListenLoop, this);
  if (!_listenThread.joinable()) {
    ZUBLOG_E(137, "%sFailed to start loop before timeout", _prefix);
    _listening = false;
  }
  return _listenThread.joinable();
}

void ZubLibListener::ListenLoop() {
  ZUBLOG_V("%sStarting ZubLibListener\n", _prefix);
  ZUBLOG_V("%sEntering loop\n", _prefix);
  {
    std::lock_guard<std::mutex> lock(_listenLoopExitedMutex);
    _listenLoopExited = false;
  }
  while (_listening) {
    try {
      const auto now = std::chrono::steady_clock::now();
      const auto due = _registry->ExpireStalledFrames(now);
      // Drained before the copy: a change after it leaves the wake-up
      // descriptor readable and the select() below returns at once.
      _registry->DrainWake();
      FILE_DESC highest;
      RegistryMap watched;
      fd_set readSet = _registry->GetFDSet(highest, &watched);
      const int wake = _registry->WakeFd();
      if (wake < 0 && highest < 0) {
        // With nothing to hand to select(), not even a wake-up descriptor, the loop polls once a
        // second.
        sleep(1);
        continue;
      }
      if (wake >= 0) {
        FD_SET(wake, &readSet);
      }
      // A frame in progress shortens the wait to the moment it runs out.
      const long waitMs = BusWaitMs(now, due, 5000);
      // A wait of 1250 ms becomes 1 second and 250000 microseconds.
      int rc = Select((wake > highest ? wake : highest) + 1, &readSet, waitMs / 1000, waitMs % 1000 * 1000);
      if (rc < 0) {
        int err = errno;
        ZUBLOG_W("%sRecieved error on select call (%d): errno(%d) = %s\n", _prefix, rc, err, std::strerror(err));
        // The sets are undefined after an error, so the next pass builds them afresh and tests the
        // running flag again.
        continue;
      }
      if (rc == 0) {
        continue;
      }
      for (FILE_DESC fd = 0; fd <= highest; fd++) {
        if (fd != wake && FD_ISSET(fd, &readSet)) {
          ZUBLOG_V("%sReceived Message on Socket fd = %d\n", _prefix, fd);
          auto it = watched.find(fd);
          ProcessInboundMessage(fd, it == watched.end() ? nullptr : it->second);
        }
      }
    } catch (const std::exception &e) {
      ZUBLOG_E(101, "%s%s", _prefix, e.what());
      // Only failures outside a single client's read arrive here, since ProcessInboundMessage
      // catches its own; they end the loop and close every client.
      _listening = false;
      ZUBLOG_I("%sClosing all registry entries", _prefix);
      _registry->Clear(true);
    }
  }
  ZUBLOG_V("%sExiting loop", _prefix);
  // Uses a mutex of its own because StopLoop holds _loopMutex while it waits for this flag.
  std::lock_guard<std::mutex> lock(_listenLoopExitedMutex);
  _listenLoopExited = true;
  _listenLoopExitedCond.notify_one();
}

void ZubLibListener::ProcessInboundMessage(COOKIE_ID id) { ProcessInboundMessage(id, _registry->Get(id)); }

void ZubLibListener::ProcessInboundMessage(COOKIE_ID id, const std::shared_ptr<ZubLibClient> &watched) {
  ZUBLOG_V("%sProcessing inbound message\n", _prefix);
  std::shared_ptr<ZubLibClient> client = _registry->Get(id);
  // A descriptor number can be reused once its socket is closed, so readiness seen for the old
  // client says nothing about the new one.
  if (client && client != watched) {
    ZUBLOG_V("%sDescriptor %d was handed to a new client meanwhile; watching it from the next pass", _prefix, id);
    return;
  }
  if (!client) {
    ZUBLOG_E(136, "%sFailed to find client with index %d in registry", _prefix, id);
    _registry->RemoveIf(id, nullptr, true);
    return;
  }
  try {
    if (client->OnMessageReceived() < 0) {
      _registry->RemoveIf(id, client, true);
    }
  } catch (const std::exception &e) {
    ZUBLOG_E(101, "%s%s", _prefix, e.what());
    _registry->RemoveIf(id, client, true);
  }
}

// Returns true when the loop has exited or was not running. Called from a callback on the loop's
// own thread it would wait the full ten seconds, because the loop cannot exit until the callback
// returns.
bool ZubLibListener::StopLoop(bool sendCloseMsg) {
  std::lock_guard<std::recursive_mutex> lock(_loopMutex);
  if (!_listening) {
    ZUBLOG_W("%sListen loop not running in seperate thread; no-op\n", _prefix);
    return true;
  }
  ZUBLOG_V("%sStopping listener thread\n", _prefix);
  _listening = false;
  if (_registry) {
    _registry->Wake();
  }
  bool stopped = false;
  auto waitForExit = [this]() {
    std::unique_lock<std::mutex> exited(_listenLoopExitedMutex);
    // The flag is tested again after each wake-up, so a spurious one does not pass for the loop's
    // exit.
    while (!_listenLoopExited) {
      if (_listenLoopExitedCond.wait_until(exited, std::chrono::steady_clock::now() + kStopWait) ==
              std::cv_status::timeout &&
          !_listenLoopExited) {
        return false;
      }
    }
    return true;
  };
  if (_listenThread.joinable()) {
    // std::thread has no timed join: wait for the loop's exit, then join.
    stopped = waitForExit();
    if (stopped) {
      _listenThread.join();
      ZUBLOG_V("%sListener thread successfully stopped\n", _prefix);
    } else {
      ZUBLOG_E(137, "%sListen loop still running; timed join failed", _prefix);
    }
  } else if (_BCMode) {
    ZUBLOG_V("BC mode is true. external listener thread not stoppable");
    stopped = waitForExit();
    if (stopped) {
      ZUBLOG_V("BC mode is true. listener loop exited");
    } else {
      ZUBLOG_E(116, "Time out waiting for listen loop to exit in BC mode");
    }
  } else {
    ZUBLOG_W("%sListener thread not joinable", _prefix);
  }
  // Runs after a timed-out wait too, so the clients are closed either way and only the return
  // value tells the difference.
  if (_registry) {
    _registry->Clear(sendCloseMsg);
  } else {
    ZUBLOG_I("%sNot manually closing registry", _prefix);
  }
  return stopped;
}

}  // namespace OrvZub
