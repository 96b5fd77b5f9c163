// Stand-in for a remote host agent of the public cloud gateway: a TCP client
// of the gateway's port that speaks gateway frames with a codec of its own
// (6-byte header: two bytes the reader ignores, a 32-bit big-endian total
// length; then the payload) and records every frame it receives. Scripted
// one command per line on standard input, one reply line each ("ok ..." or
// "err ...") on standard output:
//
//   connect                 connect to the gateway (from --bind when given)
//   send HEX [PIECE]        send a frame with header bytes 00 00 around HEX
//   raw HEX [PIECE]         write these bytes as they are
//   count                   number of frames received
//   wait-count N MS         wait until N frames have been received
//   frame F                 "LENGTH HEADERHEX PAYLOADHEX" of frame F
//   received                number of bytes received in all
//   wait-closed MS          wait until the gateway closed the connection
//   stop-reading            read nothing more: what the gateway writes waits
//                           in the socket buffers (and behind them, in the
//                           gateway); "read-again" reads on
//   close                   close the connection (FIN)
//   reset                   close it with a reset (RST): what it sent and
//                           the gateway has not read may be lost
//   quit
//
// PIECE > 0 writes in pieces of that many bytes with a pause after each. A
// frame whose length is below 6 or above 16 MiB ends the reading (counted
// in "bad"). Options: --port PORT (5555), --host ADDRESS (127.0.0.1),
// --bind ADDRESS (the local address to connect from).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kHeaderLen = 6;
const uint32_t kMaxFrame = 16u * 1024 * 1024;

struct Frame {
  std::vector<uint8_t> bytes;
};

std::string Hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out.empty() ? "-" : out;
}

bool FromHex(const std::string &hex, std::vector<uint8_t> &out) {
  out.clear();
  if (hex == "-") {
    return true;
  }
  if (hex.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

class Agent {
 public:
  std::string host = "127.0.0.1";
  std::string bindAddress;
  int port = 5555;

  std::string Connect();
  std::string Write(const std::vector<uint8_t> &bytes, size_t piece);
  void Close(bool reset = false) {
    if (fd_ >= 0) {
      if (reset) {
        struct linger abort = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      close(fd_);
      fd_ = -1;
    }
    in_.clear();
  }
  // Reads what has arrived for at most 'ms'; false once standard input is
  // readable.
  bool Pump(int ms, bool watchInput);

  std::vector<Frame> frames;
  bool reading = true;
  size_t received = 0;
  int bad = 0;
  bool closedByPeer = false;

 private:
  void Read();

  int fd_ = -1;
  std::vector<uint8_t> in_;
};

std::string Agent::Connect() {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string("err socket: ") + std::strerror(errno);
  }
  if (!bindAddress.empty()) {
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
      close(fd);
      return std::string("err bind: ") + std::strerror(errno);
    }
  }
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    std::string err = std::string("err connect: ") + std::strerror(errno);
    close(fd);
    return err;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  closedByPeer = false;
  return "ok";
}

std::string Agent::Write(const std::vector<uint8_t> &bytes, size_t piece) {
  if (fd_ < 0) {
    return "err not connected";
  }
  size_t step = piece > 0 ? piece : bytes.size();
  for (size_t off = 0; off < bytes.size(); off += step) {
    size_t n = std::min(step, bytes.size() - off);
    if (send(fd_, bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
      return std::string("err send: ") + std::strerror(errno);
    }
    if (piece > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return "ok";
}

void Agent::Read() {
  uint8_t buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) {
      return;
    }
    closedByPeer = true;
    Close();
    return;
  }
  received += static_cast<size_t>(n);
  in_.insert(in_.end(), buf, buf + n);
  while (in_.size() >= kHeaderLen) {
    uint32_t total = static_cast<uint32_t>(in_[2]) << 24 | static_cast<uint32_t>(in_[3]) << 16 |
                     static_cast<uint32_t>(in_[4]) << 8 | in_[5];
    if (total < kHeaderLen || total > kMaxFrame) {
      std::fprintf(stderr, "remoteAgent: bad frame length %u, closing\n", total);
      ++bad;
      Close();
      return;
    }
    if (in_.size() < total) {
      return;
    }
    frames.push_back(Frame{std::vector<uint8_t>(in_.begin(), in_.begin() + total)});
    in_.erase(in_.begin(), in_.begin() + total);
  }
}

bool Agent::Pump(int ms, bool watchInput) {
  struct pollfd fds[2];
  fds[0] = {watchInput ? 0 : -1, POLLIN, 0};
  fds[1] = {reading ? fd_ : -1, POLLIN, 0};
  if (poll(fds, 2, ms) <= 0) {
    return false;
  }
  if (fds[1].revents != 0 && fd_ >= 0) {
    Read();
  }
  return fds[0].revents != 0;
}

// Pumps until 'done' holds or 'ms' have passed.
template <typename Done>
bool WaitFor(Agent &agent, int ms, Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return false;
    }
    agent.Pump(static_cast<int>(left > 50 ? 50 : left), false);
  }
  return true;
}

