// The transport under one connect attempt to a controller: one IPv4 TCP
// socket on the shared I/O service, optionally wrapped in a client TLS
// stream, with asynchronous connect, handshake, read and write whose results
// go to member functions of a counted owner. It knows nothing of frames.
//
// Include this header only where a session is instantiated: it brings in
// the TLS stream.
#ifndef VANTIC_ORVCHANNEL_ASYNCTCPSESSION_H
#define VANTIC_ORVCHANNEL_ASYNCTCPSESSION_H

#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive_ptr.hpp>

#include "framework/logger.h"

namespace ORVChannel {

// Used for one attempt only and held by a std::shared_ptr; every pending
// operation holds a further one, so a session that its owner closed and
// dropped lives until its cancelled operations have completed. The owner's
// reference to the session and the session's to the owner form a cycle that
// the owner breaks by dropping the session.
//
// Threads: the owner calls the operations with the channel lock held (or
// available). Handshake, read, write and close run through the session's
// strand, and so do the completions, which call the owner without holding
// any lock; at most one read and one write are pending at a time. 'closed_'
// and 'sslInUse_' are atomic because completions read them on I/O threads.
// The TLS stream is built in DoSSLHandShake, which the owner calls from its
// connect callback (in the strand), before any read or write exists.
template <typename T>
class AsyncTcpSession : public std::enable_shared_from_this<AsyncTcpSession<T>> {
 public:
  typedef boost::system::error_code ErrorCode;
  typedef void (T::*ConnectCallback)(const ErrorCode &error);
  typedef void (T::*HandshakeCallback)(bool ok, const ErrorCode &error);
  typedef void (T::*IoCallback)(const ErrorCode &error, size_t bytes);
  typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket &> SslStream;

  AsyncTcpSession(boost::asio::io_context &io, const boost::intrusive_ptr<T> &owner, ConnectCallback onConnect,
                  HandshakeCallback onHandshake, IoCallback onRead, IoCallback onWrite)
      : socket_(io),
        strand_(boost::asio::make_strand(io)),
        onConnect_(onConnect),
        onHandshake_(onHandshake),
        onRead_(onRead),
        onWrite_(onWrite),
        owner_(owner) {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "AsyncTcpSession construct, asycTcpObj is %1, pObj is %2", LogArg::FromPointer(this),
               LogArg::FromPointer(owner_.get()));
  }

  ~AsyncTcpSession() {
    VANTIC_LOG(Vantic::LVL_TRIVIA, "AsyncTcpSession destruct, asycTcpObj is %1, pObj is %2", LogArg::FromPointer(this),
               LogArg::FromPointer(owner_.get()));
    // No operation is pending any more (each held a reference), so the
    // socket can be cancelled and closed here directly.
    if (!closed_) {
      closed_ = true;
      CancelSocket();
    }
    owner_.reset();
    ssl_.reset();
    ErrorCode ignored;
    socket_.close(ignored);
    if (peerExpected_) {
      X509_free(peerExpected_);
    }
    for (uint8_t *buffer : adopted_) {
      std::free(buffer);
    }
  }

  AsyncTcpSession(const AsyncTcpSession &) = delete;
  AsyncTcpSession &operator=(const AsyncTcpSession &) = delete;

  // Starts a TCP connect to 'address' (dotted IPv4 text only) and 'port'
  // and returns true; the connect callback follows. Returns false, logging
  // LCP00102, when the address does not parse or the port is not a TCP port
  // (it would wrap to another one); no callback follows then.
  bool Connect(const std::string &address, uint32_t port) {
    closed_ = false;
    ErrorCode ec;
    boost::asio::ip::address_v4 ip = boost::asio::ip::make_address_v4(address, ec);
    if (ec || port == 0 || port > 65535) {
      // The parser reports a text that is no IPv4 address as EINVAL.
      ErrorCode einval(EINVAL, boost::system::system_category());
      VANTIC_LOG(Vantic::LVL_ERROR, "Connect to host failed, ip: %1, port: %2, error: %3", LogArg::FromString(address),
                 LogArg::FromUInt(port), LogArg::FromString(einval.message()))
          .AddTag("errorCode:LCP00102");
      return false;
    }
    boost::asio::ip::tcp::endpoint peer(ip, static_cast<uint16_t>(port));
    std::shared_ptr<AsyncTcpSession> self = this->shared_from_this();
    socket_.async_connect(
        peer, boost::asio::bind_executor(strand_, [self](const ErrorCode &e) { self->OnConnectCallback(e); }));
    return true;
  }

