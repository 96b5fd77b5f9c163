/*
 * Turns a connection's byte stream into documents, and a document into a record. Feed collects the
 * length prefix, allocates a buffer of that size and fills it; a reader may instead write straight
 * into the buffer through BodyRoom and report with BodyFilled. Both routes end by setting
 * complete_, after which TakeFrame hands the buffer over. DecodeBusRecord then walks the document
 * and stores pointers into it, so the document must outlive the use of the record.
 */
#include "busFrame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bson.h"
#include "bsonCheck.h"

namespace OrvZub {

BusFrameAssembler::~BusFrameAssembler() { std::free(frame_); }

// badLength_ is left alone, so BadLength still answers after a reset.
void BusFrameAssembler::Reset() {
  std::free(frame_);
  frame_ = nullptr;
  frameLen_ = 0;
  received_ = 0;
  prefixLen_ = 0;
  complete_ = false;
}

BusFrameStatus BusFrameAssembler::Feed(const uint8_t *data, size_t n, size_t *used) {
  size_t p = 0;
  // A complete frame nobody took is the caller's fault; it is dropped so
  // that the stream stays in step.
  if (complete_) {
    Reset();
  }
  while (p < n) {
    if (!frame_) {
      // The prefix may be split over several chunks: with three bytes held, only one more is taken
      // here.
      size_t take = std::min(sizeof prefix_ - prefixLen_, n - p);
      std::memcpy(prefix_ + prefixLen_, data + p, take);
      prefixLen_ += take;
      p += take;
      if (prefixLen_ < sizeof prefix_) {
        break;
      }
      // Cleared before the length is judged, so that the skip and both error returns below leave
      // the assembler at a frame boundary.
      prefixLen_ = 0;
      // Bytes 00 00 01 2C give 300. The casts come before the shifts because a plain uint8_t would
      // be promoted to a signed int.
      uint32_t len = static_cast<uint32_t>(prefix_[0]) << 24 | static_cast<uint32_t>(prefix_[1]) << 16 |
                     static_cast<uint32_t>(prefix_[2]) << 8 | prefix_[3];
      if (len == 0) {
        continue;  // a frame without a document
      }
      // Checked before the allocation, so a prefix can never ask for more than maxLen_ bytes.
      if (len > maxLen_) {
        badLength_ = len;
        *used = p;
        return BusFrameStatus::kTooLong;
      }
      frame_ = static_cast<uint8_t *>(std::malloc(len));
      if (!frame_) {
        *used = p;
        return BusFrameStatus::kNoMemory;
      }
      frameLen_ = len;
      received_ = 0;
      continue;
    }
    // Stops at the end of this document. With 7 of 10 bytes held and a chunk of 8, it takes 3 and
    // leaves 5 for the caller's next Feed.
    size_t take = std::min(static_cast<size_t>(frameLen_ - received_), n - p);
    std::memcpy(frame_ + received_, data + p, take);
    received_ += static_cast<uint32_t>(take);
    p += take;
    if (received_ == frameLen_) {
      complete_ = true;
      *used = p;
      return BusFrameStatus::kFrame;
    }
  }
  *used = p;
  // A chunk that ends exactly with the prefix reports kPrefixPending, although the buffer exists
  // and BodyRoom already offers it.
  return frame_ && received_ > 0 ? BusFrameStatus::kBodyPending : BusFrameStatus::kPrefixPending;
}

BusFrameStatus BusFrameAssembler::BodyFilled(size_t n) {
  if (!frame_ || complete_) {
    return BusFrameStatus::kPrefixPending;
  }
  // Clamped to what is missing, so received_ cannot pass frameLen_.
  received_ += static_cast<uint32_t>(std::min(n, static_cast<size_t>(frameLen_ - received_)));
  if (received_ == frameLen_) {
    complete_ = true;
    return BusFrameStatus::kFrame;
  }
  return BusFrameStatus::kBodyPending;
}

uint8_t *BusFrameAssembler::TakeFrame(uint32_t *len) {
  if (!complete_) {
    *len = 0;
    return nullptr;
  }
  uint8_t *frame = frame_;
  *len = frameLen_;
  // Ownership passes to the caller: the pointer is cleared without a free, so neither Reset nor
  // the destructor touches the buffer again.
  frame_ = nullptr;
  frameLen_ = 0;
  received_ = 0;
  complete_ = false;
  return frame;
}

namespace {

// The element's key is 'name' exactly (its length is known from the walk).
template <size_t N>
bool Is(const orvBsonElement &e, const char (&name)[N]) {
  // N counts the literal's terminating null: "app_id" has N = 7 and compares 6 bytes.
  return e.keyLen == N - 1 && std::memcmp(e.key, name, N - 1) == 0;
}

// Built byte by byte, so neither the alignment of 'p' nor the host's byte order matters.
uint32_t LE32(const char *p) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

int64_t LE64(const char *p) {
  return static_cast<int64_t>(static_cast<uint64_t>(LE32(p)) | static_cast<uint64_t>(LE32(p + 4)) << 32);
}

}  // namespace

BusRecordStatus DecodeBusRecord(const uint8_t *doc, size_t len, BusRecord *out) {
  out->message = lunClientMessage();
  out->sawPayloadLen = false;
  out->announcedLen = 0;
  out->ignored.clear();
  lunClientMessage &m = out->message;
  size_t payloadLen = 0;
  // One pass: each element is checked as it is reached, and its value read
  // from the checked bytes at once.
  orvBsonWalk walk;
  orvBsonElement e;
  // A failed start becomes -1, which skips the loop and shares the malformed exit with a failure
  // during the walk; 0 means the document ended properly.
  int more = orvBsonWalkStart(&walk, reinterpret_cast<const char *>(doc), len) == 0 ? 1 : -1;
  while (more > 0 && (more = orvBsonWalkNext(&walk, &e)) > 0) {
    const char *key = e.key;
    BusIgnoredField other = {key, e.type, nullptr, 0, 0};
    switch (e.type) {
      case BSON_STRING: {
        // A BSON string value starts with its four-byte length; the text follows it.
        const char *v = e.value + 4;
        if (Is(e, "app_type")) {
          m.appType = v;
        } else if (Is(e, "app_id")) {
          m.appId = v;
        } else if (Is(e, "content_type")) {
          m.amqpContentType = v;
        } else if (Is(e, "amqp_routing_key")) {
          m.amqpRoutingKey = v;
        } else if (!Is(e, "amqp_correlationId") && !Is(e, "amqp_replyTo")) {
          other.text = v;
          out->ignored.push_back(other);
        }
        break;
      }
      case BSON_LONG: {
        int64_t v = LE64(e.value);
        if (Is(e, "msg_type")) {
          // Keeps the low 32 bits: 0x100000002 becomes 2.
          m.messageType = static_cast<LUNCLIENT_MsgType>(static_cast<int32_t>(static_cast<uint32_t>(v)));
        } else if (Is(e, "payload_len")) {
          // Only noted here, because "amqp_payload" may come later in the document; the comparison
          // waits until the walk is over.
          out->sawPayloadLen = true;
          out->announcedLen = v;
        } else {
          other.number = v;
          out->ignored.push_back(other);
        }
        break;
      }
      case BSON_OBJECT:
        if (Is(e, "amqp_headers")) {
          m.amqpHeaders = const_cast<char *>(e.value);
        } else {
          out->ignored.push_back(other);
        }
        break;
      case BSON_BINDATA: {
        // The old subtype carries its length a second time, checked equal.
        bool old = static_cast<uint8_t>(e.value[4]) == BSON_BIN_BINARY_OLD;
        // The old subtype's second length counts as data in the first. A length of 12 there means
        // 8 payload bytes, starting after 4 + 1 + 4 bytes.
        size_t n = LE32(e.value) - (old ? 4u : 0u);
        if (Is(e, "amqp_payload")) {
          m.amqpPayload = reinterpret_cast<const uint8_t *>(e.value + (old ? 9 : 5));
          payloadLen = n;
        } else {
          other.length = n;
          out->ignored.push_back(other);
        }
        break;
      }
      default:
        out->ignored.push_back(other);
        break;
    }
  }
  // Elements before the bad one may already have filled the record, so it is emptied again.
  if (more < 0) {
    out->message = lunClientMessage();
    out->sawPayloadLen = false;
    out->announcedLen = 0;
    out->ignored.clear();
    return BusRecordStatus::kMalformed;
  }
  // Owners size their reads by amqpPayloadLen, so it is the binary's own
  // length; a "payload_len" that says otherwise makes the frame a lie.
  m.amqpPayloadLen = static_cast<int64_t>(payloadLen);
  // Without "amqp_payload" the length is 0, so a "payload_len" of 0 passes and 5 does not. On a
  // mismatch the record stays filled in.
  if (out->sawPayloadLen && out->announcedLen != m.amqpPayloadLen) {
    return BusRecordStatus::kPayloadLenMismatch;
  }
  return BusRecordStatus::kOk;
}

}  // namespace OrvZub
