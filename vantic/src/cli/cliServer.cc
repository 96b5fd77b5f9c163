// The switch library's own headers need its config.h first.
#include <config.h>

#include "cli/cliServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "cli/cliRequestScan.h"
#include "framework/logger.h"
#include "openvswitch/json.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"

// These declare their C functions without a C++ guard; what they include
// is read first, outside the C block.
#include <netinet/in.h>
#include <netinet/in_systm.h>
#include <netinet/ip.h>
#include <sys/un.h>

#include "openvswitch/types.h"
#include "timeval.h"
#include "util.h"
extern "C" {
#include "fatal-signal.h"
#include "jsonrpc.h"
#include "socket-util.h"
#include "stream-fd.h"
#include "stream.h"
}

namespace Vantic {

using ORVChannel::LogArg;

const char CliServer::kSocketPath[] = "/var/run/dravon/vantic/vantic-cli";

namespace {

boost::intrusive_ptr<CliServer> &Instance() {
  static boost::intrusive_ptr<CliServer> instance;
  return instance;
}

// The unixctl built-ins, listed with the agent's commands.
const char kListCommands[] = "list-commands";
const char kVersion[] = "version";

// The "list-commands" answer, in the switch library's layout.
std::string CommandList() {
  std::map<std::string, std::string> usage = {{kListCommands, ""}, {kVersion, ""}};
  for (const CliCommand &c : CliCommands()) {
    usage[c.name] = c.usage;
  }
  std::string text = "The available commands are:\n";
  for (const auto &entry : usage) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-23s %s\n", entry.first.c_str(), entry.second.c_str());
    text += line;
  }
  return text;
}

// The signals whose default action the switch library replaces, the first
// time it creates a socket file, by a catcher that removes the file and
// raises the signal again from the loop. Without a loop they must end the
// process as before.
const int kFatalSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};

class SignalActions {
 public:
  SignalActions() {
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
      sigaction(kFatalSignals[i], nullptr, &saved_[i]);
    }
  }
  void Restore() const {
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
      sigaction(kFatalSignals[i], &saved_[i], nullptr);
    }
  }

 private:
  struct sigaction saved_[sizeof kFatalSignals / sizeof kFatalSignals[0]];
};

// The library puts its catcher (which removes the socket file and ends the
// process from the loop, after its hooks) only over a default action, and
// until the command line is up the daemon holds these signals with a
// catcher of its own: the library's takes them over here, with no moment at
// the default action between the two. An ignored signal stays ignored.
void HandTerminationToTheLibrary() {
  fatal_signal_init();
  for (int sig : kFatalSignals) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler != SIG_IGN &&
        sa.sa_handler != fatal_signal_handler) {
      signal(sig, fatal_signal_handler);
    }
  }
}

// Connects waiting to be accepted: room for a burst of clients beside the
// operator's, whose connect would otherwise fail at once.
const int kListenBacklog = 1024;

// The peer and the descriptor of the last connection accepted on this
// thread; the switch library's accept hands the stream over without them.
thread_local CliPeer acceptedPeer = {0, 0};
thread_local int acceptedFd = -1;

// The descriptor is ours from here on, also when this fails.
int AcceptWithCredentials(int fd, const struct sockaddr_storage *, size_t, struct stream **streamp) {
  struct ucred cred;
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    int error = errno;
    close(fd);
    return error;
  }
  acceptedPeer = CliPeer{cred.uid, cred.pid};
  acceptedFd = fd;
  return new_fd_stream(xstrdup("unix"), fd, 0, AF_UNIX, streamp);
}

