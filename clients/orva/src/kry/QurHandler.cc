/*
 * Drives a Python helper process: spawns it, checks who is behind its unix socket, logs in, then
 * trades one framed request for one framed reply at a time. SpawnPyQur, InvokeCommand and
 * InvokeRPC take the object's lock and hand over to an Internal method that expects it held. A
 * qurSockFd of -1 means there is no connection, and requests are refused until SpawnPyQurInternal
 * sets it. When an Invoke method fails to write or read, it reports an error after trying to
 * restart the helper; the failed request is not sent again.
 */
#include "QurHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "KryCommand.h"
#include "Logger.h"
#include "OrvaHealthKeeper.h"

const char *const QurHandler::kScript = "/usr/lib/dravon/orva/orvaQur.py";
const char *const QurHandler::kSocketPath = "/etc/dravon/orvaQur";

QurHandler *QurHandler::_instance = nullptr;

namespace {

const char *const kNotInitialized = "QurHandler not initialized";

// What a log line may show of a command: a login carries the password.
std::string Loggable(const std::string &command) {
  // A shorter command such as "ping" simply compares unequal and is logged as it stands. A login
  // is replaced whole, so the user name stays out of the log too.
  if (command.compare(0, 6, "login=") == 0) {
    return "login=<hidden>";
  }
  return command;
}

// The socket's folder must be root's and writable by nobody else, or any
// local account could stand in for the helper.
bool FolderIsRootOnly(const std::string &socketPath, std::string &why) {
  std::string dir = socketPath.substr(0, socketPath.rfind('/'));
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test
  // below instead of being judged by its target.
  if (lstat(dir.c_str(), &st) != 0) {
    why = dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = dir + " is not a folder that only root may write";
    return false;
  }
  return true;
}

}  // namespace

QurInvoker *QurOr(QurInvoker *given) { return given ? given : QurHandler::GetInstance(); }

bool IsValidUserName(const std::string &name) {
  if (name.empty() || name.size() > 32) {
    return false;
  }
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) {
    return false;
  }
  // These characters leave out '|', which separates the fields of the login command, so a user
  // name cannot shift them.
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

void WipeSecret(std::string &s) {
  if (!s.empty()) {
    // The optimiser may drop a plain memset as a dead store but keeps explicit_bzero. It runs
    // before clear(), while size() still covers the secret.
    explicit_bzero(&s[0], s.size());
  }
  s.clear();
}

void QurHandler::Init() {
  assert(_instance == nullptr);
  _instance = new QurHandler();
}

QurHandler *QurHandler::GetInstance() { return _instance; }

QurHandler::~QurHandler() { WipeSecret(_password); }

int QurHandler::Start(const std::string &username, const std::string &password, bool runAsSimulator) {
  if (!IsValidUserName(username)) {
    ORVA_ERROR("42064", "[%s] Unexpected reply for username command: %s", "Start", "invalid user name");
    return -1;
  }
  {
    Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
    // Zeroed before the assignment below, which may move the string to a new buffer and free the
    // old bytes as they are.
    WipeSecret(_password);
    _username = username;
    _password = password;
    _runAsSimulator = runAsSimulator;
  }
  return SpawnPyQur();
}

int QurHandler::SpawnPyQur() {
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  return SpawnPyQurInternal();
}

int QurHandler::InvokeCommand(const std::string &command, const std::string &expected, std::string &reply) {
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  return InvokeCommandInternal(command, expected, reply, true);
}

ErrorCode QurHandler::InvokeRPC(FunctionName fn, const void *payload, int length, std::string &error) {
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  return InvokeRPCInternal(fn, payload, length, error);
}

void QurHandler::sendExitCommand() {
  Synchronizer guard(this, __FILE__, __LINE__, CurrentThreadNumber());
  if (qurSockFd == -1) {
    return;
  }
  SendRequest(EXIT, nullptr, 0, nullptr);
}

