// Drives the decoder of /proc/net/tcp and tcp6 with arbitrary bytes (held in
// a buffer of exactly their size, so a read past the end is caught): every
// socket it keeps must be a listener on the port asked for, it never takes
// more than it was given, and feeding the same bytes in two reads, as the
// reader does, must give what one read gives.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "agentPeer.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

bool Same(const std::vector<OrvZub::DiagSocket> &a, const std::vector<OrvZub::DiagSocket> &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].port != b[i].port || a[i].uid != b[i].uid || a[i].inode != b[i].inode ||
        std::memcmp(a[i].address, b[i].address, sizeof a[i].address) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte picks the family and where the bytes are split.
  const uint8_t family = data[0] & 1 ? AF_INET6 : AF_INET;
  std::vector<uint8_t> text(data + 1, data + size);
  const size_t split = text.empty() ? 0 : (data[0] >> 1) % (text.size() + 1);

  std::vector<OrvZub::DiagSocket> whole;
  size_t used = 0;
  bool ok = OrvZub::DecodeProcNetTcp(text.data(), text.size(), true, family, 9002, &whole, &used);
  Check(used <= text.size());
  Check(!ok || used == text.size());
  for (const OrvZub::DiagSocket &s : whole) {
    Check(s.port == 9002 && s.state == 10 && s.family == family);
  }

  // Two reads: the first without the end, its rest kept for the second.
  std::vector<uint8_t> first(text.begin(), text.begin() + static_cast<long>(split));
  std::vector<OrvZub::DiagSocket> twice;
  size_t firstUsed = 0;
  bool ok1 = OrvZub::DecodeProcNetTcp(first.data(), first.size(), false, family, 9002, &twice, &firstUsed);
  Check(firstUsed <= first.size());
  if (ok1) {
    std::vector<uint8_t> rest(text.begin() + static_cast<long>(firstUsed), text.end());
    size_t restUsed = 0;
    bool ok2 = OrvZub::DecodeProcNetTcp(rest.data(), rest.size(), true, family, 9002, &twice, &restUsed);
    Check(ok2 == ok);
    if (ok) {
      Check(Same(whole, twice));
    }
  } else {
    Check(!ok);
  }
  return 0;
}
