// A listening socket on 127.0.0.1 with a port the kernel picks.
#ifndef ZUB_TEST_LOOPBACK_H
#define ZUB_TEST_LOOPBACK_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "zubSocket.h"

namespace zubtest {

// Starts 'server' listening; returns its port as text.
inline std::string ListenOnLoopback(OrvZub::ServerSocket &server) {
  server.Listen("0", "127.0.0.1");
  sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(server.GetDescriptor(), reinterpret_cast<sockaddr *>(&a), &len);
  return std::to_string(ntohs(a.sin_port));
}

}  // namespace zubtest

#endif
