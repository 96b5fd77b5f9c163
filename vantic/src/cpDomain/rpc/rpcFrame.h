// The wire form of the protobuf RPC server: a 4-byte big-endian body length,
// then one serialized Frame (rpc_framing). Pure functions of bytes, without
// logging; the connection logs what they report. Any thread.
#ifndef VANTIC_CPDOMAIN_RPC_RPCFRAME_H
#define VANTIC_CPDOMAIN_RPC_RPCFRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc_framing.pb.h"

namespace Vantic {

// The longest body a peer may announce; a longer one closes the connection
// before anything is allocated.
constexpr uint32_t kRpcMaxBody = 16u << 20;

// The read side of one connection: the length field as received and the
// body it announces.
struct RpcTcpFrame {
  bool expectingLength = true;
  uint32_t lengthField = 0;  // network byte order
  std::string body;

  // The body length in host order.
  uint32_t GetSize() const;
};

// Reads the big-endian body length at 'bytes' (4 bytes).
uint32_t RpcBodyLength(const uint8_t *bytes);

enum class RpcDecode {
  kRequest,      // a Frame whose headers say RPC_REQUEST
  kNotAFrame,    // the bytes do not parse as a Frame
  kNotARequest,  // a Frame of another type, or without headers
};

// Parses the 'length' bytes at 'body' into '*frame' and says whether it is
// a request to dispatch. A frame may lack fields the schema calls
// required; it is taken with what it holds.
RpcDecode DecodeRpcRequest(const uint8_t *body, size_t length, com::dravon::orv::Frame *frame);

// The length-prefixed reply to the request with 'correlationId': type
// RPC_RESPONSE, payload type PROTOBUF, the status, and 'payload'.
std::string EncodeRpcReply(int32_t correlationId, com::dravon::orv::RPCError::Error code, const std::string &errorText,
                           const std::string &payload);

// 'body' with its 4-byte big-endian length before it.
std::string RpcLengthPrefixed(const std::string &body);

}  // namespace Vantic

#endif