// How long accepting pauses when the process has no descriptor left: the
// listener stays readable, and trying again at once would only spin.
const long long kAcceptPauseMs = 100;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The listening socket at 'path', as the library's "punix:" makes it (the
// file removed when it is closed or a terminating signal arrives), with a
// longer backlog and the peers' credentials taken at accept.
int ListenUnix(const std::string &path, struct pstream **listener) {
  int fd = make_unix_socket(SOCK_STREAM, true, path.c_str(), nullptr);
  if (fd < 0) {
    return -fd;
  }
  if (listen(fd, kListenBacklog) != 0) {
    int error = errno;
    close(fd);
    unlink(path.c_str());
    return error;
  }
  return new_fd_pstream(xstrdup(("punix:" + path).c_str()), fd, AcceptWithCredentials, xstrdup(path.c_str()),
                        listener);
}

// 0 when the directory of 'path' exists, else the error number. Checked
// first, so that a missing directory neither sets up the library's signal
// catchers nor has it write its own complaints to standard error.
int DirectoryError(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    return errno;
  }
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool CliSocketModeOk(const std::string &path, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *why = "not a socket";
    return false;
  }
  unsigned mode = st.st_mode & 07777;
  if (mode != 0660) {
    char text[32];
    std::snprintf(text, sizeof text, "mode %04o", mode);
    *why = text;
    return false;
  }
  return true;
}

void CliServer::createInstance() {
  VANTIC_ASSERT(!Instance());
  Instance() = new CliServer(kSocketPath, CliSources::Agent());
}

boost::intrusive_ptr<CliServer> CliServer::getInstance() {
  VANTIC_ASSERT(Instance());
  return Instance();
}

CliServer::CliServer(const std::string &socketPath, const CliSources &sources, const CliLimits &limits)
    : socketPath_(socketPath), sources_(sources), limits_(limits), table_(limits) {
  // Without the pipe a Stop is noticed at the next request only.
  if (pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakeFds_[0] = wakeFds_[1] = -1;
  }
}

CliServer::~CliServer() {
  if (wakeFds_[0] >= 0) {
    close(wakeFds_[0]);
    close(wakeFds_[1]);
  }
}

void CliServer::Start() {
  VANTIC_LOG(LVL_VERBOSE, "Start running cli server");
  ORVChannel::WorkGroup::GetInstance()->Post(
      std::make_shared<ORVChannel::WorkItemImpl<CliServer>>(&CliServer::Run, this));
}

