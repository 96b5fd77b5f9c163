// Stand-in for the host's Open vSwitch agent orv-agent on its link socket
// (default "/var/run/dravon/orv-agent/orva_link", or --path). It accepts one
// client at a time (a new one replaces the old), reads DpMsg frames (6-byte
// header: flags, kind, 32-bit big-endian total length; then the payload),
// accepts any flags and kind, and records every frame. It is scripted one
// command per line on standard input, one reply line each ("ok ..." or
// "err ...") on standard output:
//
//   listen                  create the socket (its folder too) and listen
//   unlisten                stop listening and remove the socket file
//   conns                   number of connections accepted so far
//   wait-conns N MS         wait until N connections have been accepted
//   count                   number of frames received (all connections)
//   wait-count N MS         wait until N frames have been received
//   frame F                 "CONN FLAGS KIND LENGTH PAYLOADHEX" of frame F
//   send KIND HEX [PIECE]   send a frame of that kind and payload
//   raw HEX [PIECE]         write these bytes as they are
//   hold                    stop reading the current connection (a new
//                           connection is read again)
//   close                   close the current connection
//   wait-closed MS          wait until the client closed the connection
//   quit
//
// PIECE > 0 writes in pieces of that many bytes with a pause after each, so
// that the client receives them apart. A frame whose length field is below 6
// or above 16 MiB is not read: the connection is closed and the frame counts
// as a bad one ("bad" replies the number).
//
// Options: --path PATH; --no-listen (wait for "listen"); --uid UID (the
// socket and the process belong to UID, which the client's peer check sees).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kHeaderLen = 6;
const uint32_t kMaxFrame = 16u * 1024 * 1024;

struct Frame {
  int conn;
  uint8_t flags;
  uint8_t kind;
  uint32_t length;
  std::vector<uint8_t> payload;
};

class Agent {
 public:
  Agent(std::string path, long uid) : path_(std::move(path)), uid_(uid) {}

  // Makes the socket's folder and takes on the --uid account.
  std::string Prepare();
  std::string Listen();
  void Unlisten();
  // Serves the sockets for at most 'ms' (-1: until something happens);
  // returns true when standard input is readable ('watchInput' only).
  bool Pump(int ms, bool watchInput);
  std::string Send(const std::vector<uint8_t> &bytes, size_t piece);
  void CloseConn();

  int conns = 0;
  int bad = 0;
  bool peerClosed = false;
  bool hold = false;
  std::vector<Frame> frames;

 private:
  void Accept();
  void Read();

  const std::string path_;
  const long uid_;
  int listenFd_ = -1;
  int connFd_ = -1;
  std::vector<uint8_t> in_;
};

std::string Agent::Prepare() {
  std::string dir = path_.substr(0, path_.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      mkdir(dir.substr(0, i).c_str(), 0755);
    }
  }
  if (uid_ < 0) {
    return "ok";
  }
  // The socket's folder becomes the account's, then the process does: the
  // client's peer check sees the uid the process has when it listens.
  if (chown(dir.c_str(), static_cast<uid_t>(uid_), static_cast<gid_t>(uid_)) != 0 ||
      setgid(static_cast<gid_t>(uid_)) != 0 || setuid(static_cast<uid_t>(uid_)) != 0) {
    return std::string("err dropping to uid: ") + std::strerror(errno);
  }
  return "ok";
}

std::string Agent::Listen() {
  if (listenFd_ >= 0) {
    return "ok";
  }
  unlink(path_.c_str());
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    return "err path too long";
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    std::string err = std::string("err listen: ") + std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    return err;
  }
  listenFd_ = fd;
  return "ok";
}

void Agent::Unlisten() {
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
  }
}

void Agent::CloseConn() {
  if (connFd_ >= 0) {
    close(connFd_);
    connFd_ = -1;
  }
  in_.clear();
}

void Agent::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  CloseConn();
  connFd_ = fd;
  peerClosed = false;
  hold = false;
  ++conns;
}

void Agent::Read() {
  uint8_t buf[65536];
  ssize_t n = recv(connFd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) {
      return;
    }
    peerClosed = true;
    CloseConn();
    return;
  }
  in_.insert(in_.end(), buf, buf + n);
  while (in_.size() >= kHeaderLen) {
    uint32_t total = static_cast<uint32_t>(in_[2]) << 24 | static_cast<uint32_t>(in_[3]) << 16 |
                     static_cast<uint32_t>(in_[4]) << 8 | in_[5];
    if (total < kHeaderLen || total > kMaxFrame) {
      std::fprintf(stderr, "orvAgent: bad frame length %u, closing\n", total);
      ++bad;
      CloseConn();
      return;
    }
    if (in_.size() < total) {
      return;
    }
    Frame f;
    f.conn = conns;
    f.flags = in_[0];
    f.kind = in_[1];
    f.length = total;
    f.payload.assign(in_.begin() + kHeaderLen, in_.begin() + total);
    frames.push_back(std::move(f));
    in_.erase(in_.begin(), in_.begin() + total);
  }
}

