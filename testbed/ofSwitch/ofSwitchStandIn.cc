#include "ofSwitchStandIn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Testbed {

namespace {

void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  Put16(v, at, uint16_t(x >> 16));
  Put16(v, at + 2, uint16_t(x));
}
void Put64(std::vector<uint8_t> &v, size_t at, uint64_t x) {
  Put32(v, at, uint32_t(x >> 32));
  Put32(v, at + 4, uint32_t(x));
}
void Append32(std::vector<uint8_t> &v, uint32_t x) {
  v.resize(v.size() + 4);
  Put32(v, v.size() - 4, x);
}

bool ReadAll(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<uint8_t> &v) {
  size_t off = 0;
  while (off < v.size()) {
    ssize_t w = send(fd, v.data() + off, v.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    off += size_t(w);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeOfEntry(const OfEntry &e) {
  std::vector<uint8_t> match;
  if (e.reg7) {
    Append32(match, 0x00010E04);
    Append32(match, *e.reg7);
  }
  if (e.ctState) {
    Append32(match, 0x0001D308);
    Append32(match, e.ctState->first);
    Append32(match, e.ctState->second);
  }
  match.insert(match.end(), e.extraMatch.begin(), e.extraMatch.end());
  size_t len = (48 + match.size() + 7) / 8 * 8;
  std::vector<uint8_t> v(len, 0);
  Put16(v, 0, uint16_t(int(len) + e.lengthDelta));
  v[2] = 45;
  Put16(v, 18, uint16_t(match.size()));
  Put16(v, 20, e.idleAge);
  Put64(v, 32, e.packets);
  Put64(v, 40, e.bytes);
  std::copy(match.begin(), match.end(), v.begin() + 48);
  return v;
}

std::vector<uint8_t> EncodeOfReply(uint32_t xid, const OfReply &r) {
  if (!r.raw.empty()) {
    return r.raw;
  }
  std::vector<uint8_t> v(24, 0);
  for (const auto &e : r.entries) {
    auto bytes = EncodeOfEntry(e);
    v.insert(v.end(), bytes.begin(), bytes.end());
  }
  v[0] = 0x01;
  v[1] = 17;
  Put16(v, 2, uint16_t(v.size()));
  Put32(v, 4, xid + r.xidOffset);
  Put16(v, 8, r.statsType);
  Put16(v, 10, r.more ? 1 : 0);
  Put32(v, 12, 0x00002320);
  Put32(v, 16, 0);
  return v;
}

OfSwitchStandIn::OfSwitchStandIn(const std::string &path) : path_(path) {
  sockaddr_un sun{};
  if (path.size() >= sizeof sun.sun_path || pipe(stopPipe_) != 0) {
    throw std::runtime_error("of switch stand-in: bad path " + path);
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("of switch stand-in: cannot listen on " + path);
  }
  thread_ = std::thread([this] { Serve(); });
}

OfSwitchStandIn::~OfSwitchStandIn() {
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  unlink(path_.c_str());
}

void OfSwitchStandIn::SetReplies(std::vector<OfReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_ = std::move(replies);
}

void OfSwitchStandIn::SetHelloType(uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  helloType_ = type;
}

void OfSwitchStandIn::SetHangUpAfterReplies(bool hangUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  hangUp_ = hangUp;
}

std::vector<std::vector<uint8_t>> OfSwitchStandIn::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void OfSwitchStandIn::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents) {
      return;
    }
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    connections_++;
    ServeConnection(fd);
    close(fd);
  }
}

void OfSwitchStandIn::ServeConnection(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) {
      return;
    }
    uint8_t header[8];
    if (!ReadAll(fd, header, sizeof header)) {
      return;
    }
    uint16_t len = uint16_t(header[2] << 8 | header[3]);
    uint32_t xid = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
    std::vector<uint8_t> msg(header, header + 8);
    if (len > 8) {
      msg.resize(len);
      if (!ReadAll(fd, msg.data() + 8, len - 8u)) {
        return;
      }
    }
    std::vector<OfReply> replies;
    uint8_t helloType;
    bool hangUp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(msg);
      replies = replies_;
      helloType = helloType_;
      hangUp = hangUp_;
    }
    if (header[1] == 0) {
      std::vector<uint8_t> hello = {0x01, helloType, 0, 8, 0, 0, 0, 7};
      if (!WriteAll(fd, hello)) {
        return;
      }
    } else if (header[1] == 16) {
      for (const auto &r : replies) {
        if (!WriteAll(fd, EncodeOfReply(xid, r))) {
          return;
        }
      }
      if (hangUp) {
        return;
      }
    }
  }
}

}  // namespace Testbed