void CliServer::Run() {
  SignalActions signals;
  // The switch library binds the socket with mode 0770 less the umask, so
  // others can never connect, and the chmod below only takes the group's
  // and the owner's execute bits away. The umask is not touched: it is the
  // whole process's, and changing it for a moment would give a file that
  // another thread creates meanwhile the wrong mode.
  int error = DirectoryError(socketPath_);
  if (!error) {
    HandTerminationToTheLibrary();
    error = ListenUnix(socketPath_, &listener_);
  }
  if (!error && chmod(socketPath_.c_str(), 0660) != 0) {
    VANTIC_LOG(LVL_VERBOSE, "Cannot change the permission of CLI socket %1: %2", LogArg::FromString(socketPath_),
               LogArg::FromCStr(std::strerror(errno)));
  }
  if (error) {
    VANTIC_LOG(LVL_ERROR, "Cannot create vantic unixctl server: %1", LogArg::FromCStr(std::strerror(error)))
        .AddTag("errorCode:LCP00701");
    listener_ = nullptr;
    signals.Restore();
    return;
  }
  std::string why;
  if (!CliSocketModeOk(socketPath_, &why)) {
    VANTIC_LOG(LVL_ERROR, "Cannot change the permission of CLI socket %1: %2", LogArg::FromString(socketPath_),
               LogArg::FromString(why))
        .AddTag("errorCode:LCP00701");
    pstream_close(listener_);
    listener_ = nullptr;
    signals.Restore();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = !stopRequested_;
  }
  for (;;) {
    long long now = time_msec();
    AcceptConnections(now);
    ProbeWaiting(now);
    bool building = false;
    for (size_t i = 0; i < conns_.size();) {
      if (RunConnection(conns_[i], now)) {
        building = building || conns_[i].build;
        ++i;
      } else {
        CloseConn(conns_[i]);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    ServeTurn(now);
    for (const Conn &conn : conns_) {
      building = building || conn.build;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        running_ = false;
        break;
      }
    }
    if (now < acceptPausedUntil_) {
      poll_timer_wait_until(acceptPausedUntil_);
    } else if (table_.MayAccept()) {
      // Past the bound of held ones, newcomers wait in the listen backlog.
      pstream_wait(listener_);
    }
    for (const Conn &conn : conns_) {
      if (conn.rpc == nullptr) {
        // Once bytes wait, only the client's going away is waited for: its
        // request stays unread until its turn.
        poll_fd_wait(conn.fd, conn.bytesWaiting ? 0 : POLLIN);
      } else {
        jsonrpc_wait(conn.rpc);
        if (!conn.build && !jsonrpc_get_backlog(conn.rpc)) {
          jsonrpc_recv_wait(conn.rpc);
        }
      }
      long long deadline = table_.Deadline(conn.id, now);
      if (deadline >= 0) {
        poll_timer_wait_until(deadline);
      }
    }
    if (building) {
      poll_immediate_wake();
    }
    if (wakeFds_[0] >= 0) {
      poll_fd_wait(wakeFds_[0], POLLIN);
    }
    poll_block();
  }
  CloseAll();
  // Closing the listener removes the socket file.
  pstream_close(listener_);
  listener_ = nullptr;
}

void CliServer::AcceptConnections(long long now) {
  // A bounded number a pass, so that a flood of connects does not starve
  // the requests of open connections. Only a process past its share is
  // closed at once; past the bound of held ones a newcomer takes the place
  // of one without a whole request, and when there is none it waits in the
  // listen backlog. Closing the excess and taking those places is what
  // gets the operator's connect out from behind a flood in the backlog.
  for (int i = 0; i < 64 && now >= acceptPausedUntil_ && table_.MayAccept(); ++i) {
    struct stream *stream = nullptr;
    int error = pstream_accept(listener_, &stream);
    if (error == EAGAIN) {
      return;
    }
    if (error) {
      if (OutOfDescriptors(error)) {
        acceptPausedUntil_ = now + kAcceptPauseMs;
      }
      uint64_t heldBack = 0;
      if (acceptLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING, "CLI: accept failed: %1 (%2 more since the last such line)",
                   LogArg::FromCStr(std::strerror(error)), LogArg::FromULongLong(heldBack));
      }
      return;
    }
    CliConnTable::Entry entry = table_.Add(acceptedPeer, now);
    if (entry.id == 0) {
      // Nothing of it is read: its cost is the accept and this close.
      stream_close(stream);
      uint64_t heldBack = 0;
      if (entry.noRoom) {
        if (noRoomLog_.Allow(&heldBack)) {
          VANTIC_LOG(LVL_WARNING,
                     "CLI: a connection of process %1 (uid %2) closed at once: the places other accounts than uid 0 "
                     "may hold are taken by whole requests, %3 are kept for uid 0 (%4 more since the last such line)",
                     LogArg::FromInt(acceptedPeer.pid), LogArg::FromUInt(acceptedPeer.uid),
                     LogArg::FromULong(limits_.operatorWaiting), LogArg::FromULongLong(heldBack));
        }
        continue;
      }
      if (excessLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: a connection of process %1 (uid %2) past the %3 places a process may hold, closed at once "
                   "(%4 more since the last such line)",
                   LogArg::FromInt(acceptedPeer.pid), LogArg::FromUInt(acceptedPeer.uid),
                   LogArg::FromULong(limits_.maxPlacesPerPeer), LogArg::FromULongLong(heldBack));
      }
      continue;
    }
    if (entry.victim != 0) {
      uint64_t heldBack = 0;
      if (roomLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_INFO,
                   "CLI: a held connection without a whole request closed to make room for a newcomer (%1 more since "
                   "the last such line)",
                   LogArg::FromULongLong(heldBack));
      }
      CloseById(entry.victim);
    }
    conns_.push_back(Conn{entry.id, stream, acceptedFd, false, false, nullptr, 0, 0, nullptr, nullptr, false});
    // A request already whole keeps its place against the next newcomers.
    LookAtRequest(conns_.back(), now);
  }
}

