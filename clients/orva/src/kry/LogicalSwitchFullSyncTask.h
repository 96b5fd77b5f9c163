// A full synchronisation of logical switches for the second platform; the
// task owns a copy of the unparsed request.
#ifndef ORVA_KRY_LOGICAL_SWITCH_FULL_SYNC_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_FULL_SYNC_TASK_H

#include <cstdint>
#include <string>

#include "ZubMessageTask.h"

class LogicalSwitchFullSyncTask : public ZubMessageTask<LogicalSwitchBulkMsg> {
 public:
  // Copies 'len' bytes of 'data'.
  LogicalSwitchFullSyncTask(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo,
                            const uint8_t *data, int32_t len);
  ~LogicalSwitchFullSyncTask() override;
  void Run() override;
  int32_t GetLength() const { return _len; }
  const uint8_t *GetData() const { return _data; }

 private:
  uint8_t *_data;
  int32_t _len;
};

#endif
