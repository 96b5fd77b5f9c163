// The switch library's own headers need its config.h first.
#include <config.h>

#include "cli/cliServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "framework/logger.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "orvChannel/workGroup.h"
#include "orvChannel/workItemImpl.h"
#include "unixctl.h"

namespace Vantic {

using ORVChannel::LogArg;

const char CliServer::kSocketPath[] = "/var/run/dravon/vantic/vantic-cli";

namespace {

boost::intrusive_ptr<CliServer> &Instance() {
  static boost::intrusive_ptr<CliServer> instance;
  return instance;
}

void Dispatch(struct unixctl_conn *conn, int argc, const char *argv[], void *aux) {
  static_cast<CliServer *>(aux)->Serve(conn, argc, argv);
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

CliServer::CliServer(const std::string &socketPath, const CliSources &sources)
    : socketPath_(socketPath), sources_(sources) {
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
  // The library binds the socket with mode 0770 less the umask, so others
  // can never connect, and the chmod below only takes the group's and the
  // owner's execute bits away. The umask is not touched: it is the whole
  // process's, and changing it for a moment would give a file that another
  // thread creates meanwhile the wrong mode.
  int error = DirectoryError(socketPath_);
  if (!error) {
    error = unixctl_server_create(socketPath_.c_str(), &server_);
  }
  if (!error && chmod(socketPath_.c_str(), 0660) != 0) {
    VANTIC_LOG(LVL_VERBOSE, "Cannot change the permission of CLI socket %1: %2", LogArg::FromString(socketPath_),
               LogArg::FromCStr(std::strerror(errno)));
  }
  if (error) {
    VANTIC_LOG(LVL_ERROR, "Cannot create vantic unixctl server: %1", LogArg::FromCStr(std::strerror(error)))
        .AddTag("errorCode:LCP00701");
    server_ = nullptr;
    signals.Restore();
    return;
  }
  std::string why;
  if (!CliSocketModeOk(socketPath_, &why)) {
    VANTIC_LOG(LVL_ERROR, "Cannot change the permission of CLI socket %1: %2", LogArg::FromString(socketPath_),
               LogArg::FromString(why))
        .AddTag("errorCode:LCP00701");
    unixctl_server_destroy(server_);
    server_ = nullptr;
    signals.Restore();
    return;
  }
  for (const CliCommand &c : CliCommands()) {
    unixctl_command_register(c.name, c.usage, c.minArgs, c.maxArgs, Dispatch, this);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = !stopRequested_;
  }
  for (;;) {
    unixctl_server_run(server_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        running_ = false;
        break;
      }
    }
    unixctl_server_wait(server_);
    if (wakeFds_[0] >= 0) {
      poll_fd_wait(wakeFds_[0], POLLIN);
    }
    poll_block();
  }
  // Only here has the loop left the library for good.
  unixctl_server_destroy(server_);
  server_ = nullptr;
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

void CliServer::Serve(struct unixctl_conn *conn, int argc, const char *argv[]) {
  const CliCommand *command = argc > 0 ? FindCliCommand(argv[0]) : nullptr;
  CliReply reply{false, "unknown command"};
  if (command) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
      reply = command->handler(sources_, args);
    } catch (const std::exception &e) {
      VANTIC_LOG(LVL_ERROR, "CLI: command %1 failed: %2", LogArg::FromCStr(argv[0]), LogArg::FromCStr(e.what()));
      reply = CliReply{false, "command failed"};
    }
  }
  if (reply.ok) {
    unixctl_command_reply(conn, reply.text.c_str());
  } else {
    unixctl_command_reply_error(conn, reply.text.c_str());
  }
}

}  // namespace Vantic
