// Controller messages: the 15-byte frame header, the heap buffers that carry
// one frame each, and the cutting of long messages into fragments and their
// joining on receipt.
//
// A message buffer is one malloc'ed block of exactly as many bytes as its
// length field says, header first; it carries no other bookkeeping and is
// released with free(). A buffer handed to a send operation belongs to that
// operation from then on. Stateless functions; any thread, one owner per
// buffer at a time.
#ifndef VANTIC_ORVCHANNEL_CTRLMSG_H
#define VANTIC_ORVCHANNEL_CTRLMSG_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ORVChannel {

// The header as it lies on the wire: fields packed, multi-byte ones
// big-endian. Read and written only through the functions below.
struct CtrlMsgHdr {
  uint8_t version;    // 1 in every message built; receivers ignore it
  uint8_t marker[3];  // 0xBA 0xDB 0xEE
  uint8_t flags;      // bit 7: more fragments follow
  uint8_t sessionId[4];
  uint8_t protocolId[2];
  uint8_t length[2];   // of the whole frame, header included
  uint8_t msgType[2];  // the app type of the sending and receiving app
};
static_assert(sizeof(CtrlMsgHdr) == 15, "the controller header is 15 bytes");

const uint16_t kCtrlMsgHdrLen = 15;
const uint8_t kCtrlMsgVersion = 1;
const uint8_t kCtrlMsgMarker[3] = {0xBA, 0xDB, 0xEE};
const uint8_t kCtrlMsgMoreFragments = 0x80;
const uint32_t kCtrlMsgNoSession = 0xFFFFFFFF;
// The maximum packet length until a controller's HELLO replaces it.
const uint16_t kCtrlMsgDefaultMaxPktLen = 4096;
// Protocol id of app messages that carry a zero byte and a serialized
// protobuf message from offset 16.
const uint16_t kCtrlMsgProtoPayload = 7;

typedef std::vector<uint8_t *> CtrlMsgList;

// Returns a new zero-filled buffer of 'length' bytes whose header holds
// version 1, the marker, flags 0, session id 0xFFFFFFFF and the given
// protocol id, length and message type. The caller owns it and writes the
// payload from offset 15. Out of memory ends the process. 'length' must be
// at least 15.
uint8_t *CtrlMsgAlloc(uint16_t msgType, uint16_t protocolId, uint16_t length);

// Header fields of a locally built or already accepted message. The length
// accessor stops the process on a value below 15 (received headers are
// checked by the connection before they get here). It is not for received
// messages: a merged one may be longer than the 16-bit field, which holds
// only the low bits (possibly below 15). Receivers use the exact length
// they are handed with the message.
uint16_t CtrlMsgGetLength(const uint8_t *msg);
uint16_t CtrlMsgGetProtocolId(const uint8_t *msg);
uint16_t CtrlMsgGetMsgType(const uint8_t *msg);
uint32_t CtrlMsgGetSessionId(const uint8_t *msg);
void CtrlMsgSetSessionId(uint8_t *msg, uint32_t sessionId);
// True when the header's bytes 1-3 are the marker.
bool CtrlMsgHasMarker(const uint8_t *msg);
bool CtrlMsgHasMoreFragments(const uint8_t *msg);

// Releases a message buffer; null is ignored.
void CtrlMsgFree(uint8_t *msg);
// Releases every buffer of 'list' and empties it.
void CtrlMsgFreeList(CtrlMsgList &list);

// Cuts 'msg' into fragments of at most 'maxPktLen' bytes, in order, and
// returns them; 'msg' itself is left to the caller. Returns an empty list
// when the message fits whole (length <= maxPktLen) or when 'maxPktLen' is
// below 16 and leaves no room for a payload byte. Every fragment copies the
// session id, protocol id and message type; all but the last carry flags
// 0x80, the last 0.
CtrlMsgList CtrlMsgSplit(const uint8_t *msg, uint16_t maxPktLen);

// Joins the fragments of one message, in arrival order, into one new
// buffer, releases every fragment and empties 'fragments'. Sets '*length'
// to the exact total (15 plus every payload); the buffer's length field
// holds its low 16 bits. The header takes session id, protocol id and
// message type from the first fragment, flags 0. 'fragments' must not be
// empty.
uint8_t *CtrlMsgMerge(CtrlMsgList &fragments, uint32_t *length);

