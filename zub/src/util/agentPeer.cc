#include "agentPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// The errno of a failed call; EPROTO when it left none.
int LastError() { return errno > 0 ? errno : EPROTO; }

// Sends one dump request and decodes its replies into 'out'. Returns 0, the
// kernel's errno for a refused request or a failed call, or EPROTO when it
// answered something unusable.
int Dump(int fd, uint8_t family, uint16_t port, uint32_t seq, std::vector<DiagSocket> *out) {
  DumpRequest request = MakeRequest(family, port, seq);
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return LastError();
  }
  std::vector<uint8_t> buffer(kReplyBuffer);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return LastError();
    }
    if (n == 0 || static_cast<size_t>(n) > buffer.size()) {
      return EPROTO;
    }
    int error = 0;
    switch (DecodeSockDiagReply(buffer.data(), static_cast<size_t>(n), seq, out, &error)) {
      case DiagReplyStatus::kMore:
        break;
      case DiagReplyStatus::kDone:
        return 0;
      case DiagReplyStatus::kError:
        return error > 0 ? error : EPROTO;
      case DiagReplyStatus::kMalformed:
        return EPROTO;
    }
  }
}

// The kernel's answer for both families, as agentpeer_detail::SockDiagQuery.
int AskKernel(uint16_t port, std::vector<DiagSocket> *out) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return LastError();
  }
  int v4 = Dump(fd, AF_INET, port, 1, out);
  // A kernel without IPv6 has no dual-stack listener to report.
  int v6 = v4 == 0 ? Dump(fd, AF_INET6, port, 2, out) : v4;
  close(fd);
  if (v4 != 0) {
    return v4;
  }
  return v6 == ENOENT || v6 == EAFNOSUPPORT ? 0 : v6;
}

std::atomic<agentpeer_detail::SockDiagQuery> gQuery{nullptr};

// Reads one of /proc/net/tcp and tcp6 a buffer at a time, keeping the
// sockets DecodeProcNetTcp finds. False when it cannot be read or decoded;
// a file that is not there, when 'optional', holds nothing.
bool ReadProcNet(const char *path, uint8_t family, uint16_t port, bool optional, std::vector<DiagSocket> *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return optional && errno == ENOENT;
  }
  std::vector<uint8_t> buffer(16 * 1024);
  size_t have = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    have += static_cast<size_t>(n);
    const bool atEnd = n == 0;
    size_t used = 0;
    if (!DecodeProcNetTcp(buffer.data(), have, atEnd, family, port, out, &used)) {
      ok = false;
      break;
    }
    if (atEnd) {
      break;
    }
    // What is left is part of one line, shorter than the buffer.
    std::memmove(buffer.data(), buffer.data() + used, have - used);
    have -= used;
  }
  close(fd);
  return ok;
}

// Bounded readers of one line of /proc/net/tcp: each takes its field at
// 'p', which never passes 'end', and fails on anything else.
struct LineReader {
  const uint8_t *p;
  const uint8_t *end;

  void SkipBlanks() {
    while (p < end && *p == ' ') {
      p++;
    }
  }
  // Exactly 'digits' hex digits (at most 8) into 'value'.
  bool Hex(size_t digits, uint32_t *value) {
    if (static_cast<size_t>(end - p) < digits) {
      return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < digits; i++) {
      uint8_t c = p[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return false;
      }
      v = v << 4 | d;
    }
    p += digits;
    *value = v;
    return true;
  }
  bool Char(uint8_t c) {
    if (p == end || *p != c) {
      return false;
    }
    p++;
    return true;
  }
  // A decimal number of at most 20 digits; the low 32 bits of what fits
  // 64 are kept where the kernel's field is wider.
  bool Decimal(uint64_t *value) {
    const uint8_t *start = p;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - start < 20) {
      v = v * 10 + (*p - '0');
      p++;
    }
    *value = v;
    return p > start && (p == end || *p == ' ');
  }
  // Any field up to the next blank.
  bool Field() {
    const uint8_t *start = p;
    while (p < end && *p != ' ') {
      p++;
    }
    return p > start;
  }
  // ADDRESS:PORT, the address as the kernel prints it: 32-bit words in
  // host order.
  bool Endpoint(uint8_t family, uint8_t *address, uint16_t *port) {
    const size_t words = family == AF_INET ? 1 : 4;
    for (size_t i = 0; i < words; i++) {
      uint32_t w;
      if (!Hex(8, &w)) {
        return false;
      }
      std::memcpy(address + 4 * i, &w, sizeof w);
    }
    uint32_t v;
    if (!Char(':') || !Hex(4, &v)) {
      return false;
    }
    *port = static_cast<uint16_t>(v);
    return p == end || *p == ' ';
  }
};

