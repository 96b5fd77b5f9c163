// Helpers of the controller channel's tests: a collector of the agent's log
// lines and threads that run the shared I/O service.
#ifndef VANTIC_ORVCHANNEL_TEST_CHANNELTESTUTIL_H
#define VANTIC_ORVCHANNEL_TEST_CHANNELTESTUTIL_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ORVChannel {
namespace TestUtil {

// Points the logger at a UDP socket of its own (through a temporary rsyslog
// configuration) and keeps every record that arrives. One per test
// program (see Logs()); lines logged before it exists are not seen.
class LogCollector {
 public:
  LogCollector();
  ~LogCollector();

  // The number of records whose message is exactly 'text' (the part after
  // the structured data) and, when 'code' is given, that carry
  // errorCode="<code>".
  size_t Count(const std::string &text, const std::string &code = "");
  // The number of records whose message starts with 'prefix'.
  size_t CountPrefix(const std::string &prefix);
  // Waits until Count(text, code) reaches 'n'.
  bool WaitFor(const std::string &text, const std::string &code = "", size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool WaitForPrefix(const std::string &prefix, size_t n = 1,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Messages received so far, in order.
  std::vector<std::string> Messages();
  void Clear();

 private:
  struct Record {
    std::string message;
    std::string sd;
  };
  size_t CountLocked(const std::string &text, const std::string &code, bool prefix);
  void Loop();

  int fd_ = -1;
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  bool stop_ = false;
  std::thread thread_;
};

// The program's collector, made on first use.
LogCollector &Logs();

// Runs the shared I/O service on 'threads' threads until destroyed, then
// stops it for good. One per test program, made before any channel object.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();

 private:
  std::vector<std::thread> threads_;
};

}  // namespace TestUtil
}  // namespace ORVChannel

#endif
