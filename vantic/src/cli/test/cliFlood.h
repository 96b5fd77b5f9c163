// One process's flood of whole small requests, for the command line's
// tests and benchmarks: connections that each send a "get/loglevel", never
// read, and connect again as soon as the server closes them.
#ifndef VANTIC_CLI_TEST_CLIFLOOD_H
#define VANTIC_CLI_TEST_CLIFLOOD_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace clitest {

// All on one thread of this process, so that they are one peer of the
// server.
class WholeRequestFlood {
 public:
  WholeRequestFlood(const std::string &path, size_t connections) : path_(path), fds_(connections, -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WholeRequestFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  // Requests sent, and connections the server closed.
  int Asked() const { return asked_; }
  int Closed() const { return closed_; }

 private:
  // A connection that has sent its request, or -1 when the listen backlog
  // is full or the server closed it first.
  int ConnectAndAsk() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    const std::string request = "{\"method\":\"get/loglevel\",\"params\":[],\"id\":0}";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close(fd);
      ++closed_;
      return -1;
    }
    ++asked_;
    return fd;
  }
  void Run() {
    while (!stop_) {
      std::vector<struct pollfd> polled;
      std::vector<size_t> at;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = ConnectAndAsk();
        }
        if (fds_[i] >= 0) {
          // Only the close is waited for: the replies stay unread.
          polled.push_back(pollfd{fds_[i], POLLRDHUP, 0});
          at.push_back(i);
        }
      }
      poll(polled.data(), polled.size(), 10);
      for (size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents != 0) {
          close(fds_[at[k]]);
          fds_[at[k]] = -1;
          ++closed_;
        }
      }
    }
  }

  std::string path_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

}  // namespace clitest

#endif
