// The commands of the agent's command line: their table (name, usage text,
// argument counts) and their handlers, which read the state cache, the
// channel, the L2 app, the configuration manager and the logger and answer
// with JSON or plain text.
//
// Threads: the handlers run on the command line thread. They take the
// channel lock (CliSources::lock) around their reads; most copy under it and
// render after releasing it, so the channel threads wait only for the copy.
#ifndef VANTIC_CLI_CLICOMMANDS_H
#define VANTIC_CLI_CLICOMMANDS_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "core_types.pb.h"
#include "stateCache/stateCacheConfigTable.h"
#include "stateCache/stateCacheL2Table.h"
#include "stateCache/stateCacheRemoteSessionTable.h"

namespace Vantic {

// One answer: sent as a success reply when 'ok', else as an error reply
// (the client then exits non-zero).
struct CliReply {
  bool ok = true;
  std::string text;
};

// One configured controller and what the connection pool knows of it.
struct CliControllerRow {
  std::string address;
  int32_t port = 0;
  bool sslEnabled = false;
  std::string status;  // "not used", "connected", the reason, "disconnected"
};

// Where the handlers read. Agent() gives the process's own tables and
// services; tests fill their own. The functions are called without the
// lock unless said otherwise.
struct CliSources {
  boost::intrusive_ptr<StateCacheConfigTable> config;
  boost::intrusive_ptr<StateCacheL2Table> l2;
  boost::intrusive_ptr<StateCacheRemoteSessionTable> sessions;
  std::recursive_mutex *lock = nullptr;
  // The controller name of every slice, in slice order (takes the lock).
  std::function<void(std::vector<std::string> *slices)> sliceTable;
  // Appends the L2 app's routing-domain ids; false without an L2 app.
  // Called with the lock held.
  std::function<bool(std::list<com::dravon::orv::UuidMsg> *ids)> routingDomainIds;
  // The configured controllers with their status. Called with the lock held.
  std::function<void(std::vector<CliControllerRow> *rows)> controllers;
  // Rereads the controller list from 'path'; false when refused or failed.
  std::function<bool(const std::string &path)> reloadControllerList;

  static CliSources Agent();
};

typedef CliReply (*CliHandler)(const CliSources &sources, const std::vector<std::string> &args);

// A success reply whose rows were copied from the tables and are rendered
// a slice at a time, so that the server can answer other connections in
// between and refuse, before rendering, a reply its bounds would refuse.
class CliReplyBuild {
 public:
  virtual ~CliReplyBuild() = default;
  // Renders up to 'rows' more rows; true once the text is whole.
  virtual bool Step(size_t rows) = 0;
  // The text so far; the whole answer once Step returned true, or the
  // error text when Failed.
  virtual std::string &Text() = 0;
  // Whether the answer could not be made (a table grew past what a reply
  // may carry while it was copied): Text is then an error reply's.
  virtual bool Failed() const { return false; }
  // The most bytes the answer may have: a table copied in one hold of the
  // lock is copied only while its rows fit.
  virtual void LimitBytes(size_t) {}
  // Bytes the whole text has at least: what is rendered and, for the rest,
  // the least each row renders to.
  virtual size_t AtLeast() const = 0;
};

// A command's answer: 'reply', or when 'build' is set, the success reply
// it renders.
struct CliAnswer {
  CliReply reply;
  std::unique_ptr<CliReplyBuild> build;
};

typedef CliAnswer (*CliBuilder)(const CliSources &sources, const std::vector<std::string> &args);

struct CliCommand {
  const char *name;
  const char *usage;
  int minArgs;
  int maxArgs;
  // The whole answer at once.
  CliHandler handler;
  // Set for the commands whose answer grows with the tables: the answer as
  // a build.
  CliBuilder builder = nullptr;
};

// The 30 commands in registration order.
const std::vector<CliCommand> &CliCommands();
// The command named 'name', or null.
const CliCommand *FindCliCommand(const std::string &name);

// Reads 'text' as an unsigned 32-bit decimal number with an optional
// leading "+"; returns false (and leaves '*vni' alone) for anything else,
// a "-" sign included.
bool ParseCliVni(const std::string &text, uint32_t *vni);

// Parses 8-4-4-4-12 UUID text into '*out'; false, '*out' untouched, for
// anything else.
bool CliParseUuid(const std::string &text, com::dravon::orv::UuidMsg *out);

// Renderings shared by the handlers.
std::string CliIpv4Text(uint32_t ipv4);
std::string CliMacText(uint64_t mac);
std::string CliUuidText(const com::dravon::orv::UuidMsg &uuid);

// Handlers of the two answers that "cache/table" gathers, for measuring.
CliReply CliConfigRemote(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliCacheTable(const CliSources &sources, const std::vector<std::string> &args);

}  // namespace Vantic

#endif
