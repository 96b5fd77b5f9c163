// The key-server file reader on any bytes: a host without whitespace, and
// a port that a 16-bit connect takes as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qen/qenKeyServerFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const Vantic::KeyServerFile file = Vantic::ParseKeyServerFile(text);
  if (file.host.empty() || file.host.find_first_of(" \t\n\r\v\f") != std::string::npos) {
    abort();
  }
  if (file.port < 1 || file.port > 65535 || (file.badPort && file.port != Vantic::KeyServerFile::kDefaultPort)) {
    abort();
  }
  if (file.host != Vantic::KeyServerFile::kDefaultHost && text.find(file.host) == std::string::npos) {
    abort();
  }
  return 0;
}