void CliServer::ProbeWaiting(long long now) {
  std::vector<struct pollfd> fds;
  std::vector<size_t> at;
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i].rpc == nullptr && conns_[i].fd >= 0) {
      fds.push_back(pollfd{conns_[i].fd, static_cast<short>(conns_[i].bytesWaiting ? 0 : POLLIN), 0});
      at.push_back(i);
    }
  }
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) < 0) {
    return;
  }
  for (size_t k = 0; k < fds.size(); ++k) {
    Conn &conn = conns_[at[k]];
    // A unix socket hangs up once its client has closed it: what it sent
    // will never be answered.
    if (fds[k].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      conn.fd = -1;
    } else if (conn.bytesWaiting || fds[k].revents != 0) {
      LookAtRequest(conn, now);
    }
  }
}

void CliServer::LookAtRequest(Conn &conn, long long now) {
  if (conn.whole) {
    return;
  }
  // Looked at again each pass until whole: nothing tells when more came.
  char peek[kCliSmallRequestBytes];
  ssize_t n = recv(conn.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    if (!conn.bytesWaiting) {
      conn.bytesWaiting = true;
      table_.Received(conn.id, now);
    }
    if (CliWholeRequestLength(peek, static_cast<size_t>(n)) > 0) {
      conn.whole = true;
      table_.Whole(conn.id);
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // Gone before its turn: its own end frees what it held.
    conn.fd = -1;
  }
}

void CliServer::ServeTurn(long long now) {
  // Again while some are served: one that ends at once, as a client gone
  // before its turn does, frees its slot for the next within this pass.
  for (;;) {
    CliConnTable::Turn turn = table_.Admit(now);
    if (turn.serve.empty()) {
      return;
    }
    ServeSome(turn, now);
  }
}

void CliServer::ServeSome(const CliConnTable::Turn &turn, long long now) {
  for (CliConnTable::Id id : turn.makeRoom) {
    uint64_t heldBack = 0;
    if (roomLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_INFO,
                 "CLI: a connection with no request for %1 ms closed to make room for one waiting (%2 more since the "
                 "last such line)",
                 LogArg::FromLongLong(limits_.firstRequestMs), LogArg::FromULongLong(heldBack));
    }
    CloseById(id);
  }
  for (CliConnTable::Id id : turn.serve) {
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn &conn = conns_[i];
      if (conn.id != id) {
        continue;
      }
      conn.rpc = jsonrpc_open(conn.stream);
      conn.stream = nullptr;
      if (!RunConnection(conn, now)) {
        CloseConn(conn);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      break;
    }
  }
}

void CliServer::CloseById(CliConnTable::Id id) {
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i].id == id) {
      CloseConn(conns_[i]);
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  table_.Remove(id);
}

void CliServer::CloseConn(Conn &conn) {
  table_.Remove(conn.id);
  if (conn.stream != nullptr) {
    stream_close(conn.stream);
    conn.stream = nullptr;
  }
  if (conn.rpc != nullptr) {
    jsonrpc_close(conn.rpc);
    conn.rpc = nullptr;
  }
  conn.build.reset();
  if (conn.requestId != nullptr) {
    json_destroy(conn.requestId);
    conn.requestId = nullptr;
  }
}

bool CliServer::RunConnection(Conn &conn, long long now) {
  if (conn.rpc == nullptr) {
    return conn.fd >= 0 && !PastDeadline(conn, now);
  }
  if (!RunServed(conn, now)) {
    return false;
  }
  // One slice of each answer being rendered a pass: the requests of the
  // other connections are read in between.
  if (conn.build) {
    StepBuild(conn, now);
  }
  return true;
}

