/*
 * Plays a key manager over TLS on a thread of its own, serving one client at a time and
 * misbehaving as scripted. Loop() accepts a connection, records the time and passes the socket to
 * Serve(), which picks the connection's behaviour, does the handshake and then answers
 * length-prefixed requests with what KmAnswerFrame() builds. The scripts, the recorded requests
 * and times, the handshake count and the stop flag are shared with the test's thread under mu_,
 * and cv_ wakes its waits. A script entry is taken only when a connection or request needs it, so
 * scripts should be set before the client gets there. A new client waiting at the listener ends an
 * idle connection, so a reconnect is not blocked by the old one.
 */
#include "kmStandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "qen_km.pb.h"

namespace Testbed {

namespace qen = com::dravon::orv::qen;

namespace {

const size_t kHeaderLen = 4;
const int kPollMs = 50;
const auto kChunkGap = std::chrono::milliseconds(30);

// The length in bytes 2 and 3 is big-endian and includes the header: a body of 300 bytes gives
// 304, so the header is 00 00 01 30. Two bytes hold at most 65535, so the body may have up to
// 65531.
KmBytes Frame(const std::string &body) {
  size_t total = kHeaderLen + body.size();
  KmBytes frame(total, 0);
  frame[2] = static_cast<uint8_t>(total >> 8);
  frame[3] = static_cast<uint8_t>(total & 0xff);
  std::copy(body.begin(), body.end(), frame.begin() + kHeaderLen);
  return frame;
}

}  // namespace

// Builds one response per key request, in request order, and then bends the result as the kind
// asks. The kinds kClose and kSilent are dealt with in Serve() before this call; passed here they
// would give an ordinary grant.
KmBytes KmAnswerFrame(const qen::KeyMgrMsg &request, KmAnswer::Kind kind) {
  if (kind == KmAnswer::kShortHeader) {
    // The stated length of 3 is less than the header itself, which no valid frame can have.
    return KmBytes{0, 0, 0, 3};
  }
  qen::KeyMgrMsg answer;
  if (kind == KmAnswer::kEmpty) {
    return Frame(answer.SerializeAsString());
  }
  for (const qen::KeyRequestMsg &req : request.key_request()) {
    qen::KeyResponseMsg *response = answer.add_key_response();
    *response->mutable_key_id() = req.ticket().key_id();
    // The request carries each half of the policy id byte-reversed; the
    // agent looks its policy up in the controller's order.
    response->mutable_policy_id()->set_left(__builtin_bswap64(req.key_policy_id().left()));
    response->mutable_policy_id()->set_right(__builtin_bswap64(req.key_policy_id().right()));
    if (kind == KmAnswer::kFailure) {
      response->set_status(qen::KeyResponseMsg::FAILURE);
      response->set_reason(qen::KeyResponseMsg::TICKET_INVALID);
      continue;
    }
    response->set_status(qen::KeyResponseMsg::SUCCESS);
    response->set_reason(qen::KeyResponseMsg::KEY_GRANTED);
    // The requested length is in bits: 256 gives a key of 32 bytes.
    std::string key(req.enc_key_length() / 8, '\0');
    for (size_t i = 0; i < key.size(); ++i) {
      // The response being filled is already counted, so the first key runs 1, 8, 15 and the
      // second 2, 9, 16. A test can thus predict each key and tell neighbouring ones apart.
      key[i] = static_cast<char>(i * 7 + answer.key_response_size());
    }
    response->set_key(key);
  }
  if (kind == KmAnswer::kForeignKey && answer.key_response_size() > 0) {
    answer.mutable_key_response(0)->mutable_key_id()->set_left(0xF0F0F0F0);
    answer.mutable_key_response(0)->mutable_key_id()->set_right(0x0F0F0F0F);
  }
  // A duplicate gives every response the first one's key id. For another policy, the XOR with a
  // nonzero value guarantees that the left half differs from the requested one.
  for (qen::KeyResponseMsg &response : *answer.mutable_key_response()) {
    if (kind == KmAnswer::kDuplicateKey) {
      *response.mutable_key_id() = answer.key_response(0).key_id();
    }
    if (kind == KmAnswer::kOtherPolicy) {
      response.mutable_policy_id()->set_left(response.policy_id().left() ^ 0x5A5A);
    }
  }
  return Frame(answer.SerializeAsString());
}

KeyManagerStandin::KeyManagerStandin(const std::string &certFile, const std::string &keyFile,
                                     const std::string &address)
    : address_(address) {
  // A write to a client that has gone must end the connection, not the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || !SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) ||
      SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so each failure path here has to
    // release what was acquired so far.
    if (ctx_) {
      SSL_CTX_free(ctx_);
    }
    throw std::runtime_error("key-manager stand-in: no TLS context from " + certFile);
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (listenFd_ < 0 || inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1 ||
      bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listenFd_, 8) != 0) {
    // The error text is taken before close(), which may overwrite errno.
    std::string err = std::strerror(errno);
    if (listenFd_ >= 0) {
      close(listenFd_);
    }
    SSL_CTX_free(ctx_);
    throw std::runtime_error("key-manager stand-in on " + address_ + ": " + err);
  }
  // The bind left the port at 0, so the kernel chose a free one, and it has to be asked which.
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // The thread starts last because Loop() uses the context and the listener at once.
  thread_ = std::thread(&KeyManagerStandin::Loop, this);
}

