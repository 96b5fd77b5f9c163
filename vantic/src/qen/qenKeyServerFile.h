// The key-server file of network encryption: the key manager's host and
// port as two whitespace-separated tokens. Pure; any thread.
#ifndef VANTIC_QEN_QENKEYSERVERFILE_H
#define VANTIC_QEN_QENKEYSERVERFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantic {

// What the file names, with the defaults for what it leaves out.
struct KeyServerFile {
  static const char kDefaultHost[];
  static const uint32_t kDefaultPort = 8992;
  // Larger files are refused, not read whole.
  static const size_t kMaxSize = 4096;

  std::string host = kDefaultHost;
  uint32_t port = kDefaultPort;
  // The port token when it was not a decimal number in 1-65535; the port
  // then keeps its default.
  bool badPort = false;
  std::string portToken;
};

// Reads 'text', the file's whole content: leading whitespace is skipped,
// the first token is the host (taken as it is), the second the port;
// anything after that is ignored, and a missing token keeps its default.
// The port is connected with 16 bits, so only 1-65535 is taken.
KeyServerFile ParseKeyServerFile(const std::string &text);

}  // namespace Vantic

#endif
