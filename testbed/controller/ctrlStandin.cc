/*
 * Plays the controller's end of the agent's link, over plain TCP or TLS, and records what arrives.
 * One thread runs Loop, which polls a wake pipe, the listening socket and at most one connection;
 * it accepts, greets, cuts the incoming bytes into frames and answers keepalives and session opens
 * if the options ask for it. The connection's state belongs to that thread, so Send and
 * CloseConnection hand it jobs and wait. Frames, counters and settings are shared under mu_, and
 * cv_ wakes the waiting calls when a frame or counter is added. The free functions build frames
 * and make certificates and temporary directories.
 */
#include "ctrlStandin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>

namespace Testbed {

Bytes U16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes U32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
               static_cast<uint8_t>(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Builds the three frames that answer a session open, all with the caller's session id: an
// acknowledgement, the master controller's address and a closing message.
std::vector<Bytes> SessionOpenAnswer(uint32_t sessionId, const std::string &address) {
  in_addr addr{};
  inet_pton(AF_INET, address.c_str(), &addr);
  uint32_t ipv4 = ntohl(addr.s_addr);
  // CcpLcpOrvConfigMsg { type: MASTER_CONTROLLER master_controller { ip { ipv4 } } },
  // encoded by hand: the stand-in has no schema of its own.
  Bytes varint;
  for (uint32_t v = ipv4;; v >>= 7) {
    if (v < 0x80) {
      varint.push_back(static_cast<uint8_t>(v));
      break;
    }
    varint.push_back(static_cast<uint8_t>(v | 0x80));
  }
  Bytes ip = Cat({Bytes{0x08}, varint});
  Bytes controller = Cat({Bytes{0x12, static_cast<uint8_t>(ip.size())}, ip});
  Bytes master = Cat({Bytes{0x00, 0x08, 0x01, 0x12, static_cast<uint8_t>(controller.size())}, controller});
  FrameFields ack;
  ack.sessionId = sessionId;
  ack.protocolId = 4;
  ack.msgType = 257;
  ack.payload = {0x02};
  FrameFields named = ack;
  named.protocolId = 7;
  named.payload = master;
  FrameFields end = ack;
  end.msgType = 256;
  end.payload = {0x04};
  return {BuildFrame(ack), BuildFrame(named), BuildFrame(end)};
}

// The header is 15 bytes (1 version, 3 marker, 1 flags, 4 session, 2 protocol, 2 length, 2 type)
// and counts in the length, so a payload must not exceed 65520 bytes. With overrideLength the
// given length is written whatever the payload's size, which lets a test send a broken frame.
Bytes BuildFrame(const FrameFields &fields) {
  uint16_t length = fields.overrideLength ? fields.length : static_cast<uint16_t>(15 + fields.payload.size());
  Bytes out = Cat({Bytes{fields.version, fields.marker[0], fields.marker[1], fields.marker[2], fields.flags},
                   U32(fields.sessionId), U16(fields.protocolId), U16(length), U16(fields.msgType), fields.payload});
  return out;
}

Bytes Tlv(uint16_t type, const Bytes &value) {
  return Cat({U16(type), U16(static_cast<uint16_t>(4 + value.size())), value});
}

Bytes HelloFrame(uint8_t version, const Bytes &tlvs, uint8_t helloFlags) {
  FrameFields fields;
  fields.version = version;
  fields.protocolId = 1;
  fields.payload = Cat({Bytes{helloFlags}, tlvs});
  return BuildFrame(fields);
}

Bytes KeepaliveFrame() {
  FrameFields fields;
  fields.protocolId = 2;
  return BuildFrame(fields);
}

// Splits the payload over frames of at most maxPktLen bytes, which must be above 15 or the loop
// would not advance. Each part but the last has flags 0x80, replacing the caller's flags: 250
// bytes at maxPktLen 115 give parts of 100, 100 and 50 with flags 0x80, 0x80 and 0. An empty
// payload gives no frame.
std::vector<Bytes> Fragments(const FrameFields &fields, uint16_t maxPktLen) {
  std::vector<Bytes> out;
  size_t room = maxPktLen - 15;
  for (size_t at = 0; at < fields.payload.size(); at += room) {
    size_t n = std::min(room, fields.payload.size() - at);
    FrameFields part = fields;
    part.payload.assign(fields.payload.begin() + at, fields.payload.begin() + at + n);
    part.flags = at + n < fields.payload.size() ? 0x80 : 0;
    out.push_back(BuildFrame(part));
  }
  return out;
}

// The length as the sender wrote it, which for a broken header differs from bytes.size(). These
// readers need the 15 header bytes; ReadConnection records no shorter frame.
uint16_t Frame::Length() const { return static_cast<uint16_t>(bytes[11] << 8 | bytes[12]); }
uint16_t Frame::ProtocolId() const { return static_cast<uint16_t>(bytes[9] << 8 | bytes[10]); }
uint16_t Frame::MsgType() const { return static_cast<uint16_t>(bytes[13] << 8 | bytes[14]); }
uint8_t Frame::Flags() const { return bytes[4]; }

namespace {

// Also empties the calling thread's OpenSSL error queue, since SSL_get_error can misjudge a later
// call when old entries remain.
std::string SslErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += buf;
    text += "; ";
  }
  return text;
}

// The return value decides the handshake whatever OpenSSL found: 0 fails it, 1 goes on even with a
// self-signed certificate.
int RejectAll(int, X509_STORE_CTX *) { return 0; }
int AcceptAny(int, X509_STORE_CTX *) { return 1; }

}  // namespace

