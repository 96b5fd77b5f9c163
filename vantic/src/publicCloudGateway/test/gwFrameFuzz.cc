// A remote agent's byte stream as arbitrary bytes: cut into frames as a
// gateway connection cuts it (a header whose total is outside 6..16 MiB
// ends the stream), each frame decoded and taken apart into configuration
// items. Every item points into its message and has a type with a name;
// every decoded message frames back into bytes that decode to it again.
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

using com::dravon::orv::lcp::LcpDpMsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Vantic::Logger::logLevel = Vantic::LVL_NONE;
  size_t offset = 0;
  while (size - offset >= kDpMsgHdrLen) {
    uint32_t total = DpMsgTotalLenGet(data + offset);
    if (!DpMsgTotalLenValid(total) || total > size - offset) {
      break;
    }
    LcpDpMsg msg;
    if (Vantic::DecodeDpFrame(data + offset, total, &msg) == Vantic::DpFrameResult::kOk) {
      std::list<Vantic::PublicCloud::ConfigurationInfo> infos;
      bool end = false;
      Vantic::PublicCloud::GetConfigurationInfo_(msg, infos, end);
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
