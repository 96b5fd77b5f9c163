// The host daemon's side of the opaque-network socket, for the tests of
// the agent's socket server: listens on the fixed path (inside the
// sandbox), accepts the agent, sends requests and reads replies.
#ifndef ORVA_KRY_TEST_FAKE_QUARD_H
#define ORVA_KRY_TEST_FAKE_QUARD_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "KryWire.h"
#include "QuardHandler.h"

namespace krytest {

// The daemon's side: listens where the daemon does, accepts the agent.
class FakeDaemon {
 public:
  FakeDaemon() {
    mkdir("/var/run/dravon", 0755);
    unlink(QuardHandler::kSocketPath);
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, QuardHandler::kSocketPath);
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
      throw std::runtime_error("cannot listen on the daemon socket");
    }
  }
  ~FakeDaemon() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  // The accepted connection; -1 before Accept.
  int Fd() const { return conn_; }
  // Waits for the agent to connect; false on time-out.
  bool Accept(int ms) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    if (conn_ >= 0) close(conn_);
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void Send(const void *data, size_t n) { ASSERT_EQ(static_cast<ssize_t>(n), write(conn_, data, n)); }
  void Send(const OpaqueNetworkMsg &m, const std::vector<uint8_t> &payload = {}) {
    uint8_t head[OpaqueNetworkMsg::kSize];
    EncodeOpaqueNetworkMsg(m, head);
    Send(head, sizeof head);
    if (!payload.empty()) Send(payload.data(), payload.size());
  }
  // Reads exactly n bytes within ms; the bytes read (fewer on time-out or
  // end of stream). 'eof' tells which.
  std::vector<uint8_t> Read(size_t n, int ms, bool *eof = nullptr) {
    std::vector<uint8_t> out;
    if (eof) *eof = false;
    while (out.size() < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      uint8_t buf[1024];
      ssize_t r = read(conn_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) {
        if (eof) *eof = true;
        break;
      }
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // One reply: header, then its payload.
  bool Reply(OpaqueNetworkMsg &m, std::string &payload, int ms = 30000) {
    std::vector<uint8_t> head = Read(OpaqueNetworkMsg::kSize, ms);
    if (head.size() != OpaqueNetworkMsg::kSize) return false;
    DecodeOpaqueNetworkMsg(head.data(), head.size(), m);
    std::vector<uint8_t> body = Read(m.dataLen, ms);
    payload.assign(body.begin(), body.end());
    return body.size() == m.dataLen;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
};

inline OpaqueNetworkMsg Msg(uint32_t opCode, uint32_t dataLen, const std::string &opId, uint32_t version = 1) {
  OpaqueNetworkMsg m;
  m.magic = OpaqueNetworkMsg::kMagic;
  m.version = version;
  m.ttl = 77;
  std::strncpy(m.opId, opId.c_str(), sizeof m.opId - 1);
  m.opCode = opCode;
  m.opResult = NETWORK_OP_PENDING;
  m.dataLen = dataLen;
  return m;
}

}  // namespace krytest

#endif
