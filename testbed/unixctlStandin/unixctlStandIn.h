// Test fixture around orv_unixctl_standin: runs it as a child on a socket
// path (or as ovs-rutd in OVS_RUNDIR) with a replies file the test writes,
// and stops it when destroyed. One thread drives a fixture.
#ifndef TESTBED_UNIXCTL_STAND_IN_H
#define TESTBED_UNIXCTL_STAND_IN_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace orvtest {

class UnixctlStandIn {
 public:
  // 'socket' empty: run as ovs-rutd in the environment's OVS_RUNDIR.
  UnixctlStandIn(const std::string &socket, const std::string &repliesFile, const std::string &logFile = "") {
    std::vector<std::string> args{ORV_UNIXCTL_STANDIN};
    if (socket.empty()) {
      args.push_back("--rutd");
    } else {
      args.insert(args.end(), {"--socket", socket});
    }
    args.insert(args.end(), {"--replies", repliesFile});
    if (!logFile.empty()) {
      args.insert(args.end(), {"--log", logFile});
    }
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start the unixctl stand-in");
    }
    // The stand-in prints "ready" once it listens.
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) {
      Stop();
      throw std::runtime_error("unixctl stand-in did not start");
    }
  }
  ~UnixctlStandIn() { Stop(); }
  UnixctlStandIn(const UnixctlStandIn &) = delete;
  UnixctlStandIn &operator=(const UnixctlStandIn &) = delete;

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }

  // Writes a replies file: each pair is a "@ CMD ARGS" or "! CMD ARGS"
  // header and its text.
  static void WriteReplies(const std::string &file, const std::vector<std::pair<std::string, std::string>> &replies) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto &r : replies) {
      out << r.first << "\n" << r.second;
      if (!r.second.empty() && r.second.back() != '\n') {
        out << "\n";
      }
    }
  }

  // The requests logged so far, one "CMD ARGS" per line.
  static std::vector<std::string> Requests(const std::string &logFile) {
    std::ifstream in(logFile);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace orvtest

#endif
