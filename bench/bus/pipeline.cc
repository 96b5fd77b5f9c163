#include "pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace busbench {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

bool Connect(Fd &writer, Fd &reader) {
  Fd listener;
  listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener.fd, 1) != 0 ||
      getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    return false;
  }
  writer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(writer.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    return false;
  }
  reader.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(writer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return reader.fd >= 0;
}

}  // namespace

std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; i++) {
    p[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return p;
}

const std::vector<uint8_t> &KeptPayload(size_t size) {
  static thread_local std::vector<uint8_t> kept;
  if (kept.size() != size) {
    kept = Payload(size);
  }
  return kept;
}

int64_t RunPipeline(const Encoder &encode, const Feeder &feed, size_t frames) {
  Fd writer;
  Fd reader;
  if (!Connect(writer, reader)) {
    return -1;
  }
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&encode, &writer, frames]() {
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < frames; i++) {
      encode(i, frame);
      for (size_t sent = 0; sent < frame.size();) {
        ssize_t n = send(writer.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        sent += static_cast<size_t>(n);
      }
    }
    shutdown(writer.fd, SHUT_WR);
  });
  uint8_t chunk[2000];
  size_t decoded = 0;
  while (decoded < frames) {
    ssize_t n = recv(reader.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    decoded = feed(chunk, static_cast<size_t>(n));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  sender.join();
  if (decoded < frames) {
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

int64_t RunInMemory(const Encoder &encode, const Feeder &feed, size_t frames) {
  const size_t kChunk = 2000;
  // Kept from batch to batch, as a sender keeps its buffer: a megabyte freed
  // after every batch lets glibc trim the top of the heap and fault it back
  // in on the next, which at 1 MB cost more than either codec.
  static thread_local std::vector<uint8_t> frame;
  size_t decoded = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; i++) {
    encode(i, frame);
    for (size_t at = 0; at < frame.size(); at += kChunk) {
      decoded = feed(frame.data() + at, std::min(kChunk, frame.size() - at));
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (decoded < frames) {
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

}  // namespace busbench
