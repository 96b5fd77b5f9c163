// A full synchronisation of the host's logical switches: the received
// LogicalSwitchBulkMsg goes unchanged to the helper, and the management
// plane is told SUCCESS or ERROR. The task owns a copy of the bytes.
#ifndef ORVA_KRY_LOGICAL_SWITCH_FULL_SYNC_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_FULL_SYNC_TASK_H

#include <cstdint>
#include <string>

#include "ZubMessageTask.h"

class QurInvoker;

class LogicalSwitchFullSyncTask : public ZubMessageTask<LogicalSwitchBulkMsg> {
 public:
  // Copies 'len' bytes of 'data'.
  LogicalSwitchFullSyncTask(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo,
                            const uint8_t *data, int32_t len);
  // For local use: no sender, no reply.
  LogicalSwitchFullSyncTask(const uint8_t *data, int32_t len);
  ~LogicalSwitchFullSyncTask() override;
  LogicalSwitchFullSyncTask(const LogicalSwitchFullSyncTask &) = delete;
  LogicalSwitchFullSyncTask &operator=(const LogicalSwitchFullSyncTask &) = delete;
  void Run() override;
  int32_t GetLength() const { return _msgLen; }
  const uint8_t *GetData() const { return _msg; }
  // The helper asked; null: the process's helper driver.
  void SetQurInvoker(QurInvoker *qur) { _qur = qur; }

 private:
  uint8_t *_msg = nullptr;
  int32_t _msgLen = 0;
  QurInvoker *_qur = nullptr;
};

#endif
