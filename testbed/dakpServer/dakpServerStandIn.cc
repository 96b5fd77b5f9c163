#include "dakpServerStandIn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace Testbed {

namespace {

std::vector<uint32_t> Key(const uuid &u) { return {u.parts[0], u.parts[1], u.parts[2], u.parts[3]}; }

bool ReadAll(int fd, void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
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

DakpServerStandIn::DakpServerStandIn(const std::string &path) : path_(path) {
  sockaddr_un sun{};
  if (path.size() >= sizeof sun.sun_path || pipe(stopPipe_) != 0) {
    throw std::runtime_error("dakp stand-in: bad path " + path);
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("dakp stand-in: cannot listen on " + path);
  }
  thread_ = std::thread([this] { Serve(); });
}

DakpServerStandIn::~DakpServerStandIn() {
  (void)!write(stopPipe_[1], "x", 1);
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  unlink(path_.c_str());
}

void DakpServerStandIn::SetFilters(const std::vector<uuid> &filters) {
  std::lock_guard<std::mutex> lock(mutex_);
  filters_ = filters;
}
void DakpServerStandIn::SetFlows(const uuid &filter, const std::vector<dakpFlowRecord> &records) {
  std::lock_guard<std::mutex> lock(mutex_);
  flows_[Key(filter)] = records;
}
void DakpServerStandIn::SetStatus(uint16_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}
void DakpServerStandIn::SetCommandOffset(uint16_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandOffset_ = offset;
}
void DakpServerStandIn::SetRawPayload(std::optional<std::vector<uint8_t>> payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_ = std::move(payload);
}
void DakpServerStandIn::SetLeadingUuid(std::optional<uuid> id) {
  std::lock_guard<std::mutex> lock(mutex_);
  leading_ = id;
}
void DakpServerStandIn::SetCloseAfter(int requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeAfter_ = requests;
}

void DakpServerStandIn::Serve() {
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

// Header, then the payload padded to 4 bytes; a non-zero status carries
// no payload.
std::vector<uint8_t> DakpServerStandIn::Reply(uint16_t command, const std::vector<uint8_t> &payload) {
  unix_socket_msg h{uint16_t(command + commandOffset_), status_, status_ ? 0u : uint32_t(payload.size()), 0};
  std::vector<uint8_t> out(sizeof h + (status_ ? 0 : dakp_padded_length(h.length)), 0);
  std::memcpy(out.data(), &h, sizeof h);
  if (status_ == 0 && !payload.empty()) {
    std::memcpy(out.data() + sizeof h, payload.data(), payload.size());
  }
  return out;
}

void DakpServerStandIn::ServeConnection(int fd) {
  for (int served = 0;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) {
      return;
    }
    unix_socket_msg h;
    if (!ReadAll(fd, &h, sizeof h)) {
      return;
    }
    std::vector<uint8_t> payload(dakp_padded_length(h.length));
    if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) {
      return;
    }
    requests_++;
    std::vector<uint8_t> out;
    int closeAfter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<uint8_t> body;
      if (raw_) {
        body = *raw_;
      } else if (h.command == DAKP_CMD_GET_FILTERS) {
        for (const auto &u : filters_) {
          const auto *p = reinterpret_cast<const uint8_t *>(u.parts);
          body.insert(body.end(), p, p + DAKP_UUID_LEN);
        }
      } else if (h.command == DAKP_CMD_GET_FLOWS && payload.size() >= DAKP_UUID_LEN) {
        uuid asked;
        std::memcpy(asked.parts, payload.data(), DAKP_UUID_LEN);
        const uuid &lead = leading_ ? *leading_ : asked;
        const auto *p = reinterpret_cast<const uint8_t *>(lead.parts);
        body.insert(body.end(), p, p + DAKP_UUID_LEN);
        for (const auto &r : flows_[Key(asked)]) {
          size_t at = body.size();
          body.resize(at + DAKP_FLOW_RECORD_LEN);
          dakp_encode_flow_record(r, body.data() + at);
        }
      }
      out = Reply(h.command, body);
      closeAfter = closeAfter_;
    }
    if (!WriteAll(fd, out) || (closeAfter > 0 && ++served >= closeAfter)) {
      return;
    }
  }
}

}  // namespace Testbed
