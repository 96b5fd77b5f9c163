/*
 * Speaks the switch's side of OpenFlow 1.0 as its settings say. The server hands a connection to
 * ServeConnection, which reads one message at a time, records it and copies the settings under
 * mutex_, then answers with the lock released, through EncodeOfReply, Drip or Flood. A setter
 * therefore takes effect from the next message read. The condition variable changed_ wakes both
 * WaitConnectionsEnded, when a connection ends, and a drip, when the object is destroyed.
 */
#include "ofSwitchStandIn.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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

}  // namespace

std::vector<uint8_t> EncodeOfEntry(const OfEntry &e) {
  std::vector<uint8_t> match;
  if (e.reg7) {
    Append32(match, 0x00010E04);
    Append32(match, *e.reg7);
  }
  if (e.ctState) {
    // The last byte of this header counts the bytes behind it: 8 here, a 4-byte value and a 4-byte
    // mask.
    Append32(match, 0x0001D308);
    Append32(match, e.ctState->first);
    Append32(match, e.ctState->second);
  }
  match.insert(match.end(), e.extraMatch.begin(), e.extraMatch.end());
  // Rounds up to a multiple of 8: a match of 12 bytes gives 67 / 8 * 8 = 64, so 4 zero bytes pad
  // the end. The match length written below stays 12.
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
  // Set only now that the entries are in: one entry of 56 bytes gives 80. The field has 16 bits,
  // so a message must stay below 65536 bytes.
  Put16(v, 2, uint16_t(v.size()));
  Put32(v, 4, xid + r.xidOffset);
  Put16(v, 8, r.statsType);
  Put16(v, 10, r.more ? 1 : 0);
  Put32(v, 12, 0x00002320);
  Put32(v, 16, 0);
  return v;
}

OfSwitchStandIn::OfSwitchStandIn(const std::string &path)
    : server_(std::make_unique<UnixStreamServer>(
          path, [this](UnixStreamServer &server, int fd) { ServeConnection(server, fd); })) {}

OfSwitchStandIn::~OfSwitchStandIn() {
  {
    // Set under the lock so that a drip about to sleep cannot miss the wake-up. server_ is
    // destroyed after this body, when Drip and Flood can already see the flag.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void OfSwitchStandIn::SetMode(OfMode mode, int dripIntervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  dripMs_ = dripIntervalMs;
}

// ended_ counts from construction and is not reset, so waiting for a second connection to end
// takes n = 2.
bool OfSwitchStandIn::WaitConnectionsEnded(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_ >= n; });
}

bool OfSwitchStandIn::Drip(int fd, const std::vector<uint8_t> &bytes, int intervalMs) {
  for (uint8_t b : bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The pause comes before each byte, the first too, so 8 bytes at 2000 ms take about 16
    // seconds.
    if (changed_.wait_for(lock, std::chrono::milliseconds(intervalMs), [&] { return stopping_; })) {
      return false;
    }
    // Released before the write, so a peer that reads slowly does not hold up the setters or the
    // destructor.
    lock.unlock();
    if (!UnixStreamServer::WriteAll(fd, {b})) {
      return false;
    }
  }
  return true;
}

void OfSwitchStandIn::Flood(int fd) {
  // OpenFlow 1.0 echo requests (type 2) of transaction 0, 64 KiB to a write,
  // behind a send buffer far larger than a reader drains in a second, so
  // that the peer never finds it empty while the stand-in gets to run.
  std::vector<uint8_t> batch;
  for (int i = 0; i < 8192; i++) {
    batch.insert(batch.end(), {0x01, 2, 0, 8, 0, 0, 0, 0});
  }
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  timeval slice{0, 100 * 1000};  // a blocked write looks at stopping_ this often
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  size_t off = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    ssize_t w = send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
    if (w > 0) {
      // A write may stop inside a message; going on from that byte keeps the stream in whole
      // messages. At the end of the batch the offset wraps to 0.
      off = (off + size_t(w)) % batch.size();
    }
  }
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

void OfSwitchStandIn::ServeConnection(UnixStreamServer &server, int fd) {
  // Counts the connection as ended on every return below.
  struct Ended {
    OfSwitchStandIn *s;
    ~Ended() {
      {
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->ended_++;
      }
      s->changed_.notify_all();
    }
  } ended{this};
  for (;;) {
    uint8_t header[8];
    if (!server.WaitReadable(fd) || !UnixStreamServer::ReadAll(fd, header, sizeof header)) {
      return;
    }
    uint16_t len = uint16_t(header[2] << 8 | header[3]);
    uint32_t xid = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
    std::vector<uint8_t> msg(header, header + 8);
    // The length includes the header, so a value of 8 or less means no body is read.
    if (len > 8) {
      msg.resize(len);
      if (!UnixStreamServer::ReadAll(fd, msg.data() + 8, len - 8u)) {
        return;
      }
    }
    std::vector<OfReply> replies;
    uint8_t helloType;
    bool hangUp;
    OfMode mode;
    int dripMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer, so a client that has its reply finds its request in
      // Received().
      received_.push_back(msg);
      replies = replies_;
      helloType = helloType_;
      hangUp = hangUp_;
      mode = mode_;
      dripMs = dripMs_;
    }
    if (mode == OfMode::kSilent || (mode == OfMode::kHelloOnly && header[1] != 0)) {
      continue;
    }
    if (mode == OfMode::kFlood && header[1] != 0) {
      Flood(fd);
      return;
    }
    // A hello falls through to the plain answer below. hangUp is not looked at in this mode.
    if (mode == OfMode::kDrip && header[1] != 0) {
      // OpenFlow 1.0 barrier request (18): its reply (19) carries the xid.
      std::vector<uint8_t> answer = {0x01, 19, 0, 8, header[4], header[5], header[6], header[7]};
      if (header[1] == 16) {
        answer.clear();
        for (const auto &r : replies) {
          auto bytes = EncodeOfReply(xid, r);
          answer.insert(answer.end(), bytes.begin(), bytes.end());
        }
      } else if (header[1] != 18) {
        continue;
      }
      if (!Drip(fd, answer, dripMs)) {
        return;
      }
      continue;
    }
    if (header[1] == 0) {
      // The answer carries a fixed transaction id, 7, not the one of the request.
      std::vector<uint8_t> hello = {0x01, helloType, 0, 8, 0, 0, 0, 7};
      if (!UnixStreamServer::WriteAll(fd, hello)) {
        return;
      }
    } else if (header[1] == 16) {
      for (const auto &r : replies) {
        if (!UnixStreamServer::WriteAll(fd, EncodeOfReply(xid, r))) {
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