ControllerStandin::ControllerStandin(const Options &options) : options_(options), onAccept_(options.onAccept) {
  // TLS writes (session tickets after the handshake, answers) may meet a
  // peer that has gone; that must end the connection, not the test
  // program, as it does not end the agent (which ignores SIGPIPE too).
  signal(SIGPIPE, SIG_IGN);
  if (!options_.certFile.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || !SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) ||
        SSL_CTX_use_certificate_chain_file(ctx_, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::string err = SslErrors();
      if (ctx_) {
        SSL_CTX_free(ctx_);
      }
      // The destructor does not run when the constructor throws, so each failure path releases by
      // hand what it has acquired.
      throw std::runtime_error("stand-in TLS context: " + err);
    }
    if (options_.tls12Only) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    }
    // In both modes an agent that sends no certificate fails the handshake; the callback only
    // judges one that was sent.
    if (options_.requestClientCert || options_.rejectClientCert) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         options_.rejectClientCert ? RejectAll : AcceptAny);
    }
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.port);
  if (listenFd_ < 0 || inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr) != 1 ||
      bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listenFd_, 8) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    std::string err = std::strerror(errno);
    if (listenFd_ >= 0) {
      close(listenFd_);
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
    }
    throw std::runtime_error("stand-in on " + options_.address + ": " + err);
  }
  // With port 0 the system picks a free port, and port_ must hold that one.
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because Loop uses the sockets, the pipe and the TLS context at once.
  thread_ = std::thread(&ControllerStandin::Loop, this);
}

// The flag is set before the wake byte, so Loop sees it when poll returns. Only after the join may
// this thread touch the connection. Calls to Send and CloseConnection must have returned by then,
// since Loop leaves pending jobs unrun when it stops.
ControllerStandin::~ControllerStandin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  char b = 0;
  (void)!write(wake_[1], &b, 1);
  thread_.join();
  DropConnection();
  close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
  if (ctx_) {
    SSL_CTX_free(ctx_);
  }
}

// Runs the job on the loop thread and blocks until it is done, which is why the queued lambda may
// capture locals by reference. Calling it from the loop thread, and so from within a job, would
// wait for ever.
void ControllerStandin::RunOnLoop(const std::function<void()> &job) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back([&] {
      job();
      done.set_value();
    });
  }
  char b = 0;
  (void)!write(wake_[1], &b, 1);
  done.get_future().wait();
}

// False when there is no connection, its handshake is still running or a write fails. True means
// the bytes were handed to the socket, not that the agent has read them.
bool ControllerStandin::Send(const Bytes &bytes) {
  bool ok = false;
  RunOnLoop([&] { ok = WriteAll(bytes); });
  return ok;
}

// Holds back the greeting and the automatic answers; frames are still recorded and Send still
// writes.
void ControllerStandin::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

// Greet reads this when it runs, so under TLS a change made during the handshake still counts for
// that connection.
void ControllerStandin::SetOnAccept(const Bytes &bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  onAccept_ = bytes;
}

