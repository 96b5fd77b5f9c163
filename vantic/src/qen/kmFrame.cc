/*
 * Builds request frames from key tokens and turns the bytes that come back into keys.
 * EncodeKeyRequest fills one message entry per token and puts the header in front. On the way back
 * KmFrameReader gathers bytes through Next, Wanted and Received until Take yields a frame,
 * DecodeKeyAnswer parses it, and AnswerMismatch holds the keys against the tokens. The reader and
 * the decoder share KmFrameLength, so they agree on what a valid length is.
 */
#include "qen/kmFrame.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <string>

#include "framework/textUtil.h"
#include "qen_km.pb.h"

namespace Vantic {

using com::dravon::orv::qen::KeyMgrMsg;
using com::dravon::orv::qen::KeyPolicyConfigMsg;
using com::dravon::orv::qen::KeyRequestMsg;
using com::dravon::orv::qen::KeyResponseMsg;

namespace {

const uint32_t kShortKeyBits = 128;
const uint32_t kLongKeyBits = 256;

// Zeroes the key bytes of every answer entry of 'msg'.
void CleanseKeys(KeyMgrMsg &msg) {
  for (KeyResponseMsg &response : *msg.mutable_key_response()) {
    if (response.has_key() && !response.key().empty()) {
      std::string *key = response.mutable_key();
      OPENSSL_cleanse(&(*key)[0], key->size());
    }
  }
}

}  // namespace

KmFrameStatus KmFrameLength(const uint8_t *header, size_t size, uint32_t *length) {
  if (size < kKmHeaderLen) {
    return KmFrameStatus::kShortHeader;
  }
  *length = static_cast<uint32_t>(header[2]) << 8 | header[3];
  // Header bytes 0x01 0x2c give 256 + 44 = 300. '*length' is set even when the result is
  // kBadLength.
  return *length < kKmHeaderLen ? KmFrameStatus::kBadLength : KmFrameStatus::kOk;
}

bool FillKeyRequest(KeyRequestMsg &request, const QenKey &key) {
  Uuid policy;
  // Parsed before any field is set, so a false return leaves 'request' as it was.
  if (!UuidFromString(&policy, key.policyId)) {
    return false;
  }
  request.set_op(KeyRequestMsg::REQUEST);
  request.set_enc_key_type(KeyRequestMsg::AES);
  request.set_enc_key_length(key.encAlgo == KeyPolicyConfigMsg::ENC_AES_GCM_128 ? kShortKeyBits : kLongKeyBits);
  request.set_mac_key_type(KeyRequestMsg::AES);
  request.set_mac_key_length(key.macAlgo == KeyPolicyConfigMsg::MAC_ALG_AES_GCM_128 ? kShortKeyBits : kLongKeyBits);
  *request.mutable_ticket() = key.ticket;
  // The key manager reads each half least significant byte first.
  com::dravon::orv::UuidMsg id;
  // A half of 0x0011223344556677 becomes 0x7766554433221100. The ticket is copied before its
  // policy_id is replaced, or the copy would bring the old id back.
  id.set_left(__builtin_bswap64(policy.left));
  id.set_right(__builtin_bswap64(policy.right));
  *request.mutable_key_policy_id() = id;
  *request.mutable_ticket()->mutable_policy_id() = id;
  return true;
}

KmFrameStatus EncodeKeyRequest(const QenKeyList &keys, KeyBytes *frame) {
  KeyMgrMsg msg;
  for (const QenKey &key : keys) {
    if (!FillKeyRequest(*msg.add_key_request(), key)) {
      return KmFrameStatus::kBadPolicyId;
    }
  }
  const size_t total = msg.ByteSizeLong() + kKmHeaderLen;
  // Checked before the length is split into two bytes, where 65536 would read as 0.
  if (total > kKmMaxFrameLen) {
    return KmFrameStatus::kTooLong;
  }
  std::string bytes(total, '\0');
  bytes[2] = static_cast<char>(total >> 8);
  bytes[3] = static_cast<char>(total & 0xff);
  bool ok = msg.SerializeToArray(&bytes[kKmHeaderLen], static_cast<int>(total - kKmHeaderLen));
  if (ok) {
    frame->Assign(bytes.data(), bytes.size());
  }
  // The tickets' signatures fetch keys: no copy stays behind.
  OPENSSL_cleanse(&bytes[0], bytes.size());
  return ok ? KmFrameStatus::kOk : KmFrameStatus::kUnparsed;
}

KmFrameStatus DecodeKeyAnswer(const uint8_t *frame, size_t size, uint32_t version, QenKeyList *keys) {
  uint32_t length = 0;
  KmFrameStatus status = KmFrameLength(frame, size, &length);
  if (status != KmFrameStatus::kOk) {
    return status;
  }
  // Exactly one frame is accepted, so the parse below stays within the 'size' bytes.
  if (length != size) {
    return KmFrameStatus::kBadLength;
  }
  KeyMgrMsg msg;
  bool parsed = msg.ParseFromArray(frame + kKmHeaderLen, static_cast<int>(length - kKmHeaderLen));
  if (!parsed) {
    // A failed parse can leave entries already read, key bytes included, in 'msg'.
    CleanseKeys(msg);
    return KmFrameStatus::kUnparsed;
  }
  if (msg.key_response_size() == 0) {
    return KmFrameStatus::kNoResponse;
  }
  // Filled aside and swapped in last, so a failure return leaves '*keys' unchanged.
  QenKeyList out;
  out.reserve(static_cast<size_t>(msg.key_response_size()));
  for (const KeyResponseMsg &response : msg.key_response()) {
    out.emplace_back();
    QenKey &key = out.back();
    key.keyId = QenKeyId::Of(response.key_id());
    key.policyId = UuidMsgToString(response.policy_id());
    key.version = version;
    if (response.status() == KeyResponseMsg::SUCCESS) {
      key.keyData.Assign(response.key().data(), response.key().size());
    } else {
      key.status = -1;
    }
  }
  CleanseKeys(msg);
  keys->swap(out);
  return KmFrameStatus::kOk;
}

// An empty frame_ marks the header phase. received_ counts from the frame's first byte in both
// phases, so it carries over as the offset into frame_: for a 300-byte frame Wanted starts at 4,
// then 296.
uint8_t *KmFrameReader::Next() { return frame_.size() == 0 ? header_ + received_ : frame_.mutable_data() + received_; }

size_t KmFrameReader::Wanted() const {
  return frame_.size() == 0 ? kKmHeaderLen - received_ : frame_.size() - received_;
}

KmFrameReader::Result KmFrameReader::Received(size_t count) {
  received_ += count;
  if (frame_.size() == 0) {
    if (received_ < kKmHeaderLen) {
      return Result::kMore;
    }
    uint32_t length = 0;
    if (KmFrameLength(header_, kKmHeaderLen, &length) != KmFrameStatus::kOk) {
      return Result::kBadLength;
    }
    std::copy(header_, header_ + kKmHeaderLen, frame_.Allocate(length));
    OPENSSL_cleanse(header_, sizeof header_);
  }
  // A frame of length 4 has no body and is complete as soon as its header is.
  if (received_ < frame_.size()) {
    return Result::kMore;
  }
  return Result::kFrame;
}

KeyBytes KmFrameReader::Take() {
  // Moved out first, since Reset clears frame_.
  KeyBytes frame(std::move(frame_));
  Reset();
  return frame;
}

void KmFrameReader::Reset() {
  frame_.Clear();
  OPENSSL_cleanse(header_, sizeof header_);
  received_ = 0;
}

const char *AnswerMismatch(const QenKeyList &answer, const QenKeyList &request) {
  std::set<QenKeyId> tokens;
  for (const QenKey &token : request) {
    tokens.insert(token.keyId);
  }
  std::set<QenKeyId> answered;
  for (const QenKey &key : answer) {
    if (tokens.count(key.keyId) == 0) {
      return "it names a key that was not requested";
    }
    // For tokens A, B and C, an answer of A and C passes, while A and A stops here because the
    // second insert finds A present.
    if (!answered.insert(key.keyId).second) {
      return "it names one key more than once";
    }
    if (request.empty() || key.policyId != request.front().policyId) {
      return "it names another policy";
    }
  }
  return nullptr;
}

}  // namespace Vantic
