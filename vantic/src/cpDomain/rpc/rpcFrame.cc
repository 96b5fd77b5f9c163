/*
 * Turns RPC frames into length-prefixed bytes and back: a received length is read, its body is
 * parsed and classified before dispatch, and a reply is built as a frame and given its length
 * last.
 */
#include "cpDomain/rpc/rpcFrame.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

namespace Vantic {

using com::dravon::orv::Frame;
using com::dravon::orv::Headers;
using com::dravon::orv::RPCError;

uint32_t RpcTcpFrame::GetSize() const { return ntohl(lengthField); }

uint32_t RpcBodyLength(const uint8_t *bytes) {
  // The bytes 00 00 01 02 give 258; the casts come before the shifts because a byte of 0x80 or
  // more, promoted to int, would not fit after a shift by 24.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

RpcDecode DecodeRpcRequest(const uint8_t *body, size_t length, Frame *frame) {
  frame->Clear();
  // The parser takes an int length, so a larger size is refused before the cast could change it.
  if (length > static_cast<size_t>(INT_MAX) || !frame->ParsePartialFromArray(body, static_cast<int>(length))) {
    return RpcDecode::kNotAFrame;
  }
  // An empty body parses as a frame without headers and ends here.
  if (!frame->has_headers() || frame->headers().type() != Headers::RPC_REQUEST) {
    return RpcDecode::kNotARequest;
  }
  return RpcDecode::kRequest;
}

std::string RpcLengthPrefixed(const std::string &body) {
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  std::string out(reinterpret_cast<const char *>(&n), sizeof n);
  out += body;
  return out;
}

std::string EncodeRpcReply(int32_t correlationId, RPCError::Error code, const std::string &errorText,
                           const std::string &payload) {
  Frame reply;
  Headers *h = reply.mutable_headers();
  h->set_type(Headers::RPC_RESPONSE);
  h->set_correlationid(correlationId);
  h->set_payloadtype(Headers::PROTOBUF);
  h->mutable_status()->set_error_code(code);
  if (!errorText.empty()) {
    h->mutable_status()->set_error_text(errorText);
  }
  reply.set_serialized_payload(payload);
  return RpcLengthPrefixed(reply.SerializeAsString());
}

}  // namespace Vantic