// The lock is released before the join, since the thread needs it to read the flag. The socket and
// the context are freed only after the thread has ended.
KeyManagerStandin::~KeyManagerStandin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  close(listenFd_);
  SSL_CTX_free(ctx_);
}

void KeyManagerStandin::Script(const std::vector<KmAnswer> &answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

std::vector<KmBytes> KeyManagerStandin::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<KeyManagerStandin::Clock::time_point> KeyManagerStandin::AcceptTimes() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepts_;
}

size_t KeyManagerStandin::Handshakes() {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

bool KeyManagerStandin::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The number is a total since the start, not since the call, so a count already reached returns
  // at once.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool KeyManagerStandin::WaitForAccepts(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepts_.size() >= n; });
}

bool KeyManagerStandin::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void KeyManagerStandin::ScriptConnections(const std::vector<KmConnection> &connections) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.assign(connections.begin(), connections.end());
}

KmConnection KeyManagerStandin::NextConnection() {
  std::lock_guard<std::mutex> lock(mu_);
  if (connections_.empty()) {
    return KmConnection::kServe;
  }
  KmConnection next = connections_.front();
  // The last entry stays and repeats: after a stall and a serve, every later connection is served.
  if (connections_.size() > 1) {
    connections_.pop_front();
  }
  return next;
}

void KeyManagerStandin::Hold(int fd, KmConnection kind) {
  // A TLS handshake record header, then its length, one byte at a time:
  // it never completes.
  static const uint8_t kRecord[] = {0x16, 0x03, 0x03, 0x40, 0x00};
  size_t dripped = 0;
  auto next = Clock::now();
  while (!Stopping()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (poll(p, 2, kPollMs) > 0) {
      if (p[1].revents != 0) {
        return;
      }
      uint8_t discard[512];
      if (p[0].revents != 0 && recv(fd, discard, sizeof discard, 0) <= 0) {
        return;
      }
    }
    if (kind == KmConnection::kDripHandshake && Clock::now() >= next) {
      // The header announces 0x4000, or 16384, bytes. At one filler byte a second that would take
      // over four hours, so the client's own time limit must act first.
      uint8_t byte = dripped < sizeof kRecord ? kRecord[dripped] : 0x01;
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        return;
      }
      ++dripped;
      // Stepping from the planned time and not from now keeps polling delays from adding up.
      next += std::chrono::seconds(1);
    }
  }
}

KmAnswer KeyManagerStandin::NextAnswer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (script_.empty()) {
    return KmAnswer();
  }
  KmAnswer answer = script_.front();
  // As with connections, the last answer repeats: a script of A and B answers A, B, B and so on.
  if (script_.size() > 1) {
    script_.pop_front();
  }
  return answer;
}

void KeyManagerStandin::Loop() {
  while (!Stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) {
      continue;
    }
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepts_.push_back(Clock::now());
    }
    cv_.notify_all();
    Serve(fd);
    // SSL_set_fd() leaves the socket's ownership with the caller, so SSL_free() in Serve() does
    // not close it and this is the only close.
    close(fd);
  }
}

