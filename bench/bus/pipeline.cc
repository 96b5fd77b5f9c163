/*
 * Carries frames from an encoder to a decoder by three routes and times each: over a loopback
 * connection fed by a sender thread, in memory on one thread, or from a stream encoded before the
 * clock starts. The decoding callbacks return a running total, which is compared with the number
 * of frames asked for to tell whether a run succeeded. The first two routes measure elapsed time,
 * the third the calling thread's processor time, so their results are not directly comparable.
 */
#include "pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace busbench {

namespace {

// Closes its descriptor at the end of the scope, so the early returns below need no cleanup; -1
// means nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Port 0 lets the kernel pick a free port, which getsockname reads back for the connect. The
// listener closes on return; the accepted connection outlives it.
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
  // Without this, a small frame could be held back until earlier data is acknowledged, and the run
  // would time that wait.
  setsockopt(writer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return reader.fd >= 0;
}

// Writes all of 'frame' with gathered sends; false when the connection fails.
bool SendFrame(int fd, const Frame &frame) {
  std::vector<iovec> rest;
  for (const Part &p : frame.parts) {
    rest.push_back({const_cast<uint8_t *>(p.data), p.len});
  }
  size_t first = 0;
  while (first < rest.size()) {
    msghdr msg = {};
    msg.msg_iov = rest.data() + first;
    msg.msg_iovlen = rest.size() - first;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    // A send may stop inside a part. With parts of 4 and 300 bytes and n = 104, the first is used
    // up and the second keeps 200 bytes, starting 100 further on.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t take = std::min(left, rest[first].iov_len);
      rest[first].iov_base = static_cast<uint8_t *>(rest[first].iov_base) + take;
      rest[first].iov_len -= take;
      left -= take;
      if (rest[first].iov_len == 0) {
        first++;
      }
    }
    // Empty parts left at the end would make the next sendmsg return 0, which counts as a failure
    // above.
    while (first < rest.size() && rest[first].iov_len == 0) {
      first++;
    }
  }
  return true;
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
  // One copy per thread: the reference holds its contents until the same thread asks for another
  // size.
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
    Frame frame;
    for (size_t i = 0; i < frames; i++) {
      encode(i, frame);
      if (!SendFrame(writer.fd, frame)) {
        return;
      }
    }
    // Ends the stream, so a reader still short of frames gets 0 from recv instead of waiting
    // forever.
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
  // The sender uses this function's locals by reference, so it must finish before they go; the
  // time is already taken.
  sender.join();
  if (decoded < frames) {
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

int64_t RunInMemory(const Encoder &encode, const Feeder &feed, size_t frames) {
  const size_t kChunk = 2000;
  Frame frame;
  // A chunk that lies within one part is fed where it lies, as a read into
  // the codec's own buffer would leave it; only one that spans parts is
  // gathered here first, as the socket would join them.
  uint8_t joined[kChunk];
  size_t decoded = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames; i++) {
    encode(i, frame);
    size_t part = 0;
    size_t at = 0;  // within frame.parts[part]
    for (;;) {
      while (part < frame.parts.size() && at == frame.parts[part].len) {
        part++;
        at = 0;
      }
      if (part == frame.parts.size()) {
        break;
      }
      const Part &p = frame.parts[part];
      // With parts of 4 and 5000 bytes, the first chunk joins 4 + 1996 bytes; the remaining 3004
      // are fed in place as 2000 and 1004. No chunk crosses into the next frame.
      if (p.len - at >= kChunk || part + 1 == frame.parts.size()) {
        size_t n = std::min(kChunk, p.len - at);
        decoded = feed(p.data + at, n);
        at += n;
        continue;
      }
      size_t n = 0;
      while (n < kChunk && part < frame.parts.size()) {
        size_t take = std::min(kChunk - n, frame.parts[part].len - at);
        std::memcpy(joined + n, frame.parts[part].data + at, take);
        n += take;
        at += take;
        if (at == frame.parts[part].len) {
          part++;
          at = 0;
        }
      }
      decoded = feed(joined, n);
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (decoded < frames) {
    return -1;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

int64_t RunDecodeOnly(const Encoder &encode, int writeFd, int readFd, const Reader &read, size_t frames) {
  std::vector<uint8_t> stream;
  Frame frame;
  for (size_t i = 0; i < frames; i++) {
    encode(i, frame);
    for (const Part &p : frame.parts) {
      // Copied, because the next encode invalidates the parts.
      stream.insert(stream.end(), p.data, p.data + p.len);
    }
  }
  // The reading thread's own processor time: the sender's and the
  // kernel's side of the writes are not the codec's.
  auto cpu = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  const int64_t start = cpu();
  // Leaves the connection open at the end, since the descriptor belongs to the caller, who may use
  // it for further runs.
  std::thread sender([writeFd, &stream] {
    for (size_t at = 0; at < stream.size();) {
      ssize_t n = send(writeFd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      at += static_cast<size_t>(n);
    }
  });
  size_t decoded = 0;
  while (decoded < frames) {
    pollfd p = {readFd, POLLIN, 0};
    // With no end of stream to wake the reader, five seconds without data end the run as failed.
    if (poll(&p, 1, 5000) != 1) {
      break;
    }
    decoded = read(readFd);
    // As a size_t, -1 is the largest value and would pass for enough frames, hence its own test
    // here and below.
    if (decoded == static_cast<size_t>(-1)) {
      break;
    }
  }
  const int64_t used = cpu() - start;
  sender.join();
  if (decoded < frames || decoded == static_cast<size_t>(-1)) {
    return -1;
  }
  return used;
}

int64_t RunDecodeOnly(const Encoder &encode, const Reader &read, size_t frames) {
  Fd writer;
  Fd reader;
  if (!Connect(writer, reader)) {
    return -1;
  }
  return RunDecodeOnly(encode, writer.fd, reader.fd, read, frames);
}

}  // namespace busbench
