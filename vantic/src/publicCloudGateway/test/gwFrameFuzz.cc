// A remote agent's byte stream as arbitrary bytes: cut into frames as a
// gateway connection cuts it (a header whose total is outside 6..16 MiB
// ends the stream), each frame decoded and taken apart into configuration
// items. Every item points into its message and has a type with a name;
// every decoded message frames back into bytes that decode to it again.
// Each payload is parsed in slices too, of a budget the frame's first two
// header bytes give (which the gateway does not read), and split into items
// in steps: both yield what the whole parse and split yield, refusals
// included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "dpDomain/orvaDPAdapter.h"
#include "dpMsg/dpMsg.h"
#include "framework/logger.h"
#include "lcp_dp.pb.h"
#include "publicCloudGateway/adapters/gwCodec.h"
#include "publicCloudGateway/adapters/gwSlicedParse.h"

using com::dravon::orv::lcp::LcpDpMsg;
using Vantic::PublicCloud::ConfigurationInfo;
using Vantic::PublicCloud::GwSlicedParse;

namespace {

// The sliced parse of a frame's payload; false when it failed.
bool ParseInSlices(const uint8_t *frame, size_t total, LcpDpMsg &msg) {
  size_t budget = static_cast<size_t>(frame[0]) | static_cast<size_t>(frame[1]) << 8;
  GwSlicedParse parse(frame + kDpMsgHdrLen, total - kDpMsgHdrLen, &msg);
  GwSlicedParse::Result result = GwSlicedParse::kMore;
  // Every step takes at least one byte.
  for (size_t steps = 0; result == GwSlicedParse::kMore; ++steps) {
    if (steps > total) {
      abort();
    }
    result = parse.Step(budget);
  }
  return result == GwSlicedParse::kDone;
}

bool Same(const ConfigurationInfo &a, const ConfigurationInfo &b) {
  return a.msg == b.msg && a.type == b.type && a.id == b.id && a.is_delete == b.is_delete &&
         a.is_complete == b.is_complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  size_t offset = 0;
  while (size - offset >= kDpMsgHdrLen) {
    uint32_t total = DpMsgTotalLenGet(data + offset);
    if (!DpMsgTotalLenValid(total) || total > size - offset) {
      break;
    }
    LcpDpMsg msg;
    bool whole = Vantic::DecodeDpFrame(data + offset, total, &msg) == Vantic::DpFrameResult::kOk;
    LcpDpMsg sliced;
    if (ParseInSlices(data + offset, total, sliced) != whole ||
        (whole && sliced.SerializeAsString() != msg.SerializeAsString())) {
      abort();
    }
    if (whole) {
      std::list<Vantic::PublicCloud::ConfigurationInfo> infos;
      bool end = false;
      Vantic::PublicCloud::GetConfigurationInfo_(msg, infos, end);
      std::list<ConfigurationInfo> stepped;
      Vantic::PublicCloud::GwSplitCursor cursor;
      bool steppedEnd = false;
      for (size_t steps = 0; !Vantic::PublicCloud::GetConfigurationInfoSlice(msg, cursor, data[offset + 1] % 4,
                                                                             stepped, steppedEnd);
           ++steps) {
        if (steps > total) {
          abort();
        }
      }
      if (steppedEnd != end || !std::equal(infos.begin(), infos.end(), stepped.begin(), stepped.end(), Same)) {
        abort();
      }
      for (const Vantic::PublicCloud::ConfigurationInfo &info : infos) {
        if (info.msg == nullptr || info.type == Vantic::PublicCloud::CONFIG_TYPE_INVALID ||
            Vantic::PublicCloud::ConfigurationTypeName(info.type).empty() || (info.is_delete && !info.is_complete)) {
          abort();
        }
      }
      std::string frame = Vantic::PublicCloud::EncodeGwFrame(0, msg);
      LcpDpMsg again;
      if (frame.empty() ||
          Vantic::DecodeDpFrame(reinterpret_cast<const unsigned char *>(frame.data()), frame.size(), &again) !=
              Vantic::DpFrameResult::kOk ||
          again.SerializeAsString() != msg.SerializeAsString()) {
        abort();
      }
    }
    offset += total;
  }
  return 0;
}