// The receive side of one connection: takes the bytes of the stream as
// they arrive, in pieces of any size, checks each header, collects the body,
// and joins fragments. Not thread-safe: the connection uses it under the
// channel lock.
//
// The connection reads into a buffer of its own and hands the bytes over,
// so that no read still pending in a closed session can write into a
// message buffer that a reset has already freed. Frames that lie wholly in
// those bytes are handed back in place, without a copy; split frames and
// fragments are collected in one buffer the receiver keeps for its life,
// grown by doubling: a join costs a copy of its payload, not an allocation
// per fragment and pages handed back to the kernel after every message.
//
// The format bounds neither the number of fragments of one message nor
// their joined size; both are bounded here, before a byte of the fragment
// that would pass them is stored, so that a peer cannot make the agent hold
// memory without end. The kept buffer never grows past kMaxMergedLen.
class CtrlMsgReceiver {
 public:
  static constexpr uint32_t kMaxMergedLen = 16u << 20;
  static constexpr uint32_t kMaxFragments = 65536;

  enum Result {
    NEED_MORE,    // every byte taken; more are needed
    MESSAGE,      // a whole message is ready (TakeMessage); bytes may be left
    BAD_LENGTH,   // header length below 15 or above the maximum: BadLength()
    BAD_MARKER,   // header bytes 1-3 are not the marker: Header()
    TOO_LARGE,    // the fragments of one message passed a bound
    EMPTY_MERGE,  // fragments without a single payload byte
  };

  CtrlMsgReceiver() = default;
  ~CtrlMsgReceiver();
  CtrlMsgReceiver(const CtrlMsgReceiver &) = delete;
  CtrlMsgReceiver &operator=(const CtrlMsgReceiver &) = delete;

  // Takes bytes from '*data' ('*left' of them), advancing both, until a
  // message is complete, a header is refused or the bytes run out. Frames
  // longer than 'maxPktLen' are refused. After a refusal the receiver has
  // started over and the connection is to be dropped; the bytes left are
  // not to be fed.
  // Inline for the common case, a whole single frame at the start of the
  // bytes, which it hands out in place; everything else, a refusal
  // included, goes to ConsumeSlow, which keeps the header for Header().
  Result Consume(const uint8_t **data, size_t *left, uint16_t maxPktLen) {
    uint32_t length = 0;
    if (ready_ == nullptr && received_ == 0 && fragments_ == 0 && WholeFrameAt(*data, *left, maxPktLen, &length)) {
      ready_ = *data;
      readyLength_ = length;
      *data += length;
      *left -= length;
      return MESSAGE;
    }
    return ConsumeSlow(data, left, maxPktLen);
  }

  // After MESSAGE: the message and its exact length (which may exceed the
  // 16-bit length field of a merged message). A frame that lay wholly in
  // the bytes just fed points into those bytes, valid as long as they are;
  // a split frame or a joined message points into the receiver's buffer,
  // valid until the next Consume, ConsumeEach or Reset (a Reset keeps the
  // bytes, so that a message survives the connection being reset while its
  // app handles it). The receiver keeps ownership either way.
  // Without a message ready: null, length 0. Inline: with frames of a few
  // bytes this runs once every few bytes.
  const uint8_t *TakeMessage(uint32_t *length) {
    const uint8_t *msg = ready_;
    *length = readyLength_;
    ready_ = nullptr;
    readyLength_ = 0;
    return msg;
  }
  // The same as a new buffer the caller owns (release it with CtrlMsgFree).
  uint8_t *TakeMessageCopy(uint32_t *length);

