// Test fixture that receives RFC 5424 records over UDP on 127.0.0.1, as
// rsyslog's protocol-23 forwarding would, and lets a test wait for them.
//
// A program under test finds the port through /etc/rsyslog.conf
// (WriteRsyslogConf), so use that only inside testbed/sandbox. One reader
// thread appends records under the collector's lock; every other method may
// be called from any thread.
#ifndef TESTBED_SYSLOGCOLLECTOR_SYSLOGCOLLECTOR_H
#define TESTBED_SYSLOGCOLLECTOR_SYSLOGCOLLECTOR_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Testbed {

class SyslogCollector {
 public:
  // Listens on 'address':'port' (port 0: any free one, see Port()); throws
  // std::runtime_error when it cannot.
  explicit SyslogCollector(uint16_t port, const std::string &address = "127.0.0.1");
  ~SyslogCollector();
  SyslogCollector(const SyslogCollector &) = delete;
  SyslogCollector &operator=(const SyslogCollector &) = delete;

  uint16_t Port() const { return port_; }

  // Writes 'path' (by default /etc/rsyslog.conf) so that the loggers send
  // their records to this collector.
  void WriteRsyslogConf(const std::string &path = "/etc/rsyslog.conf") const;

  // The index of the first record at or after 'from' that contains 'text',
  // waiting up to 'timeoutMs' for it; -1 when none came.
  int WaitFor(const std::string &text, size_t from = 0, int timeoutMs = 20000) const;
  // The record at '*cursor', waiting up to 'timeoutMs' for it, and moves
  // the cursor past it; "" when none came.
  std::string Next(size_t *cursor, int timeoutMs = 20000) const;
  // Record 'index' (whole, header and structured data included), or "".
  std::string Record(size_t index) const;
  // Every record so far, and when each arrived (same order).
  std::vector<std::string> Records() const;
  std::vector<std::chrono::steady_clock::time_point> Arrivals() const;
  // Waits up to 'timeoutMs' until 'done' holds for the records so far (it
  // runs under the collector's lock, so it must not call back in).
  bool WaitUntil(const std::function<bool(const std::vector<std::string> &)> &done, int timeoutMs) const;
  size_t Count() const;
  // How many records at or after 'from' contain 'text'.
  size_t CountContaining(const std::string &text, size_t from = 0) const;
  // Forgets the records so far.
  void Clear();

  // The message text of a record: what follows its structured data (the
  // whole record when it has none).
  static std::string Message(const std::string &record);
  // The value of structured-data parameter 'name' (unescaped), or "".
  static std::string Param(const std::string &record, const std::string &name);

 private:
  void Read();

  uint16_t port_;
  int fd_ = -1;
  mutable std::mutex mu_;  // guards stopping_, records_ and arrivals_
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> records_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread reader_;
};

}  // namespace Testbed

#endif
