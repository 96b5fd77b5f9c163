// Test fixture that runs the vantic program inside the sandbox and collects
// what it says: its log records (pointed at a UDP port of 127.0.0.1 through
// /etc/rsyslog.conf, as rsyslog's protocol-23 forwarding would be), its
// standard output and its standard error.
//
// Use only inside testbed/sandbox: it writes the fixed paths. One thread
// drives a runner; its reader threads only append under the runner's lock.
#ifndef TESTBED_VANTICRUNNER_VANTICRUNNER_H
#define TESTBED_VANTICRUNNER_VANTICRUNNER_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslogCollector.h"

namespace Testbed {

class VanticRunner {
 public:
  // The program the runner starts: VANTIC_BINARY from the build.
  static const char kBinary[];

  // Writes /etc/rsyslog.conf for UDP records to 127.0.0.1:'syslogPort' and
  // listens there.
  explicit VanticRunner(uint16_t syslogPort = 5514);
  // Kills the program (SIGKILL) when it still runs and reaps it.
  ~VanticRunner();
  VanticRunner(const VanticRunner &) = delete;
  VanticRunner &operator=(const VanticRunner &) = delete;

  // Replaces 'path' by a file holding 'content', creating the missing
  // directories.
  static void WriteFile(const std::string &path, const std::string &content);
  // The content of 'path', or "" when it cannot be read.
  static std::string ReadFile(const std::string &path);
  // A main configuration file: the log level, no console copy, the apps
  // section 'apps' (the XML inside <apps>) and the configuration manager
  // pointing at /etc/dravon/orv/controller-info.xml; 'extra' goes inside
  // <vantic> as it is.
  static std::string MainConfig(int logLevel, const std::string &apps, const std::string &extra = "");

  // Starts the program with 'args' (not counting the program name, which
  // is 'argv0'); its core dumps are off.
  void Start(const std::vector<std::string> &args, const std::string &argv0 = "vantic");
  pid_t Pid() const { return pid_; }
  // Sends 'sig' to the program.
  void Signal(int sig);
  // Waits for the program to end: its wait status, or -1 on time-out.
  int Wait(int timeoutMs = 20000);

  // The index of the first record at or after 'from' that contains 'text',
  // waiting up to 'timeoutMs' for it; -1 when none came.
  int WaitForLog(const std::string &text, size_t from = 0, int timeoutMs = 20000);
  // Record 'index' (whole, header and structured data included).
  std::string Log(size_t index) const;
  // The number of records so far.
  size_t LogCount() const;
  // How many records at or after 'from' contain 'text'.
  size_t CountLogs(const std::string &text, size_t from = 0) const;
  // The message text of a record: what follows its structured data.
  static std::string Message(const std::string &record);

  // What the program wrote so far (all of it once Wait returned).
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void ReadPipe(int fd, std::string *out);

  SyslogCollector logs_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;  // guards everything below
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> pipeReaders_;
};

}  // namespace Testbed

#endif