  // Wraps the connected socket in a client TLS stream over 'context' and
  // starts the handshake; the peer's certificate must then equal
  // 'expected' (a copy is kept). Returns false, with no callback, when the
  // session is closed (LCP00101) or 'expected' is null (LCP00106).
  bool DoSSLHandShake(boost::asio::ssl::context &context, X509 *expected) {
    if (RefusedClosed("DoSSLHandShake: socket %1 is already closed")) {
      return false;
    }
    if (expected == nullptr) {
      VANTIC_LOG(Vantic::LVL_ERROR, "certificate is empty").AddTag("errorCode:LCP00106");
      return false;
    }
    sslInUse_ = true;
    if (peerExpected_) {
      X509_free(peerExpected_);
    }
    peerExpected_ = X509_dup(expected);
    ssl_.reset(new SslStream(socket_, context));
    std::shared_ptr<AsyncTcpSession> self = this->shared_from_this();
    boost::asio::post(strand_, [self] {
      self->ssl_->async_handshake(
          boost::asio::ssl::stream_base::client,
          boost::asio::bind_executor(self->strand_, [self](const ErrorCode &e) { self->OnHandshakeCallback(e); }));
    });
    VANTIC_LOG(Vantic::LVL_VERBOSE, "Doing SSL handshake");
    return true;
  }

  // Starts writing all 'length' bytes of 'buffer', which must stay valid
  // until the write callback. False (LCP00101) when closed.
  bool Write(const uint8_t *buffer, uint32_t length) {
    if (RefusedClosed("Write: socket %1 is already closed")) {
      return false;
    }
    std::shared_ptr<AsyncTcpSession> self = this->shared_from_this();
    boost::asio::post(strand_, [self, buffer, length] {
      auto done = boost::asio::bind_executor(self->strand_,
                                             [self](const ErrorCode &e, size_t n) { self->OnWriteCallback(e, n); });
      boost::asio::const_buffer b(buffer, length);
      if (self->sslInUse_) {
        boost::asio::async_write(*self->ssl_, b, done);
      } else {
        boost::asio::async_write(self->socket_, b, done);
      }
    });
    return true;
  }

  // Starts one read of at most 'length' bytes into 'buffer', which must
  // stay valid until the read callback. False (LCP00101) when closed.
  bool Read(uint8_t *buffer, uint32_t length) {
    if (RefusedClosed("Read: socket %1 is already closed")) {
      return false;
    }
    std::shared_ptr<AsyncTcpSession> self = this->shared_from_this();
    boost::asio::post(strand_, [self, buffer, length] {
      auto done = boost::asio::bind_executor(self->strand_,
                                             [self](const ErrorCode &e, size_t n) { self->OnReadCallback(e, n); });
      boost::asio::mutable_buffer b(buffer, length);
      if (self->sslInUse_) {
        self->ssl_->async_read_some(b, done);
      } else {
        self->socket_.async_read_some(b, done);
      }
    });
    return true;
  }

  // The local TCP port, or 0 when closed or unknown.
  uint16_t GetLocalPort() {
    boost::asio::ip::tcp::endpoint local;
    if (!LocalEndpoint(&local, "get socket port failed: %1, %2 ")) {
      return 0;
    }
    VANTIC_LOG(Vantic::LVL_TRIVIA, "get socket port successfully: %1", LogArg::FromUInt(local.port()));
    return local.port();
  }

  // The local IP address as text, or "" when closed or unknown.
  std::string GetLocalAddress() {
    boost::asio::ip::tcp::endpoint local;
    if (!LocalEndpoint(&local, "get socket addr failed: %1, %2 ")) {
      return std::string();
    }
    std::string text = local.address().to_string();
    VANTIC_LOG(Vantic::LVL_TRIVIA, "get socket addr successfully: %1", LogArg::FromString(text));
    return text;
  }

  // Takes over 'buffer' (malloc'ed), which a write of this session may
  // still be reading, and frees it with the session: only then can no
  // operation of the session touch it any more.
  void AdoptBuffer(uint8_t *buffer) { adopted_.push_back(buffer); }

  // Cancels every pending operation; each completes as aborted and reaches
  // no owner callback. The descriptor stays open until destruction. A
  // second call does nothing.
  void Close() {
    if (closed_.exchange(true)) {
      return;
    }
    std::shared_ptr<AsyncTcpSession> self = this->shared_from_this();
    boost::asio::post(strand_, [self] { self->CancelSocket(); });
  }

 private:
  // When closed, logs 'text' (with this session) and returns true.
  bool RefusedClosed(const char *text) {
    if (!closed_) {
      return false;
    }
    VANTIC_LOG(Vantic::LVL_ERROR, text, LogArg::FromPointer(this)).AddTag("errorCode:LCP00101");
    return true;
  }

