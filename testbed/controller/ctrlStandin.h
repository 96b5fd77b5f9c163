// A stand-in for one controller: a loopback TCP or TLS server that speaks
// the controller frame (15-byte header) with its own encoder and parser,
// records every frame that arrives and sends, on a test's request, HELLOs,
// keepalives, fragments and deliberately broken frames.
//
// Controllers are known to the agent by address, so each stand-in listens on
// an address of its own (127.0.0.2, 127.0.0.3, ... inside the sandbox) and
// on a port the kernel picks unless one is given.
#ifndef TESTBED_CONTROLLER_CTRLSTANDIN_H
#define TESTBED_CONTROLLER_CTRLSTANDIN_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Testbed {

typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

// Big-endian encoders.
Bytes U16(uint16_t v);
Bytes U32(uint32_t v);
Bytes Cat(std::initializer_list<Bytes> parts);

// One frame as the stand-in writes it; every field can be set wrong.
struct FrameFields {
  uint8_t version = 1;
  uint8_t marker[3] = {0xBA, 0xDB, 0xEE};
  uint8_t flags = 0;
  uint32_t sessionId = 0xFFFFFFFF;
  uint16_t protocolId = 0;
  uint16_t msgType = 0;
  Bytes payload;
  // When set, written as the length field instead of 15 + payload size.
  bool overrideLength = false;
  uint16_t length = 0;
};
Bytes BuildFrame(const FrameFields &fields);

// A TLV: type, length of the whole TLV (4 + value), value.
Bytes Tlv(uint16_t type, const Bytes &value);
// The session app's replies to an Open on 'sessionId' from a master at
// 'address' (see Options::answerSessionOpen).
std::vector<Bytes> SessionOpenAnswer(uint32_t sessionId, const std::string &address);
// A HELLO frame (type 0, protocol 1): header with 'version', the flags
// byte, then 'tlvs' as given.
Bytes HelloFrame(uint8_t version, const Bytes &tlvs, uint8_t helloFlags = 0x80);
// The 15-byte keepalive (type 0, protocol 2).
Bytes KeepaliveFrame();
// 'fields' cut into fragments of at most 'maxPktLen' bytes (all but the last
// with flags 0x80), each a whole frame.
std::vector<Bytes> Fragments(const FrameFields &fields, uint16_t maxPktLen);

// One frame received, in arrival order.
struct Frame {
  size_t connection = 0;  // 1 for the first accepted connection, 2 for the next...
  Bytes bytes;
  Clock::time_point at;

  uint16_t Length() const;
  uint16_t ProtocolId() const;
  uint16_t MsgType() const;
  uint8_t Flags() const;
};

class ControllerStandin {
 public:
  struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = 0;
    // TLS when both are set: the stand-in presents this certificate.
    std::string certFile;
    std::string keyFile;
    // TLS: ask the agent for its certificate; with 'rejectClientCert' fail
    // the handshake whatever it presents.
    bool requestClientCert = false;
    bool rejectClientCert = false;
    // TLS: offer TLS 1.2 only.
    bool tls12Only = false;
    // Answer every keepalive with one, as a live controller does.
    bool answerKeepalive = true;
    // Sent on every connection as soon as it is accepted (e.g. a HELLO).
    Bytes onAccept;
    // Plays the master controller's side of the session app's exchange: an
    // Open (type 257, control 1) is answered with Open ACK, a
    // MASTER_CONTROLLER naming this stand-in and the configuration
    // session's FullSync End (type 256, control 4), all on the Open's
    // session id.
    bool answerSessionOpen = false;
  };

  // Binds and starts serving; throws std::runtime_error when it cannot.
  explicit ControllerStandin(const Options &options);
  ~ControllerStandin();
  ControllerStandin(const ControllerStandin &) = delete;
  ControllerStandin &operator=(const ControllerStandin &) = delete;

  uint16_t Port() const { return port_; }
  const std::string &Address() const { return options_.address; }

  // Writes 'bytes' on the current connection; false when there is none, its
  // TLS handshake is not through, or the write failed.
  bool Send(const Bytes &bytes);
  // Stops (or resumes) every write of its own: no keepalive answers, no
  // HELLO on accept.
  void SetSilent(bool silent);
  // Changes what is sent on every new connection.
  void SetOnAccept(const Bytes &bytes);
  // Ends the current connection in order: the agent reads every byte sent
  // before it, then the end of the stream (never a reset); the stand-in
  // closes once the agent has closed its side.
  void CloseConnection();

  std::vector<Frame> Frames();
  std::vector<Clock::time_point> AcceptTimes();
  // Connections that ended (closed by the agent or by the stand-in, or a
  // failed TLS handshake).
  size_t ClosedConnections();
  // TLS handshakes that completed.
  size_t Handshakes();
  // Waits until 'done' holds for the frames received; returns whether it
  // did within 'timeout'.
  bool WaitFor(const std::function<bool(const std::vector<Frame> &)> &done, std::chrono::milliseconds timeout);
  bool WaitForAccepts(size_t n, std::chrono::milliseconds timeout);
  bool WaitForClosed(size_t n, std::chrono::milliseconds timeout);

 private:
  void Loop();
  void RunOnLoop(const std::function<void()> &job);
  void Accept();
  // Drives a TLS handshake in progress; false when it failed.
  void ContinueHandshake();
  void Greet();
  void ReadConnection();
  void DropConnection();
  bool WriteAll(const Bytes &bytes);

  const Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  SSL_CTX *ctx_ = nullptr;

  // Loop thread only.
  int connFd_ = -1;
  SSL *ssl_ = nullptr;
  bool handshaking_ = false;
  Bytes inbound_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool silent_ = false;
  Bytes onAccept_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Frame> frames_;
  std::vector<Clock::time_point> accepts_;
  size_t closed_ = 0;
  size_t handshakes_ = 0;

  std::thread thread_;
};

// Writes a self-signed certificate and its private key made by the openssl
// tool into 'dir' as <name>-cert.pem and <name>-key.pem. Returns whether
// the tool succeeded.
bool MakeCertificate(const std::string &dir, const std::string &name, std::string *certFile, std::string *keyFile);

// A new private temporary directory; removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string &dir);

}  // namespace Testbed

#endif
