// Logical-switch updates for the hypervisor: the task carrying one
// received LogicalSwitchMsg, the batcher that merges the tasks of one batch
// window and realises them as opaque networks through the helper in
// chunks, and the one-switch acknowledgement handed to the batch
// acknowledgement thread. On any other host no task is created.
//
// CreateTask runs on the bus thread; the batcher runs only on
// "logicalSwitchTaskThread" (or on a private caller), so it has no lock.
#ifndef ORVA_KRY_LOGICAL_SWITCH_MSG_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_MSG_TASK_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Thread.h"
#include "ZubMessageSender.h"

class BatchTaskThread;
class QurInvoker;

struct LsInfo {
  std::string _lsName;
  int64_t _lsRevision = -1;
};

struct LsMap {
  std::map<std::string, LsInfo> _map;  // switch UUID -> info
};

struct TzMap {
  std::map<std::string, LsMap> _map;  // transport zone UUID -> switches
};

class LogicalSwitchMsgTask : public Runnable {
 public:
  // A new task (owned by the caller), or null: always on a non-KRY host,
  // and when no entry of the message was recorded.
  static LogicalSwitchMsgTask *CreateTask(const LogicalSwitchMsg &msg, ZubMessageSender *sender,
                                          const std::string &replyTo);
  // Carries data only.
  void Run() override {}
  bool AddLogicalSwitchUpdate(const LogicalSwitchMsg::LogicalSwitchInfoMsg &info);
  void AddLsUpdateInt(const std::string &uuid, const std::string &name, const std::string &zone, int64_t revision,
                      bool apply);

  const TzMap &LsToApply() const { return _lsToApply; }
  const std::set<std::string> &LsToDelete() const { return _lsToDelete; }
  const std::string &GetReplyTo() const { return _replyTo; }
  ZubMessageSender *GetMsgSender() const { return _ackSender; }

  class Batcher : public BatchRunnable {
   public:
    // 'ackThread' may be null: acknowledgements are then sent per chunk.
    explicit Batcher(BatchTaskThread *ackThread) : _lsBatchAckThread(ackThread) {}
    void Run() override;
    void AddTask(Runnable *task) override;
    void Reset() override;
    int GetBatchSize() override;
    void DeleteLsInQuard(const std::string &replyTo, const std::set<std::string> &uuids);
    void ApplyLsInQuard(const std::string &replyTo, const TzMap &tzMap);
    bool CallQurOpaqueNetwork(bool apply, const std::string &params);
    void SendAck(const std::string &replyTo, const std::vector<std::pair<std::string, int64_t>> &acks);
    BatchTaskThread *GetAckThread() const { return _lsBatchAckThread; }
    // The helper the batcher calls; null: the process's helper driver.
    void SetQurInvoker(QurInvoker *qur) { _qur = qur; }

   private:
    void SendChunk(bool apply, const std::string &replyTo, std::string &params,
                   std::vector<std::pair<std::string, int64_t>> &acks);
    std::map<std::string, TzMap> _lsToApplyAll;
    std::map<std::string, std::set<std::string>> _lsToDeleteAll;
    std::unordered_set<std::string> _deletedLsInABatch;
    ZubMessageSender *_ackSender = nullptr;
    BatchTaskThread *_lsBatchAckThread;
    QurInvoker *_qur = nullptr;
  };

 private:
  LogicalSwitchMsgTask(ZubMessageSender *sender, const std::string &replyTo) : _replyTo(replyTo), _ackSender(sender) {}
  TzMap _lsToApply;
  std::set<std::string> _lsToDelete;
  std::string _replyTo;
  ZubMessageSender *_ackSender;
};

// One realised switch to acknowledge; data for LogicalSwitchBatchMsgTask.
class LogicalSwitchAckTask : public Runnable {
 public:
  LogicalSwitchAckTask(const std::string &uuid, int64_t revision, const std::string &replyTo, ZubMessageSender *sender)
      : _lsUuid(uuid), _lsRevision(revision), _replyTo(replyTo), _zubMsgSender(sender) {}
  // Never run: it is only gathered.
  void Run() override;
  const std::string &GetLsUuid() const { return _lsUuid; }
  int64_t GetLsRevision() const { return _lsRevision; }
  const std::string &GetReplyTo() const { return _replyTo; }
  ZubMessageSender *GetMsgSender() const { return _zubMsgSender; }

 private:
  std::string _lsUuid;
  int64_t _lsRevision;
  std::string _replyTo;
  ZubMessageSender *_zubMsgSender;
};

#endif
