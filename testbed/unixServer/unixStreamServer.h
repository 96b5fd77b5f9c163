// The listening half of the Unix stream socket stand-ins: listens on a path
// and hands each accepted connection, one at a time, to the stand-in's
// handler on its own thread until the object is destroyed.
#ifndef TESTBED_UNIX_STREAM_SERVER_H
#define TESTBED_UNIX_STREAM_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Testbed {

class UnixStreamServer {
 public:
  // 'handler' serves one connection and returns when it is done with it;
  // the server closes it then. Throws when 'path' cannot be listened on (an
  // old socket there is removed first).
  UnixStreamServer(const std::string &path, std::function<void(UnixStreamServer &, int fd)> handler);
  ~UnixStreamServer();
  UnixStreamServer(const UnixStreamServer &) = delete;
  UnixStreamServer &operator=(const UnixStreamServer &) = delete;

  // Inside a handler: false once the server is stopping or 'fd' has nothing
  // more (waits for either).
  bool WaitReadable(int fd);
  int Connections() const { return connections_; }

  static bool ReadAll(int fd, void *buf, size_t n);
  static bool WriteAll(int fd, const std::vector<uint8_t> &bytes);

 private:
  void Serve();

  std::string path_;
  std::function<void(UnixStreamServer &, int)> handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace Testbed

#endif
