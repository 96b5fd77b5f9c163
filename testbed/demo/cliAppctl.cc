/*
 * Runs the command-line tool as a child process with its output on two pipes, and compares JSON
 * with the Open vSwitch parser. Appctl reads both pipes to their ends before it reaps the child,
 * since a child blocked on a full pipe would never exit.
 */
#include "cliAppctl.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "openvswitch/json.h"

namespace clitest {

namespace {

// How long ovs-appctl waits for an answer: generous, so that a loaded
// machine's slow answer is not taken for none.
const int kAppctlSeconds = 60;

// Reads both pipes to their ends.
void Drain(int outFd, int errFd, std::string *out, std::string *err) {
  // Both pipes are polled together: reading one to its end first could hang once the child fills
  // the other.
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string *dest[2] = {out, err};
  int open = 2;
  while (open > 0) {
    // Allows 70 s against the tool's own 60, so the tool normally gives up first and its message
    // is still read.
    if (poll(fds, 2, (kAppctlSeconds + 10) * 1000) <= 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll ignores a negative descriptor, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        dest[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

AppctlResult Appctl(const std::string &socket, const std::vector<std::string> &args) {
  AppctlResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    return result;
  }
  std::vector<std::string> words = {"ovs-appctl", "--timeout=" + std::to_string(kAppctlSeconds), "-t", socket};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(&w[0]);
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    execvp(argv[0], argv.data());
    // Reached when execvp fails; the caller then sees status 127. _exit leaves the stdio buffers
    // copied from the parent unflushed.
    _exit(127);
  }
  // While the parent holds a write end, the reads never see the end of the stream.
  close(outPipe[1]);
  close(errPipe[1]);
  Drain(outPipe[0], errPipe[0], &result.out, &result.err);
  close(outPipe[0]);
  close(errPipe[0]);
  // ovs-appctl follows the server's error text with a line of its own.
  size_t own = result.err.rfind("ovs-appctl: ");
  if (own != std::string::npos && (own == 0 || result.err[own - 1] == '\n')) {
    result.err.erase(own);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

bool SameJson(const std::string &a, const std::string &b) {
  struct json *x = json_from_string(a.c_str());
  struct json *y = json_from_string(b.c_str());
  // The parser reports a syntax error as a JSON string, so without the type tests two texts
  // failing with the same message would compare equal.
  bool same = x->type != JSON_STRING && y->type != JSON_STRING && json_equal(x, y);
  json_destroy(x);
  json_destroy(y);
  return same;
}

bool IsJson(const std::string &text) {
  struct json *x = json_from_string(text.c_str());
  bool ok = x->type == JSON_OBJECT || x->type == JSON_ARRAY;
  json_destroy(x);
  return ok;
}

}  // namespace clitest
