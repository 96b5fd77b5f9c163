// A command runner for tests: records every line (and the input handed to
// it) and answers from a script of (text in the line -> status, output);
// the last matching rule wins, a line no rule matches gets status 0 and no
// output. Installed for the life of the object.
#ifndef ORVA_KVM_TEST_SCRIPTED_RUNNER_H
#define ORVA_KVM_TEST_SCRIPTED_RUNNER_H

#include <string>
#include <utility>
#include <vector>

#include "HostCommands.h"

namespace orvatest {

class ScriptedRunner : public CmdRunner {
 public:
  ScriptedRunner() { SetHostCmdRunner(this); }
  ~ScriptedRunner() override { SetHostCmdRunner(nullptr); }

  void On(const std::string &text, int status, const std::string &output = "") {
    rules_.push_back({text, {status, output}});
  }

  int Run(const std::string &cmd) override {
    std::string ignored;
    return Run(cmd, ignored);
  }
  int Run(const std::string &cmd, std::string &output) override {
    lines.push_back(cmd);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (cmd.find(it->first) != std::string::npos) {
        output = it->second.second;
        return it->second.first;
      }
    }
    output.clear();
    return 0;
  }
  int Run(const std::string &cmd, const std::string &input, std::string &output) override {
    inputs.push_back(input);
    return Run(cmd, output);
  }

  // The recorded lines that contain 'text'.
  std::vector<std::string> With(const std::string &text) const {
    std::vector<std::string> out;
    for (const auto &l : lines) {
      if (l.find(text) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  std::vector<std::string> lines;
  std::vector<std::string> inputs;

 private:
  std::vector<std::pair<std::string, std::pair<int, std::string>>> rules_;
};

}  // namespace orvatest

#endif