  // Reads the local endpoint; false, after the closed line or 'failText',
  // when there is none.
  bool LocalEndpoint(boost::asio::ip::tcp::endpoint *local, const char *failText) {
    if (RefusedClosed("socket %1 is already closed")) {
      return false;
    }
    ErrorCode ec;
    *local = socket_.local_endpoint(ec);
    if (ec) {
      VANTIC_LOG(Vantic::LVL_ERROR, failText, LogArg::FromString(ec.message()), LogArg::FromCStr(ec.category().name()))
          .AddTag("errorCode:LCP00104");
      return false;
    }
    return true;
  }

  // In the strand (or in the destructor): the socket under the TLS stream
  // is this very socket, so one cancel covers both.
  void CancelSocket() {
    if (!socket_.is_open()) {
      return;
    }
    ErrorCode ec;
    socket_.cancel(ec);
    if (ec) {
      VANTIC_LOG(Vantic::LVL_ERROR, "close socket failed: %1 ", LogArg::FromString(ec.message()))
          .AddTag("errorCode:LCP00103");
    }
  }

  static bool Aborted(const ErrorCode &e) { return e == boost::asio::error::operation_aborted; }

  void OnConnectCallback(const ErrorCode &error) {
    if (RefusedClosed("OnConnectCallback: socket %1 is already closed")) {
      return;
    }
    if (error) {
      VANTIC_LOG(Vantic::LVL_WARNING, "socket async connect callback failed. Error code: %1, %2",
                 LogArg::FromString(error.message()), LogArg::FromCStr(error.category().name()));
      if (Aborted(error)) {
        return;
      }
    }
    ((*owner_).*onConnect_)(error);
  }

  void OnHandshakeCallback(const ErrorCode &error) {
    if (RefusedClosed("OnHandshakeCallback: socket %1 is already closed")) {
      return;
    }
    bool ok = false;
    if (!error) {
      X509 *peer = SSL_get1_peer_certificate(ssl_->native_handle());
      // The pinned certificate is the whole check: no chain, name or
      // expiry is examined.
      ok = peer != nullptr && X509_cmp(peer, peerExpected_) == 0;
      if (peer) {
        X509_free(peer);
      }
      if (ok) {
        VANTIC_LOG(Vantic::LVL_INFO, "certificate verifying successfully");
      } else {
        VANTIC_LOG(Vantic::LVL_ERROR, "certificate verifying failed").AddTag("errorCode:LCP00107");
      }
    } else {
      VANTIC_LOG(Vantic::LVL_WARNING, "socket async handshake callback failed. Error: %1, %2",
                 LogArg::FromString(error.message()), LogArg::FromCStr(error.category().name()));
    }
    ((*owner_).*onHandshake_)(ok, error);
  }

  void OnWriteCallback(const ErrorCode &error, size_t bytes) {
    OnIoCallback(error, bytes, onWrite_, "OnWriteCallback: socket %1 is already closed",
                 "socket async write callback failed. Error code: %1, %2", "errorCode:LCP00110");
  }

  void OnReadCallback(const ErrorCode &error, size_t bytes) {
    // The I/O library reports the peer's orderly close as an error; to the
    // owner it is what it is on the socket, a read of 0 bytes.
    if (error == boost::asio::error::eof) {
      OnIoCallback(ErrorCode(), 0, onRead_, "OnReadCallback: socket %1 is already closed", "", "");
      return;
    }
    OnIoCallback(error, bytes, onRead_, "OnReadCallback: socket %1 is already closed",
                 "socket async read callback failed. Error code: %1, %2", "errorCode:LCP00109");
  }

  // Reads and writes complete alike, with their own texts and codes.
  void OnIoCallback(const ErrorCode &error, size_t bytes, IoCallback callback, const char *closedText,
                    const char *failText, const char *failCode) {
    if (RefusedClosed(closedText)) {
      return;
    }
    if (error) {
      VANTIC_LOG(Vantic::LVL_ERROR, failText, LogArg::FromString(error.message()),
                 LogArg::FromCStr(error.category().name()))
          .AddTag(failCode);
      if (Aborted(error)) {
        return;
      }
    }
    ((*owner_).*callback)(error, bytes);
  }

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<SslStream> ssl_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> sslInUse_{false};
  std::atomic<bool> closed_{false};
  X509 *peerExpected_ = nullptr;
  std::vector<uint8_t *> adopted_;  // owner's thread only, until destruction
  ConnectCallback onConnect_;
  HandshakeCallback onHandshake_;
  IoCallback onRead_;
  IoCallback onWrite_;
  boost::intrusive_ptr<T> owner_;
};

}  // namespace ORVChannel

#endif