std::string Run(Agent &agent, const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "connect") {
    return agent.Connect();
  }
  if (cmd == "send" || cmd == "raw") {
    std::string hex;
    size_t piece = 0;
    in >> hex >> piece;
    std::vector<uint8_t> payload;
    if (!FromHex(hex, payload)) {
      return "err bad hex";
    }
    if (cmd == "raw") {
      return agent.Write(payload, piece);
    }
    uint32_t total = static_cast<uint32_t>(payload.size()) + kHeaderLen;
    std::vector<uint8_t> frame = {0,
                                  0,
                                  static_cast<uint8_t>(total >> 24),
                                  static_cast<uint8_t>(total >> 16),
                                  static_cast<uint8_t>(total >> 8),
                                  static_cast<uint8_t>(total)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return agent.Write(frame, piece);
  }
  if (cmd == "count") {
    agent.Pump(0, false);
    return "ok " + std::to_string(agent.frames.size());
  }
  if (cmd == "received") {
    agent.Pump(0, false);
    return "ok " + std::to_string(agent.received);
  }
  if (cmd == "bad") {
    return "ok " + std::to_string(agent.bad);
  }
  if (cmd == "wait-count") {
    size_t n = 0;
    int ms = 0;
    in >> n >> ms;
    return WaitFor(agent, ms, [&] { return agent.frames.size() >= n; }) ? "ok" : "err timeout";
  }
  if (cmd == "wait-closed") {
    int ms = 0;
    in >> ms;
    return WaitFor(agent, ms, [&] { return agent.closedByPeer; }) ? "ok" : "err timeout";
  }
  if (cmd == "frame") {
    size_t index = 0;
    in >> index;
    if (index >= agent.frames.size()) {
      return "err no frame " + std::to_string(index);
    }
    const std::vector<uint8_t> &f = agent.frames[index].bytes;
    return "ok " + std::to_string(f.size()) + " " + Hex(f.data(), kHeaderLen) + " " +
           Hex(f.data() + kHeaderLen, f.size() - kHeaderLen);
  }
  if (cmd == "stop-reading" || cmd == "read-again") {
    agent.reading = cmd == "read-again";
    return "ok";
  }
  if (cmd == "close" || cmd == "reset") {
    agent.Close(cmd == "reset");
    return "ok";
  }
  return "err unknown command " + cmd;
}

}  // namespace

int main(int argc, char **argv) {
  Agent agent;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--port") {
      agent.port = std::atoi(argv[i + 1]);
    } else if (opt == "--host") {
      agent.host = argv[i + 1];
    } else if (opt == "--bind") {
      agent.bindAddress = argv[i + 1];
    } else {
      std::printf("err unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::printf("ok\n");
  std::fflush(stdout);
  std::string line;
  for (;;) {
    while (!agent.Pump(-1, true)) {
    }
    if (!std::getline(std::cin, line) || line == "quit") {
      break;
    }
    std::printf("%s\n", Run(agent, line).c_str());
    std::fflush(stdout);
  }
  agent.Close();
  return 0;
}
