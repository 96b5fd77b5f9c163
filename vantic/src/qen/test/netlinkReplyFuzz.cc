// Fuzz entry of the netlink reply reader: any bytes, every reader, with
// and without MSG_TRUNC; what they report must stay within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qen/netlinkReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (bool truncated : {false, true}) {
    Vantic::NetlinkAck ack = Vantic::DecodeNetlinkAck(data, size, 0, 0, truncated);
    if (ack.kind == Vantic::NetlinkAck::kRemnant && (ack.length == 0 || ack.length >= 16 || ack.length > size)) {
      abort();
    }
    if (ack.kind == Vantic::NetlinkAck::kRefused && ack.error <= 0) {
      abort();
    }
    if (static_cast<size_t>(ack.unexpected) * 16 > size) {
      abort();
    }
  }
  std::vector<Vantic::XfrmObject> objects;
  Vantic::XfrmDump dump = Vantic::DecodeXfrmDump(data, size, 0, 0, &objects);
  if (objects.size() * (16 + sizeof(xfrm_userpolicy_info)) > size) {
    abort();
  }
  if (dump.kind == Vantic::XfrmDump::kRefused && dump.error <= 0) {
    abort();
  }
  // A get finds its object only where the dump reader read one.
  Vantic::XfrmObject object;
  Vantic::XfrmGet get = Vantic::DecodeXfrmGet(data, size, 0, 0, &object);
  if ((get.kind == Vantic::XfrmGet::kFound) != (dump.kind == Vantic::XfrmDump::kMore && !objects.empty())) {
    abort();
  }
  if (get.kind == Vantic::XfrmGet::kRefused && get.error <= 0) {
    abort();
  }
  return 0;
}
