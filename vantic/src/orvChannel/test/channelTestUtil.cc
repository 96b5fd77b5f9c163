#include "channelTestUtil.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "framework/logger.h"
#include "orvChannel/appManager.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ctrlConnPool.h"
#include "orvChannel/event.h"
#include "orvChannel/ioWorker.h"

namespace ORVChannel {
namespace TestUtil {

LogCollector::LogCollector() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("log collector: bind failed");
  }
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
  char templ[] = "/tmp/orv-log.XXXXXX";
  if (!mkdtemp(templ)) {
    throw std::runtime_error("log collector: mkdtemp failed");
  }
  dir_ = templ;
  std::string conf = dir_ + "/rsyslog.conf";
  {
    std::ofstream out(conf);
    out << "$UDPServerAddress 127.0.0.1\n$UDPServerRun " << ntohs(sa.sin_port)
        << "\n$ActionFileDefaultTemplate RSYSLOG_SyslogProtocol23Format\n";
  }
  thread_ = std::thread(&LogCollector::Loop, this);
  if (!Vantic::ReadSyslogDestination(conf.c_str())) {
    throw std::runtime_error("log collector: logger did not take the UDP destination");
  }
  std::remove(conf.c_str());
  rmdir(dir_.c_str());
}

LogCollector::~LogCollector() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  close(fd_);
}

void LogCollector::Loop() {
  std::vector<char> buf(70000);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) {
        return;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      continue;
    }
    std::string line(buf.data(), static_cast<size_t>(n));
    // "<pri>1 ts host ORV pid msgid [sd] message"; the structured data has
    // its ']' escaped inside values.
    size_t open = line.find(" [orv@32473");
    size_t close = std::string::npos;
    for (size_t i = open == std::string::npos ? 0 : open + 2; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == ']') {
        close = i;
        break;
      }
    }
    Record r;
    r.at = std::chrono::steady_clock::now();
    if (open != std::string::npos && close != std::string::npos) {
      r.sd = line.substr(open + 1, close - open);
      r.message = close + 2 <= line.size() ? line.substr(close + 2) : std::string();
    } else {
      r.message = line;
    }
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }
}

size_t LogCollector::CountLocked(const std::string &text, const std::string &code, bool prefix) {
  std::string tag = "errorCode=\"" + code + "\"";
  size_t n = 0;
  for (const Record &r : records_) {
    bool match = prefix ? r.message.compare(0, text.size(), text) == 0 : r.message == text;
    if (match && (code.empty() || r.sd.find(tag) != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

size_t LogCollector::Count(const std::string &text, const std::string &code) {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(text, code, false);
}

size_t LogCollector::CountPrefix(const std::string &prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(prefix, "", true);
}

bool LogCollector::WaitFor(const std::string &text, const std::string &code, size_t n,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(text, code, false) >= n; });
}

bool LogCollector::WaitForPrefix(const std::string &prefix, size_t n,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(prefix, "", true) >= n; });
}

std::vector<std::chrono::steady_clock::time_point> LogCollector::Times(const std::string &text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const Record &r : records_) {
    if (r.message == text) {
      out.push_back(r.at);
    }
  }
  return out;
}

std::vector<std::string> LogCollector::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Record &r : records_) {
    out.push_back(r.message);
  }
  return out;
}

void LogCollector::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

LogCollector &Logs() {
  static LogCollector *logs = new LogCollector;
  return *logs;
}

IoThreads::IoThreads(int threads) {
  for (int i = 0; i < threads; ++i) {
    boost::intrusive_ptr<IOWorker> worker(new IOWorker);
    threads_.emplace_back([worker] { worker->RunIoService(); });
  }
}

IoThreads::~IoThreads() {
  IOWorker::GetIoService().stop();
  for (std::thread &t : threads_) {
    t.join();
  }
}

void RecorderApp::HandleEvent(const boost::intrusive_ptr<Event> &event) {
  const CtrlConnEvent *conn = dynamic_cast<const CtrlConnEvent *>(event.get());
  if (!conn) {
    return;
  }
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
    if (m.address == address + ":0") {
      out.push_back(m);
    }
  }
  return out;
}

bool RecorderApp::WaitForEvents(const std::string &address, uint32_t status, size_t n,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const ConnEvent &e : events_) {
      count += e.address == address && e.status == status;
    }
    return count >= n;
  });
}

bool RecorderApp::WaitForMessages(const std::string &address, size_t n,
                                  std::chrono::milliseconds timeout) {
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
  static Channel *channel = [] {
    Logs();
    Vantic::Logger::logLevel = Vantic::LVL_VERBOSE;
    Channel *c = new Channel;
    Locked([c] {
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
  std::lock_guard<std::recursive_mutex> lock(IOWorker::GetMutex());
  fn();
}

}  // namespace TestUtil
}  // namespace ORVChannel
