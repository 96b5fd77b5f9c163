/*
 * Runs a Boost.Asio accept loop and the sending side of its connections. StartAccept gets a
 * connection from the factory, holds it in the server's set and accepts into it; HandleAccept
 * starts or drops it and accepts again, after a pause when failures repeat. Send queues a copy
 * under the shared lock, and one write at a time drains the queue: StartWrite arms a deadline for
 * the front message, then WriteSome and WriteCallback alternate until it is out. A failed write, a
 * missed deadline or too many queued bytes leads to CloseConnection, which stops the socket and
 * drops the set's reference.
 */
#include "publicCloudGateway/tcpServer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "framework/logger.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

// The line once a second at most, with the count held back when there is one.
void PacedInfo(LogRateLimiter &pace, const char *text) {
  uint64_t heldBack = 0;
  if (!pace.Allow(&heldBack)) {
    return;
  }
  if (heldBack == 0) {
    VANTIC_LOG(LVL_INFO, "%1", LogArg::FromCStr(text));
  } else {
    VANTIC_LOG(LVL_INFO, "%1 (%2 more since the last such line)", LogArg::FromCStr(text),
               LogArg::FromULongLong(heldBack));
  }
}

std::string PeerAddressText(const boost::asio::ip::tcp::socket &socket) {
  boost::system::error_code error;
  // The error_code overload does not throw when the peer has already gone; the log line then says
  // "unknown".
  boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  return error ? std::string("unknown") : peer.address().to_string();
}

}  // namespace

std::chrono::milliseconds AcceptRetryDelay(unsigned failures) {
  if (failures <= 1) {
    return std::chrono::milliseconds(0);
  }
  // The cap keeps the shift small however long failures go on. Two failures give shift 0 and 10
  // ms, eight give 640 ms, and nine or more give 1280 ms, cut to 1000 below.
  unsigned shift = failures - 2 < 7 ? failures - 2 : 7;
  std::chrono::milliseconds delay(10 << shift);
  return delay > std::chrono::milliseconds(1000) ? std::chrono::milliseconds(1000) : delay;
}

TcpConnection::TcpConnection(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock)
    : server_(server), socket_(*io), lock_(lock), writeDeadline_(*io) {}

TcpConnection::~TcpConnection() {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::~TcpConnection()");
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.close(ignored);
  }
}

void TcpConnection::Send(const std::string &message) {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::Send(%1)", LogArg::FromULong(message.size()));
  // Held across CloseForSendBound, whose Stop takes the same lock again, so the mutex has to be
  // recursive.
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!socket_.is_open()) {
    return;
  }
  const TcpSendBounds &bounds = server_->SendBounds();
  // A message that fills the bound exactly is still queued. The front message counts in full until
  // its last byte is written.
  if (queuedBytes_ + message.size() > bounds.maxBytes) {
    // Checked before the copy: a peer that does not read cannot make the
    // daemon hold more than its bound for it.
    uint64_t heldBack = 0;
    if (server_->SendBoundLog().Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR,
                 "TcpServer: peer %1 would have %2 bytes waiting to be written, past %3, closed (%4 more closed so "
                 "since the last such line)",
                 LogArg::FromString(PeerAddressText(socket_)), LogArg::FromULong(queuedBytes_ + message.size()),
                 LogArg::FromULong(bounds.maxBytes), LogArg::FromULongLong(heldBack));
    }
    CloseForSendBound();
    return;
  }
  sendQueue_.push_back(message);
  queuedBytes_ += message.size();
  // Size 1 means the queue was empty and no write is in flight. Otherwise WriteCallback starts the
  // next message; a second write begun here would send the front message's bytes twice.
  if (sendQueue_.size() == 1) {
    StartWrite();
  }
}

void TcpConnection::StartWrite() {
  uint64_t write = ++writes_;
  // Weak, so that a running deadline does not keep a dropped connection alive for up to maxWait.
  std::weak_ptr<TcpConnection> weak = shared_from_this();
  writeDeadline_.expires_after(server_->SendBounds().maxWait);
  writeDeadline_.async_wait([weak, write](const boost::system::error_code &error) {
    std::shared_ptr<TcpConnection> connection = weak.lock();
    if (error || !connection) {
      return;
    }
    std::lock_guard<std::recursive_mutex> guard(*connection->lock_);
    // A deadline handler may already be queued, without an error, when its message completes. If
    // write 5 ended and write 6 began meanwhile, the numbers differ and the newer message keeps
    // its own time.
    if (connection->writes_ != write || connection->sendQueue_.empty() || !connection->socket_.is_open()) {
      return;
    }
    uint64_t heldBack = 0;
    if (connection->server_->SendBoundLog().Allow(&heldBack)) {
      VANTIC_LOG(LVL_ERROR,
                 "TcpServer: peer %1 did not read a message of %2 bytes within %3 ms, closed (%4 more closed so since "
                 "the last such line)",
                 LogArg::FromString(PeerAddressText(connection->socket_)),
                 LogArg::FromULong(connection->sendQueue_.front().size()),
                 LogArg::FromLongLong(connection->server_->SendBounds().maxWait.count()),
                 LogArg::FromULongLong(heldBack));
    }
    connection->CloseForSendBound();
  });
  frontWritten_ = 0;
  WriteSome();
}

