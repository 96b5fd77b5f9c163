// Helpers of the controller channel's tests: a collector of the agent's log
// lines and threads that run the shared I/O service.
#ifndef VANTIC_ORVCHANNEL_TEST_CHANNELTESTUTIL_H
#define VANTIC_ORVCHANNEL_TEST_CHANNELTESTUTIL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvChannel/app.h"
#include "syslogCollector.h"

namespace ORVChannel {
namespace TestUtil {

// Points the logger at a syslog collector of its own (through a temporary
// rsyslog configuration) and matches the records that arrive. One per test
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
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  bool WaitForPrefix(const std::string &prefix, size_t n = 1,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // When each record whose message is exactly 'text' arrived.
  std::vector<std::chrono::steady_clock::time_point> Times(const std::string &text);
  // Messages received so far, in order.
  std::vector<std::string> Messages();
  // Whole records received so far (header and structured data included).
  std::vector<std::string> Records() { return collector_.Records(); }
  void Clear();

 private:
  static size_t CountIn(const std::vector<std::string> &records, const std::string &text, const std::string &code,
                        bool prefix);

  Testbed::SyslogCollector collector_{0};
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

// An app that records what the channel hands it. Its calls come under the
// channel lock on I/O threads; mu_ guards what it recorded.
class RecorderApp : public App {
 public:
  struct ConnEvent {
    std::string address;
    uint32_t status;
    bool targeted;       // for this app alone
    std::string reason;  // the pool's disconnect reason when it arrived
  };
  struct Message {
    std::string address;
    std::vector<uint8_t> bytes;
  };

  RecorderApp(uint16_t appType, const std::string &name) : App(appType, 0), name_(name) {}

  const std::string &GetName() const override { return name_; }
  void HandleEvent(const boost::intrusive_ptr<Event> &event) override;
  void ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) override;

  std::vector<ConnEvent> Events(const std::string &address);
  std::vector<Message> Messages(const std::string &address);
  // Waits until 'address' has had 'n' events of 'status'.
  bool WaitForEvents(const std::string &address, uint32_t status, size_t n,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  bool WaitForMessages(const std::string &address, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnEvent> events_;
  std::vector<Message> messages_;
};

// The whole channel, started once per program: a small work group, the
// singletons, two recorders (types 64 and 256, plain apps, so that the
// HELLO carries no feature) and every app started.
struct Channel {
  static Channel &Get();
  boost::intrusive_ptr<RecorderApp> l2;
  boost::intrusive_ptr<RecorderApp> config;
};

// Runs 'fn' with the channel lock held.
void Locked(const std::function<void()> &fn);

// With the channel lock held: the sharding timer stopped (tests drive
// re-attachment themselves), the shortest slice length, and every slice
// (1024 of them) owned by 'address'. False when the table refuses either.
bool OwnAllSlices(const std::string &address);

}  // namespace TestUtil
}  // namespace ORVChannel

#endif