  // Consume and TakeMessage over all the bytes: calls 'onMessage(msg,
  // length)' for each message in turn (a frame that lies wholly in the
  // bytes in place, valid as long as they are; any other only during the
  // call) until it returns false (result MESSAGE; bytes may be left), the
  // bytes run out (NEED_MORE) or a header is refused (as Consume).
  // The whole frames in the bytes are walked with the position kept
  // locally: with frames of a few bytes this loop is the receive path.
  template <typename OnMessage>
  Result ConsumeEach(const uint8_t **data, size_t *left, uint16_t maxPktLen, OnMessage &&onMessage) {
    const uint8_t *p = *data;
    size_t n = *left;
    for (;;) {
      if (ready_ == nullptr && received_ == 0 && fragments_ == 0) {
        // A controller mostly sends frames of one length in a row: when a
        // frame has the length of the one before, the position moves on by
        // that known length instead of the one just read, so that finding
        // the next frame does not wait for reading this one's header.
        uint32_t same = 0;
        for (;;) {
          uint32_t length = 0;
          if (same != 0 && n >= same && LengthAt(p) == same && AcceptedAt(p)) {
            length = same;
          } else if (WholeFrameAt(p, n, maxPktLen, &length)) {
            same = length;
          } else {
            break;
          }
          const uint8_t *msg = p;
          p += length;
          n -= length;
          if (!onMessage(msg, length)) {
            *data = p;
            *left = n;
            return MESSAGE;
          }
        }
      }
      *data = p;
      *left = n;
      const Result r = ConsumeSlow(data, left, maxPktLen);
      if (r != MESSAGE) {
        return r;
      }
      uint32_t length = 0;
      const uint8_t *msg = TakeMessage(&length);
      if (!onMessage(msg, length)) {
        return MESSAGE;
      }
      p = *data;
      n = *left;
    }
  }

  // The 15 header bytes last received, and the refused length.
  const uint8_t *Header() const { return header_; }
  uint32_t BadLength() const { return badLength_; }
  // The bytes the receiver holds for split frames and joins, kept between
  // messages; at most kMaxMergedLen.
  uint32_t HeldBytes() const { return capacity_; }

  // Drops the partial message and every fragment; keeps the buffer.
  void Reset();

 private:
  // Whether the 'n' bytes at 'p' start with a whole single frame the
  // receiver accepts, which it may hand out in place; then '*length' is its
  // length.
  static bool WholeFrameAt(const uint8_t *p, size_t n, uint16_t maxPktLen, uint32_t *length) {
    if (n < kCtrlMsgHdrLen) {
      return false;
    }
    *length = LengthAt(p);
    return *length >= kCtrlMsgHdrLen && *length <= maxPktLen && *length <= n && AcceptedAt(p);
  }
  // The length field of the header at 'p', and whether its marker and
  // flags make it a single frame.
  static uint32_t LengthAt(const uint8_t *p) {
    const CtrlMsgHdr *h = reinterpret_cast<const CtrlMsgHdr *>(p);
    return static_cast<uint32_t>(h->length[0] << 8 | h->length[1]);
  }
  static bool AcceptedAt(const uint8_t *p) {
    // The marker and the flags byte follow the version byte: one load and
    // one comparison for the four of them.
    static_assert(offsetof(CtrlMsgHdr, marker) == 1 && offsetof(CtrlMsgHdr, flags) == 4, "marker, then flags");
    static const uint8_t kWant[4] = {kCtrlMsgMarker[0], kCtrlMsgMarker[1], kCtrlMsgMarker[2], 0};
    static const uint8_t kMask[4] = {0xff, 0xff, 0xff, kCtrlMsgMoreFragments};
    uint32_t have, want, mask;
    std::memcpy(&have, p + 1, sizeof have);
    std::memcpy(&want, kWant, sizeof want);
    std::memcpy(&mask, kMask, sizeof mask);
    return (have & mask) == want;
  }
  Result ConsumeSlow(const uint8_t **data, size_t *left, uint16_t maxPktLen);
  Result HeaderDone(uint16_t maxPktLen);
  Result FrameDone();
  // Makes room for 'size' bytes in the buffer, keeping what it holds.
  void Reserve(uint32_t size);

  uint8_t header_[kCtrlMsgHdrLen] = {};
  // The split frame or the joined message under way: its header, then the
  // payload so far. Kept between messages.
  uint8_t *buf_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t used_ = 0;
  uint32_t fragments_ = 0;          // of the message under way
  uint32_t expected_ = 0;           // length of the current frame; 0 while its header is incomplete
  uint32_t received_ = 0;           // of the current header and frame
  const uint8_t *ready_ = nullptr;  // the message of MESSAGE until taken
  uint32_t readyLength_ = 0;
  uint32_t badLength_ = 0;
};

}  // namespace ORVChannel

#endif
