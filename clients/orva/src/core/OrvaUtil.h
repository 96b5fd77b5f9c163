// The four task threads of orva and the hand-over of tasks to them.
//
// The main thread starts, stops and deletes the threads; the bus thread
// hands tasks over between start-up and shutdown, and also during the
// shutdown sequence, when a task meets a stopped or deleted thread and is
// freed without being run.
#ifndef ORVA_CORE_ORVA_UTIL_H
#define ORVA_CORE_ORVA_UTIL_H

#include <string>

class BatchTaskThread;
class HostConfigTask;
class LogicalSwitchFullSyncTask;
class LogicalSwitchMsgTask;
class TaskThread;
class VtepIpFetchingTask;
class ZubMessageSender;

class OrvaUtil {
 public:
  static int StartQuardHandler();
  static void StopQuardHandler();
  // The thread owns the task from here on, whether it runs it or not.
  static void ProcessHostConfigMsg(HostConfigTask *task);
  static void ProcessLogicalSwitchMsg(LogicalSwitchMsgTask *task);
  static void ClearPostHostSyncTaskThread();
  static void DoLogicalSwitchFullSync(LogicalSwitchFullSyncTask *task);
  static void DoVtepDhcpIpFetching(VtepIpFetchingTask *task);
  static int StartTaskThreads();
  static void StopTaskThreads();
  static void DeleteTaskThreadObjects();
  // The host-configuration task of this host type.
  static HostConfigTask *CreateHostConfigTask(ZubMessageSender *sender, const std::string &correlationId,
                                              const std::string &replyTo);

  // The threads, for diagnosis and tests; null when absent.
  static TaskThread *HostSyncTaskThread();
  static BatchTaskThread *LsBatchAckThread();
  static BatchTaskThread *LogicalSwitchTaskThread();
};

#endif