// A connection still in its handshake is dropped at once. Otherwise only the sending side is shut,
// and closed_ rises later, when DropConnection runs; WaitForClosed waits for that.
void ControllerStandin::CloseConnection() {
  RunOnLoop([this] {
    if (connFd_ < 0 || handshaking_) {
      DropConnection();
      return;
    }
    // The end of the stream after every byte sent, and the socket closed
    // only once the agent has closed its side and all it wrote has been
    // read: a close with bytes unread would reset the connection, and the
    // agent would see a reset or an end depending on which came first.
    shutdown(connFd_, SHUT_WR);
  });
}

std::vector<Frame> ControllerStandin::Frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::vector<Clock::time_point> ControllerStandin::AcceptTimes() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepts_;
}

size_t ControllerStandin::Handshakes() {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

size_t ControllerStandin::ClosedConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Frames recorded before the call count too, since the list is never emptied. The predicate runs
// with mu_ held, so it must not call Frames or another method that takes the lock.
bool ControllerStandin::WaitFor(const std::function<bool(const std::vector<Frame> &)> &done,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(frames_); });
}

// Counts from the start of the object: to wait for a reconnect after the first connection, pass 2.
bool ControllerStandin::WaitForAccepts(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepts_.size() >= n; });
}

bool ControllerStandin::WaitForClosed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

// Repeats until partial writes add up to the whole. It relies on a blocking socket, because a
// result of 0 or less is taken as failure; the connection is not dropped here.
bool ControllerStandin::WriteAll(const Bytes &bytes) {
  if (connFd_ < 0 || handshaking_) {
    return false;
  }
  size_t at = 0;
  while (at < bytes.size()) {
    int n;
    if (ssl_) {
      n = SSL_write(ssl_, bytes.data() + at, static_cast<int>(bytes.size() - at));
    } else {
      n = static_cast<int>(send(connFd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL));
    }
    if (n <= 0) {
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

// Takes mu_ itself, so it must be called without it. The early return makes closed_ rise once per
// connection, and clearing inbound_ keeps half a frame from being joined to the next connection's
// bytes.
void ControllerStandin::DropConnection() {
  if (connFd_ < 0) {
    return;
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  close(connFd_);
  connFd_ = -1;
  handshaking_ = false;
  inbound_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  ++closed_;
  cv_.notify_all();
}

void ControllerStandin::Accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // A newer connection from the agent replaces an older one.
  DropConnection();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any handshake, so a connection whose handshake fails counts as accepted as
    // well.
    accepts_.push_back(Clock::now());
    cv_.notify_all();
  }
  if (!ctx_) {
    Greet();
    return;
  }
  // The handshake runs from the poll loop, so that an agent that never
  // starts it holds nothing up.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd);
  SSL_set_accept_state(ssl_);
  handshaking_ = true;
  ContinueHandshake();
}

void ControllerStandin::ContinueHandshake() {
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    // Cleared before Greet, because WriteAll refuses while it is set; the socket goes back to
    // blocking for the same reason, as plain reads and writes do not retry.
    handshaking_ = false;
    fcntl(connFd_, F_SETFL, fcntl(connFd_, F_GETFL) & ~O_NONBLOCK);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++handshakes_;
      cv_.notify_all();
    }
    Greet();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    SslErrors();
    handshaking_ = false;
    DropConnection();
  }
}

// Copies the greeting under the lock and writes it without, so that a blocked write does not hold
// up the test's threads.
void ControllerStandin::Greet() {
  Bytes greeting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!silent_) {
      greeting = onAccept_;
    }
  }
  if (!greeting.empty()) {
    WriteAll(greeting);
  }
}