bool CliServer::RunServed(Conn &conn, long long now) {
  jsonrpc_run(conn.rpc);
  int error = jsonrpc_get_status(conn.rpc);
  if (!error && !conn.build) {
    table_.Unsent(conn.id, jsonrpc_get_backlog(conn.rpc), now);
  }
  // Refused for the reply bounds: answered, and its slot goes to the next.
  if (!error && conn.closeWhenSent && !jsonrpc_get_backlog(conn.rpc)) {
    return false;
  }
  // One request at a time: the next is read once the reply has been taken,
  // so a client that does not read holds one reply, not many.
  for (int i = 0; i < 10 && !error && !conn.build && !jsonrpc_get_backlog(conn.rpc); ++i) {
    struct jsonrpc_msg *msg = nullptr;
    error = jsonrpc_recv(conn.rpc, &msg);
    if (jsonrpc_get_received_bytes(conn.rpc) - conn.startBytes > limits_.maxRequestBytes) {
      // Read whole within one call, or still unfinished: refused all the
      // same, before the parser holds more of it.
      jsonrpc_msg_destroy(msg);
      break;
    }
    if (msg != nullptr) {
      table_.RequestRead(conn.id, now);
      if (msg->type == JSONRPC_REQUEST) {
        ProcessRequest(conn, *msg, now);
      } else {
        VANTIC_LOG(LVL_WARNING, "CLI: a message that is no request, connection closed");
        error = EINVAL;
      }
      jsonrpc_msg_destroy(msg);
      conn.startBytes = jsonrpc_get_received_bytes(conn.rpc);
      conn.seenBytes = conn.startBytes;
    }
  }
  if (error && error != EAGAIN) {
    return false;
  }
  unsigned int received = jsonrpc_get_received_bytes(conn.rpc);
  if (received != conn.seenBytes) {
    conn.seenBytes = received;
    table_.Received(conn.id, now);
  }
  // Checked while the request is being read: the parser keeps all of it.
  if (received - conn.startBytes > limits_.maxRequestBytes) {
    uint64_t heldBack = 0;
    if (closeLog_.Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR, "CLI: request longer than %1 bytes, connection closed (%2 more since the last such line)",
                 LogArg::FromULong(limits_.maxRequestBytes), LogArg::FromULongLong(heldBack));
    }
    return false;
  }
  return !PastDeadline(conn, now);
}

bool CliServer::PastDeadline(const Conn &conn, long long now) {
  uint64_t heldBack = 0;
  switch (table_.Check(conn.id, now)) {
    case CliConnTable::Close::kKeep:
      return false;
    case CliConnTable::Close::kNoFirstRequest:
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: no request within %1 ms of the connect, connection closed (%2 more since the last such line)",
                   LogArg::FromLongLong(limits_.firstRequestMs), LogArg::FromULongLong(heldBack));
      }
      return true;
    case CliConnTable::Close::kRequestNotWhole:
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: request not whole within %1 ms of its first byte, connection closed (%2 more since the last "
                   "such line)",
                   LogArg::FromLongLong(limits_.firstRequestMs), LogArg::FromULongLong(heldBack));
      }
      return true;
    case CliConnTable::Close::kNotServed:
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: request not served within %1 ms of its first byte, connection closed (%2 more since the last "
                   "such line)",
                   LogArg::FromLongLong(limits_.idleTimeoutMs), LogArg::FromULongLong(heldBack));
      }
      return true;
    case CliConnTable::Close::kReplyStalled:
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: nothing of a reply taken for %1 ms, %2 bytes left, connection closed (%3 more since the last "
                   "such line)",
                   LogArg::FromLongLong(limits_.replyStallMs), LogArg::FromULong(jsonrpc_get_backlog(conn.rpc)),
                   LogArg::FromULongLong(heldBack));
      }
      return true;
    case CliConnTable::Close::kReplyNotTaken:
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: reply not taken within %1 ms, %2 bytes left, connection closed (%3 more since the last such "
                   "line)",
                   LogArg::FromLongLong(table_.ReplyTimeMs(conn.id)), LogArg::FromULong(jsonrpc_get_backlog(conn.rpc)),
                   LogArg::FromULongLong(heldBack));
      }
      return true;
    case CliConnTable::Close::kIdle:
      VANTIC_LOG(LVL_VERBOSE, "CLI: connection idle for %1 ms, closed", LogArg::FromLongLong(limits_.idleTimeoutMs));
      return true;
  }
  return false;
}

