/*
 * Accepts connections on a Unix socket path and runs the handler for them one after another on a
 * single thread. The destructor writes a byte to a pipe that WaitReadable polls beside the
 * descriptor. Nobody reads that byte, so every later wait fails at once too. A handler should wait
 * through WaitReadable, since the destructor's join lasts until it returns.
 */
#include "unixStreamServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace Testbed {

UnixStreamServer::UnixStreamServer(const std::string &path, std::function<void(UnixStreamServer &, int)> handler)
    : path_(path), handler_(std::move(handler)) {
  sockaddr_un sun{};
  // The path must leave room for the terminating zero that is copied with it.
  if (path.size() >= sizeof sun.sun_path || pipe(stopPipe_) != 0) {
    throw std::runtime_error("stand-in: bad path " + path);
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("stand-in: cannot listen on " + path);
  }
  thread_ = std::thread([this] { Serve(); });
}

UnixStreamServer::~UnixStreamServer() {
  (void)!write(stopPipe_[1], "x", 1);
  // The thread still uses these descriptors, so they are closed after the join.
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  unlink(path_.c_str());
}

bool UnixStreamServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  // The stop signal wins even when fd is readable as well.
  return poll(fds, 2, -1) > 0 && !fds[1].revents;
}

void UnixStreamServer::Serve() {
  for (;;) {
    if (!WaitReadable(listenFd_)) {
      return;
    }
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    connections_++;
    handler_(*this, fd);
    close(fd);
  }
}

bool UnixStreamServer::ReadAll(int fd, void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    // A read of 0 means the peer closed before all n bytes came.
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool UnixStreamServer::WriteAll(int fd, const std::vector<uint8_t> &v) {
  size_t off = 0;
  while (off < v.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t w = send(fd, v.data() + off, v.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    off += size_t(w);
  }
  return true;
}

}  // namespace Testbed
