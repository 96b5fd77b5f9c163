// The driver of the second platform's management-API helper process: it
// starts the helper, logs it in, frames every request and reply on the
// helper's unix socket, and tells the health keeper when the helper is
// ready. On a KVM host nothing starts it, and every request answers "QurHandler
// not initialized".
//
// Threads: the logical-switch task thread, the daemon-request workers and
// the full-sync and VTEP tasks call in. One lock (this Synchronizable) is
// held for a whole exchange (write, read, restart), so requests never
// interleave; the health keeper's mutex is taken inside it.
//
// The helper is trusted only after its socket peer proves to be the process
// we spawned, running as root, and the socket's folder is root's alone.
#ifndef ORVA_KRY_QUR_HANDLER_H
#define ORVA_KRY_QUR_HANDLER_H

#include <sys/types.h>

#include <string>

#include "KryWire.h"
#include "Util.h"

// What the back-end's tasks ask of the helper; QurHandler is the one real
// implementation, tests and benchmarks hand in their own.
class QurInvoker {
 public:
  virtual ~QurInvoker() = default;
  virtual int InvokeCommand(const std::string &command, const std::string &expected, std::string &reply) = 0;
  virtual ErrorCode InvokeRPC(FunctionName fn, const void *payload, int length, std::string &error) = 0;
};

class QurHandler : public Synchronizable, public QurInvoker {
 public:
  static const char *const kScript;
  static const char *const kSocketPath;

  // Called once by start-up; a second call asserts.
  static void Init();
  static QurHandler *GetInstance();
  ~QurHandler() override;

  // Records the login and starts the helper; 0 when it is ready, -1
  // otherwise (also for a user name that is not a plain account name).
  int Start(const std::string &username, const std::string &password, bool runAsSimulator);
  int SpawnPyQur();
  // 0 when the reply equals 'expected' ("" accepts any), -1 otherwise;
  // 'reply' holds the helper's text or the driver's error.
  int InvokeCommand(const std::string &command, const std::string &expected, std::string &reply) override;
  ErrorCode InvokeRPC(FunctionName fn, const void *payload, int length, std::string &error) override;
  void sendExitCommand();
  void TerminateOrvaQurPy();

  int GetSocket() const { return qurSockFd; }
  pid_t GetPid() const { return _orvaQurPyPid; }
  // How long a reply may take before the helper counts as broken.
  void SetReplyTimeout(int ms) { _replyTimeoutMs = ms; }

 private:
  QurHandler() = default;
  int SpawnPyQurInternal();
  // 'restart': a socket failure restarts the helper; the start sequence's
  // own requests pass false and fail instead of nesting another start.
  int InvokeCommandInternal(const std::string &command, const std::string &expected, std::string &reply, bool restart);
  ErrorCode InvokeRPCInternal(FunctionName fn, const void *payload, int length, std::string &error);
  int GetResult(int &code, std::string &text);
  int GetLine(std::string &text);
  int SendRequest(FunctionName fn, const void *payload, size_t length, bool *headerSent);
  void DropConnection();
  // Kills the helper we spawned; the text says what was done.
  std::string KillSpawnedHelper();
  bool PeerIsOurHelper(int fd);

  int qurSockFd = -1;
  pid_t _orvaQurPyPid = -1;
  int _outputFd = -1;
  bool _runAsSimulator = false;
  std::string _username;
  std::string _password;  // secret: never logged, zeroed when replaced
  int _replyTimeoutMs = 30000;
  static QurHandler *_instance;
};

// 'given', or the process's helper driver when null; null before Init.
QurInvoker *QurOr(QurInvoker *given);

// Whether 'name' is a plain account name: [a-z_][a-z0-9_-]{0,31}.
bool IsValidUserName(const std::string &name);
// Overwrites the bytes of 's' with zeros, then empties it.
void WipeSecret(std::string &s);

#endif
