// Who owns the local listener behind a bus connection. The bus agent is a
// local root daemon; a connection to 127.0.0.1:<port> is only trusted when
// the listening socket that accepts it belongs to root.
#ifndef ZUB_UTIL_AGENT_PEER_H
#define ZUB_UTIL_AGENT_PEER_H

#include <cstdint>

namespace OrvZub {

enum class ListenerOwner { Root, NotRoot, NotFound };

// Looks through the kernel's TCP tables for listeners that take connections
// to 127.0.0.1:'port' (bound to 127.0.0.1 or to every address, IPv4 or
// dual-stack IPv6). NotRoot when any of them belongs to another user, whose
// uid goes to 'uid'; NotFound when there is none.
ListenerOwner FindLoopbackListenerOwner(uint16_t port, unsigned &uid, const char *tcpPath = "/proc/net/tcp",
                                        const char *tcp6Path = "/proc/net/tcp6");

}  // namespace OrvZub

#endif
