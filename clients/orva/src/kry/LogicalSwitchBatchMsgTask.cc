#include "LogicalSwitchBatchMsgTask.h"

#include "Logger.h"

void LogicalSwitchBatchMsgTask::AddTask(Runnable *) {
  // Acknowledgements are produced by the second platform only.
  throw Exception("no logical-switch acknowledgement on this host", 0);
}

void LogicalSwitchBatchMsgTask::Run() {
  for (const auto &ack : _acks) {
    if (_sender) {
      _sender->LogicalSwitchReply(ack.first, ack.second);
    }
  }
}
