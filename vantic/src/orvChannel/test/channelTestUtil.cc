/*
 * Shared support for the channel tests: it collects the logger's syslog output over UDP, runs I/O
 * threads, records what the channel delivers to apps, and brings up one channel per process.
 * Channel::Get() sets up the collector first, then configures and starts the workers and registers
 * two recorder apps while holding the IOWorker mutex. From then on events and messages arrive in
 * the recorders, and tests wait on those or on the log. Recorded data is guarded by each
 * recorder's own mutex, whereas Locked() is the way to run code under the IOWorker mutex.
 */
#include "channelTestUtil.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"
#include "orvChannel/shardingMgr.h"

namespace ORVChannel {
namespace TestUtil {

LogCollector::LogCollector() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char templ[] = "/tmp/orv-log.XXXXXX";
  if (!mkdtemp(templ)) {
    throw std::runtime_error("log collector: mkdtemp failed");
  }
  const std::string dir = templ;
  const std::string conf = dir + "/rsyslog.conf";
  collector_.WriteRsyslogConf(conf);
  if (!Vantic::ReadSyslogDestination(conf.c_str())) {
    throw std::runtime_error("log collector: logger did not take the UDP destination");
  }
  // The destination has been read by now, so the file can go. It goes first because rmdir removes
  // empty directories only.
  std::remove(conf.c_str());
  rmdir(dir.c_str());
}

LogCollector::~LogCollector() {}

// Compares the whole message, or just its start when prefix is set; a message shorter than the
// prefix does not match. An empty code accepts a record whatever its errorCode.
size_t LogCollector::CountIn(const std::vector<std::string> &records, const std::string &text, const std::string &code,
                             bool prefix) {
  size_t n = 0;
  for (const std::string &record : records) {
    const std::string message = Testbed::SyslogCollector::Message(record);
    bool match = prefix ? message.compare(0, text.size(), text) == 0 : message == text;
    if (match && (code.empty() || Testbed::SyslogCollector::Param(record, "errorCode") == code)) {
      ++n;
    }
  }
  return n;
}

size_t LogCollector::Count(const std::string &text, const std::string &code) {
  return CountIn(collector_.Records(), text, code, false);
}

size_t LogCollector::CountPrefix(const std::string &prefix) { return CountIn(collector_.Records(), prefix, "", true); }

// Succeeds once at least n records match, counting those already collected, so a caller interested
// in new ones calls Clear() beforehand.
bool LogCollector::WaitFor(const std::string &text, const std::string &code, size_t n,
                           std::chrono::milliseconds timeout) {
  return collector_.WaitUntil(
      [&](const std::vector<std::string> &records) { return CountIn(records, text, code, false) >= n; },
      static_cast<int>(timeout.count()));
}

bool LogCollector::WaitForPrefix(const std::string &prefix, size_t n, std::chrono::milliseconds timeout) {
  return collector_.WaitUntil(
      [&](const std::vector<std::string> &records) { return CountIn(records, prefix, "", true) >= n; },
      static_cast<int>(timeout.count()));
}

std::vector<std::chrono::steady_clock::time_point> LogCollector::Times(const std::string &text) {
  const std::vector<std::string> records = collector_.Records();
  const std::vector<std::chrono::steady_clock::time_point> arrivals = collector_.Arrivals();
  std::vector<std::chrono::steady_clock::time_point> out;
  // Record i belongs to arrival i. The two lists are fetched one after the other and may differ in
  // length if a record comes in between, so the loop stops at the shorter.
  for (size_t i = 0; i < records.size() && i < arrivals.size(); ++i) {
    if (Testbed::SyslogCollector::Message(records[i]) == text) {
      out.push_back(arrivals[i]);
    }
  }
  return out;
}

std::vector<std::string> LogCollector::Messages() {
  std::vector<std::string> out;
  for (const std::string &record : collector_.Records()) {
    out.push_back(Testbed::SyslogCollector::Message(record));
  }
  return out;
}

void LogCollector::Clear() { collector_.Clear(); }

LogCollector &Logs() {
  // Created on first use and never deleted, so the collector is still there for threads that log
  // while the process exits.
  static LogCollector *logs = new LogCollector;
  return *logs;
}

IoThreads::IoThreads(int threads) {
  for (int i = 0; i < threads; ++i) {
    boost::intrusive_ptr<IOWorker> worker(new IOWorker);
    // The lambda holds its own reference to the worker, which keeps it alive until the thread's
    // function has ended.
    threads_.emplace_back([worker] { worker->RunIoService(); });
  }
}

IoThreads::~IoThreads() {
  // Makes the running threads return from the service; with work still pending, the joins below
  // could otherwise block for good.
  IOWorker::GetIoService().stop();
  for (std::thread &t : threads_) {
    t.join();
  }
}

void RecorderApp::HandleEvent(const boost::intrusive_ptr<Event> &event) {
  // Events of other kinds give null here and are not recorded.
  const CtrlConnEvent *conn = dynamic_cast<const CtrlConnEvent *>(event.get());
  if (!conn) {
    return;
  }
  // The third field is true for an event aimed at one app. The disconnect reason is fetched at
  // delivery, before mu_ is taken, so the pool is not called with the recorder's lock held.
  ConnEvent e{conn->ctrlKey.address, conn->status, !conn->IsAllApp,
              CtrlConnPool::GetInstance()->GetDisconnectReason(conn->ctrlKey)};
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(e);
  cv_.notify_all();
}

void RecorderApp::ReceiveMsg(const uint8_t *msg, uint32_t length, const ControllerKey &key) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(Message{key.ToString(), std::vector<uint8_t>(msg, msg + length)});
  cv_.notify_all();
}

