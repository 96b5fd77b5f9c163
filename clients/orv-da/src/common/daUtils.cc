/*
 * Runs external programs and offers independent helpers for text, times and files. A command goes
 * through pipe, fork and exec; the parent collects its standard output up to end of file and then
 * reaps the child. A caller's stop condition can cut this short by killing the child's process
 * group.
 */
#include "daUtils.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "daConstants.h"
#include "daLog.h"

namespace OrvDa {

int ExecuteCommand(const shellCommand &command, std::string &output) {
  return ExecuteCommandUntil(command, output, CommandStop());
}

int ExecuteCommandUntil(const shellCommand &command, std::string &output, const CommandStop &stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    output = std::string("popen failed: ") + std::strerror(errno);
    return -1;
  }
  // Built before the fork, because allocating in the child of a multithreaded process can
  // deadlock. The pointers borrow from 'command', and the path serves as argument 0.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(command.path.c_str()));
  for (const std::string &a : command.argv) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    output = std::string("popen failed: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    if (stop.stopping) {
      // A group of its own, so that a stop ends what it started too.
      setpgid(0, 0);
    }
    // The agent's blocked and ignored signals are not the tool's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The copy made by dup2 lacks the close-on-exec flag, so it survives execv while both original
    // pipe ends close.
    dup2(fds[1], STDOUT_FILENO);
    if (command.quiet) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, STDERR_FILENO);
      }
    }
    execv(command.path.c_str(), argv.data());
    // Skips exit handlers and stdio buffers inherited from the parent. The caller sees wait status
    // 127 * 256 = 32512.
    _exit(127);
  }
  // With its own write end open, the parent would never read end of file.
  close(fds[1]);
  DA_LOG_V("Created child process to execute command to %s", command.desc.c_str());
  output.clear();
  if (stop.stopping) {
    // Set in parent and child alike, so the group exists whichever runs first.
    setpgid(pid, pid);
  }
  char buf[BUFFER_SIZE];
  bool stopped = false;
  for (;;) {
    if (stop.stopping) {
      if (stop.stopping()) {
        kill(-pid, SIGKILL);
        // Reaches the child even if its group could not be set up.
        kill(pid, SIGKILL);
        stopped = true;
        break;
      }
      // The termination signals are blocked but here: one that came
      // meanwhile arrives as this wait begins.
      pollfd p = {fds[0], POLLIN, 0};
      // Without a timeout, this sleeps until output, end of file or a signal. A signal leads back
      // to the top, where 'stopping' is asked again.
      if (ppoll(&p, 1, nullptr, stop.waitMask) < 0) {
        continue;
      }
    }
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (stopped) {
    // The killed child still has to be reaped, or it would stay a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    output = "stopped: the agent is shutting down";
    return -1;
  }
  DA_LOG_V("Trying to terminate child process");
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // When SIGCHLD is ignored the kernel reaps children itself; the status is then lost and 0 is
  // returned.
  if (r < 0 && errno == ECHILD) {
    DA_LOG_V("Child process already terminated");
    return 0;
  }
  DA_LOG_V("Child process terminated");
  // The raw wait status, not the exit code: exit code 3 arrives as 768.
  return status;
}

// Accepts the 8-4-4-4-12 layout with hex digits in either case; version and variant bits are not
// checked.
bool IsValidUUID(const std::string &text) {
  if (text.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

int64_t ElapsedMicros(const boost::posix_time::ptime &start, const boost::posix_time::ptime &end) {
  // An unset or infinite time has no usable difference, so it counts as 0.
  if (start.is_special() || end.is_special()) {
    return 0;
  }
  return (end - start).total_microseconds();
}

void TimeLogging(const boost::posix_time::ptime &start, const boost::posix_time::ptime &end, const std::string &text) {
  DA_LOG_V("Time taken for %s: %lld microseconds", text.c_str(), static_cast<long long>(ElapsedMicros(start, end)));
}

std::shared_ptr<std::istream> GetFileStream(const std::string &path) {
  auto in = std::make_shared<std::ifstream>(path);
  if (!in->is_open()) {
    DA_LOG_E("ZUB20010", "Failed to open file %s", path.c_str());
    return nullptr;
  }
  return in;
}

// Always terminates 'dst' unless 'size' is 0: size 4 turns "abcdef" into "abc". Nothing tells the
// caller about the cut.
void strlcpy(char *dst, const char *src, size_t size) {
  if (size == 0) {
    return;
  }
  size_t n = std::strlen(src);
  if (n > size - 1) {
    n = size - 1;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

std::string Trim(const std::string &s) {
  const char *ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) {
    return "";
  }
  // A non-blank character exists here, so the second search cannot fail: "  ab " has first 2 and
  // last 3, length 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> SplitWords(const std::string &s, const char *seps) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    // Skipping whole runs of separators keeps empty words out: ",a,,b" split at "," gives "a" and
    // "b".
    i = s.find_first_not_of(seps, i);
    if (i == std::string::npos) {
      break;
    }
    size_t e = s.find_first_of(seps, i);
    if (e == std::string::npos) {
      e = s.size();
    }
    words.push_back(s.substr(i, e - i));
    i = e;
  }
  return words;
}

}  // namespace OrvDa
