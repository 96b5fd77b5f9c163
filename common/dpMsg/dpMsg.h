// The DpMsg frame: a 6-byte header followed by one serialized LcpDpMsg. It is
// the unit of the link to orv-agent and of the public cloud gateway's
// connections to remote host agents. Stateless helpers; any thread.
#ifndef COMMON_DPMSG_DPMSG_H
#define COMMON_DPMSG_DPMSG_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The header as it lies on the wire; the length is big-endian.
struct DpMsgHdr {
  uint8_t flags;        // bit 7 a flag, bits 0-6 unused; written 0
  uint8_t type;         // the kind of the payload, DpMsgKind; receivers ignore it
  uint8_t totalLen[4];  // length of the whole frame, this header included
};
static_assert(sizeof(DpMsgHdr) == 6, "DpMsgHdr is 6 bytes on the wire");

const uint32_t kDpMsgHdrLen = sizeof(DpMsgHdr);

// The largest frame a receiver takes from a peer. The length field is 32 bits
// wide; a peer's length is checked against this before anything is allocated.
const uint32_t kDpMsgMaxLen = 16u * 1024 * 1024;

// What the payload carries, chosen by the writer.
enum DpMsgKind : uint8_t {
  DP_MSG_GENERAL = 1,  // configuration, L2, sessions, full sync, trace, L3
  DP_MSG_FIREWALL = 2,
  DP_MSG_QEN = 3,  // network encryption
  DP_MSG_EDGE_SERVICES = 4,
};

// Returns the total length field of the frame whose header starts at 'frame'.
inline uint32_t DpMsgTotalLenGet(const void *frame) {
  const uint8_t *p = static_cast<const DpMsgHdr *>(frame)->totalLen;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Returns the payload length of the frame: its total length less the header,
// or 0 when the total is below the header size (such a frame is invalid).
inline uint32_t DpMsgPayloadLenGet(const void *frame) {
  uint32_t total = DpMsgTotalLenGet(frame);
  return total < kDpMsgHdrLen ? 0 : total - kDpMsgHdrLen;
}

// True when a total length read from a peer describes a frame a receiver may
// read: at least the header, at most kDpMsgMaxLen.
inline bool DpMsgTotalLenValid(uint32_t total) { return total >= kDpMsgHdrLen && total <= kDpMsgMaxLen; }

// Writes a header with flags 0, 'kind' and 'totalLen' at 'frame'.
inline void DpMsgHdrSet(void *frame, uint8_t kind, uint32_t totalLen) {
  DpMsgHdr *hdr = static_cast<DpMsgHdr *>(frame);
  hdr->flags = 0;
  hdr->type = kind;
  hdr->totalLen[0] = static_cast<uint8_t>(totalLen >> 24);
  hdr->totalLen[1] = static_cast<uint8_t>(totalLen >> 16);
  hdr->totalLen[2] = static_cast<uint8_t>(totalLen >> 8);
  hdr->totalLen[3] = static_cast<uint8_t>(totalLen);
}

// Returns a new zero-filled malloc block of kDpMsgHdrLen + 'payloadLen' bytes
// whose header is set for 'kind'; the payload goes from byte 6. The caller
// owns the block and releases it with free. Returns null when the frame
// would not fit the 32-bit length field or the allocation fails.
inline uint8_t *DpMsgNew(uint8_t kind, size_t payloadLen) {
  if (payloadLen > UINT32_MAX - kDpMsgHdrLen) {
    return nullptr;
  }
  uint32_t total = static_cast<uint32_t>(payloadLen) + kDpMsgHdrLen;
  uint8_t *frame = static_cast<uint8_t *>(std::calloc(1, total));
  if (frame != nullptr) {
    DpMsgHdrSet(frame, kind, total);
  }
  return frame;
}

#endif
