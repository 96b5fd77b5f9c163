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
  // What the server writes until it closes, or "" and false when it does
  // not close within 30 s.
  bool ReadToClose(std::string *out) {
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) {
        return false;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return true;
      }
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace clitest

#endif
