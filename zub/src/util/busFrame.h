// The bus agent's frames, as both bus clients receive them: a 4-byte
// big-endian length, then one document of that length holding one record.
// Pure byte handling: nothing here logs or touches a socket, so each client
// keeps its own log lines and codes and a fuzz target can drive it alone.
#ifndef ZUB_UTIL_BUS_FRAME_H
#define ZUB_UTIL_BUS_FRAME_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "lunClientMsg.h"

namespace OrvZub {

// The longest frame document a client accepts from the agent; past it the
// stream cannot be trusted any more.
constexpr uint32_t kBusMaxFrameLen = 16u * 1024 * 1024;

// How long a client waits for the rest of a frame it has begun to receive.
// The agent is local and writes each frame at once, so a frame still
// incomplete after this long is never coming: the client drops the
// connection and its owner registers again.
constexpr std::chrono::seconds kBusFrameTimeout{10};

enum class BusFrameStatus {
  kPrefixPending,  // all bytes taken; no byte of the next document yet
  kBodyPending,    // all bytes taken; a document is part-way in
  kFrame,          // a document is complete: take it with TakeFrame
  kTooLong,        // the length prefix is above the limit (BadLength)
  kNoMemory,       // the document's buffer could not be allocated
};

// Reassembles frames from the chunks one connection reads, in order.
// Not thread-safe: one connection's reader owns it.
class BusFrameAssembler {
 public:
  explicit BusFrameAssembler(uint32_t maxLen = kBusMaxFrameLen) : maxLen_(maxLen) {}
  ~BusFrameAssembler();
  BusFrameAssembler(const BusFrameAssembler &) = delete;
  BusFrameAssembler &operator=(const BusFrameAssembler &) = delete;

  // Takes bytes of data[0..n) until a frame completes, the bytes run out or
  // the stream breaks; '*used' says how many it took. A frame of length 0
  // carries no document and is skipped. After kTooLong or kNoMemory the
  // assembler is back at a frame boundary; the caller drops the connection.
  BusFrameStatus Feed(const uint8_t *data, size_t n, size_t *used);

  // While the rest of a document whose length is known is due: where it
  // goes, so that a read can land there without a copy, and in '*room' how
  // many bytes are missing; null between frames and within a length prefix.
  uint8_t *BodyRoom(size_t *room) {
    if (!frame_ || complete_) {
      *room = 0;
      return nullptr;
    }
    *room = frameLen_ - received_;
    return frame_ + received_;
  }
  // Counts 'n' bytes (at most the room) written at BodyRoom: kFrame once
  // the document is complete, else kBodyPending.
  BusFrameStatus BodyFilled(size_t n);

  // After kFrame: the document (malloc'd, the caller frees it) and its length.
  uint8_t *TakeFrame(uint32_t *len);
  // The length prefix that kTooLong refused.
  uint32_t BadLength() const { return badLength_; }
  // Forgets the frame in progress, freeing its buffer.
  void Reset();
  // Whether bytes of a frame not yet complete are held (part of a length
  // prefix, or a document whose length is known).
  bool InProgress() const { return prefixLen_ > 0 || (frame_ && !complete_); }
  // The announced length of the document in progress and how much of it
  // has arrived; 0 while only part of its prefix is in.
  uint32_t PendingLen() const { return frame_ && !complete_ ? frameLen_ : 0; }
  uint32_t PendingReceived() const { return frame_ && !complete_ ? received_ : 0; }

 private:
  const uint32_t maxLen_;
  uint8_t prefix_[4] = {};
  size_t prefixLen_ = 0;
  uint8_t *frame_ = nullptr;  // the document being filled, once its length is known
  uint32_t frameLen_ = 0;
  uint32_t received_ = 0;
  bool complete_ = false;
  uint32_t badLength_ = 0;
};

// The steady clock as its last tick left it: a frame's start needs no finer
// time against a 10-s time-out, and this one is several times cheaper to
// read. It runs on the steady clock's own base, at most a tick behind.
inline std::chrono::steady_clock::time_point BusCoarseNow() {
  timespec t;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) {
    return std::chrono::steady_clock::now();
  }
  return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// How long a connection has waited for the rest of its frame in progress,
// kept beside its assembler by the reader. Not thread-safe.
class BusFrameClock {
 public:
  // After each chunk: starts the clock when 'frames' is left with a frame
  // in progress, stops it at a frame boundary. 'now' (a callable giving a
  // steady_clock time) is read only when the clock starts: the many chunks
  // of a large frame cost no clock reads.
  template <typename Now>
  void Note(const BusFrameAssembler &frames, Now &&now) {
    if (!frames.InProgress()) {
      waiting_ = false;
    } else if (!waiting_) {
      waiting_ = true;
      since_ = now();
    }
  }
  void Stop() { waiting_ = false; }
  // Whether the frame in progress ran out by 'now'; otherwise lowers
  // 'deadline' to the moment it runs out, if a frame is in progress.
  bool Expired(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point &deadline) const {
    if (!waiting_) {
      return false;
    }
    const std::chrono::steady_clock::time_point due = since_ + kBusFrameTimeout;
    if (now >= due) {
      return true;
    }
    deadline = std::min(deadline, due);
    return false;
  }

 private:
  bool waiting_ = false;
  std::chrono::steady_clock::time_point since_;
};

// A reader's select() wait in milliseconds: 'idleMs', or less when the
// earliest frame deadline 'due' (time_point::max() for none) comes first.
inline long BusWaitMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
                      long idleMs) {
  if (due == std::chrono::steady_clock::time_point::max()) {
    return idleMs;
  }
  return std::min<long>(idleMs, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

// The checks a record failed, for the caller's log line.
enum class BusRecordStatus {
  kOk,
  kMalformed,           // not one well-formed document of the frame's length
  kPayloadLenMismatch,  // "payload_len" is not the length of "amqp_payload"
};

// An element of a record that carries nothing a client reads.
struct BusIgnoredField {
  const char *key;
  int type;          // the element's type code (bson_type)
  const char *text;  // string elements
  int64_t number;    // integer elements
  size_t length;     // binary elements
};

struct BusRecord {
  // The fields every client hands its owner; the pointers lie inside the
  // document. cookieId and msgBuffer are left for the caller.
  lunClientMessage message;
  bool sawPayloadLen = false;
  int64_t announcedLen = 0;  // "payload_len" when seen
  std::vector<BusIgnoredField> ignored;
};

// Decodes the record document doc[0..len). Keys are taken only when they
// match exactly; a later element of a key overrides an earlier one.
// "amqp_correlationId" and "amqp_replyTo" are known and unused, and are not
// listed as ignored.
BusRecordStatus DecodeBusRecord(const uint8_t *doc, size_t len, BusRecord *out);

}  // namespace OrvZub

#endif
