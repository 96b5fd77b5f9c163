// Periodically reconciles the host's VIF attachments with the management
// plane: runs the resynchronisation script and performs the attach and
// detach items it prints, detachments first. Started and stopped by
// QuardHandler::Run; holds its own Thread mutex except while it waits.
#ifndef ORVA_KRY_RESYNC_THREAD_H
#define ORVA_KRY_RESYNC_THREAD_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "KryWire.h"
#include "Thread.h"

class QuardHandler;

extern const char *const resyncPy;

class ResyncThread : public Thread {
 public:
  explicit ResyncThread(QuardHandler *handler) : Thread(JOINABLE, nullptr, 0), _handler(handler) {}
  ~ResyncThread() override = default;

  void Run() override;
  void Cleanup() override;
  // Sets _terminating and wakes the thread's wait; a pass under way ends
  // first. The owner then Joins.
  void RequestStop();
  // One pass; may throw.
  void Resync();
  void SyncVnicAttachment(const std::vector<SyncAttachment> &list);
  void SyncVnicDetachment(const std::vector<SyncDetachment> &list);
  // The wait after a pass: the interval, half of it after a pass that threw.
  static int NextWait(int interval, bool threw) { return threw ? interval / 2 : interval; }

  // Set by the owner before it stops the thread.
  std::atomic<bool> _terminating{false};

 private:
  QuardHandler *_handler;
  // The script of a pass that was cancelled before it ended; killed by pid
  // at the next pass.
  pid_t _scriptPid = -1;
  bool _inPass = false;
};

#endif
