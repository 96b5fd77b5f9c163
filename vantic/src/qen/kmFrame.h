// The key-manager frame and what travels in it: a 4-byte header (two bytes
// not examined, then the total length, header included, big-endian 16-bit)
// and one serialised KeyMgrMsg. Requests are encoded from key tokens,
// answers decoded into keys. Pure functions, no logging; any thread.
#ifndef VANTIC_QEN_KMFRAME_H
#define VANTIC_QEN_KMFRAME_H

#include <cstddef>
#include <cstdint>

#include "qen/qenKey.h"

namespace com {
namespace dravon {
namespace orv {
namespace qen {
class KeyRequestMsg;
}
}  // namespace orv
}  // namespace dravon
}  // namespace com

namespace Vantic {

const size_t kKmHeaderLen = 4;
const size_t kKmMaxFrameLen = 65535;

enum class KmFrameStatus {
  kOk,
  kShortHeader,  // fewer than 4 bytes
  kBadLength,    // a length field below 4, or one that differs from the bytes given
  kTooLong,      // a request that 16 bits cannot describe
  kBadPolicyId,  // a token whose policy id is not UUID text
  kUnparsed,     // the body is not a KeyMgrMsg
  kNoResponse,   // an answer without key_response entries
};

// Reads the total length from the 'size' bytes of 'header' into
// '*length'. A length below 4 cannot describe a frame: kBadLength, and a
// reader must not allocate for it.
KmFrameStatus KmFrameLength(const uint8_t *header, size_t size, uint32_t *length);

// Sets the fields of one key request for 'key': REQUEST, AES keys of 128
// or 256 bits by the key's algorithms, a copy of its ticket, and the
// policy id with each half's eight bytes reversed, as the key manager
// takes it (also over the ticket's policy_id). False when the key's
// policyId is not UUID text.
bool FillKeyRequest(com::dravon::orv::qen::KeyRequestMsg &request, const QenKey &key);

// One request frame for 'keys', in order, into '*frame' (zeroed when
// released, as it carries the tickets).
KmFrameStatus EncodeKeyRequest(const QenKeyList &keys, KeyBytes *frame);

// Decodes the answer frame of 'size' bytes into '*keys', one key per
// key_response entry: its id and policy id text, status 0 with a copy of
// the key bytes for SUCCESS, else -1; 'version' (that of the request) on
// every key. The parsed message's key bytes are zeroed before it goes.
KmFrameStatus DecodeKeyAnswer(const uint8_t *frame, size_t size, uint32_t version, QenKeyList *keys);

// Joins the reads of one connection into whole frames. Each read asks for
// no more than the rest of the current frame, so nothing of a later frame
// is taken early; a header whose length cannot describe a frame is a
// failure, never a buffer of that size. Frame bytes are zeroed when they
// go. One thread at a time.
class KmFrameReader {
 public:
  enum class Result { kMore, kFrame, kBadLength };

  // Where the next read writes, and how many bytes it may take (at least 1).
  uint8_t *Next();
  size_t Wanted() const;
  // Takes the 'count' (at least 1, at most Wanted()) bytes just read to
  // Next(). kFrame: a frame is complete and Take() hands it over. After
  // kBadLength the reader must be Reset.
  Result Received(size_t count);
  // The complete frame, header included; the reader starts again.
  KeyBytes Take();
  // Drops a partly received frame.
  void Reset();

 private:
  uint8_t header_[kKmHeaderLen] = {0, 0, 0, 0};
  KeyBytes frame_;
  size_t received_ = 0;
};

// Why 'answer' cannot stand for 'request', or null when it can. Each key
// of an answer must be one of the request's tokens, none named twice, all
// of the request's policy: a key without its token would go in under SPI
// 0, and one of another policy would leave the asking policy waiting.
// Fewer keys than tokens still make an answer.
const char *AnswerMismatch(const QenKeyList &answer, const QenKeyList &request);

}  // namespace Vantic

#endif