void QurHandler::TerminateOrvaQurPy() {
  const char *fn = "TerminateOrvaQurPy";
  if (_orvaQurPyPid > 0) {
    pid_t pid = _orvaQurPyPid;
    std::string out = KillSpawnedHelper();
    ORVA_VERBOSE("[%s] terminating orvaQur.py process [%d]: [%s]", fn, static_cast<int>(pid), out.c_str());
  } else {
    ORVA_VERBOSE("[%s] no orvaQur.py pid, nothing to terminate", fn);
  }
}

// SpawnPyQurInternal searches the returned text for "no process found" to decide whether to pause,
// so the wording matters.
std::string QurHandler::KillSpawnedHelper() {
  if (_orvaQurPyPid <= 0) {
    return "no process found";
  }
  pid_t pid = _orvaQurPyPid;
  // Cleared whether or not the kill succeeds, so a later call cannot signal a pid that the system
  // has since given to another process.
  _orvaQurPyPid = -1;
  if (!KryCommand::Kill(pid)) {
    return "no process found";
  }
  return "process [ " + std::to_string(pid) + " ] killed";
}

void QurHandler::DropConnection() {
  if (qurSockFd != -1) {
    close(qurSockFd);
    qurSockFd = -1;
  }
}

// The kernel supplies these credentials, and for a connecting client they are those of the process
// that called listen. The spawned process must therefore listen itself; a forked child would have
// another pid and be refused.
bool QurHandler::PeerIsOurHelper(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  return cred.pid == _orvaQurPyPid && cred.uid == 0;
}

// Header and payload go out as two writes, and headerSent tells the caller which one failed.
// Either failure may leave part of a frame in the stream, so the Invoke methods then close the
// connection.
int QurHandler::SendRequest(FunctionName fn, const void *payload, size_t length, bool *headerSent) {
  QurHeader h;
  h._length = static_cast<int32_t>(length);
  h._fn = fn;
  uint8_t head[QurHeader::kSize];
  EncodeQurHeader(h, head);
  if (headerSent) *headerSent = false;
  if (Util::WriteData(qurSockFd, head, sizeof head) != 0) {
    return -1;
  }
  if (headerSent) *headerSent = true;
  if (length > 0 && Util::WriteData(qurSockFd, payload, length) != 0) {
    return -1;
  }
  return 0;
}

// Reads the fixed-size header, then exactly the number of bytes it announces. A length of zero is
// a valid reply with empty text. On -1 'code' may already be overwritten, so it counts only after
// a return of 0.
int QurHandler::GetResult(int &code, std::string &text) {
  text.clear();
  uint8_t head[QurResult::kSize];
  if (Util::ReadData(qurSockFd, head, sizeof head, nullptr) != 0) {
    return -1;
  }
  QurResult r;
  if (DecodeQurResult(head, sizeof head, r) != 0) {
    return -1;
  }
  code = r.errorCode;
  if (r.length > 0) {
    std::vector<uint8_t> body(static_cast<size_t>(r.length));
    if (Util::ReadData(qurSockFd, body.data(), body.size(), nullptr) != 0) {
      return -1;
    }
    text = QurResultText(body.data(), body.size());
  }
  return 0;
}

int QurHandler::GetLine(std::string &text) {
  int code = 0;
  return GetResult(code, text);
}

int QurHandler::InvokeCommandInternal(const std::string &command, const std::string &expected, std::string &reply,
                                      bool restart) {
  const char *fn = "InvokeCommandInternal";
  reply.clear();
  if (qurSockFd == -1) {
    ORVA_ERROR("42065", "[%s] QurHandler not initialized", fn);
    reply = kNotInitialized;
    return -1;
  }
  bool headerSent = false;
  int rc = SendRequest(EMBEDDED, command.data(), command.size(), &headerSent);
  ORVA_TRIVIA("[%s] size of header: [%d] data length = [%d] ", fn, static_cast<int>(QurHeader::kSize),
              static_cast<int>(command.size()));
  if (rc != 0) {
    if (!headerSent) {
      ORVA_ERROR("42058", "[%s] Failed send header: command [%s]", fn, Loggable(command).c_str());
    }
    ORVA_ERROR("42057", "[%s] Failed send command [%s]. Restarting python process..", fn, Loggable(command).c_str());
    DropConnection();
    reply = "socket write failed";
    // The restart uses its own reply string, so the text set above still reaches the caller, and
    // -1 is returned even if the new helper comes up.
    if (restart) SpawnPyQurInternal();
    return -1;
  }
  if (GetLine(reply) != 0) {
    ORVA_ERROR("42061", "[%s] Reading reply from socket failed. Restarting python process..", fn);
    reply = "socket read failed";
    DropConnection();
    if (restart) SpawnPyQurInternal();
    return -1;
  }
  if (expected.empty()) {
    return 0;
  }
  // A mismatch also gives -1 but leaves the socket open, while a socket failure without restart
  // leaves qurSockFd at -1. SpawnPyQurInternal tests qurSockFd to tell the two apart.
  return reply == expected ? 0 : -1;
}

