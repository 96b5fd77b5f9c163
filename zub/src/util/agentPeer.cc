#include "agentPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace OrvZub {

namespace {

const uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's TCP states
const size_t kReplyBuffer = 32 * 1024;

bool ServesLoopback(const DiagSocket &s) {
  static const uint8_t kLoopback4[4] = {127, 0, 0, 1};
  static const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static const uint8_t kAny[16] = {};
  if (s.family == AF_INET) {
    return std::memcmp(s.address, kLoopback4, 4) == 0 || std::memcmp(s.address, kAny, 4) == 0;
  }
  if (s.family == AF_INET6) {
    return std::memcmp(s.address, kMapped, 16) == 0 || std::memcmp(s.address, kAny, 16) == 0;
  }
  return false;
}

// A dump of the TCP listeners of 'family' whose local port is 'port': the
// state filter keeps the kernel to its listening table, and the bytecode
// (port >= P, then port <= P) to the one port.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr filter;
  inet_diag_bc_op ops[4];
};

DumpRequest MakeRequest(uint8_t family, uint16_t port, uint32_t seq) {
  DumpRequest r;
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = seq;
  r.request.sdiag_family = family;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = 1u << kTcpListen;
  r.request.id.idiag_sport = htons(port);
  r.filter.nla_len = sizeof r.filter + sizeof r.ops;
  r.filter.nla_type = INET_DIAG_REQ_BYTECODE;
  // Each comparison is an op and an operand; a failed one jumps past the
  // end (4 bytes beyond), which rejects the socket.
  r.ops[0] = {INET_DIAG_BC_S_GE, 8, 20};
  r.ops[1] = {0, 0, port};
  r.ops[2] = {INET_DIAG_BC_S_LE, 8, 12};
  r.ops[3] = {0, 0, port};
  return r;
}

// Sends one dump request and decodes its replies into 'out'. Returns 0, the
// kernel's errno for a refused request, or -1 when it could not be asked or
// answered something unusable.
int Dump(int fd, uint8_t family, uint16_t port, uint32_t seq, std::vector<DiagSocket> *out) {
  DumpRequest request = MakeRequest(family, port, seq);
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return -1;
  }
  std::vector<uint8_t> buffer(kReplyBuffer);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || static_cast<size_t>(n) > buffer.size()) {
      return -1;
    }
    int error = 0;
    switch (DecodeSockDiagReply(buffer.data(), static_cast<size_t>(n), seq, out, &error)) {
      case DiagReplyStatus::kMore:
        break;
      case DiagReplyStatus::kDone:
        return 0;
      case DiagReplyStatus::kError:
        return error > 0 ? error : -1;
      case DiagReplyStatus::kMalformed:
        return -1;
    }
  }
}

// The errno of a negative status in a reply; a value no errno has becomes
// EPROTO.
int ErrnoOf(int32_t status) { return status < 0 && status >= -4095 ? -status : EPROTO; }

}  // namespace

DiagReplyStatus DecodeSockDiagReply(const uint8_t *bytes, size_t len, uint32_t seq, std::vector<DiagSocket> *out,
                                    int *error) {
  size_t p = 0;
  while (len - p >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, bytes + p, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > len - p) {
      return DiagReplyStatus::kMalformed;
    }
    const uint8_t *payload = bytes + p + sizeof header;
    const size_t payloadLen = header.nlmsg_len - sizeof header;
    // The next message starts at the aligned end of this one, or the
    // datagram ends.
    const size_t aligned = NLMSG_ALIGN(header.nlmsg_len);
    p += aligned < len - p ? aligned : len - p;
    if (header.nlmsg_seq != seq) {
      continue;
    }
    if (header.nlmsg_type == NLMSG_DONE) {
      // Newer kernels end a dump with its status.
      int32_t status = 0;
      if (payloadLen >= sizeof status) {
        std::memcpy(&status, payload, sizeof status);
      }
      if (status < 0) {
        *error = ErrnoOf(status);
        return DiagReplyStatus::kError;
      }
      return DiagReplyStatus::kDone;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      int32_t status;
      if (payloadLen < sizeof status) {
        return DiagReplyStatus::kMalformed;
      }
      std::memcpy(&status, payload, sizeof status);
      if (status == 0) {
        return DiagReplyStatus::kDone;  // an acknowledgement ends the exchange too
      }
      *error = ErrnoOf(status);
      return DiagReplyStatus::kError;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
      continue;
    }
    inet_diag_msg msg;
    if (payloadLen < sizeof msg) {
      return DiagReplyStatus::kMalformed;
    }
    std::memcpy(&msg, payload, sizeof msg);
    DiagSocket s;
    s.family = msg.idiag_family;
    s.state = msg.idiag_state;
    s.port = ntohs(msg.id.idiag_sport);
    std::memcpy(s.address, msg.id.idiag_src, sizeof s.address);
    s.uid = msg.idiag_uid;
    s.inode = msg.idiag_inode;
    out->push_back(s);
  }
  // Bytes too few for a header can only be the tail of a broken datagram.
  return p == len ? DiagReplyStatus::kMore : DiagReplyStatus::kMalformed;
}

ListenerOwner JudgeListeners(const std::vector<DiagSocket> &sockets, uint16_t port, unsigned &uid) {
  bool found = false;
  bool foreign = false;
  for (const DiagSocket &s : sockets) {
    if (s.state != kTcpListen || s.port != port || !ServesLoopback(s)) {
      continue;
    }
    found = true;
    if (s.uid != 0) {
      foreign = true;
      uid = s.uid;
    }
  }
  if (foreign) {
    return ListenerOwner::NotRoot;
  }
  return found ? ListenerOwner::Root : ListenerOwner::NotFound;
}

ListenerOwner FindLoopbackListenerOwner(uint16_t port, unsigned &uid) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return ListenerOwner::NotFound;
  }
  std::vector<DiagSocket> sockets;
  int v4 = Dump(fd, AF_INET, port, 1, &sockets);
  // A kernel without IPv6 has no dual-stack listener to report.
  int v6 = v4 == 0 ? Dump(fd, AF_INET6, port, 2, &sockets) : v4;
  close(fd);
  if (v4 != 0 || (v6 != 0 && v6 != ENOENT && v6 != EAFNOSUPPORT)) {
    return ListenerOwner::NotFound;
  }
  return JudgeListeners(sockets, port, uid);
}

}  // namespace OrvZub
