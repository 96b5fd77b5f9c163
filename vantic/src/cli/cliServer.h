// The command line server of the agent: the unixctl socket
// "/var/run/dravon/vantic/vantic-cli", its 30 commands (cliCommands.h) with
// the unixctl built-ins "list-commands" and "version", and the loop that
// serves them. It speaks the unixctl protocol with the switch library's
// JSON-RPC streams, and bounds what one client can hold: a request's size,
// the places of one process (past them a newcomer is closed at once), the
// connections served at once and per local account (the others wait their
// turn, held unread, round the processes), the places kept for the
// operator (uid 0), how long a connection may wait for its first request,
// take its reply or stay idle, and the reply bytes it holds
// (cliConnTable.h decides). Answers that grow with the tables are counted
// before they are copied, and copied and rendered a slice of rows at a
// time between the other connections' requests.
//
// Threads: Run is the body of a long-lived work item and serves every
// request on its own thread; Stop may be called from any thread. 'mutex_'
// guards 'running_' only and is never held while the channel lock is
// taken.
#ifndef VANTIC_CLI_CLISERVER_H
#define VANTIC_CLI_CLISERVER_H

#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "cli/cliCommands.h"
#include "cli/cliConnTable.h"
#include "framework/logger.h"
#include "orvChannel/refCounter.h"

struct json;
struct jsonrpc;
struct jsonrpc_msg;
struct pstream;
struct stream;

namespace Vantic {

// What one client may hold of the server: the connection bounds of
// cliConnTable.h, and these.
struct CliLimits : CliConnBounds {
  // The commands take ids, numbers, names and paths: a request is far
  // smaller than this, and the JSON parser holds no more than one.
  size_t maxRequestBytes = 64 * 1024;
  size_t maxArgumentBytes = 4096;
  // Rows rendered for one answer before the other connections are served.
  size_t rowsPerSlice = 1000;
};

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
  CliServer(const std::string &socketPath, const CliSources &sources, const CliLimits &limits = CliLimits());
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

  // The answer to one request: 'method' with its string arguments.
  CliReply Serve(const std::string &method, const std::vector<std::string> &args);
  // Connections open now, served or held; serving thread, or after Run
  // has returned.
  size_t Connections() const { return conns_.size(); }
  // Reply bytes queued and not yet taken, of all connections; serving
  // thread.
  size_t UnsentReplyBytes() const;
  // The answer to one request, as a build when the command has one.
  CliAnswer Answer(const std::string &method, const std::vector<std::string> &args);

 private:
  struct Conn {
    CliConnTable::Id id;
    // Waiting: the accepted stream, held unread, and its descriptor (-1
    // once its client went away); 'bytesWaiting' once its request has
    // begun to arrive.
    struct stream *stream;
    int fd;
    bool bytesWaiting;
    // Its request waits whole and small: ranked before those arriving.
    bool whole;
    // Served: the stream as a JSON-RPC connection.
    struct jsonrpc *rpc;
    unsigned int seenBytes;   // received bytes when last seen
    unsigned int startBytes;  // received bytes when the request began
    // The answer being rendered, and the id of its request.
    std::unique_ptr<CliReplyBuild> build;
    struct json *requestId;
    // Its reply was refused for the reply bounds: closed once the refusal
    // is taken, so that the slot goes to the next one waiting.
    bool closeWhenSent;
  };

  void AcceptConnections(long long now);
  // Notes which held connections have bytes waiting and whose request is
  // whole, and marks those whose clients went away.
  void ProbeWaiting(long long now);
  // Whether bytes wait on a held connection and make a whole request.
  void LookAtRequest(Conn &conn, long long now);
  // Serves the held connections whose turn it is, closing the idle ones
  // that make room for them, until no more can be served.
  void ServeTurn(long long now);
  void ServeSome(const CliConnTable::Turn &turn, long long now);
  // Runs one connection, served or held; false when it is to be closed.
  bool RunConnection(Conn &conn, long long now);
  bool RunServed(Conn &conn, long long now);
  // Whether a connection is to be closed by its deadline, with a line.
  bool PastDeadline(const Conn &conn, long long now);
  void ProcessRequest(Conn &conn, const struct jsonrpc_msg &request, long long now);
  // Renders a slice of the connection's answer, and sends or refuses it.
  void StepBuild(Conn &conn, long long now);
  // Sends 'reply' to the request 'id', or the refusal the reply bounds ask.
  void SendReply(Conn &conn, CliReply reply, const struct json *id, long long now);
  // The refusal text when 'bytes' (at least, while 'building') may not be
  // held for 'conn'; empty when they may.
  std::string RefusalText(const Conn &conn, size_t bytes, bool building) const;
  void CloseConn(Conn &conn);
  // Closes and forgets the connection 'id'.
  void CloseById(CliConnTable::Id id);
  // Answer's body: the reply, or null '*build' set to the build.
  CliReply AnswerNow(const std::string &method, const std::vector<std::string> &args,
                     std::unique_ptr<CliReplyBuild> *build);
  void CloseAll();

  std::string socketPath_;
  CliSources sources_;
  CliLimits limits_;
  CliConnTable table_;
  struct pstream *listener_ = nullptr;
  std::vector<Conn> conns_;
  LogRateLimiter roomLog_;
  LogRateLimiter acceptLog_;
  LogRateLimiter closeLog_;
  LogRateLimiter excessLog_;
  LogRateLimiter noRoomLog_;
  // Accepting pauses until then after the process ran out of descriptors.
  long long acceptPausedUntil_ = 0;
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
