// Logical-switch updates for the second platform's logical-switch batch. On
// any other host no task is created.
#ifndef ORVA_KRY_LOGICAL_SWITCH_MSG_TASK_H
#define ORVA_KRY_LOGICAL_SWITCH_MSG_TASK_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Thread.h"
#include "ZubMessageSender.h"

class BatchTaskThread;

class LogicalSwitchMsgTask : public Runnable {
 public:
  using Update = LogicalSwitchMsg::LogicalSwitchInfoMsg;

  // A new task (owned by the caller), or null: always on a non-KRY host,
  // and when the message holds no switch update.
  static LogicalSwitchMsgTask *CreateTask(const LogicalSwitchMsg &msg, ZubMessageSender *sender,
                                          const std::string &replyTo);
  // Runs only as part of a batch.
  void Run() override {}
  const std::vector<Update> &Updates() const { return _updates; }
  ZubMessageSender *GetMsgSender() const { return _sender; }
  const std::string &GetReplyTo() const { return _replyTo; }

  // Gathers the updates of many tasks; per transport zone and switch the
  // newest add or remove is kept.
  class Batcher : public BatchRunnable {
   public:
    // 'ackThread' may be null.
    explicit Batcher(BatchTaskThread *ackThread) : _ackThread(ackThread) {}
    void Run() override;
    void AddTask(Runnable *task) override;
    void Reset() override;
    int GetBatchSize() override;
    BatchTaskThread *GetAckThread() const { return _ackThread; }

   private:
    using Key = std::pair<std::string, std::string>;
    BatchTaskThread *_ackThread;
    std::map<Key, Update> _toApply;
    std::map<Key, Update> _toDelete;
    std::set<Key> _deletedInBatch;
  };

 private:
  LogicalSwitchMsgTask(ZubMessageSender *sender, const std::string &replyTo) : _sender(sender), _replyTo(replyTo) {}
  ZubMessageSender *_sender;
  std::string _replyTo;
  std::vector<Update> _updates;
};

#endif
