// TCP sockets of the bus library. System call failures raise SocketError, a
// closed peer SocketShutdown. The classes hold no locks: ZubLibClient
// serialises the use of its socket under its client mutex.
#ifndef ZUB_UTIL_ZUB_SOCKET_H
#define ZUB_UTIL_ZUB_SOCKET_H

#include <cstddef>
#include <memory>

struct iovec;

namespace OrvZub {

// A client TCP socket; its descriptor is the connection's cookie id. The
// destructor closes a descriptor that is still open.
class Socket {
 public:
  Socket();
  explicit Socket(int sd);
  virtual ~Socket();
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // Blocking, without TCP_NODELAY.
  virtual void Connect(const char *addr, const char *port);
  // Connects to the first IPv4 address 'addr' resolves to, with
  // close-on-exec set; a non-blocking connect may still be in progress.
  virtual void Connect(const char *addr, const char *port, bool blocking, bool nodelay);
  // Sends until everything is sent or the socket would block; returns the
  // bytes sent (errno is EAGAIN when it stopped short).
  virtual size_t SendAll(const void *buf, size_t count);
  // The same for 'head' followed by 'body', gathered into as few send calls
  // as the socket allows (no copy into one buffer); returns the bytes of
  // both sent.
  virtual size_t SendAll(const void *head, size_t headLen, const void *body, size_t bodyLen);
  // The same for the 'count' stretches at 'parts' in order, less the first
  // 'skip' bytes (already sent); returns the bytes sent after those.
  virtual size_t SendAll(const iovec *parts, size_t count, size_t skip);
  virtual int GetErrorStatus();
  // Receives until 'buf' is full or the socket would block; returns the
  // bytes received. A closed peer or a receive error raises, unless this
  // call already received bytes: those are returned first and the next call
  // raises.
  virtual size_t RecvAll(void *buf, size_t count);
  virtual void Close();
  virtual void Shutdown();
  virtual void SetNonBlocking();
  virtual void SetBlocking();
  virtual void SetNoDelay();

  void SetSendBuffer(int size);
  void SetRecvBuffer(int size);
  void SetLinger(bool on, int seconds);
  int GetDescriptor() const { return sockDesc; }
  size_t Send(const void *buf, size_t count, bool &wouldBlock);
  size_t Recv(void *buf, size_t count, bool &wouldBlock);

 protected:
  int sockDesc;
};

// A listening TCP socket. Its destructor leaves the descriptor open.
class ServerSocket {
 public:
  static const int DEFAULT_BACKLOG = 128;

  ServerSocket();
  virtual ~ServerSocket() = default;
  ServerSocket(const ServerSocket &) = delete;
  ServerSocket &operator=(const ServerSocket &) = delete;

  // A null address listens on every address.
  void Listen(const char *port, const char *addr, int backlog);
  void Listen(const char *port);
  void Listen(const char *port, const char *addr);
  std::shared_ptr<Socket> Accept();
  void Close();
  void Shutdown();
  void SetLinger(bool on, int seconds);
  void SetNonBlocking();
  void SetBlocking();
  int GetDescriptor() const { return sockDesc; }

 private:
  int sockDesc;
};

}  // namespace OrvZub

#endif