void TcpConnection::WriteSome() {
  std::shared_ptr<TcpConnection> self = shared_from_this();
  // The buffer points into the queued string. Send may append during the write, since push_back on
  // a deque leaves references to its elements valid, and 'self' keeps the queue alive.
  const std::string &front = sendQueue_.front();
  socket_.async_write_some(
      boost::asio::buffer(front.data() + frontWritten_, front.size() - frontWritten_),
      [self](const boost::system::error_code &error, size_t bytes) { self->WriteCallback(error, bytes); });
}

void TcpConnection::CloseForSendBound() {
  writeDeadline_.cancel();
  // Closed now, so that nothing more is queued; the write in flight still
  // reads its message until its handler runs, so the queue goes with the
  // connection. The server closes the connection once the caller (perhaps
  // inside a listener) is done.
  Stop();
  std::shared_ptr<TcpConnection> self = shared_from_this();
  boost::asio::post(socket_.get_executor(), [self] { self->server_->CloseConnection(self); });
}

// An override has to call this one: queuedBytes_ is private and is lowered nowhere else, so Send
// would in time reach its bound.
void TcpConnection::Written(size_t bytes) { queuedBytes_ -= bytes; }

void TcpConnection::WriteCallback(const boost::system::error_code &error, size_t bytes) {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::WriteCallback error=%1, bytes=%2", LogArg::FromString(error.message()),
             LogArg::FromULong(bytes));
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!error && socket_.is_open() && !sendQueue_.empty()) {
    frontWritten_ += bytes;
    WentOn();
    // A 100-byte message of which 60 bytes went out has 40 left, and WriteSome continues at offset
    // 60 without a new deadline.
    if (frontWritten_ < sendQueue_.front().size()) {
      // Within the message's own deadline, which runs on.
      WriteSome();
      return;
    }
    Written(sendQueue_.front().size());
    sendQueue_.pop_front();
    if (!sendQueue_.empty()) {
      StartWrite();
    } else {
      writeDeadline_.cancel();
    }
    return;
  }
  // Also reached when Stop cancelled the write or closed the socket before this handler ran.
  writeDeadline_.cancel();
  server_->CloseConnection(shared_from_this());
}

void TcpConnection::Stop() {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::Stop()");
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  boost::system::error_code error;
  // On a socket already closed this only reports an error, so Stop may be called more than once.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  if (error) {
    // Left for the destructor, which closes the socket after a failed shutdown.
    return;
  }
  socket_.close(error);
}

TcpServer::TcpServer(boost::asio::io_context &io, const boost::asio::ip::tcp::endpoint &endpoint,
                     ConnectionFactory factory, std::recursive_mutex *lock)
    : acceptor_(io), factory_(std::move(factory)), lock_(lock), retryTimer_(io) {
  acceptor_.open(endpoint.protocol());
  // Has to come before bind to have an effect on it.
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(128);
}

TcpServer::~TcpServer() {
  factory_ = nullptr;
  connections_.clear();
  boost::system::error_code ignored;
  retryTimer_.cancel();
  if (acceptor_.is_open()) {
    acceptor_.close(ignored);
  }
}

unsigned short TcpServer::Port() const {
  // On an error the endpoint is a default one, so the port returned is 0.
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored).port();
}

void TcpServer::StartAccept() {
  // The shared pointer takes ownership, so the factory must return a new heap object each time.
  // Holding it this way is also what makes shared_from_this work in the connection.
  std::shared_ptr<TcpConnection> connection(
      factory_(&static_cast<boost::asio::io_context &>(acceptor_.get_executor().context()), this, lock_));
  connections_.insert(connection);
  PacedInfo(acceptingLog_, "TcpServer started to accept connections");
  acceptor_.async_accept(connection->Socket(), [this, connection](const boost::system::error_code &error) {
    HandleAccept(connection, error);
  });
}

void TcpServer::HandleAccept(const std::shared_ptr<TcpConnection> &connection, const boost::system::error_code &error) {
  PacedInfo(requestLog_, "TcpServer connection request received");
  // Closing the acceptor aborts the pending accept, and the loop ends here. An abort while the
  // acceptor is still open counts as a failure and is retried.
  if (error == boost::asio::error::operation_aborted && !acceptor_.is_open()) {
    connections_.erase(connection);
    return;
  }
  if (error) {
    // The waiting connection never started; keeping it would leak one per
    // failure. Failures in a row (EMFILE) wait before the next try.
    connections_.erase(connection);
    ++failedAccepts_;
    VANTIC_LOG(LVL_ERROR, "TcpServer accept failed: %1", LogArg::FromString(error.message()));
    std::chrono::milliseconds delay = AcceptRetryDelay(failedAccepts_);
    if (delay.count() > 0) {
      retryTimer_.expires_after(delay);
      retryTimer_.async_wait([this](const boost::system::error_code &waitError) {
        // A cancelled wait reports an error and starts no accept.
        if (!waitError) {
          StartAccept();
        }
      });
      return;
    }
    StartAccept();
    return;
  }
  // Any successful accept, even one refused below, ends the row of failures, so the next failure
  // is retried at once.
  failedAccepts_ = 0;
  if (AcceptAllowed(connection)) {
    connection->Start();
  } else {
    connection->Stop();
    connections_.erase(connection);
  }
  StartAccept();
}

bool TcpServer::AcceptAllowed(const std::shared_ptr<TcpConnection> &) { return true; }

void TcpServer::CloseConnection(const std::shared_ptr<TcpConnection> &connection) {
  PacedInfo(closingLog_, "TcpServer closing connection");
  connection->Stop();
  // A connection closed for its send bound can come here twice, from the posted handler and from
  // its aborted write; the second erase finds nothing.
  connections_.erase(connection);
}

}  // namespace Vantic