size_t CliServer::UnsentReplyBytes() const {
  size_t n = 0;
  for (const Conn &conn : conns_) {
    n += conn.rpc != nullptr ? jsonrpc_get_backlog(conn.rpc) : 0;
  }
  return n;
}

void CliServer::ProcessRequest(Conn &conn, const struct jsonrpc_msg &request, long long now) {
  std::string method = request.method != nullptr ? request.method : "";
  std::vector<std::string> args;
  CliAnswer answer;
  answer.reply = CliReply{true, ""};
  const struct json_array *params = request.params != nullptr ? json_array(request.params) : nullptr;
  for (size_t i = 0; params != nullptr && i < params->n; ++i) {
    if (params->elems[i]->type != JSON_STRING) {
      answer.reply = CliReply{false, "\"" + method + "\" command has non-string argument"};
      break;
    }
    const char *arg = json_string(params->elems[i]);
    size_t length = std::strlen(arg);
    if (length > limits_.maxArgumentBytes) {
      answer.reply = CliReply{false, "\"" + method + "\" command has an argument of " + std::to_string(length) +
                                         " bytes, longer than " + std::to_string(limits_.maxArgumentBytes)};
      break;
    }
    args.push_back(arg);
  }
  if (answer.reply.ok) {
    answer = Answer(method, args);
  }
  if (!answer.build) {
    SendReply(conn, std::move(answer.reply), request.id, now);
    return;
  }
  // What the rows tell of the answer's length already decides a refusal:
  // it is not rendered only to be refused.
  std::string refusal = RefusalText(conn, answer.build->AtLeast(), true);
  if (!refusal.empty()) {
    conn.closeWhenSent = true;
    SendReply(conn, CliReply{false, refusal}, request.id, now);
    return;
  }
  answer.build->LimitBytes(limits_.maxReplyBytes);
  table_.Building(conn.id, answer.build->AtLeast());
  conn.build = std::move(answer.build);
  conn.requestId = request.id != nullptr ? json_clone(request.id) : nullptr;
}

void CliServer::StepBuild(Conn &conn, long long now) {
  bool done = conn.build->Step(limits_.rowsPerSlice);
  CliReply reply;
  if (done) {
    reply = CliReply{!conn.build->Failed(), std::move(conn.build->Text())};
  } else {
    // The rendered part may already tell that the whole would be refused.
    size_t atLeast = conn.build->AtLeast();
    std::string refusal = RefusalText(conn, atLeast, true);
    if (refusal.empty()) {
      table_.Building(conn.id, atLeast);
      return;
    }
    reply = CliReply{false, refusal};
    conn.closeWhenSent = true;
  }
  conn.build.reset();
  struct json *id = conn.requestId;
  conn.requestId = nullptr;
  SendReply(conn, std::move(reply), id, now);
  if (id != nullptr) {
    json_destroy(id);
  }
}

std::string CliServer::RefusalText(const Conn &conn, size_t bytes, bool building) const {
  CliConnTable::ReplyCheck check = table_.CheckReply(conn.id, bytes);
  std::string reply = std::string(building ? "reply of at least " : "reply of ") + std::to_string(bytes) + " bytes";
  switch (check.verdict) {
    case CliConnTable::Reply::kOk:
      return "";
    case CliConnTable::Reply::kTooLong:
      return reply + " is longer than the " + std::to_string(limits_.maxReplyBytes) + " bytes a client may be sent";
    case CliConnTable::Reply::kAccountFull:
      return reply + " refused: " + std::to_string(check.waiting) +
             " bytes of replies wait for other clients of the same account to take them, try again later";
    case CliConnTable::Reply::kAllFull:
      return reply + " refused: " + std::to_string(check.waiting) +
             " bytes of replies wait for other clients to take them, try again later";
  }
  return "";
}

