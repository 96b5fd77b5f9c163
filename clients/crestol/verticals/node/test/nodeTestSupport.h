// A node status vertical whose files and commands are canned, and a
// statistics store factory that keeps what is recorded, for tests.
#ifndef CRESTOL_NODE_TEST_NODE_TEST_SUPPORT_H
#define CRESTOL_NODE_TEST_NODE_TEST_SUPPORT_H

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hostNodeStatusVerticalImpl.h"

namespace nodetest {

using namespace Crestol;

class FakeNode : public HostNodeStatusVerticalImpl {
 public:
  struct Run {
    std::string output, error;
  };
  explicit FakeNode(NodeType type = NODE_TYPE_HOST_UBUNTUKVM) : HostNodeStatusVerticalImpl("HostNodeStatusVertical") {
    _nodeType = type;
  }

  std::map<std::string, std::string> files;  // path -> text; present means it exists
  std::map<std::string, Run> commands;       // command -> what it gives; absent ones fail
  std::vector<std::string> ran;
  bool realExec = false;

  NodeType Type() const { return _nodeType; }
  const std::string &TypeText() const { return _nodeTypeStr; }
  using HostNodeStatusVerticalImpl::AddDPDKStatisticsToMap;
  using HostNodeStatusVerticalImpl::string_to_int;

  // The seams, public so a test can call the runner itself.
  spIstream GetFileStream(std::string path) override {
    auto f = files.find(path);
    if (f == files.end()) {
      return nullptr;
    }
    return std::make_shared<std::istringstream>(f->second);
  }
  bool FileExists(std::string path) override { return files.count(path) != 0; }
  std::string Exec(std::string command, std::string &error) override {
    if (realExec) {
      return HostNodeStatusVerticalImpl::Exec(command, error);
    }
    ran.push_back(command);
    auto c = commands.find(command);
    if (c == commands.end()) {
      error = "Command " + command + " errored with code 127 but no output was found\n";
      return "";
    }
    error = c->second.error;
    return c->second.output;
  }
};

// Keeps every recorded counter and error; refuses a counter twice as the
// framework's stores do.
class RecordingFactory : public IStatsStoreFactory,
                         public IErrorStore,
                         public std::enable_shared_from_this<RecordingFactory> {
 public:
  // Tests derive refusing factories from it.
  virtual ~RecordingFactory() = default;

  struct Target final : ITargetStatsStore {
    std::vector<std::pair<std::string, int64_t>> stats;
    std::vector<int> errors;
    int AddStat(const std::string &key, int64_t value) override {
      for (const auto &s : stats) {
        if (s.first == key) {
          return -3001;
        }
      }
      stats.emplace_back(key, value);
      return 0;
    }
    int AddError(int code) override {
      errors.push_back(code);
      return 0;
    }
  };

  std::map<std::string, std::shared_ptr<Target>> targets;  // "type/id"
  std::vector<std::pair<std::string, int>> typeErrors;

  spITargetStatsStore GetTargetStatsStore(const std::string &id, const std::string &type, const std::string &,
                                          const std::string &) override {
    auto &t = targets[type + "/" + id];
    if (!t) {
      t = std::make_shared<Target>();
    }
    return t;
  }
  spIErrorStore GetErrorStore() override { return std::shared_ptr<IErrorStore>(shared_from_this(), this); }
  int AddTargetError(const std::string &id, const std::string &type, const std::string &p, const std::string &pt,
                     int code) override {
    return GetTargetStatsStore(id, type, p, pt)->AddError(code);
  }
  int AddTargetTypeError(const std::string &type, const std::string &, const std::string &, int code) override {
    typeErrors.emplace_back(type, code);
    return 0;
  }
  int AddParentIdError(const std::string &, const std::string &, int) override { return 0; }
  int AddParentTypeError(const std::string &, int) override { return 0; }

  // The counters of one interface, in recording order.
  std::vector<std::pair<std::string, int64_t>> Stats(const std::string &id) {
    auto t = targets.find("node_interface/" + id);
    return t == targets.end() ? std::vector<std::pair<std::string, int64_t>>{} : t->second->stats;
  }
  std::vector<int> Errors(const std::string &id) {
    auto t = targets.find("node_interface/" + id);
    return t == targets.end() ? std::vector<int>{} : t->second->errors;
  }
};

}  // namespace nodetest

#endif
