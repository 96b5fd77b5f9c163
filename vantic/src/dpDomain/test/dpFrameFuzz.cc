// Frames from orv-agent as arbitrary bytes. A frame that decodes is one
// whose header total is its length, and its message encodes back to bytes
// that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dpDomain/orvaDPAdapter.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  com::dravon::orv::lcp::LcpDpMsg msg;
  if (Vantic::DecodeDpFrame(data, size, &msg) != Vantic::DpFrameResult::kOk) {
    return 0;
  }
  if (size < kDpMsgHdrLen || DpMsgTotalLenGet(data) != size) {
    abort();
  }
  std::string again = msg.SerializeAsString();
  std::string frame(kDpMsgHdrLen, '\0');
  DpMsgHdrSet(&frame[0], DP_MSG_GENERAL, static_cast<uint32_t>(kDpMsgHdrLen + again.size()));
  frame += again;
  com::dravon::orv::lcp::LcpDpMsg second;
  if (Vantic::DecodeDpFrame(reinterpret_cast<const unsigned char *>(frame.data()), frame.size(), &second) !=
          Vantic::DpFrameResult::kOk ||
      second.SerializeAsString() != again) {
    abort();
  }
  return 0;
}
