// A command runner for tests: records every line (and the input handed to
// it) and answers from a script of (text in the line -> status, output,
// standard error);
// the last matching rule wins. A line no rule matches gets status 0 and no
// output, or, when the runner passes through, runs for real. Installed for
// the life of the object.
#ifndef ORVA_KVM_TEST_SCRIPTED_RUNNER_H
#define ORVA_KVM_TEST_SCRIPTED_RUNNER_H

#include <string>
#include <utility>
#include <vector>

#include "HostCommands.h"
#include "Util.h"

namespace orvatest {

class ScriptedRunner : public CmdRunner {
 public:
  explicit ScriptedRunner(bool passThrough = false) : passThrough_(passThrough) { SetHostCmdRunner(this); }
  ~ScriptedRunner() override { SetHostCmdRunner(nullptr); }

  void On(const std::string &text, int status, const std::string &output = "", const std::string &errors = "") {
    rules_.push_back({text, {status, output, errors}});
  }

  using CmdRunner::Run;

  int Run(const std::string &cmd) override {
    std::string ignored;
    return Run(cmd, ignored);
  }
  int Run(const std::string &cmd, std::string &output, std::string *errors) override {
    lines.push_back(cmd);
    std::string ignored;
    std::string &err = errors ? *errors : ignored;
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (cmd.find(it->first) != std::string::npos) {
        output = it->second.output;
        err = it->second.errors;
        return it->second.status;
      }
    }
    output.clear();
    err.clear();
    return passThrough_ ? Util::ExecuteCmd(cmd, output, &err) : 0;
  }
  int Run(const std::string &cmd, const std::string &input, std::string &output) override {
    inputs.push_back(input);
    if (passThrough_) {
      lines.push_back(cmd);
      return Util::ExecuteCmd(cmd, input, output);
    }
    return Run(cmd, output);
  }
  // The position of the first recorded line that contains 'text', or -1.
  int IndexOf(const std::string &text) const {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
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
  bool passThrough_;
  struct Answer {
    int status;
    std::string output;
    std::string errors;
  };
  std::vector<std::pair<std::string, Answer>> rules_;
};

}  // namespace orvatest

#endif
