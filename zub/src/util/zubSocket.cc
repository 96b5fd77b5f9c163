/*
 * Wraps IPv4 TCP descriptors for clients and listeners. Connect, Listen or Accept supplies a
 * descriptor, and -1 stands for none. The SendAll and RecvAll loops repeat single system calls
 * until the whole amount is moved or the socket would block, and then return the count so far,
 * from which the caller resumes. Failed calls are raised as SocketError and an orderly close by
 * the peer as SocketShutdown, while sending or receiving without a descriptor ends the process.
 */
#include "zubSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "zubException.h"
#include "zubLog.h"

namespace OrvZub {

namespace {

// Frees the address list on every way out of Connect and Listen, including a raise.
struct AddrInfo {
  addrinfo *list = nullptr;
  ~AddrInfo() {
    if (list) {
      freeaddrinfo(list);
    }
  }
};

// With 'passive' set and a null 'addr', the result is the wildcard address, which a listener can
// bind to. The list belongs to 'out'.
void Resolve(const char *addr, const char *port, bool passive, AddrInfo &out) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) {
    hints.ai_flags = AI_PASSIVE;
  }
  int rc = getaddrinfo(addr, port, &hints, &out.list);
  if (rc != 0) {
    throw SocketError("getaddrinfo", rc, -1);
  }
}

void SetFlag(int fd, bool nonBlocking) {
  if (fd < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    return;
  }
  fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Forgets the number before closing, so a raise leaves nothing that a later Close or the
// destructor could close again after the system has reused it. EINTR counts as closed, since Linux
// has released the descriptor by then. Closing twice does nothing.
void CloseDescriptor(int &fd) {
  if (fd < 0) {
    return;
  }
  int sd = fd;
  fd = -1;
  if (close(sd) != 0 && errno != EINTR) {
    throw SocketError("close", errno, sd);
  }
}

// Ends traffic in both directions but keeps the descriptor, which still has to be closed.
void ShutdownDescriptor(int fd) {
  if (fd >= 0 && shutdown(fd, SHUT_RDWR) != 0) {
    throw SocketError("shutdown", errno, fd);
  }
}

// With 'on' and zero seconds, a close drops unsent data and resets the connection instead of
// ending it in order.
void Linger(int fd, bool on, int seconds) {
  linger l;
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    throw SocketError("setsockopt (SO_LINGER)", errno, fd);
  }
}

}  // namespace

Socket::Socket() : sockDesc(-1) {}

// Takes over 'sd': the destructor will close it.
Socket::Socket(int sd) : sockDesc(sd) {}

Socket::~Socket() {
  // Calls close() directly because Close can raise, and an exception leaving a destructor ends the
  // process.
  if (sockDesc >= 0) {
    close(sockDesc);
  }
}

void Socket::Connect(const char *addr, const char *port) { Connect(addr, port, true, false); }

void Socket::Connect(const char *addr, const char *port, bool blocking, bool nodelay) {
  if (!addr) {
    throw std::invalid_argument("addr");
  }
  if (!port) {
    throw std::invalid_argument("port");
  }
  AddrInfo res;
  Resolve(addr, port, false, res);
  // A descriptor already held is used again. One created here stays in the object if a later step
  // raises, and goes with Close or the destructor.
  if (sockDesc < 0) {
    sockDesc = socket(res.list->ai_family, res.list->ai_socktype, res.list->ai_protocol);
    if (sockDesc < 0) {
      throw SocketError("socket", errno, -1);
    }
  }
  // Close-on-exec keeps a program started by this process from inheriting the connection and
  // holding it open.
  int fdFlags = fcntl(sockDesc, F_GETFD);
  if (fdFlags < 0) {
    throw SocketError("getting CLOEXEC", errno, sockDesc);
  }
  if (fcntl(sockDesc, F_SETFD, fdFlags | FD_CLOEXEC) < 0) {
    throw SocketError("setting CLOEXEC", errno, sockDesc);
  }
  ZUBLOG_V("Set FD_CLOEXEC flag on socket %d succesfully", sockDesc);
  // Set before connect(), which would otherwise wait until the connection is made or refused.
  if (!blocking) {
    SetNonBlocking();
  }
  if (nodelay) {
    SetNoDelay();
  }
  // EINPROGRESS is no failure for a non-blocking socket: the result comes later, through
  // GetErrorStatus once the socket is writable.
  if (connect(sockDesc, res.list->ai_addr, res.list->ai_addrlen) != 0 && !(!blocking && errno == EINPROGRESS)) {
    throw SocketError("connect", errno, sockDesc);
  }
  ZUBLOG_V("Socket %d connected to %s:%s (%s)", sockDesc, addr, port, blocking ? "blocking" : "non-blocking");
}