bool Agent::Pump(int ms, bool watchInput) {
  struct pollfd fds[3];
  fds[0] = {watchInput ? 0 : -1, POLLIN, 0};
  fds[1] = {listenFd_, POLLIN, 0};
  fds[2] = {hold ? -1 : connFd_, POLLIN, 0};
  if (poll(fds, 3, ms) <= 0) {
    return false;
  }
  if (listenFd_ >= 0 && (fds[1].revents & POLLIN)) {
    Accept();
  }
  if (connFd_ >= 0 && fds[2].fd == connFd_ && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
    Read();
  }
  return (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

std::string Agent::Send(const std::vector<uint8_t> &bytes, size_t piece) {
  if (connFd_ < 0) {
    return "err no connection";
  }
  size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t off = 0; off < bytes.size();) {
    size_t want = std::min(step, bytes.size() - off);
    ssize_t n = send(connFd_, bytes.data() + off, want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::string("err send: ") + std::strerror(errno);
    }
    off += static_cast<size_t>(n);
    if (piece != 0 && off < bytes.size()) {
      // Keep reading meanwhile, so a client that writes as well never stalls.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return "ok";
}

bool ParseHex(const std::string &hex, std::vector<uint8_t> *out) {
  if (hex == "-") {
    return true;  // an empty payload
  }
  if (hex.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string two = hex.substr(i, 2);
    unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (*end != '\0') {
      return false;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s.empty() ? "-" : s;
}

typedef std::chrono::steady_clock Clock;

// Serves the sockets until 'done' holds or 'ms' passes; true when it holds.
template <typename Pred>
bool WaitFor(Agent &agent, long ms, Pred done) {
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    agent.Pump(static_cast<int>(std::min(left, 20L)), false);
  }
  return true;
}

std::string Run(Agent &agent, const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "listen") {
    return agent.Listen();
  }
  if (cmd == "unlisten") {
    agent.Unlisten();
    return "ok";
  }
  if (cmd == "conns") {
    return "ok " + std::to_string(agent.conns);
  }
  if (cmd == "count") {
    return "ok " + std::to_string(agent.frames.size());
  }
  if (cmd == "bad") {
    return "ok " + std::to_string(agent.bad);
  }
  if (cmd == "wait-conns" || cmd == "wait-count") {
    size_t n = 0;
    long ms = 0;
    if (!(in >> n >> ms)) {
      return "err usage: " + cmd + " N MS";
    }
    bool ok = cmd == "wait-conns" ? WaitFor(agent, ms, [&] { return static_cast<size_t>(agent.conns) >= n; })
                                  : WaitFor(agent, ms, [&] { return agent.frames.size() >= n; });
    return ok ? "ok" : "err timeout";
  }
  if (cmd == "wait-closed") {
    long ms = 0;
    in >> ms;
    return WaitFor(agent, ms, [&] { return agent.peerClosed; }) ? "ok" : "err timeout";
  }
  if (cmd == "frame") {
    size_t i = 0;
    if (!(in >> i) || i >= agent.frames.size()) {
      return "err no such frame";
    }
    const Frame &f = agent.frames[i];
    return "ok " + std::to_string(f.conn) + " " + std::to_string(f.flags) + " " + std::to_string(f.kind) + " " +
           std::to_string(f.length) + " " + Hex(f.payload);
  }
  if (cmd == "send" || cmd == "raw") {
    unsigned kind = 0;
    std::string hex;
    size_t piece = 0;
    if ((cmd == "send" && !(in >> kind)) || !(in >> hex)) {
      return "err usage";
    }
    in >> piece;
    std::vector<uint8_t> bytes;
    if (cmd == "send") {
      bytes.resize(kHeaderLen);
    }
    if (!ParseHex(hex, &bytes)) {
      return "err bad hex";
    }
    if (cmd == "send") {
      uint32_t total = static_cast<uint32_t>(bytes.size());
      bytes[1] = static_cast<uint8_t>(kind);
      for (int b = 0; b < 4; ++b) {
        bytes[2 + b] = static_cast<uint8_t>(total >> (24 - 8 * b));
      }
    }
    return agent.Send(bytes, piece);
  }
  if (cmd == "hold") {
    agent.hold = true;
    return "ok";
  }
  if (cmd == "close") {
    agent.CloseConn();
    return "ok";
  }
  return "err unknown command " + cmd;
}

}  // namespace

int main(int argc, char **argv) {
  std::string path = "/var/run/dravon/orv-agent/orva_link";
  long uid = -1;
  bool listenNow = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--path" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--uid" && i + 1 < argc) {
      uid = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--no-listen") {
      listenNow = false;
    } else {
      std::fprintf(stderr, "usage: %s [--path PATH] [--uid UID] [--no-listen]\n", argv[0]);
      return 2;
    }
  }
  Agent agent(path, uid);
  std::string started = agent.Prepare();
  if (listenNow && started == "ok") {
    started = agent.Listen();
  }
  std::printf("%s\n", started.c_str());
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        agent.Unlisten();
        return 0;
      }
      std::printf("%s\n", Run(agent, line).c_str());
      std::fflush(stdout);
    }
    if (agent.Pump(-1, true)) {
      char buf[65536];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  agent.Unlisten();
  return 0;
}
