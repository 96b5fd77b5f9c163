/*
 * Owns the process-wide task threads and passes incoming work to them. StartTaskThreads creates
 * the threads, the Process methods queue tasks through HandOver, and shutdown calls
 * StopTaskThreads before DeleteTaskThreadObjects. One mutex covers both queueing and deletion, so
 * a task either reaches a live thread object or is freed on the spot. The full-sync and DHCP entry
 * points take no part in this: they free their task without running it.
 */
#include "OrvaUtil.h"

#include <mutex>

#include "BatchTaskThread.h"
#include "HostConfigTask.h"
#include "LogicalSwitchBatchMsgTask.h"
#include "LogicalSwitchFullSyncTask.h"
#include "LogicalSwitchMsgTask.h"
#include "Logger.h"
#include "Util.h"
#include "VtepIpFetchingTask.h"

namespace {
// Stays null when the ACK batch interval is not positive.
BatchTaskThread *lsBatchAckThread = nullptr;
BatchTaskThread *logicalSwitchTaskThread = nullptr;
TaskThread *hostSyncTaskThread = nullptr;
TaskThread *postHostSyncTaskThread = nullptr;
// Held while a task is handed over and while the threads are deleted, so
// that a late message never meets a thread being freed.
std::mutex handOverLock;

// Hands 'task' to 'thread', or frees it when the thread is gone or stopped.
// 'thread' names the global itself, so that it is read under the lock.
template <typename ThreadT>
void HandOver(const char *fn, ThreadT *const &thread, Runnable *task) {
  // Taken before the pointer is tested, so DeleteTaskThreadObjects cannot free the thread between
  // the test and Accept.
  std::lock_guard<std::mutex> lock(handOverLock);
  if (!thread) {
    ORVA_VERBOSE("[%s] no task thread, task [%p] dropped\n", fn, static_cast<void *>(task));
    delete task;
    return;
  }
  try {
    // Once Accept returns, the thread owns the task and may already have run and freed it. If
    // Accept throws, the task was not taken, so it is freed below.
    thread->Accept(task);
  } catch (const Exception &e) {
    ORVA_VERBOSE("[%s] task [%p] dropped: %s\n", fn, static_cast<void *>(task), e.GetMsg().c_str());
    delete task;
  }
}
}  // namespace

int OrvaUtil::StartQuardHandler() { return 0; }

void OrvaUtil::StopQuardHandler() {}

void OrvaUtil::ProcessHostConfigMsg(HostConfigTask *task) {
  HandOver("ProcessHostConfigMsg", hostSyncTaskThread, task);
}

void OrvaUtil::ProcessLogicalSwitchMsg(LogicalSwitchMsgTask *task) {
  HandOver("ProcessLogicalSwitchMsg", logicalSwitchTaskThread, task);
}

void OrvaUtil::ClearPostHostSyncTaskThread() {
  if (postHostSyncTaskThread) {
    postHostSyncTaskThread->Clear();
  }
}

// Takes ownership like the Process methods, but frees the task at once; the caller must not use it
// after the call.
void OrvaUtil::DoLogicalSwitchFullSync(LogicalSwitchFullSyncTask *task) {
  delete task;
  ORVA_INFO("[%s] ignored LogicalSwitchFullSyncTask [%p] for non-KRY host.", "DoLogicalSwitchFullSync",
            static_cast<void *>(task));
}

void OrvaUtil::DoVtepDhcpIpFetching(VtepIpFetchingTask *task) {
  delete task;
  ORVA_INFO("[%s] ignored VtepIpFetchingTask [%p] for non-KRY host.", "DoVtepDhcpIpFetching",
            static_cast<void *>(task));
}

