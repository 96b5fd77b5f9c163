// The command line server of the agent: the unixctl socket
// "/var/run/dravon/vantic/vantic-cli" of the switch library, its 30
// commands (cliCommands.h) and the loop that serves them.
//
// Threads: Run is the body of a long-lived work item and serves every
// request on its own thread; Stop may be called from any thread. 'mutex_'
// guards 'running_' only and is never held while the channel lock is
// taken.
#ifndef VANTIC_CLI_CLISERVER_H
#define VANTIC_CLI_CLISERVER_H

#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "cli/cliCommands.h"
#include "orvChannel/refCounter.h"

struct unixctl_server;
struct unixctl_conn;

namespace Vantic {

class CliServer : public RefCounter<CliServer> {
 public:
  static const char kSocketPath[];  // "/var/run/dravon/vantic/vantic-cli"

  // Creates the process's server over the agent's tables; a second call
  // stops the process.
  static void createInstance();
  // The server; before createInstance the process stops.
  static boost::intrusive_ptr<CliServer> getInstance();

  // A server on 'socketPath' reading 'sources'. The process's own one comes
  // from createInstance; tests build theirs on a path of their own. The
  // switch library keeps one command table per process, so a process
  // serves from one server only.
  CliServer(const std::string &socketPath, const CliSources &sources);
  ~CliServer() override;
  CliServer(const CliServer &) = delete;
  CliServer &operator=(const CliServer &) = delete;

  // Posts Run to the work group and returns at once.
  void Start();
  // Creates the socket with mode 0660, registers the commands and serves
  // until Stop. Returns at once, after an error line with
  // "errorCode:LCP00701", when the socket cannot be created with that mode;
  // the terminating signals then keep the actions they had.
  void Run();
  // Ends the loop of Run, which then closes the socket and removes its file.
  void Stop();
  // Whether Run is serving.
  bool Running();

  // Answers one request on the serving thread.
  void Serve(struct unixctl_conn *conn, int argc, const char *argv[]);

 private:
  std::string socketPath_;
  CliSources sources_;
  struct unixctl_server *server_ = nullptr;
  bool running_ = false;
  bool stopRequested_ = false;
  std::mutex mutex_;
  // Wakes the loop's poll for Stop: read end, write end.
  int wakeFds_[2] = {-1, -1};
};

// Whether the file at 'path' is a socket with mode 0660; otherwise false
// with what it is in '*why'.
bool CliSocketModeOk(const std::string &path, std::string *why);

}  // namespace Vantic

#endif
