// A stand-in for one key manager: a TLS server on a loopback address that
// reads key-manager frames (4-byte header, one KeyMgrMsg) with its own
// parser, records every request frame, and answers each request as its
// script says: keys for every entry, FAILURE entries, an empty answer, a
// header whose length field is below 4, silence, a close after the read,
// a late answer, an answer written in chunks, a key nobody asked for, the
// first key named for every entry, or keys of another policy. Each
// connection, too, goes as its own script says: served, closed right after
// the handshake, answered by a plaintext TLS alert, or held in the
// handshake (nothing said, or one byte a second).
// Every key it grants names the policy in the controller's byte order
// (each half of the request's key_policy_id reversed back), so the agent
// finds its policy again.
//
// One connection at a time: a new one replaces the current one.
#ifndef TESTBED_KEYMANAGER_KMSTANDIN_H
#define TESTBED_KEYMANAGER_KMSTANDIN_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace com {
namespace dravon {
namespace orv {
namespace qen {
class KeyMgrMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Testbed {

typedef std::vector<uint8_t> KmBytes;

// How the stand-in answers one request.
struct KmAnswer {
  enum Kind {
    kKeys,          // SUCCESS with key bytes for every entry
    kFailure,       // FAILURE, no key bytes, for every entry
    kEmpty,         // a KeyMgrMsg without entries
    kShortHeader,   // a header whose length field is 3, nothing else
    kSilent,        // nothing
    kClose,         // the connection is closed
    kForeignKey,    // kKeys, but the first key id is one nobody asked for
    kDuplicateKey,  // kKeys, every entry naming the first requested key
    kOtherPolicy,   // kKeys, every entry naming another policy
  };
  Kind kind = kKeys;
  std::chrono::milliseconds delay{0};
  // Written as chunks of these sizes, the rest as one last chunk, each
  // chunk its own TLS record some milliseconds after the one before.
  std::vector<size_t> chunks;
};

// How the stand-in takes one connection.
enum class KmConnection {
  kServe,                // handshake, then requests as the answer script says
  kCloseAfterHandshake,  // handshake, then the connection is closed
  kAlert,                // handshake, then a plaintext TLS alert for the request
  kStallHandshake,       // the ClientHello is read and nothing is ever said
  kDripHandshake,        // one byte a second of a TLS record that never ends
};

// The bytes of the answer 'kind' to 'request' (kKeys, kFailure, kEmpty,
// kForeignKey, kDuplicateKey, kOtherPolicy, kShortHeader; nothing for the
// others). Key bytes are enc_key_length / 8 long.
KmBytes KmAnswerFrame(const com::dravon::orv::qen::KeyMgrMsg &request, KmAnswer::Kind kind);

class KeyManagerStandin {
 public:
  typedef std::chrono::steady_clock Clock;

  // Binds 'address' (the kernel picks the port) and serves with the
  // certificate and key files given; throws std::runtime_error when it
  // cannot.
  KeyManagerStandin(const std::string &certFile, const std::string &keyFile, const std::string &address = "127.0.0.1");
  ~KeyManagerStandin();
  KeyManagerStandin(const KeyManagerStandin &) = delete;
  KeyManagerStandin &operator=(const KeyManagerStandin &) = delete;

  uint16_t Port() const { return port_; }
  const std::string &Address() const { return address_; }

  // The answers to the next requests, in order; the last one stays for
  // every request after it. The default answers keys.
  void Script(const std::vector<KmAnswer> &answers);
  // The ways of the next connections, in order; the last one stays. The
  // default serves.
  void ScriptConnections(const std::vector<KmConnection> &connections);

  // Every request frame, whole, in arrival order.
  std::vector<KmBytes> Requests();
  std::vector<Clock::time_point> AcceptTimes();
  // TLS handshakes that completed on the stand-in's side.
  size_t Handshakes();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);
  bool WaitForAccepts(size_t n, std::chrono::milliseconds timeout);

 private:
  void Loop();
  void Serve(int fd);
  // Reads one whole frame; false when the connection ended or the stand-in
  // stops.
  bool ReadFrame(SSL *ssl, int fd, KmBytes *frame);
  bool ReadSome(SSL *ssl, int fd, uint8_t *to, size_t count);
  // Waits until 'fd' is readable (true) or the stand-in stops or a new
  // connection waits (false).
  bool WaitReadable(SSL *ssl, int fd);
  KmAnswer NextAnswer();
  KmConnection NextConnection();
  // Holds 'fd' for 'kind' until the client goes, a new connection waits or
  // the stand-in stops.
  void Hold(int fd, KmConnection kind);
  bool Stopping();

  const std::string address_;
  SSL_CTX *ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<KmAnswer> script_;
  std::deque<KmConnection> connections_;
  std::vector<KmBytes> requests_;
  std::vector<Clock::time_point> accepts_;
  size_t handshakes_ = 0;

  std::thread thread_;
};

}  // namespace Testbed

#endif
