// A frame from orv-agent as the adapter takes it: the length rule of the
// header, the parse of the LcpDpMsg it carries and the masked text that the
// logs show. What parses must serialize, parse again and print the same, and
// a frame written around it must pass the same rule.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dpMsg/dpMsg.h"
#include "lcp_dp.pb.h"
#include "msgPrint.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using com::dravon::orv::lcp::LcpDpMsg;
  if (size < kDpMsgHdrLen) {
    return 0;
  }
  const uint32_t total = DpMsgTotalLenGet(data);
  if (!DpMsgTotalLenValid(total) || total > size) {
    return 0;  // refused, or not whole yet
  }
  const uint32_t payload = DpMsgPayloadLenGet(data);
  Check(payload + kDpMsgHdrLen == total);

  LcpDpMsg msg;
  if (!msg.ParseFromArray(data + kDpMsgHdrLen, static_cast<int>(payload))) {
    return 0;
  }
  const std::string text = Vantic::MaskedDebugString(msg);
  const std::string line = Vantic::MaskedShortDebugString(msg);
  Check(line.find('\n') == std::string::npos);

  std::string wire;
  Check(msg.SerializeToString(&wire));
  LcpDpMsg again;
  Check(again.ParseFromString(wire));
  Check(Vantic::MaskedDebugString(again) == text);

  uint8_t *frame = DpMsgNew(DP_MSG_GENERAL, wire.size());
  Check(frame != nullptr);
  Check(DpMsgTotalLenValid(DpMsgTotalLenGet(frame)) == (wire.size() + kDpMsgHdrLen <= kDpMsgMaxLen));
  Check(DpMsgPayloadLenGet(frame) == wire.size());
  std::free(frame);
  return 0;
}