void CliServer::SendReply(Conn &conn, CliReply reply, const struct json *id, long long now) {
  // As the library's replies: a non-empty body ends with a line break.
  std::string body = std::move(reply.text);
  if (!body.empty() && body.back() != '\n') {
    body += '\n';
  }
  // Unsent replies are what clients that do not read can make the server
  // hold: bounded per account and for all.
  std::string refusal = RefusalText(conn, body.size(), false);
  if (!refusal.empty()) {
    reply.ok = false;
    body = refusal + "\n";
    conn.closeWhenSent = true;
  }
  struct json *text = json_string_create(body.c_str());
  body.clear();
  body.shrink_to_fit();
  struct json *idCopy = id != nullptr ? json_clone(id) : json_null_create();
  jsonrpc_send(conn.rpc, reply.ok ? jsonrpc_create_reply(text, idCopy) : jsonrpc_create_error(text, idCopy));
  json_destroy(idCopy);
  table_.Queued(conn.id, jsonrpc_get_backlog(conn.rpc), now);
}

void CliServer::CloseAll() {
  for (Conn &conn : conns_) {
    CloseConn(conn);
  }
  conns_.clear();
}

void CliServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  if (wakeFds_[1] >= 0) {
    char byte = 0;
    ssize_t n = write(wakeFds_[1], &byte, 1);
    (void)n;  // a full pipe already wakes the loop
  }
}

bool CliServer::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

CliReply CliServer::Serve(const std::string &method, const std::vector<std::string> &args) {
  CliAnswer answer = Answer(method, args);
  if (!answer.build) {
    return answer.reply;
  }
  answer.build->LimitBytes(limits_.maxReplyBytes);
  while (!answer.build->Step(limits_.rowsPerSlice)) {
  }
  return CliReply{!answer.build->Failed(), std::move(answer.build->Text())};
}

CliAnswer CliServer::Answer(const std::string &method, const std::vector<std::string> &args) {
  CliAnswer answer;
  answer.reply = AnswerNow(method, args, &answer.build);
  return answer;
}

CliReply CliServer::AnswerNow(const std::string &method, const std::vector<std::string> &args,
                              std::unique_ptr<CliReplyBuild> *build) {
  if (method == kListCommands || method == kVersion) {
    if (!args.empty()) {
      return CliReply{false, "\"" + method + "\" command takes at most 0 arguments"};
    }
    if (method == kListCommands) {
      return CliReply{true, CommandList()};
    }
    // Unset until the program names itself to the library.
    const char *version = ovs_get_program_version();
    return CliReply{true, version != nullptr ? version : ""};
  }
  const CliCommand *command = FindCliCommand(method);
  // The switch library's texts, which clients and scripts know.
  if (command == nullptr) {
    return CliReply{
        false, "\"" + method + "\" is not a valid command (use \"list-commands\" to see a list of valid commands)"};
  }
  if (static_cast<int>(args.size()) < command->minArgs) {
    return CliReply{false,
                    "\"" + method + "\" command requires at least " + std::to_string(command->minArgs) + " arguments"};
  }
  if (static_cast<int>(args.size()) > command->maxArgs) {
    return CliReply{false,
                    "\"" + method + "\" command takes at most " + std::to_string(command->maxArgs) + " arguments"};
  }
  try {
    if (command->builder == nullptr) {
      return command->handler(sources_, args);
    }
    CliAnswer answer = command->builder(sources_, args);
    *build = std::move(answer.build);
    return answer.reply;
  } catch (const std::exception &e) {
    VANTIC_LOG(LVL_ERROR, "CLI: command %1 failed: %2", FromOutside(method), LogArg::FromCStr(e.what()));
    return CliReply{false, "command failed"};
  }
}

}  // namespace Vantic
