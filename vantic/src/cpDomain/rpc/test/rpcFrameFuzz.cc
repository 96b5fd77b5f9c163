// Drives the RPC frame decoder over a byte stream as a connection reads it:
// 4-byte lengths, bounded, each followed by a body. Every request decoded
// must survive a reply built from its correlation id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cpDomain/rpc/rpcFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  while (size - at >= 4) {
    uint32_t n = Vantic::RpcBodyLength(data + at);
    at += 4;
    if (n > Vantic::kRpcMaxBody || n > size - at) {
      break;
    }
    com::dravon::orv::Frame frame;
    Vantic::RpcDecode kind = Vantic::DecodeRpcRequest(data + at, n, &frame);
    at += n;
    if (kind != Vantic::RpcDecode::kRequest) {
      continue;
    }
    if (!frame.has_headers() || frame.headers().type() != com::dravon::orv::Headers::RPC_REQUEST) {
      abort();
    }
    std::string reply = Vantic::EncodeRpcReply(frame.headers().correlationid(), com::dravon::orv::RPCError::SUCCESS, "",
                                               frame.serialized_payload());
    com::dravon::orv::Frame back;
    if (Vantic::RpcBodyLength(reinterpret_cast<const uint8_t *>(reply.data())) != reply.size() - 4 ||
        !back.ParseFromArray(reply.data() + 4, static_cast<int>(reply.size() - 4)) ||
        back.headers().correlationid() != frame.headers().correlationid()) {
      abort();
    }
  }
  return 0;
}