size_t Socket::Send(const void *buf, size_t count, bool &wouldBlock) {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that could
  // end the process.
  ssize_t n = send(sockDesc, buf, count, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wouldBlock = true;
      return 0;
    }
    throw SocketError("send", errno, sockDesc);
  }
  if (n == 0 && count > 0) {
    ZUB_INTERNAL_FAULT("send() returned 0 bytes");
  }
  wouldBlock = false;
  return static_cast<size_t>(n);
}

// If 10 bytes are asked for, the first Send takes 6 and the next would block, the result is 6.
// When Send raises, the count sent so far is lost to the caller.
size_t Socket::SendAll(const void *buf, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    bool wouldBlock = false;
    size_t n = Send(static_cast<const char *>(buf) + sent, count - sent, wouldBlock);
    if (wouldBlock) {
      break;
    }
    if (n > count - sent) {
      ZUB_INTERNAL_FAULT("Send() returned too many bytes");
    }
    sent += n;
  }
  return sent;
}

size_t Socket::SendAll(const void *head, size_t headLen, const void *body, size_t bodyLen) {
  const iovec parts[2] = {{const_cast<void *>(head), headLen}, {const_cast<void *>(body), bodyLen}};
  return SendAll(parts, 2, 0);
}

// Works out the position anew from 'skip' and 'sent' in each round, leaving the caller's list
// unchanged. With parts of 4 and 10 bytes and 6 sent, the next call starts 2 bytes into the second
// part and offers 8. An empty list returns 0.
size_t Socket::SendAll(const iovec *parts, size_t count, size_t skip) {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  // Enough for a frame's prefix and a document's pieces in one call; a
  // longer list goes out in several.
  constexpr size_t kMaxParts = 16;
  if (count == 1 && skip == 0) {
    return SendAll(parts[0].iov_base, parts[0].iov_len);
  }
  size_t sent = 0;
  for (;;) {
    // Skip what is out already, then gather what follows.
    size_t first = 0;
    size_t offset = skip + sent;
    // The comparison also passes over empty parts, so at least one byte is offered below and a
    // result of 0 from sendmsg() is a real fault.
    while (first < count && offset >= parts[first].iov_len) {
      offset -= parts[first].iov_len;
      first++;
    }
    if (first == count) {
      break;
    }
    iovec rest[kMaxParts];
    size_t n = 0;
    size_t want = 0;
    for (size_t i = first; i < count && n < kMaxParts; i++) {
      // Only the first part can be partly sent, so the offset applies to it alone.
      rest[n].iov_base = static_cast<char *>(parts[i].iov_base) + (i == first ? offset : 0);
      rest[n].iov_len = parts[i].iov_len - (i == first ? offset : 0);
      want += rest[n++].iov_len;
    }
    msghdr msg = {};
    msg.msg_iov = rest;
    msg.msg_iovlen = n;
    ssize_t got = sendmsg(sockDesc, &msg, MSG_NOSIGNAL);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      }
      throw SocketError("send", errno, sockDesc);
    }
    if (got == 0 || static_cast<size_t>(got) > want) {
      ZUB_INTERNAL_FAULT("sendmsg() returned a wrong byte count");
    }
    sent += static_cast<size_t>(got);
  }
  return sent;
}

// 'count' must be above zero: recv() also returns 0 for an empty request, which would be taken for
// a closed peer. RecvAll keeps to this by asking only while bytes are missing.
size_t Socket::Recv(void *buf, size_t count, bool &wouldBlock) {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  ssize_t n = recv(sockDesc, buf, count, 0);
  if (n == 0) {
    throw SocketShutdown();
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wouldBlock = true;
      return 0;
    }
    // Saved first, because logging may change errno.
    int err = errno;
    ZUBLOG_E(122, "Attempted to recv %lu bytes from sd %d, sock_errno = %d (%s)", count, sockDesc, err,
             std::strerror(err));
    throw SocketError("recv", err, sockDesc);
  }
  wouldBlock = false;
  return static_cast<size_t>(n);
}