void ControllerStandin::ReadConnection() {
  uint8_t buf[16384];
  for (;;) {
    int n;
    if (ssl_) {
      n = SSL_read(ssl_, buf, sizeof buf);
    } else {
      n = static_cast<int>(recv(connFd_, buf, sizeof buf, 0));
    }
    if (n <= 0) {
      DropConnection();
      return;
    }
    inbound_.insert(inbound_.end(), buf, buf + n);
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so poll would not
    // report them; they are read out now.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      break;
    }
  }
  std::vector<Frame> got;
  size_t at = 0;
  while (inbound_.size() - at >= 15) {
    uint16_t length = static_cast<uint16_t>(inbound_[at + 11] << 8 | inbound_[at + 12]);
    if (length < 15) {
      // Nothing after a broken header can be framed: record it whole.
      length = static_cast<uint16_t>(inbound_.size() - at);
    }
    // An incomplete frame stays in inbound_ for the next read. With 40 bytes held and frames of 15
    // and 30, the first is taken and the other 25 bytes wait for 5 more.
    if (inbound_.size() - at < length) {
      break;
    }
    Frame f;
    f.bytes.assign(inbound_.begin() + at, inbound_.begin() + at + length);
    f.at = Clock::now();
    got.push_back(std::move(f));
    at += length;
  }
  inbound_.erase(inbound_.begin(), inbound_.begin() + at);
  if (got.empty()) {
    return;
  }
  bool answer;
  size_t keepalives = 0;
  std::vector<uint32_t> opens;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answer = options_.answerKeepalive && !silent_;
    for (Frame &f : got) {
      // The connection's number, counted from 1; accepts_ grows only on this thread, so it still
      // names the one just read.
      f.connection = accepts_.size();
      if (f.bytes.size() == 15 && f.MsgType() == 0 && f.ProtocolId() == 2) {
        ++keepalives;
      }
      // The size test comes before the look at byte 15, the first payload byte. The session id in
      // bytes 5 to 8 goes back in the answer.
      if (options_.answerSessionOpen && !silent_ && f.bytes.size() >= 16 && f.MsgType() == 257 && f.ProtocolId() == 4 &&
          f.bytes[15] == 1) {
        opens.push_back(static_cast<uint32_t>(f.bytes[5]) << 24 | f.bytes[6] << 16 | f.bytes[7] << 8 | f.bytes[8]);
      }
      // Moved last, since the tests above still read its bytes.
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Written after the lock is released and the frames are recorded, keepalive answers first
  // whatever the order of arrival.
  for (size_t i = 0; answer && i < keepalives; ++i) {
    WriteAll(KeepaliveFrame());
  }
  for (uint32_t id : opens) {
    for (const Bytes &frame : SessionOpenAnswer(id, options_.address)) {
      WriteAll(frame);
    }
  }
}

void ControllerStandin::Loop() {
  for (;;) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {connFd_, POLLIN, 0}};
    int count = connFd_ >= 0 ? 3 : 2;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[0].revents) {
      // One read may take the wake bytes of several jobs. None is lost, as each job is queued
      // before its byte is written and the whole queue is taken below.
      char b[64];
      (void)!read(wake_[0], b, sizeof b);
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
          return;
        }
        // Taken out so that jobs run without mu_, which DropConnection needs.
        jobs.swap(jobs_);
      }
      for (std::function<void()> &job : jobs) {
        job();
      }
    }
    // A job may have dropped the connection since poll, hence the second look at connFd_. This
    // comes before Accept, which replaces the connection and would leave these events belonging to
    // the old one.
    if (count == 3 && connFd_ >= 0 && fds[2].revents) {
      if (handshaking_) {
        ContinueHandshake();
      } else {
        ReadConnection();
      }
    }
    if (fds[1].revents) {
      Accept();
    }
  }
}

namespace {

// Runs 'argv' without a shell, its output discarded; returns whether it
// exited with status 0.
bool Run(const std::vector<std::string> &argv) {
  // Built before the fork: the test programs have threads, and a child that
  // allocates can wait for ever on an allocator lock one of them held.
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // Returns only on failure; _exit then ends the child without running the parent's exit
    // handlers or flushing its copied buffers, and 127 makes Run return false.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Makes a self-signed certificate valid for two days and a key without a passphrase, so that
// loading it never prompts. Needs the openssl program on the PATH; both paths are set even when it
// fails.
bool MakeCertificate(const std::string &dir, const std::string &name, std::string *certFile, std::string *keyFile) {
  *certFile = dir + "/" + name + "-cert.pem";
  *keyFile = dir + "/" + name + "-key.pem";
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
              "2", "-subj", "/CN=" + name, "-keyout", *keyFile, "-out", *certFile});
}

std::string MakeTempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orv-ctrl.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return buf.data();
}

// Does its best and reports nothing: an empty name is skipped and errors are dropped.
void RemoveTree(const std::string &dir) {
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace Testbed
