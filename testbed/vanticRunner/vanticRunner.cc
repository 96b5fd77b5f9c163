/*
 * Runs one child process and gathers its output. Start forks and execs the binary with both output
 * streams on pipes, then gives each pipe a thread running ReadPipe, which appends to stdout_ or
 * stderr_ under mu_. Wait reaps the child, sets pid_ back to -1 and joins the threads, so the
 * captured text is complete when it returns a status. Nothing clears the two strings, so a later
 * Start appends to what is there. The log methods pass straight through to the syslog collector.
 */
#include "vanticRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Testbed {

const char VanticRunner::kBinary[] = VANTIC_BINARY;

namespace {

// Creates each parent in turn: for "/etc/a" it makes "/etc" at i = 4 and "/etc/a" at i = 6.
// Starting at 1 skips the empty prefix before the leading slash. Results are ignored because most
// prefixes usually exist already.
void MakeDirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      mkdir(dir.substr(0, i).c_str(), 0755);
    }
  }
}

}  // namespace

VanticRunner::VanticRunner(uint16_t syslogPort) : logs_(syslogPort) { logs_.WriteRsyslogConf(); }

VanticRunner::~VanticRunner() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  // Threads remain here only when Wait has not joined them; destroying a joinable std::thread
  // would terminate the test.
  for (std::thread &t : pipeReaders_) {
    t.join();
  }
}

void VanticRunner::WriteFile(const std::string &path, const std::string &content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    MakeDirs(path.substr(0, slash));
  }
  // Replaced, not rewritten: a test may have left a pipe there.
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string VanticRunner::ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string VanticRunner::MainConfig(int logLevel, const std::string &apps, const std::string &extra) {
  return "<config>\n"
         "  <log><level>" +
         std::to_string(logLevel) +
         "</level>"
         "<outputToConsole>false</outputToConsole></log>\n"
         "  <vantic>\n"
         "    <apps>" +
         apps +
         "</apps>\n"
         "    <configManager><configFile>/etc/dravon/orv/controller-info.xml</configFile>"
         "</configManager>\n" +
         extra +
         "  </vantic>\n"
         "</config>\n";
}

void VanticRunner::Start(const std::vector<std::string> &args, const std::string &argv0) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the program from inheriting the original pipe ends; the copies made by
  // dup2 below do not carry the flag and survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all(1, argv0);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) {
    // These pointers refer into the strings of 'all', which must therefore be complete by now and
    // stay alive until execv.
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(kBinary, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the caller sees exit code 127.
    _exit(127);
  }
  // The parent must give up its write ends, or the readers would never see end of file and the
  // joins would hang.
  close(out[1]);
  close(err[1]);
  pipeReaders_.emplace_back(&VanticRunner::ReadPipe, this, out[0], &stdout_);
  pipeReaders_.emplace_back(&VanticRunner::ReadPipe, this, err[0], &stderr_);
}

void VanticRunner::Signal(int sig) {
  if (pid_ > 0) {
    kill(pid_, sig);
  }
}

int VanticRunner::Wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      for (std::thread &t : pipeReaders_) {
        t.join();
      }
      pipeReaders_.clear();
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VanticRunner::ReadPipe(int fd, std::string *out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // The lock is taken after the read, so a quiet program does not block Stdout or Stderr.
    std::lock_guard<std::mutex> lock(mu_);
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

int VanticRunner::WaitForLog(const std::string &text, size_t from, int timeoutMs) {
  return logs_.WaitFor(text, from, timeoutMs);
}

std::string VanticRunner::Log(size_t index) const { return logs_.Record(index); }

size_t VanticRunner::LogCount() const { return logs_.Count(); }

size_t VanticRunner::CountLogs(const std::string &text, size_t from) const { return logs_.CountContaining(text, from); }

std::string VanticRunner::Message(const std::string &record) { return SyslogCollector::Message(record); }

std::string VanticRunner::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

std::string VanticRunner::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

}  // namespace Testbed