std::vector<RecorderApp::ConnEvent> RecorderApp::Events(const std::string &address) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnEvent> out;
  for (const ConnEvent &e : events_) {
    if (e.address == address) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<RecorderApp::Message> RecorderApp::Messages(const std::string &address) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const Message &m : messages_) {
    // The suffix is the instance in the key's text form, so messages from another instance of the
    // same address are left out.
    if (m.address == address + ":0") {
      out.push_back(m);
    }
  }
  return out;
}

bool RecorderApp::WaitForEvents(const std::string &address, uint32_t status, size_t n,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts over the whole history, as waiting removes nothing: to wait for a second event with the
  // same status, pass n as 2.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const ConnEvent &e : events_) {
      count += e.address == address && e.status == status;
    }
    return count >= n;
  });
}

bool RecorderApp::WaitForMessages(const std::string &address, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const Message &m : messages_) {
      count += m.address == address + ":0";
    }
    return count >= n;
  });
}

Channel &Channel::Get() {
  // The initialiser runs once, even if several threads call at the same time; later calls return
  // the same channel.
  static Channel *channel = [] {
    Logs();
    Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
    Channel *c = new Channel;
    Locked([c] {
      // The work group's settings go in before the threads are started.
      Configuration::SetWorkGroupConfig(3, 12);
      IOWorker::StartAll();
      c->l2 = new RecorderApp(kAppTypeL2, "L2Recorder");
      c->config = new RecorderApp(kAppTypeConfig, "ConfigRecorder");
      AppManager::GetInstance()->RegisterApp(c->l2);
      AppManager::GetInstance()->RegisterApp(c->config);
      AppManager::GetInstance()->StartAllApps();
    });
    // The I/O threads run for as long as timers are pending: stop the
    // service before the work group's threads are joined at exit, once the
    // closes the last test posted had time to complete. OpenSSL is set up
    // first, so that its own exit handler runs after the threads are gone
    // and frees their per-thread state.
    OPENSSL_init_ssl(0, nullptr);
    // Exit handlers run in reverse order of registration, so this one runs before the one OpenSSL
    // registered above.
    std::atexit([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      IOWorker::GetIoService().stop();
      IOWorker::StopAll();
    });
    return c;
  }();
  return *channel;
}

void Locked(const std::function<void()> &fn) {
  // The mutex is recursive, so fn may itself call Locked() on the same thread.
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  fn();
}

// Gives the address one segment from 0 to 1024. If the slice length is refused, the segments are
// left alone and the result is false. No lock is taken here.
bool OwnAllSlices(const std::string &address) {
  ShardingMgr &mgr = *ShardingMgr::GetInstance();
  mgr.ResetTimer();
  return mgr.SetSliceLength(ShardingMgr::kMinSliceLength) &&
         mgr.UpdateSegments({new ShardingSegment(address, 0, 1024)});
}

}  // namespace TestUtil
}  // namespace ORVChannel
