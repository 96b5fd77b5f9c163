// Asynchronous TCP server and connection bases of vantic's local servers.
// A concrete server hands TcpServer a connection factory; a concrete
// connection supplies its framing through Start and ReadCallback.
//
// Threads: every completion handler runs on the thread that runs the
// server's I/O service. Send, Stop and WriteCallback take the connection's
// lock (the channel lock, recursive), so Send may be called from any thread,
// also with that lock held. The connection set is touched only by the first
// StartAccept (before the I/O thread runs) and on the I/O thread.
//
// Ownership: connections are held by shared pointers only (the server's set,
// pending handlers, the concrete server's own tables); a server outlives its
// connections and its pending accept.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_TCPSERVER_H
#define VANTIC_PUBLICCLOUDGATEWAY_TCPSERVER_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "framework/logger.h"

namespace Vantic {

class TcpServer;

// What may wait to be written to one connection: past 'maxBytes' queued, or
// a message not written whole within 'maxWait' of its write's start (the
// peer does not read), the connection is closed. A peer that reads slowly
// but within the time keeps its connection.
struct TcpSendBounds {
  size_t maxBytes = 32u << 20;
  std::chrono::milliseconds maxWait{60000};
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock);
  virtual ~TcpConnection();
  TcpConnection(const TcpConnection &) = delete;
  TcpConnection &operator=(const TcpConnection &) = delete;

  // Begins the first read once the accept has opened the socket.
  virtual void Start() = 0;
  // The read completion handler.
  virtual void ReadCallback(const boost::system::error_code &error, size_t bytes) = 0;

  // Queues a copy of 'message'; written after every message queued before
  // it. Dropped without a word when the socket is not open. A message that
  // would put the queue past the server's bound is dropped and the
  // connection closed, with a paced line.
  void Send(const std::string &message);
  // Bytes queued and not yet written whole.
  size_t QueuedBytes() const { return queuedBytes_; }
  // Closes the socket and has the server close the connection once the
  // caller is done with it: for a peer past what may wait for it.
  void CloseForSendBound();
  // Shuts the socket down and closes it; cancels pending reads and writes.
  void Stop();
  void WriteCallback(const boost::system::error_code &error, size_t bytes);

  boost::asio::ip::tcp::socket &Socket() { return socket_; }

 protected:
  void StartWrite();
  // The front message has been written whole; its bytes leave the queue.
  virtual void Written(size_t bytes);
  // A write went on: the peer took some bytes (the front message may not be
  // whole yet). The lock held.
  virtual void WentOn() {}

  TcpServer *server_;
  boost::asio::ip::tcp::socket socket_;
  std::deque<std::string> sendQueue_;
  std::recursive_mutex *lock_;

 private:
  // Writes what is left of the front message from 'frontWritten_' on, as
  // much as the socket takes at once, so that a reader's progress is seen
  // before a large message is whole.
  void WriteSome();

  size_t queuedBytes_ = 0;
  size_t frontWritten_ = 0;
  // Runs while a write is in flight; each write counts again from its start.
  boost::asio::steady_timer writeDeadline_;
  uint64_t writes_ = 0;
};

class TcpServer {
 public:
  typedef std::function<TcpConnection *(boost::asio::io_context *, TcpServer *, std::recursive_mutex *)>
      ConnectionFactory;

  // Opens, binds and listens (backlog 128) on 'endpoint'; raises
  // boost::system::system_error when one of them fails. Accepts nothing yet.
  TcpServer(boost::asio::io_context &io, const boost::asio::ip::tcp::endpoint &endpoint, ConnectionFactory factory,
            std::recursive_mutex *lock);
  virtual ~TcpServer();
  TcpServer(const TcpServer &) = delete;
  TcpServer &operator=(const TcpServer &) = delete;

  // Stops 'connection' and removes it from the set.
  virtual void CloseConnection(const std::shared_ptr<TcpConnection> &connection);

  // Makes the next connection and starts one asynchronous accept into it.
  void StartAccept();
  void HandleAccept(const std::shared_ptr<TcpConnection> &connection, const boost::system::error_code &error);

  // The port the acceptor is bound to (the chosen one when 0 was asked).
  unsigned short Port() const;
  // Number of connections in the set, the waiting one included; I/O thread.
  size_t ConnectionCount() const { return connections_.size(); }
  // Before the first accept.
  void SetSendBounds(const TcpSendBounds &bounds) { sendBounds_ = bounds; }
  const TcpSendBounds &SendBounds() const { return sendBounds_; }
  // Paces the lines of connections closed for what waits to be written.
  LogRateLimiter &SendBoundLog() { return sendBoundLog_; }

 protected:
  // Whether an accepted connection may start; a refused one is closed and
  // dropped before any byte is read or written. Runs on the I/O thread.
  virtual bool AcceptAllowed(const std::shared_ptr<TcpConnection> &connection);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::unordered_set<std::shared_ptr<TcpConnection>> connections_;
  ConnectionFactory factory_;
  std::recursive_mutex *lock_;

 private:
  // Each connection writes these lines: any peer can cause them as fast as
  // it connects, so each is written at most once a second.
  LogRateLimiter acceptingLog_;
  LogRateLimiter requestLog_;
  LogRateLimiter closingLog_;
  LogRateLimiter sendBoundLog_;
  TcpSendBounds sendBounds_;

  // Failed accepts in a row; the next accept waits RetryDelay() when > 0.
  unsigned failedAccepts_ = 0;
  boost::asio::steady_timer retryTimer_;
};

// The pause before the next accept after 'failures' failed ones in a row:
// none after the first, then 10 ms doubling up to 1 s.
std::chrono::milliseconds AcceptRetryDelay(unsigned failures);

}  // namespace Vantic

#endif
