// The switch library's own headers need its config.h first.
#include <config.h>

#include "cli/cliServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "framework/logger.h"
#include "openvswitch/json.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"

// These two declare their C functions without a C++ guard; what they
// include is read first, outside the C block.
#include "openvswitch/types.h"
#include "socket-util.h"
#include "timeval.h"
#include "util.h"
extern "C" {
#include "jsonrpc.h"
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
    : socketPath_(socketPath), sources_(sources), limits_(limits) {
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
    error = pstream_open(("punix:" + socketPath_).c_str(), &listener_, 0);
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
    for (size_t i = 0; i < conns_.size();) {
      if (RunConnection(conns_[i], now)) {
        ++i;
      } else {
        jsonrpc_close(conns_[i].rpc);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        running_ = false;
        break;
      }
    }
    pstream_wait(listener_);
    for (const Conn &conn : conns_) {
      jsonrpc_wait(conn.rpc);
      if (!jsonrpc_get_backlog(conn.rpc)) {
        jsonrpc_recv_wait(conn.rpc);
        poll_timer_wait_until(conn.lastActive + limits_.idleTimeoutMs);
      } else {
        poll_timer_wait_until(conn.replySince + limits_.idleTimeoutMs);
      }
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
  // At most ten a pass, as the library's own servers: a flood of connects
  // does not starve the requests of open connections.
  for (int i = 0; i < 10; ++i) {
    struct stream *stream = nullptr;
    int error = pstream_accept(listener_, &stream);
    if (error == EAGAIN) {
      return;
    }
    if (error) {
      VANTIC_LOG(LVL_WARNING, "CLI: accept failed: %1", LogArg::FromCStr(std::strerror(error)));
      return;
    }
    if (conns_.size() >= limits_.maxConnections) {
      // The client that has been idle longest makes room: idle clients can
      // never lock the operator out. One still taking its reply goes only
      // when all are, the one whose reply waits longest first.
      auto victim = std::min_element(conns_.begin(), conns_.end(), [](const Conn &a, const Conn &b) {
        bool aBusy = a.replySince != 0;
        bool bBusy = b.replySince != 0;
        if (aBusy != bBusy) {
          return !aBusy;
        }
        return aBusy ? a.replySince < b.replySince : a.lastActive < b.lastActive;
      });
      uint64_t heldBack = 0;
      if (evictionLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING, "CLI: %1 connections open, the one idle longest is closed (%2 more since the last such line)",
                   LogArg::FromULong(conns_.size()), LogArg::FromULongLong(heldBack));
      }
      jsonrpc_close(victim->rpc);
      conns_.erase(victim);
    }
    conns_.push_back(Conn{jsonrpc_open(stream), now, 0, 0, 0});
  }
}

bool CliServer::RunConnection(Conn &conn, long long now) {
  jsonrpc_run(conn.rpc);
  int error = jsonrpc_get_status(conn.rpc);
  if (!error && conn.replySince != 0 && !jsonrpc_get_backlog(conn.rpc)) {
    conn.replySince = 0;
    conn.lastActive = now;
  }
  // One request at a time: the next is read once the reply has been taken,
  // so a client that does not read holds one reply, not many.
  for (int i = 0; i < 10 && !error && !jsonrpc_get_backlog(conn.rpc); ++i) {
    struct jsonrpc_msg *msg = nullptr;
    error = jsonrpc_recv(conn.rpc, &msg);
    if (jsonrpc_get_received_bytes(conn.rpc) - conn.startBytes > limits_.maxRequestBytes) {
      // Read whole within one call, or still unfinished: refused all the
      // same, before the parser holds more of it.
      jsonrpc_msg_destroy(msg);
      break;
    }
    if (msg != nullptr) {
      if (msg->type == JSONRPC_REQUEST) {
        ProcessRequest(conn, *msg);
      } else {
        VANTIC_LOG(LVL_WARNING, "CLI: a message that is no request, connection closed");
        error = EINVAL;
      }
      jsonrpc_msg_destroy(msg);
      conn.lastActive = now;
      conn.startBytes = jsonrpc_get_received_bytes(conn.rpc);
      conn.seenBytes = conn.startBytes;
      if (!error && jsonrpc_get_backlog(conn.rpc)) {
        // From when it was queued: building a large reply takes time of its
        // own, which the client cannot use to read it.
        conn.replySince = time_msec();
      }
    }
  }
  if (error && error != EAGAIN) {
    return false;
  }
  unsigned int received = jsonrpc_get_received_bytes(conn.rpc);
  if (received != conn.seenBytes) {
    conn.seenBytes = received;
    conn.lastActive = now;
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
  if (conn.replySince != 0) {
    if (time_msec() - conn.replySince >= limits_.idleTimeoutMs) {
      uint64_t heldBack = 0;
      if (closeLog_.Allow(&heldBack)) {
        VANTIC_LOG(LVL_WARNING,
                   "CLI: reply not taken within %1 ms, %2 bytes left, connection closed (%3 more since the last such "
                   "line)",
                   LogArg::FromLongLong(limits_.idleTimeoutMs), LogArg::FromULong(jsonrpc_get_backlog(conn.rpc)),
                   LogArg::FromULongLong(heldBack));
      }
      return false;
    }
    return true;
  }
  if (now - conn.lastActive >= limits_.idleTimeoutMs) {
    VANTIC_LOG(LVL_VERBOSE, "CLI: connection idle for %1 ms, closed", LogArg::FromLongLong(now - conn.lastActive));
    return false;
  }
  return true;
}

size_t CliServer::UnsentReplyBytes() const {
  size_t n = 0;
  for (const Conn &conn : conns_) {
    n += jsonrpc_get_backlog(conn.rpc);
  }
  return n;
}

void CliServer::ProcessRequest(Conn &conn, const struct jsonrpc_msg &request) {
  std::string method = request.method != nullptr ? request.method : "";
  std::vector<std::string> args;
  CliReply reply{true, ""};
  const struct json_array *params = request.params != nullptr ? json_array(request.params) : nullptr;
  for (size_t i = 0; params != nullptr && i < params->n; ++i) {
    if (params->elems[i]->type != JSON_STRING) {
      reply = CliReply{false, "\"" + method + "\" command has non-string argument"};
      break;
    }
    const char *arg = json_string(params->elems[i]);
    size_t length = std::strlen(arg);
    if (length > limits_.maxArgumentBytes) {
      reply = CliReply{false, "\"" + method + "\" command has an argument of " + std::to_string(length) +
                                  " bytes, longer than " + std::to_string(limits_.maxArgumentBytes)};
      break;
    }
    args.push_back(arg);
  }
  if (reply.ok) {
    reply = Serve(method, args);
  }
  // As the library's replies: a non-empty body ends with a line break.
  std::string body = reply.text;
  if (!body.empty() && body.back() != '\n') {
    body += '\n';
  }
  // Unsent replies are what clients that do not read can make the server
  // hold: bounded per client and for all.
  size_t waiting = UnsentReplyBytes();
  if (body.size() > limits_.maxReplyBytes) {
    reply.ok = false;
    body = "reply of " + std::to_string(body.size()) + " bytes is longer than the " +
           std::to_string(limits_.maxReplyBytes) + " bytes a client may be sent\n";
  } else if (waiting + body.size() > limits_.maxReplyBytesInAll) {
    reply.ok = false;
    body = "reply of " + std::to_string(body.size()) + " bytes refused: " + std::to_string(waiting) +
           " bytes of replies wait for other clients to take them, try again later\n";
  }
  struct json *text = json_string_create(body.c_str());
  jsonrpc_send(conn.rpc, reply.ok ? jsonrpc_create_reply(text, request.id) : jsonrpc_create_error(text, request.id));
}

void CliServer::CloseAll() {
  for (Conn &conn : conns_) {
    jsonrpc_close(conn.rpc);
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
    return command->handler(sources_, args);
  } catch (const std::exception &e) {
    VANTIC_LOG(LVL_ERROR, "CLI: command %1 failed: %2", FromOutside(method), LogArg::FromCStr(e.what()));
    return CliReply{false, "command failed"};
  }
}

}  // namespace Vantic
