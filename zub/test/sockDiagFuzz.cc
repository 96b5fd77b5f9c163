// Drives the decoder of the kernel's socket diagnostics replies with
// arbitrary datagrams (held in a buffer of exactly their size, so a read
// past the end is caught): it must stop at every broken length, never
// report more sockets than whole messages fit, and the verdict over what it
// decoded must name a uid only for a listener it found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agentPeer.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> datagram(data, data + size);
  std::vector<OrvZub::DiagSocket> sockets;
  int error = 0;
  OrvZub::DiagReplyStatus status = OrvZub::DecodeSockDiagReply(datagram.data(), datagram.size(), 1, &sockets, &error);
  // A socket message is a 16-byte header and a 72-byte body at least.
  Check(sockets.size() <= size / 88);
  Check(status == OrvZub::DiagReplyStatus::kError ? error > 0 : error == 0);
  for (uint16_t port : {static_cast<uint16_t>(9002), sockets.empty() ? static_cast<uint16_t>(0) : sockets[0].port}) {
    unsigned uid = 0;
    OrvZub::ListenerOwner owner = OrvZub::JudgeListeners(sockets, port, uid);
    bool listed = false;
    for (const OrvZub::DiagSocket &s : sockets) {
      listed = listed || (s.port == port && s.state == 10 && (owner != OrvZub::ListenerOwner::NotRoot || s.uid == uid));
    }
    Check(owner == OrvZub::ListenerOwner::NotFound || listed);
    Check(owner != OrvZub::ListenerOwner::NotRoot || uid != 0);
  }
  return 0;
}
