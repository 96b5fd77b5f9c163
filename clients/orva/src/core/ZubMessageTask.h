// A received bus message together with what is needed to answer it. The
// sender is not owned and may be null.
#ifndef ORVA_CORE_ZUB_MESSAGE_TASK_H
#define ORVA_CORE_ZUB_MESSAGE_TASK_H

#include <string>

#include "Thread.h"
#include "ZubMessageSender.h"

template <typename T>
class ZubMessageTask : public Runnable {
 public:
  ZubMessageTask(ZubMessageSender *sender, const std::string &correlationId, const std::string &replyTo)
      : _zubMsgSender(sender), _correlationId(correlationId), _replyTo(replyTo) {}
  void Run() override = 0;
  ~ZubMessageTask() override = default;

  T &getMessage() { return _message; }
  const std::string &GetReplyTo() const { return _replyTo; }
  ZubMessageSender *GetMsgSender() const { return _zubMsgSender; }

 protected:
  ZubMessageSender *_zubMsgSender;
  std::string _correlationId;
  std::string _replyTo;
  T _message;
};

#endif