// Starts the threads one by one and returns -1 at the first that fails. Those started earlier keep
// running, so the caller still has to go through the stop and delete steps.
int OrvaUtil::StartTaskThreads() {
  const char *fn = "StartTaskThreads";
  CoreOptions core = Util::GetCoreOptions();
  // The ACK thread has to come first, because its pointer is handed to the logical-switch batcher
  // below; with no ACK batching that pointer is null.
  if (core._lsAckBatchInterval > 0) {
    try {
      lsBatchAckThread = new BatchTaskThread("lsBatchAckThread", core._lsAckBatchInterval, core._lsIncomingWaitInBatch,
                                             new LogicalSwitchBatchMsgTask());
      lsBatchAckThread->Start();
    } catch (const Exception &e) {
      ORVA_ERROR("41527", "[%s] failed to start LogicalSwitch batch ACK thread: %s\n", fn, e.GetMsg().c_str());
      return -1;
    }
  }
  try {
    // The batch thread cannot work without an interval: refuse it here
    // rather than end on its assertion.
    if (core._lsMsgBatchInterval == 0) {
      throw Exception("mp.lsMsgBatchInterval must not be 0", 0);
    }
    logicalSwitchTaskThread =
        new BatchTaskThread("logicalSwitchTaskThread", core._lsMsgBatchInterval, core._lsMsgIncomingWaitInBatch,
                            new LogicalSwitchMsgTask::Batcher(lsBatchAckThread));
    logicalSwitchTaskThread->Start();
  } catch (const Exception &e) {
    ORVA_ERROR("41528", "[%s] failed to start logicalSwitchTaskThread: %s\n", fn, e.GetMsg().c_str());
    return -1;
  }
  try {
    hostSyncTaskThread = new TaskThread("hostSyncTaskThread");
    hostSyncTaskThread->Start();
  } catch (const Exception &e) {
    ORVA_ERROR("41525", "[%s] failed to start hostSyncTaskThread: %s", fn, e.GetMsg().c_str());
    return -1;
  }
  try {
    postHostSyncTaskThread = new TaskThread("postHostSyncTaskThread");
    postHostSyncTaskThread->Start();
  } catch (const Exception &e) {
    ORVA_ERROR("41526", "[%s] failed to start postHostSyncTaskThread: %s", fn, e.GetMsg().c_str());
    return -1;
  }
  return 0;
}

// Asks all three threads to stop before it joins the first, so they wind down side by side and the
// wait is about that of the slowest, not the sum. The objects stay in place, and a late task is
// then refused by Accept and freed in HandOver.
void OrvaUtil::StopTaskThreads() {
  const char *fn = "StopTaskThreads";
  ORVA_VERBOSE(
      "[%s] terminating logicalSwitchTaskThread [%p], hostSyncTaskThread [%p] and postHostSyncTaskThread "
      "[%p]...\n",
      fn, static_cast<void *>(logicalSwitchTaskThread), static_cast<void *>(hostSyncTaskThread),
      static_cast<void *>(postHostSyncTaskThread));
  TaskThread *threads[] = {logicalSwitchTaskThread, hostSyncTaskThread, postHostSyncTaskThread};
  for (TaskThread *t : threads) {
    if (t) {
      t->Stop();
    }
  }
  const char *waitLines[] = {"[%s] waiting for logicalSwitchTaskThread [%p] to exit...",
                             "[%s] waiting for hostSyncTaskThread [%p] to exit...\n",
                             "[%s] waiting for postHostSyncTaskThread [%p] to exit...\n"};
  // The index ties each thread to its own log line, so both arrays must keep the same order.
  for (int i = 0; i < 3; i++) {
    if (threads[i]) {
      ORVA_VERBOSE(waitLines[i], fn, static_cast<void *>(threads[i]));
      threads[i]->Join();
    }
  }
}

// May run only after StopTaskThreads has joined the threads, since a thread still running would
// lose its own object. A hand-over in progress finishes first; a later one waits for the lock and
// then finds null.
void OrvaUtil::DeleteTaskThreadObjects() {
  const char *fn = "DeleteTaskThreadObjects";
  std::lock_guard<std::mutex> lock(handOverLock);
  ORVA_VERBOSE("[%s] deleting TaskThreads [%p], [%p] and [%p]\n", fn, static_cast<void *>(logicalSwitchTaskThread),
               static_cast<void *>(hostSyncTaskThread), static_cast<void *>(postHostSyncTaskThread));
  // Tasks still queued were never run; free them with their thread.
  if (logicalSwitchTaskThread) {
    logicalSwitchTaskThread->Clear();
    delete logicalSwitchTaskThread;
    // Set to null under the lock, so that HandOver drops later tasks and a second call of this
    // method does nothing.
    logicalSwitchTaskThread = nullptr;
  }
  if (hostSyncTaskThread) {
    hostSyncTaskThread->Clear();
    delete hostSyncTaskThread;
    hostSyncTaskThread = nullptr;
  }
  if (postHostSyncTaskThread) {
    postHostSyncTaskThread->Clear();
    delete postHostSyncTaskThread;
    postHostSyncTaskThread = nullptr;
  }
  ORVA_VERBOSE("[%s] deleted TaskThreads\n", fn);
}

// Reads the pointer without handOverLock, so it must not be kept across DeleteTaskThreadObjects.
TaskThread *OrvaUtil::HostSyncTaskThread() { return hostSyncTaskThread; }

BatchTaskThread *OrvaUtil::LsBatchAckThread() { return lsBatchAckThread; }

BatchTaskThread *OrvaUtil::LogicalSwitchTaskThread() { return logicalSwitchTaskThread; }
