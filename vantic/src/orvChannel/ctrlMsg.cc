/*
 * Builds, reads, cuts and joins the framed controller messages, and reassembles them from a byte
 * stream on receipt. On the sending side a message is allocated with its header filled in and can
 * be split into heap buffers that each carry a header of their own. On the receiving side
 * ConsumeSlow gathers a header, HeaderDone checks it and reserves room, the body is appended to
 * one buffer, and FrameDone either publishes the message or leaves the join open for the next
 * fragment. A published message has to be taken before more bytes are fed.
 */
#include "orvChannel/ctrlMsg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/logger.h"

namespace ORVChannel {

namespace {

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

const CtrlMsgHdr *Hdr(const uint8_t *msg) { return reinterpret_cast<const CtrlMsgHdr *>(msg); }
CtrlMsgHdr *Hdr(uint8_t *msg) { return reinterpret_cast<CtrlMsgHdr *>(msg); }

// Zeroed memory keeps payload bytes the caller never writes at 0. The block comes from the C heap,
// so it must be released with free, not delete.
uint8_t *ZeroAlloc(size_t size) {
  void *p = std::calloc(1, size);
  if (p == nullptr) {
    Vantic::ExitOnAllocFailure();
  }
  return static_cast<uint8_t *>(p);
}

// Writes a fresh header; 'length' is the field's value, which for a merged
// message may be only the low 16 bits of its size.
void WriteHeader(uint8_t *msg, uint8_t flags, const uint8_t sessionId[4], uint16_t protocolId, uint16_t length,
                 uint16_t msgType) {
  CtrlMsgHdr *h = Hdr(msg);
  h->version = kCtrlMsgVersion;
  std::memcpy(h->marker, kCtrlMsgMarker, sizeof h->marker);
  h->flags = flags;
  std::memcpy(h->sessionId, sessionId, sizeof h->sessionId);
  Put16(h->protocolId, protocolId);
  Put16(h->length, length);
  Put16(h->msgType, msgType);
}

}  // namespace

uint8_t *CtrlMsgAlloc(uint16_t msgType, uint16_t protocolId, uint16_t length) {
  VANTIC_ASSERT(length >= kCtrlMsgHdrLen);
  uint8_t *msg = ZeroAlloc(length);
  const uint8_t noSession[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  WriteHeader(msg, 0, noSession, protocolId, length, msgType);
  return msg;
}

uint16_t CtrlMsgGetLength(const uint8_t *msg) {
  uint16_t length = Get16(Hdr(msg)->length);
  VANTIC_ASSERT(length >= kCtrlMsgHdrLen);
  return length;
}

uint16_t CtrlMsgGetProtocolId(const uint8_t *msg) { return Get16(Hdr(msg)->protocolId); }

uint16_t CtrlMsgGetMsgType(const uint8_t *msg) { return Get16(Hdr(msg)->msgType); }

uint32_t CtrlMsgGetSessionId(const uint8_t *msg) {
  const uint8_t *s = Hdr(msg)->sessionId;
  return static_cast<uint32_t>(s[0]) << 24 | static_cast<uint32_t>(s[1]) << 16 | static_cast<uint32_t>(s[2]) << 8 |
         s[3];
}

void CtrlMsgSetSessionId(uint8_t *msg, uint32_t sessionId) {
  uint8_t *s = Hdr(msg)->sessionId;
  s[0] = static_cast<uint8_t>(sessionId >> 24);
  s[1] = static_cast<uint8_t>(sessionId >> 16);
  s[2] = static_cast<uint8_t>(sessionId >> 8);
  s[3] = static_cast<uint8_t>(sessionId);
}

bool CtrlMsgHasMarker(const uint8_t *msg) {
  return std::memcmp(Hdr(msg)->marker, kCtrlMsgMarker, sizeof kCtrlMsgMarker) == 0;
}

bool CtrlMsgHasMoreFragments(const uint8_t *msg) { return (Hdr(msg)->flags & kCtrlMsgMoreFragments) != 0; }

void CtrlMsgFree(uint8_t *msg) { std::free(msg); }

void CtrlMsgFreeList(CtrlMsgList &list) {
  for (uint8_t *msg : list) {
    std::free(msg);
  }
  list.clear();
}

CtrlMsgList CtrlMsgSplit(const uint8_t *msg, uint16_t maxPktLen) {
  CtrlMsgList fragments;
  uint16_t length = CtrlMsgGetLength(msg);
  // The second test also protects the arithmetic below: a maximum of 15 would make 'room' 0 and
  // divide by zero, and a smaller one would wrap it to a huge value.
  if (length <= maxPktLen || maxPktLen <= kCtrlMsgHdrLen) {
    return fragments;
  }
  const uint32_t room = maxPktLen - kCtrlMsgHdrLen;
  const uint32_t payload = length - kCtrlMsgHdrLen;
  // Rounds up to the number of fragments. A 40-byte message with a maximum of 25 has payload 25
  // and room 10, so (25 + 9) / 10 = 3 fragments, carrying 10, 10 and 5 bytes.
  fragments.reserve((payload + room - 1) / room);
  const CtrlMsgHdr *h = Hdr(msg);
  uint16_t protocolId = Get16(h->protocolId);
  uint16_t msgType = Get16(h->msgType);
  for (uint32_t offset = 0; offset < payload; offset += room) {
    uint32_t left = payload - offset;
    uint32_t count = left < room ? left : room;
    uint16_t size = static_cast<uint16_t>(count + kCtrlMsgHdrLen);
    uint8_t *fragment = ZeroAlloc(size);
    // The comparison is strict, so a payload that exactly fills the final fragment still ends with
    // flags 0 and no empty fragment follows.
    WriteHeader(fragment, left > room ? kCtrlMsgMoreFragments : 0, h->sessionId, protocolId, size, msgType);
    std::memcpy(fragment + kCtrlMsgHdrLen, msg + kCtrlMsgHdrLen + offset, count);
    fragments.push_back(fragment);
  }
  return fragments;
}

uint8_t *CtrlMsgMerge(CtrlMsgList &fragments, uint32_t *length) {
  VANTIC_ASSERT(!fragments.empty());
  size_t total = kCtrlMsgHdrLen;
  for (const uint8_t *fragment : fragments) {
    total += CtrlMsgGetLength(fragment) - kCtrlMsgHdrLen;
  }
  uint8_t *merged = ZeroAlloc(total);
  const CtrlMsgHdr *first = Hdr(fragments.front());
  // Must run before the copy loop, which frees the first fragment that 'first' points into. A
  // total of 65546 leaves 10 in the length field, hence the separate '*length'.
  WriteHeader(merged, 0, first->sessionId, Get16(first->protocolId), static_cast<uint16_t>(total),
              Get16(first->msgType));
  size_t at = kCtrlMsgHdrLen;
  for (uint8_t *fragment : fragments) {
    size_t count = CtrlMsgGetLength(fragment) - kCtrlMsgHdrLen;
    std::memcpy(merged + at, fragment + kCtrlMsgHdrLen, count);
    at += count;
    std::free(fragment);
  }
  fragments.clear();
  *length = static_cast<uint32_t>(total);
  return merged;
}

CtrlMsgReceiver::~CtrlMsgReceiver() { std::free(buf_); }

CtrlMsgReceiver::Result CtrlMsgReceiver::ConsumeSlow(const uint8_t **data, size_t *left, uint16_t maxPktLen) {
  VANTIC_ASSERT(ready_ == nullptr);
  while (*left > 0) {
    // A whole single frame at the start of the bytes: handed out in place.
    // Anything else, a refusal included, takes the path below, which keeps
    // the header for Header().
    uint32_t whole = 0;
    if (received_ == 0 && fragments_ == 0 && WholeFrameAt(*data, *left, maxPktLen, &whole)) {
      ready_ = *data;
      readyLength_ = whole;
      *data += whole;
      *left -= whole;
      return MESSAGE;
    }
    // Zero means the header is still being gathered, possibly over several calls; HeaderDone sets
    // the frame length and so switches to the body.
    if (expected_ == 0) {
      size_t n = std::min<size_t>(*left, kCtrlMsgHdrLen - received_);
      std::memcpy(header_ + received_, *data, n);
      *data += n;
      *left -= n;
      received_ += static_cast<uint32_t>(n);
      if (received_ < kCtrlMsgHdrLen) {
        return NEED_MORE;
      }
      Result r = HeaderDone(maxPktLen);
      if (r != NEED_MORE) {
        return r;
      }
    } else {
      // received_ counts this frame's bytes, header included, while used_ is the write position in
      // the buffer, which during a join also covers earlier fragments.
      size_t n = std::min<size_t>(*left, expected_ - received_);
      std::memcpy(buf_ + used_, *data, n);
      *data += n;
      *left -= n;
      used_ += static_cast<uint32_t>(n);
      received_ += static_cast<uint32_t>(n);
    }
    // Tested after the header step too, so a 15-byte frame without a body completes at once, even
    // when no bytes are left.
    if (received_ == expected_) {
      Result r = FrameDone();
      if (r != NEED_MORE) {
        return r;
      }
    }
  }
  return NEED_MORE;
}

// A whole header is in header_: refuses it, or makes room for its body
// behind what the buffer holds.
CtrlMsgReceiver::Result CtrlMsgReceiver::HeaderDone(uint16_t maxPktLen) {
  uint16_t length = Get16(Hdr(header_)->length);
  if (length < kCtrlMsgHdrLen || length > maxPktLen) {
    // Reset leaves badLength_ and header_ alone, so the caller can still report what was refused.
    badLength_ = length;
    Reset();
    return BAD_LENGTH;
  }
  if (!CtrlMsgHasMarker(header_)) {
    Reset();
    return BAD_MARKER;
  }
  const uint32_t payload = length - kCtrlMsgHdrLen;
  // The last fragment has its flag clear, so an open join is recognised by the count as well.
  const bool joining = fragments_ > 0 || CtrlMsgHasMoreFragments(header_);
  if (fragments_ == 0) {
    // The first frame of a message: its header leads the buffer.
    Reserve(kCtrlMsgHdrLen);
    std::memcpy(buf_, header_, kCtrlMsgHdrLen);
    used_ = kCtrlMsgHdrLen;
  }
  if (joining) {
    // used_ already includes the 15 header bytes, so the bound of 16777216 leaves at most 16777201
    // bytes of joined payload.
    if (fragments_ + 1 > kMaxFragments || used_ + payload > kMaxMergedLen) {
      Reset();
      return TOO_LARGE;
    }
    ++fragments_;
  }
  // Reserving the whole body now lets ConsumeSlow copy each piece without a capacity check.
  Reserve(used_ + payload);
  expected_ = length;
  return NEED_MORE;
}

CtrlMsgReceiver::Result CtrlMsgReceiver::FrameDone() {
  const bool more = CtrlMsgHasMoreFragments(header_);
  // The next byte starts a new header, while used_ stays so that a following fragment is appended
  // behind this one.
  expected_ = 0;
  received_ = 0;
  if (fragments_ == 0) {
    ready_ = buf_;
    readyLength_ = used_;
    return MESSAGE;
  }
  if (more) {
    return NEED_MORE;
  }
  if (used_ == kCtrlMsgHdrLen) {
    Reset();
    return EMPTY_MERGE;
  }
  // The joined header: the first fragment's session id, protocol id and
  // message type, flags 0, and the low 16 bits of the whole length.
  uint8_t sessionId[4];
  // Copied out first because WriteHeader writes to the same place in buf_, and memcpy must not be
  // given overlapping source and destination.
  std::memcpy(sessionId, Hdr(buf_)->sessionId, sizeof sessionId);
  WriteHeader(buf_, 0, sessionId, Get16(Hdr(buf_)->protocolId), static_cast<uint16_t>(used_),
              Get16(Hdr(buf_)->msgType));
  fragments_ = 0;
  ready_ = buf_;
  readyLength_ = used_;
  return MESSAGE;
}

void CtrlMsgReceiver::Reserve(uint32_t size) {
  if (size <= capacity_) {
    return;
  }
  // Doubling keeps the copies of a growing join linear in its size; the
  // bound on a join bounds the buffer too.
  uint32_t grown = std::max(size, std::min(2 * capacity_, kMaxMergedLen));
  // May move the block, which is why a message handed out from buf_ is not valid past the next
  // feeding of bytes. With 4000 bytes held, a request for 5000 grows the buffer to 8000.
  void *p = std::realloc(buf_, grown);
  if (p == nullptr) {
    Vantic::ExitOnAllocFailure();
  }
  buf_ = static_cast<uint8_t *>(p);
  capacity_ = grown;
}

uint8_t *CtrlMsgReceiver::TakeMessageCopy(uint32_t *length) {
  VANTIC_ASSERT(ready_ != nullptr);
  // Clears the ready message but leaves its bytes in place, so they can still be copied below.
  const uint8_t *msg = TakeMessage(length);
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(*length));
  if (copy == nullptr) {
    Vantic::ExitOnAllocFailure();
  }
  std::memcpy(copy, msg, *length);
  return copy;
}

void CtrlMsgReceiver::Reset() {
  ready_ = nullptr;
  readyLength_ = 0;
  used_ = 0;
  fragments_ = 0;
  expected_ = 0;
  received_ = 0;
}

}  // namespace ORVChannel
