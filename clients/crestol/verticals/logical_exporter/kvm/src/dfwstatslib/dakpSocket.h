// The small socket functions of the firewall statistics library, shared by
// its clients of local Unix stream sockets. Every send is MSG_NOSIGNAL: the
// program installs no SIGPIPE handling of its own that it could rely on.
#ifndef DFWSTATSLIB_DAKP_SOCKET_H
#define DFWSTATSLIB_DAKP_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "le_deadline.h"

// Connects a Unix socket of 'type' to 'path', waiting no later than 'd'
// for room in a listener's backlog (a peer that stopped accepting must not
// hold the poll thread). Returns the descriptor, or minus a system error
// number (-ETIMEDOUT at the deadline). A path that does not fit a Unix
// address is refused with -ENAMETOOLONG instead of being cut, which would
// reach some other socket. The same wait bounds each later send on it.
int make_unix_client_socket_by(int type, const char *path, const le_deadline *d);

// The same within the switch budget from now.
int make_unix_client_socket(int type, const char *path);

// Reads exactly 'size' bytes into 'buf', retrying on EINTR and EAGAIN, and
// waiting no later than 'd' (a peer that accepts and never answers, or
// drips, must not hold the poll thread for ever). Returns false at end of
// stream, at the deadline (errno ETIMEDOUT) or on any other error.
bool socket_receive_by(int fd, void *buf, size_t size, const le_deadline *d);

// The same within the switch budget from now.
bool socket_receive(int fd, void *buf, size_t size);

// Writes all 'size' bytes of 'buf'. Returns false on an error, also when the
// peer has gone (no signal is raised).
bool socket_send(int fd, const void *buf, size_t size);

// 'v' from network to host byte order.
uint64_t ntohll(uint64_t v);

#endif
