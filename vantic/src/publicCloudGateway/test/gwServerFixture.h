// A gateway TCP server on a port of its own, run on an I/O thread of the
// test's, with a listener that records what the server reports.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_TEST_GWSERVERFIXTURE_H
#define VANTIC_PUBLICCLOUDGATEWAY_TEST_GWSERVERFIXTURE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orvChannel/ioWorker.h"
#include "publicCloudGateway/adapters/orvaTcpServer.h"

namespace gwtest {

// Whether a thread other than the caller can take the channel lock now.
// It tries many times: a moment's hold by some other user of the lock is
// not the caller's, while a lock the caller holds stays held throughout.
inline bool ChannelLockFreeElsewhere() {
  bool free = false;
  std::thread probe([&free] {
    std::recursive_mutex &lock = ORVChannel::IOWorker::GetMutex();
    for (int i = 0; i < 1000 && !free; ++i) {
      if (lock.try_lock()) {
        lock.unlock();
        free = true;
      } else {
        std::this_thread::yield();
      }
    }
  });
  probe.join();
  return free;
}

class Recorder : public Vantic::OrvaTcpConnectionListener {
 public:
  void OnConnectionStatus(uint64_t &id, bool up) override {
    std::lock_guard<std::mutex> guard(mu_);
    statuses.emplace_back(id, up);
    cv_.notify_all();
  }
  void OnData(uint64_t &id, const unsigned char *frame, size_t length) override {
    std::lock_guard<std::mutex> guard(mu_);
    frames.emplace_back(id, std::string(reinterpret_cast<const char *>(frame), length));
    cv_.notify_all();
  }
  // Waits until 'n' statuses (frames) have been recorded.
  bool WaitStatuses(size_t n) {
    return Wait([&] { return statuses.size() >= n; });
  }
  bool WaitFrames(size_t n) {
    return Wait([&] { return frames.size() >= n; });
  }
  std::vector<std::pair<uint64_t, bool>> Statuses() {
    std::lock_guard<std::mutex> guard(mu_);
    return statuses;
  }
  std::vector<std::pair<uint64_t, std::string>> Frames() {
    std::lock_guard<std::mutex> guard(mu_);
    return frames;
  }

 private:
  // The bound only ends a run that went wrong: a 16 MiB frame under
  // ThreadSanitizer on a loaded machine takes a good part of a minute.
  template <typename Done>
  bool Wait(Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, bool>> statuses;
  std::vector<std::pair<uint64_t, std::string>> frames;
};

class ServerRun {
 public:
  // 'first', when given, hears of everything before the recorder does.
  explicit ServerRun(Vantic::GwAcceptPolicy policy = Vantic::GwAcceptPolicy(),
                     const std::shared_ptr<Vantic::OrvaTcpConnectionListener> &first = nullptr)
      : work_(boost::asio::make_work_guard(io_)),
        server(std::make_shared<Vantic::OrvaTcpServer>(io_, 0, std::move(policy))),
        recorder(std::make_shared<Recorder>()) {
    if (first) {
      server->AddListener(first);
    }
    server->AddListener(recorder);
    server->Start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerRun() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context &Io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

 public:
  std::shared_ptr<Vantic::OrvaTcpServer> server;
  std::shared_ptr<Recorder> recorder;

 private:
  std::thread thread_;
};

// A frame with header bytes 00 00 around 'payload'.
inline std::string Frame(const std::string &payload) {
  uint32_t total = static_cast<uint32_t>(payload.size() + 6);
  std::string f = {0,
                   0,
                   static_cast<char>(total >> 24),
                   static_cast<char>(total >> 16),
                   static_cast<char>(total >> 8),
                   static_cast<char>(total)};
  return f + payload;
}

// Waits until 'done', asked on the gateway thread of 'adapter', holds (at
// most 30 s).
template <typename Adapter>
bool WaitOnGatewayThread(Adapter &adapter, const std::function<bool()> &done) {
  for (int i = 0; i < 3000; ++i) {
    bool now = false;
    adapter.RunOnGatewayThread([&] { now = done(); });
    if (now) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace gwtest

#endif
