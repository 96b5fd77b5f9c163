// The framework's small thread layer over POSIX threads, and the types that
// the client, its channel and its reply path share.
//
// Threads made here block SIGINT, SIGTERM and SIGABRT, so that those signals
// reach the program's main thread, which waits for them in Start.
#ifndef CRESTOL_SRC_THREADS_H
#define CRESTOL_SRC_THREADS_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Crestol {

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC). Any thread.
uint64_t MonotonicNowMs();

// The framework's own exception; deliberately not a std::exception, so that
// it is never caught by accident as one.
class Exception {
 public:
  Exception(const std::string &msg, int err) : _msg(msg), _errno(err) {}
  virtual ~Exception() = default;
  const std::string &GetMsg() const { return _msg; }
  int GetErrno() const { return _errno; }

 private:
  const std::string _msg;
  int _errno;
};

class Runnable {
 public:
  virtual void Run() = 0;
  virtual void Cleanup() {}
  virtual ~Runnable() = default;
};

// One POSIX thread with a mutex and a condition for the code that runs on
// and with it. The mutex is taken only through WaitSynchronizer.
class Thread : public Runnable {
 public:
  enum ThreadType { DETACHED = 0, JOINABLE = 1 };
  enum WaitResult { TIMEOUT = 0, NOTIFIED = 1 };

  // 'runnable' is owned; null runs this object's own Run.
  Thread(ThreadType type, Runnable *runnable, size_t stackSize);
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  void Run() override {}
  // Releases the mutex when the calling thread holds it (a thread
  // cancelled inside Wait holds it again when its clean-up runs).
  void Cleanup() override;
  ~Thread() override;
  virtual int GetId();
  virtual int Join();
  // Call with the mutex held. 0 waits without limit.
  virtual WaitResult Wait(int timeout);
  virtual int Notify();
  virtual int Start();
  virtual int Stop();

  void mutex_lock();
  void mutex_unlock();

  // The stack size the thread will be created with (0: system default).
  size_t StackSize() const;

 private:
  static void *Startup(void *arg);

  Runnable *_runnable;
  pthread_t *_thread = nullptr;
  pthread_attr_t _attr;
  pthread_cond_t _cond;
  pthread_mutex_t _mutex;
  int _locker = -1;
};

class WaitSynchronizer {
 public:
  explicit WaitSynchronizer(Thread *t) : _thread(t) { _thread->mutex_lock(); }
  ~WaitSynchronizer() { _thread->mutex_unlock(); }
  WaitSynchronizer(const WaitSynchronizer &) = delete;
  WaitSynchronizer &operator=(const WaitSynchronizer &) = delete;

 private:
  Thread *_thread;
};

// Runs accepted tasks one at a time, in order, outside its mutex. Stop
// takes effect once no task is pending: every task accepted before it runs.
class TaskThread : public Thread {
 public:
  enum State { RUNNING = 0, STOPPED = 1 };

  TaskThread();
  void Run() override;
  ~TaskThread() override;
  int Stop() override;
  // Takes ownership of 'task'; throws Exception once stopped (the task is
  // then not taken).
  void Accept(Runnable *task);

 private:
  State _state = RUNNING;              // guarded by the thread's mutex
  std::deque<Runnable *> *_taskQueue;  // owned, with its tasks; same guard
};

// The metadata of one request or one reply.
class MsgMetadata {
 public:
  // 'arrivalMs': when the request reached the process (MonotonicNowMs); 0
  // when not known, and the client then takes the time it sees it.
  MsgMetadata(const std::string &protoName, const std::string &corrId, const std::string &replyTo,
              uint64_t arrivalMs = 0)
      : _protoName(protoName), _corrId(corrId), _replyTo(replyTo), _arrivalMs(arrivalMs) {}
  virtual ~MsgMetadata() = default;
  const std::string &GetProtoName() const { return _protoName; }
  const std::string &GetCorrId() const { return _corrId; }
  const std::string &GetReplyTo() const { return _replyTo; }
  uint64_t GetArrivalMs() const { return _arrivalMs; }
  bool operator==(const MsgMetadata &o) const {
    return _protoName == o._protoName && _corrId == o._corrId && _replyTo == o._replyTo;
  }

 private:
  const std::string _protoName;
  const std::string _corrId;
  const std::string _replyTo;
  const uint64_t _arrivalMs;
};

class ZubMessageSender {
 public:
  virtual bool SendMsgToZubWrapper(const std::string &message, const std::string &typeId,
                                   const std::string &correlationId, const std::string &replyTo) = 0;

 protected:
  ~ZubMessageSender() = default;
};

// One reply waiting on a client's dispatcher thread.
class ZubMessageTask : public Runnable {
 public:
  ZubMessageTask(ZubMessageSender *sender, const std::string &message, const std::string &typeId,
                 const std::string &correlationId, const std::string &replyTo)
      : _zubMsgSender(sender), _message(message), _typeId(typeId), _correlationId(correlationId), _replyTo(replyTo) {}
  void Run() override;

 private:
  ZubMessageSender *_zubMsgSender;  // not owned
  std::string _message;
  std::string _typeId;
  std::string _correlationId;
  std::string _replyTo;
};

}  // namespace Crestol

#endif