bool KeyManagerStandin::WaitReadable(SSL *ssl, int fd) {
  while (!Stopping()) {
    // Bytes that TLS has already decrypted no longer show on the socket, so poll() alone could
    // wait for data that is at hand.
    if (ssl != nullptr && SSL_pending(ssl) > 0) {
      return true;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (poll(p, 2, kPollMs) <= 0) {
      continue;
    }
    // The current client is looked at first, so its pending request is read even when another
    // client is waiting.
    if (p[0].revents != 0) {
      return true;
    }
    if (p[1].revents != 0) {
      return false;
    }
  }
  return false;
}

bool KeyManagerStandin::ReadSome(SSL *ssl, int fd, uint8_t *to, size_t count) {
  // One read may return less than asked, so it goes on until all is there. A count of 0 succeeds
  // without reading, which is the case of a frame with only a header.
  while (count > 0) {
    if (!WaitReadable(ssl, fd)) {
      return false;
    }
    int n = SSL_read(ssl, to, static_cast<int>(count));
    if (n <= 0) {
      return false;
    }
    to += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool KeyManagerStandin::ReadFrame(SSL *ssl, int fd, KmBytes *frame) {
  frame->assign(kHeaderLen, 0);
  if (!ReadSome(ssl, fd, frame->data(), kHeaderLen)) {
    return false;
  }
  size_t total = static_cast<size_t>((*frame)[2]) << 8 | (*frame)[3];
  // A smaller total would make the subtraction below wrap round to a huge size.
  if (total < kHeaderLen) {
    return false;
  }
  frame->resize(total);
  return ReadSome(ssl, fd, frame->data() + kHeaderLen, total - kHeaderLen);
}

void KeyManagerStandin::Serve(int fd) {
  const KmConnection way = NextConnection();
  if (way == KmConnection::kStallHandshake || way == KmConnection::kDripHandshake) {
    Hold(fd, way);
    return;
  }
  SSL *ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // The handshake runs blocking; a client that says nothing must not hold
  // the stand-in.
  timeval limit{2, 0};
  // The limit stays on the socket after the handshake, so it also ends a read that stops in the
  // middle of a record.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (SSL_accept(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, so entries left here would still be there for
    // the next connection.
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++handshakes_;
  }
  if (way == KmConnection::kCloseAfterHandshake) {
    // Freed without SSL_shutdown(), so the client gets no close notice, just the end of the
    // connection.
    SSL_free(ssl);
    return;
  }
  KmBytes request;
  while (ReadFrame(ssl, fd, &request)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before any answer is chosen, so requests that get silence or a close are counted
      // too.
      requests_.push_back(request);
    }
    cv_.notify_all();
    if (way == KmConnection::kAlert) {
      // Outside TLS: the client reads it as a broken record.
      static const uint8_t kAlertRecord[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
      send(fd, kAlertRecord, sizeof kAlertRecord, MSG_NOSIGNAL);
      break;
    }
    KmAnswer answer = NextAnswer();
    if (answer.kind == KmAnswer::kClose) {
      break;
    }
    if (answer.kind == KmAnswer::kSilent) {
      continue;
    }
    // Stopping does not cut this delay short; the destructor waits for it.
    std::this_thread::sleep_for(answer.delay);
    qen::KeyMgrMsg msg;
    msg.ParseFromArray(request.data() + kHeaderLen, static_cast<int>(request.size() - kHeaderLen));
    KmBytes bytes = KmAnswerFrame(msg, answer.kind);
    size_t at = 0;
    bool ok = true;
    for (size_t chunk : answer.chunks) {
      // Each chunk is written on its own, cut to what is left: for 100 bytes, sizes 1 and 3 leave
      // 96 for the final write, while 60 and 60 send 60 and 40. Without chunks the whole frame
      // goes in that final write.
      chunk = std::min(chunk, bytes.size() - at);
      ok = ok && SSL_write(ssl, bytes.data() + at, static_cast<int>(chunk)) > 0;
      at += chunk;
      std::this_thread::sleep_for(kChunkGap);
    }
    if (!ok || (at < bytes.size() && SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at)) <= 0)) {
      break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace Testbed
