// One orva program started by a test: forked and run with the given
// arguments and PATH; killed and reaped if the test leaves it running.
#ifndef ORVA_TEST_ORVA_PROCESS_H
#define ORVA_TEST_ORVA_PROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace orvatest {

class Orva {
 public:
  Orva(const std::vector<std::string> &args, const std::string &path = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!path.empty()) {
        setenv("PATH", path.c_str(), 1);
      }
      std::vector<char *> argv;
      std::string prog = ORVA_PATH;
      argv.push_back(&prog[0]);
      std::vector<std::string> copy = args;
      for (auto &a : copy) {
        argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      execv(ORVA_PATH, argv.data());
      _exit(127);
    }
  }
  ~Orva() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when it did not end within 'ms'. The default
  // only keeps a hung orva from holding the run: its orderly stop may take
  // its whole 30 s, and longer on a loaded machine.
  int Wait(int ms = 120000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (r == pid_ && WIFEXITED(status)) {
        exited_ = true;
        return WEXITSTATUS(status);
      }
      if (r == pid_ && WIFSIGNALED(status)) {
        exited_ = true;
        return 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The one-letter state of /proc/PID/stat ('T' when stopped).
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
  }

 private:
  pid_t pid_;
  bool exited_ = false;
};

}  // namespace orvatest

#endif
