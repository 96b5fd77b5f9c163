// Drives the bus-frame codec with a stream cut at points the input picks,
// fed as chunks and as the clients read, straight into the frame's own
// buffer while a body is due: the frames and the final status must be those
// of the uncut stream, every record field must lie inside its frame, and a
// record is refused exactly when the whole-document check refuses its frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bsonCheck.h"
#include "busFrame.h"
#include "fuzzCheck.h"

namespace {

using OrvZub::BusFrameAssembler;
using OrvZub::BusFrameStatus;

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  bool broken = false;
};

using orvfuzz::Check;

bool Inside(const void *p, size_t n, const uint8_t *frame, size_t len) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return b >= frame && n <= len && b - frame <= static_cast<ptrdiff_t>(len - n);
}

void CheckRecord(const uint8_t *frame, uint32_t len) {
  OrvZub::BusRecord r;
  // The one-pass decoder refuses exactly what the whole-document check
  // refuses.
  bool refused = OrvZub::DecodeBusRecord(frame, len, &r) == OrvZub::BusRecordStatus::kMalformed;
  Check(refused == (orvBsonCheckDocument(reinterpret_cast<const char *>(frame), len) != 0));
  if (refused) {
    return;
  }
  const lunClientMessage &m = r.message;
  for (const char *s : {m.appType, m.appId, m.amqpContentType, m.amqpRoutingKey}) {
    Check(!s || Inside(s, std::strlen(s) + 1, frame, len));
  }
  Check(!m.amqpPayload || Inside(m.amqpPayload, static_cast<size_t>(m.amqpPayloadLen), frame, len));
  Check(!m.amqpHeaders || Inside(m.amqpHeaders, 5, frame, len));
}

// Takes the whole frame the assembler holds, checks it and keeps it.
void TakeFrame(BusFrameAssembler &frames, Outcome &out) {
  uint32_t len = 0;
  uint8_t *f = frames.TakeFrame(&len);
  Check(f != nullptr && len > 0);
  CheckRecord(f, len);
  out.frames.emplace_back(f, f + len);
  std::free(f);
}

// Feeds data in pieces of the given sizes (the rest in one piece).
Outcome Run(const uint8_t *data, size_t n, const std::vector<size_t> &pieces) {
  Outcome out;
  BusFrameAssembler frames(1 << 16);
  size_t at = 0;
  size_t piece = 0;
  while (at < n && !out.broken) {
    size_t chunk = piece < pieces.size() ? std::min(pieces[piece++], n - at) : n - at;
    size_t p = 0;
    while (p < chunk) {
      size_t used = 0;
      BusFrameStatus s = frames.Feed(data + at + p, chunk - p, &used);
      Check(used <= chunk - p);
      p += used;
      if (s == BusFrameStatus::kFrame) {
        TakeFrame(frames, out);
      } else if (s == BusFrameStatus::kTooLong || s == BusFrameStatus::kNoMemory) {
        out.broken = true;
        break;
      } else {
        Check(p == chunk);
      }
    }
    at += chunk;
  }
  return out;
}

// The clients' reads: while a body is due, a piece goes straight into the
// frame (no more than its room); otherwise it is fed as a chunk.
Outcome RunDirect(const uint8_t *data, size_t n, const std::vector<size_t> &pieces) {
  Outcome out;
  BusFrameAssembler frames(1 << 16);
  size_t at = 0;
  size_t piece = 0;
  auto take = [&out, &frames] { TakeFrame(frames, out); };
  while (at < n && !out.broken) {
    size_t chunk = piece < pieces.size() ? std::min(pieces[piece++], n - at) : n - at;
    size_t room = 0;
    uint8_t *body = frames.BodyRoom(&room);
    if (body) {
      Check(room > 0);
      chunk = std::min(chunk, room);
      std::memcpy(body, data + at, chunk);
      BusFrameStatus s = frames.BodyFilled(chunk);
      Check(s == BusFrameStatus::kFrame || s == BusFrameStatus::kBodyPending);
      if (s == BusFrameStatus::kFrame) {
        take();
      }
      at += chunk;
      continue;
    }
    size_t p = 0;
    while (p < chunk) {
      size_t used = 0;
      BusFrameStatus s = frames.Feed(data + at + p, chunk - p, &used);
      p += used;
      if (s == BusFrameStatus::kFrame) {
        take();
      } else if (s == BusFrameStatus::kTooLong || s == BusFrameStatus::kNoMemory) {
        out.broken = true;
        break;
      }
    }
    at += chunk;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte says how many cut sizes follow, each one byte.
  if (size == 0) {
    return 0;
  }
  size_t cuts = data[0] % 16;
  if (size < 1 + cuts) {
    return 0;
  }
  std::vector<size_t> pieces;
  for (size_t i = 0; i < cuts; ++i) {
    pieces.push_back(data[1 + i] + 1u);
  }
  const uint8_t *stream = data + 1 + cuts;
  size_t n = size - 1 - cuts;
  Outcome whole = Run(stream, n, {});
  Outcome cut = Run(stream, n, pieces);
  Check(whole.frames == cut.frames);
  Check(whole.broken == cut.broken);
  Outcome direct = RunDirect(stream, n, pieces);
  Check(whole.frames == direct.frames);
  Check(whole.broken == direct.broken);
  return 0;
}