// One line without its end: "N: LOCAL REMOTE ST TX:RX TR:WHEN RETR UID
// TIMEOUT INODE ...". 'heading' is set for the file's first line.
bool DecodeProcNetLine(const uint8_t *line, size_t len, uint8_t family, DiagSocket *s, bool *heading) {
  LineReader r{line, line + len};
  *heading = false;
  r.SkipBlanks();
  if (r.end - r.p >= 2 && r.p[0] == 's' && r.p[1] == 'l' && (r.end - r.p == 2 || r.p[2] == ' ')) {
    *heading = true;
    return true;
  }
  const uint8_t *slotStart = r.p;
  while (r.p < r.end && *r.p >= '0' && *r.p <= '9' && r.p - slotStart < 20) {
    r.p++;
  }
  if (r.p == slotStart || !r.Char(':')) {
    return false;
  }
  uint8_t remote[16];
  uint16_t remotePort;
  uint32_t state;
  r.SkipBlanks();
  if (!r.Endpoint(family, s->address, &s->port)) {
    return false;
  }
  r.SkipBlanks();
  if (!r.Endpoint(family, remote, &remotePort)) {
    return false;
  }
  r.SkipBlanks();
  if (!r.Hex(2, &state)) {
    return false;
  }
  for (int i = 0; i < 3; i++) {  // queues, timer, retransmits
    r.SkipBlanks();
    if (!r.Field()) {
      return false;
    }
  }
  uint64_t uid;
  uint64_t inode;
  r.SkipBlanks();
  if (!r.Decimal(&uid) || uid > UINT32_MAX) {
    return false;
  }
  r.SkipBlanks();
  if (!r.Field()) {  // time-outs
    return false;
  }
  r.SkipBlanks();
  if (!r.Decimal(&inode)) {
    return false;
  }
  s->family = family;
  s->state = static_cast<uint8_t>(state);
  s->uid = static_cast<uint32_t>(uid);
  s->inode = static_cast<uint32_t>(inode);
  return true;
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

bool DecodeProcNetTcp(const uint8_t *bytes, size_t len, bool atEnd, uint8_t family, uint16_t port,
                      std::vector<DiagSocket> *out, size_t *used) {
  size_t p = 0;
  *used = 0;
  if (family != AF_INET && family != AF_INET6) {
    return false;
  }
  while (p < len) {
    const void *nl = std::memchr(bytes + p, '\n', len - p);
    size_t lineLen = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - (bytes + p)) : len - p;
    if (lineLen > kProcNetMaxLine) {
      return false;
    }
    if (!nl && !atEnd) {
      break;  // the rest of this line comes with the next read
    }
    DiagSocket s;
    bool heading;
    if (!DecodeProcNetLine(bytes + p, lineLen, family, &s, &heading)) {
      return false;
    }
    if (!heading && s.state == kTcpListen && s.port == port) {
      out->push_back(s);
    }
    p += lineLen + (nl ? 1 : 0);
    *used = p;
  }
  return true;
}

ListenerLookup LookUpLoopbackListener(uint16_t port) {
  ListenerLookup result;
  std::vector<DiagSocket> sockets;
  agentpeer_detail::SockDiagQuery query = gQuery.load();
  int error = query ? query(port, &sockets) : AskKernel(port, &sockets);
  if (error != 0) {
    // The kernel shows the same sockets, owners included, in /proc; slower
    // on a busy host, but only taken where it cannot be asked.
    result.fromProc = true;
    result.diagError = error;
    sockets.clear();
    if (!ReadProcNet("/proc/net/tcp", AF_INET, port, false, &sockets) ||
        !ReadProcNet("/proc/net/tcp6", AF_INET6, port, true, &sockets)) {
      result.procFailed = true;
      return result;
    }
  }
  result.owner = JudgeListeners(sockets, port, result.uid);
  return result;
}

ListenerOwner FindLoopbackListenerOwner(uint16_t port, unsigned &uid) {
  ListenerLookup lookup = LookUpLoopbackListener(port);
  if (lookup.owner == ListenerOwner::NotRoot) {
    uid = lookup.uid;
  }
  return lookup.owner;
}

void agentpeer_detail::SetSockDiagQuery(SockDiagQuery query) { gQuery.store(query); }

}  // namespace OrvZub
