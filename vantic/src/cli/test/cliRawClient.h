// A raw unixctl client for the command line's tests: one connection,
// requests written as they are, replies read to the close.
#ifndef VANTIC_CLI_TEST_CLIRAWCLIENT_H
#define VANTIC_CLI_TEST_CLIRAWCLIENT_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace clitest {

class RawClient {
 public:
  explicit RawClient(const std::string &path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Connected() const { return connected_; }
  bool Write(const std::string &bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether bytes (or the close) wait to be read now.
  bool Readable() {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Whether the server closes the connection within 'ms', read or not.
  bool WaitClosed(int ms) {
    struct pollfd p = {fd_, POLLRDHUP, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
  }
  // One whole reply (a JSON object), into '*out' unless null, after what
  // '*out' already holds of it; false when the server closes first or
  // sends nothing for 30 s.
  bool ReadReply(std::string *out) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // True once the object is whole.
    auto scan = [&](char ch) {
      if (inString) {
        bool wasEscaped = escaped;
        escaped = !wasEscaped && ch == '\\';
        inString = wasEscaped || ch != '"';
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{') {
        ++depth;
      } else if (ch == '}' && --depth == 0) {
        return true;
      }
      return false;
    };
    if (out != nullptr) {
      for (char ch : *out) {
        scan(ch);
      }
    }
    for (;;) {
      char buf[4096];
      ssize_t n = Receive(buf, sizeof buf);
      if (n <= 0) {
        return false;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (out != nullptr) {
          out->push_back(buf[i]);
        }
        if (scan(buf[i])) {
          return true;
        }
      }
    }
  }
  // Reads until '*out' holds at least 'bytes'; false when the server closes
  // first or sends nothing for 30 s.
  bool ReadAtLeast(size_t bytes, std::string *out) {
    while (out->size() < bytes) {
      char buf[4096];
      ssize_t n = Receive(buf, sizeof buf);
      if (n <= 0) {
        return false;
      }
      out->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // What the server writes until it closes, or "" and false when it does
  // not close within 30 s.
  bool ReadToClose(std::string *out) {
    for (;;) {
      char buf[4096];
      ssize_t n = Receive(buf, sizeof buf);
      if (n < 0) {
        return false;
      }
      if (n == 0) {
        return true;
      }
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  // What arrives within 30 s: bytes, 0 at the close, -1 for nothing.
  ssize_t Receive(char *buf, size_t size) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
      return -1;
    }
    ssize_t n = recv(fd_, buf, size, 0);
    return n < 0 ? 0 : n;
  }

  int fd_;
  bool connected_ = false;
};

}  // namespace clitest

#endif
