/*
 * Connects, reads and writes local sockets so that a silent peer holds the caller for a bounded
 * time. Connecting turns the time left until the deadline into the socket's send timeout, which
 * later sends inherit; receiving instead polls against its own deadline. The variants without a
 * deadline argument start a fresh budget and call the others.
 */
#include "dakpSocket.h"

#include <endian.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "crestolLog.h"

int make_unix_client_socket_by(int type, const char *path, const le_deadline *d) {
  sockaddr_un sun{};
  size_t len = strlen(path);
  // The terminating null must fit too: with Linux's 108-byte sun_path the longest accepted path
  // has 107 characters.
  if (len >= sizeof sun.sun_path) {
    return -ENAMETOOLONG;
  }
  uint64_t left = le_deadline_left_now(d);
  // Zero must not go further, because a send timeout of zero means to wait without limit.
  if (!left) {
    return -ETIMEDOUT;
  }
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -errno;
  }
  // A blocking connect of a Unix socket waits for backlog room only as
  // long as the send timeout allows (a non-blocking one cannot wait at all).
  timeval tv{};
  // 2500 ms left become 2 s and 500000 us.
  tv.tv_sec = time_t(left / 1000);
  tv.tv_usec = suseconds_t(left % 1000 * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(fd);
    return -error;
  }
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path, len + 1);
  socklen_t addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + len + 1);
  // An expired send timeout shows here as EAGAIN, which is reported as ETIMEDOUT. EINPROGRESS is
  // no failure: the descriptor is returned with the connection still under way.
  if (connect(fd, reinterpret_cast<sockaddr *>(&sun), addrLen) < 0 && errno != EINPROGRESS) {
    int error = errno == EAGAIN ? ETIMEDOUT : errno;
    close(fd);
    return -error;
  }
  return fd;
}

int make_unix_client_socket(int type, const char *path) {
  const le_deadline d = le_budget_from_now();
  return make_unix_client_socket_by(type, path, &d);
}

bool socket_receive_by(int fd, void *buf, size_t size, const le_deadline *d) {
  auto *p = static_cast<uint8_t *>(buf);
  while (size > 0) {
    // Measured again on every round, so a peer that sends a byte at a time does not extend the
    // wait.
    uint64_t left = le_deadline_left_now(d);
    if (!left) {
      CLOG_W("socket_receive: no answer in time, %zu bytes missing.", size);
      errno = ETIMEDOUT;
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    // poll takes an int, so a longer wait is cut to INT_MAX. A result of 0 goes back to the
    // deadline check above, which decides whether time is really up.
    int ready = poll(&pfd, 1, left > INT_MAX ? INT_MAX : int(left));
    if (ready == 0) {
      continue;
    }
    if (ready < 0) {
      if (errno != EINTR) {
        return false;
      }
      CLOG_W("retry due to %s.", strerror(errno));
      continue;
    }
    ssize_t n = recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= size_t(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      CLOG_W("retry due to %s.", strerror(errno));
    } else {
      // Reached at end of stream (recv returned 0), where errno is not set, or on another error.
      // Bytes already read stay in the buffer.
      return false;
    }
  }
  return true;
}

bool socket_send(int fd, const void *buf, size_t size) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (size > 0) {
    // send may take part of the data, so the loop goes on from where it stopped. An expired send
    // timeout gives EAGAIN, which is not retried and returns false.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool socket_receive(int fd, void *buf, size_t size) {
  const le_deadline d = le_deadline_after(le_monotonic_ms(), LE_SWITCH_BUDGET_MS);
  return socket_receive_by(fd, buf, size, &d);
}

uint64_t ntohll(uint64_t v) { return be64toh(v); }
