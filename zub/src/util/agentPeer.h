// Who owns the local listener behind a bus connection. The bus agent is a
// local root daemon; a connection to 127.0.0.1:<port> is only trusted when
// the listening socket that accepts it belongs to root.
//
// The kernel is asked over NETLINK_SOCK_DIAG for the TCP listeners on the
// port alone (a state and port filter), so the cost does not grow with the
// host's other connections. The reply is decoded by DecodeSockDiagReply, a
// pure function from bytes to sockets, and judged by JudgeListeners. Where
// the kernel cannot be asked (its socket diagnostics not loadable, or
// refused in a restricted container), the same sockets are read from
// /proc/net/tcp and /proc/net/tcp6, decoded by DecodeProcNetTcp.
#ifndef ZUB_UTIL_AGENT_PEER_H
#define ZUB_UTIL_AGENT_PEER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrvZub {

enum class ListenerOwner { Root, NotRoot, NotFound };

// Asks the kernel for listeners that take connections to 127.0.0.1:'port'
// (bound to 127.0.0.1 or to every address, IPv4 or dual-stack IPv6).
// NotRoot when any of them belongs to another user, whose uid goes to 'uid';
// NotFound when there is none, or when the kernel could not be asked (the
// caller then refuses the peer all the same).
ListenerOwner FindLoopbackListenerOwner(uint16_t port, unsigned &uid);

// FindLoopbackListenerOwner with how it was found, for the caller's log.
struct ListenerLookup {
  ListenerOwner owner = ListenerOwner::NotFound;
  unsigned uid = 0;         // with NotRoot
  bool fromProc = false;    // the kernel's socket diagnostics could not be asked
  int diagError = 0;        // then why (an errno, EPROTO when it answered nonsense)
  bool procFailed = false;  // /proc/net/tcp or tcp6 could not be read or decoded either
};
ListenerLookup LookUpLoopbackListener(uint16_t port);

// One socket of a sock_diag reply.
struct DiagSocket {
  uint8_t family = 0;        // AF_INET or AF_INET6
  uint8_t state = 0;         // TCP state (10 listening)
  uint16_t port = 0;         // local port, host order
  uint8_t address[16] = {};  // local address, network order (IPv4: first 4 bytes)
  uint32_t uid = 0;
  uint32_t inode = 0;
};

enum class DiagReplyStatus {
  kMore,       // every message was taken; the dump goes on in the next datagram
  kDone,       // the dump's end was reached
  kError,      // the kernel refused the request ('*error' holds its errno)
  kMalformed,  // a length does not fit what is left
};

// Decodes one datagram bytes[0..len) of the reply to dump request 'seq':
// appends each socket it reports to 'out'. Messages of another sequence
// number are skipped. Every length is checked against what is left; nothing
// past 'len' is read.
DiagReplyStatus DecodeSockDiagReply(const uint8_t *bytes, size_t len, uint32_t seq, std::vector<DiagSocket> *out,
                                    int *error);

// Decodes the lines of /proc/net/tcp ('family' AF_INET) or /proc/net/tcp6
// (AF_INET6) in bytes[0..len): appends each listening socket on 'port' to
// 'out'. Only whole lines are taken; '*used' says how many bytes they hold,
// so that the caller keeps the rest for its next read (with 'atEnd' the
// bytes are the file's last and a line without its end is taken too).
// False when a line is not of the kernel's form or longer than
// kProcNetMaxLine. The heading line is skipped.
constexpr size_t kProcNetMaxLine = 512;
bool DecodeProcNetTcp(const uint8_t *bytes, size_t len, bool atEnd, uint8_t family, uint16_t port,
                      std::vector<DiagSocket> *out, size_t *used);

// The owner verdict of FindLoopbackListenerOwner over decoded sockets: only
// listening sockets on 'port' that serve 127.0.0.1 count.
ListenerOwner JudgeListeners(const std::vector<DiagSocket> &sockets, uint16_t port, unsigned &uid);

namespace agentpeer_detail {
// The query of the kernel's socket diagnostics: appends the TCP listeners on
// 'port' of both families to 'out'; returns 0, or an errno when the kernel
// could not be asked. Tests replace it; null restores the kernel's.
using SockDiagQuery = int (*)(uint16_t port, std::vector<DiagSocket> *out);
void SetSockDiagQuery(SockDiagQuery query);
}  // namespace agentpeer_detail

}  // namespace OrvZub

#endif