ErrorCode QurHandler::InvokeRPCInternal(FunctionName fnCode, const void *payload, int length, std::string &error) {
  const char *fn = "InvokeRPCInternal";
  error.clear();
  if (qurSockFd == -1) {
    ORVA_ERROR("42065", "[%s] QurHandler not initialized", fn);
    error = kNotInitialized;
    return ERROR;
  }
  size_t len = length > 0 && payload ? static_cast<size_t>(length) : 0;
  bool headerSent = false;
  int rc = SendRequest(fnCode, payload, len, &headerSent);
  ORVA_INFO("[%s] size of header: [%d] data length = [%d] ", fn, static_cast<int>(QurHeader::kSize),
            static_cast<int>(len));
  if (rc != 0) {
    if (!headerSent) {
      ORVA_ERROR("42058", "[%s] Failed send header.", fn);
    }
    ORVA_ERROR("42057", "[%s] Failed send command. Restarting python process..", fn);
    DropConnection();
    SpawnPyQurInternal();
    error = "Internal Socket error in sending data.";
    return ERROR;
  }
  int code = ERROR;
  if (GetResult(code, error) != 0) {
    ORVA_ERROR("42056", "[%s] Failed read Result. Restarting python process..", fn);
    DropConnection();
    SpawnPyQurInternal();
    error = "Internal Socket error in reading data.";
    return ERROR;
  }
  // On success too, 'error' holds whatever text came with the result, so callers must go by the
  // code.
  return static_cast<ErrorCode>(code);
}