// A short count can mean that the socket would block or that the connection ended after some
// bytes; only the next call tells which.
size_t Socket::RecvAll(void *buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    bool wouldBlock = false;
    size_t n;
    try {
      n = Recv(static_cast<char *>(buf) + got, count - got, wouldBlock);
    } catch (const SocketException &) {
      // What arrived before the end is handed over first; the end (or
      // the error) is seen again by the next call.
      if (got > 0) {
        return got;
      }
      throw;
    }
    if (wouldBlock) {
      break;
    }
    got += n;
  }
  return got;
}

// Reading SO_ERROR also clears it, so a pending error is reported once; 0 means none.
int Socket::GetErrorStatus() {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sockDesc, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    throw SocketError("getsockopt", errno, sockDesc);
  }
  return err;
}

// Leaves the object without a descriptor, so a later Connect creates a new one.
void Socket::Close() { CloseDescriptor(sockDesc); }

void Socket::Shutdown() { ShutdownDescriptor(sockDesc); }

void Socket::SetNonBlocking() { SetFlag(sockDesc, true); }

void Socket::SetBlocking() { SetFlag(sockDesc, false); }

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void Socket::SetNoDelay() {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  int one = 1;
  if (setsockopt(sockDesc, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    throw SocketError("setsockopt", errno, sockDesc);
  }
}

void Socket::SetSendBuffer(int size) {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  if (setsockopt(sockDesc, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    throw SocketError("setsockopt (SO_SNBUF)", errno, sockDesc);
  }
}

void Socket::SetRecvBuffer(int size) {
  if (sockDesc < 0) {
    ZUB_INTERNAL_FAULT("Descriptor is invalid");
  }
  if (setsockopt(sockDesc, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    throw SocketError("setsockopt (SO_RCVBUF)", errno, sockDesc);
  }
}

void Socket::SetLinger(bool on, int seconds) { Linger(sockDesc, on, seconds); }

ServerSocket::ServerSocket() : sockDesc(-1) {}

void ServerSocket::Listen(const char *port, const char *addr, int backlog) {
  if (!port) {
    throw std::invalid_argument("port");
  }
  AddrInfo res;
  Resolve(addr, port, true, res);
  sockDesc = socket(res.list->ai_family, res.list->ai_socktype | SOCK_CLOEXEC, res.list->ai_protocol);
  if (sockDesc < 0) {
    throw SocketError("socket", errno, -1);
  }
  // A listener that failed half-way closes again: nobody else holds it.
  auto fail = [this](const char *call) {
    int err = errno;
    int sd = sockDesc;
    close(sockDesc);
    sockDesc = -1;
    throw SocketError(call, err, sd);
  };
  // Lets a restarted listener bind its port while old connections still linger in TIME_WAIT; it
  // has to be set before bind().
  int one = 1;
  if (setsockopt(sockDesc, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    fail("setsockopt");
  }
  if (bind(sockDesc, res.list->ai_addr, res.list->ai_addrlen) != 0) {
    fail("bind");
  }
  if (listen(sockDesc, backlog) != 0) {
    fail("listen");
  }
  if (addr) {
    ZUBLOG_V("ServerSocket %d listening on %s:%s", sockDesc, addr, port);
  } else {
    ZUBLOG_V("ServerSocket %d listening on port %s", sockDesc, port);
  }
}

void ServerSocket::Listen(const char *port) { Listen(port, nullptr, DEFAULT_BACKLOG); }

void ServerSocket::Listen(const char *port, const char *addr) { Listen(port, addr, DEFAULT_BACKLOG); }

// On a non-blocking listener with nobody waiting, this raises SocketError with EAGAIN. On Linux
// the new socket does not inherit the listener's non-blocking mode, so it starts out blocking.
std::shared_ptr<Socket> ServerSocket::Accept() {
  int sd = accept4(sockDesc, nullptr, nullptr, SOCK_CLOEXEC);
  if (sd < 0) {
    throw SocketError("accept", errno, sockDesc);
  }
  return std::make_shared<Socket>(sd);
}

void ServerSocket::Close() { CloseDescriptor(sockDesc); }

void ServerSocket::Shutdown() { ShutdownDescriptor(sockDesc); }

void ServerSocket::SetLinger(bool on, int seconds) { Linger(sockDesc, on, seconds); }

void ServerSocket::SetNonBlocking() { SetFlag(sockDesc, true); }

void ServerSocket::SetBlocking() { SetFlag(sockDesc, false); }

}  // namespace OrvZub