// The caller holds the lock throughout, so other requests wait until the helper is ready or has
// failed. The health keeper hears "not ready" first and "ready" only at the successful end, so an
// early return leaves it at not ready.
int QurHandler::SpawnPyQurInternal() {
  const char *fn = "SpawnPyQurInternal";
  if (OrvaHealthKeeper *keeper = OrvaHealthKeeper::getOrvaHealthKeeper()) {
    keeper->setOrvaQurNotReady();
  }
  // Only the helper this driver started is ever killed, by its own pid.
  std::string killed = KillSpawnedHelper();
  ORVA_VERBOSE("[%s] terminating prior orvaQur.py process: [%s]", fn, killed.c_str());
  // Gives the killed process half a second to go before a new one starts on the same socket path;
  // skipped when nothing was killed, as on the first start.
  if (killed.find("no process found") == std::string::npos) {
    usleep(500 * 1000);
  }
  DropConnection();
  if (_outputFd != -1) {
    close(_outputFd);
    _outputFd = -1;
  }

  std::vector<std::string> argv = {"python", kScript};
  if (_runAsSimulator) {
    argv.push_back("sim");
  }
  ORVA_INFO("[%s] Spawning %s....", fn, KryCommand::Text(argv).c_str());
  std::string error;
  pid_t pid = KryCommand::Spawn(argv, &_outputFd, error);
  if (pid < 0) {
    ORVA_ERROR("42062", "[%s] Spawn %s failed: [%s]", fn, kScript, error.c_str());
    return -1;
  }
  _orvaQurPyPid = pid;

  std::string why;
  int fd = -1;
  if (FolderIsRootOnly(kSocketPath, why)) {
    fd = Util::ConnectToUnixSocket(kSocketPath, true, nullptr);
    if (fd == -1) {
      why = strerror(errno);
    } else if (!PeerIsOurHelper(fd)) {
      why = "the socket's peer is not the helper started as root";
      close(fd);
      fd = -1;
    }
  }
  if (fd == -1) {
    ORVA_ERROR("42059", "[%s] failed to connect unix socket, error: [%s]", fn, why.c_str());
    // The helper may still be running and silent; without O_NONBLOCK the read below would then
    // block with the lock held.
    if (fcntl(_outputFd, F_SETFL, fcntl(_outputFd, F_GETFL) | O_NONBLOCK) != 0) {
      ORVA_ERROR("42060", "[%s] failed to set non-block flag, error: [%s]", fn, strerror(errno));
    }
    char buf[1025];
    ssize_t n = read(_outputFd, buf, 1024);
    std::string said = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    ORVA_ERROR("42055", "[%s] Create %s socket failed, error: [%s]", fn, kScript, said.c_str());
    // The spawned pid stays recorded, so the next start kills this helper before launching
    // another.
    return -1;
  }
  // A helper that stops answering must not hold the lock for ever.
  timeval tv{_replyTimeoutMs / 1000, (_replyTimeoutMs % 1000) * 1000};
  // The default 30000 ms becomes 30 s and 0 us; 1500 ms would become 1 s and 500000 us. The value
  // is applied once per connection, so a later SetReplyTimeout counts from the next start.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  qurSockFd = fd;
  ORVA_VERBOSE("[%s] orvaQur.py process id: [%d] qurSockFd: [%d]", fn, static_cast<int>(_orvaQurPyPid), qurSockFd);

  QurOptions qur = Util::GetQurOptions();
  std::string reply;
  if (qur._logLevel != "info") {
    if (InvokeCommandInternal("loglevel=" + qur._logLevel, "ok", reply, false) != 0) {
      ORVA_WARN("[%s] failed to set orvaQur.py log level to [%s]: [%s]", fn, qur._logLevel.c_str(), reply.c_str());
      if (qurSockFd == -1) return -1;
    }
  }
  if (qur._noVxlanStack) {
    if (InvokeCommandInternal("option=no-vxlan-stack", "ok", reply, false) != 0) {
      ORVA_WARN("[%s] failed to set orvaQur.py option [no-vxlan-stack]: [%s]", fn, reply.c_str());
      if (qurSockFd == -1) return -1;
    }
  }
  // Only a helper that answers "Uninitialized" is sent the login. With another answer and the
  // socket still open, the code goes straight to the wait for "ready".
  if (InvokeCommandInternal("ping", "Uninitialized", reply, false) == 0) {
    ORVA_VERBOSE("[%s] Setting login in %s...", fn, kScript);
    std::string login = "login=" + Util::GetKryVersion() + "|" + _username + "|" + _password;
    int rc = InvokeCommandInternal(login, "ok", reply, false);
    WipeSecret(login);
    if (rc != 0) {
      ORVA_ERROR("42064", "[%s] Unexpected reply for username command: %s", fn, reply.c_str());
      return -1;
    }
  } else if (qurSockFd == -1) {
    return -1;
  }
  // At most 60 pings with half a second after each unsuccessful one, so about 30 s of sleeping
  // plus the time the replies take.
  for (int i = 0; i < 60; i++) {
    if (InvokeCommandInternal("ping", "ready", reply, false) == 0) {
      ORVA_INFO("[%s] %s is ready ...", fn, kScript);
      if (OrvaHealthKeeper *keeper = OrvaHealthKeeper::getOrvaHealthKeeper()) {
        keeper->setOrvaQurReady();
      }
      return 0;
    }
    if (qurSockFd == -1) {
      return -1;
    }
    ORVA_VERBOSE("[%s] waiting for %s to be ready: status:[%s], retrying...", fn, kScript, reply.c_str());
    usleep(500 * 1000);
  }
  ORVA_ERROR("42063", "[%s] Timeout in waiting for %s to be ready: current status:[%s]", fn, kScript, reply.c_str());
  return -1;
}
